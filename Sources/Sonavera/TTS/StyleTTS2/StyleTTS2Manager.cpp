/*
 * Turns English text, IPA or token ids into speech in the voice of a reference recording. The
 * manager keeps a model store, a phonemizer, a mel extractor and a synthesizer as shared pointers
 * under one mutex. initialize() builds all of them outside the lock and publishes them in short
 * locked blocks. Each synthesis path copies the pointers it needs under the lock and then runs
 * without it, so a concurrent cleanup() drops only the manager's references. Text is phonemized
 * and encoded into ids, and the reference file is resampled and turned into a mel; both then go to
 * the synthesizer.
 */
#include "Sonavera/TTS/StyleTTS2/StyleTTS2Manager.hpp"

#include "Sonavera/Shared/AudioConverter.hpp"
#include "Sonavera/Shared/ErrorDescription.hpp"
#include "Sonavera/TTS/G2P/G2PModel.hpp"
#include "Sonavera/TTS/G2P/LexiconAssetCache.hpp"
#include "Sonavera/TTS/StyleTTS2/Assets/StyleTTS2ModelStore.hpp"
#include "Sonavera/TTS/StyleTTS2/Assets/StyleTTS2ResourceDownloader.hpp"
#include "Sonavera/TTS/StyleTTS2/Pipeline/Preprocess/StyleTTS2MelExtractor.hpp"
#include "Sonavera/TTS/StyleTTS2/Pipeline/Synthesize/StyleTTS2Synthesizer.hpp"
#include "Sonavera/TTS/StyleTTS2/Pipeline/Tokenizer/StyleTTS2TextCleaner.hpp"
#include "Sonavera/TTS/StyleTTS2/StyleTTS2Error.hpp"

#include <set>

namespace sonavera {

using host::ml::ComputeUnits;

namespace {

// The extractor pads empty audio into one frame of silence; a style taken from that would
// be no one's voice, so a recording without samples yields no frame.
StyleTTS2MelExtractor::Result referenceMelOf(const StyleTTS2MelExtractor& extractor, std::span<const float> audio) {
    // Callers detect this case by frames == 0: synthesizeFromURL rejects it, and referenceMel
    // hands it back unchanged.
    if (audio.empty()) return {};
    return extractor.compute(audio);
}

}  // namespace

StyleTTS2Manager::StyleTTS2Manager(std::optional<std::filesystem::path> directory, ComputeUnits computeUnits, G2P g2p)
    : directory_(std::move(directory)), computeUnits_(computeUnits), g2p_(std::move(g2p)) {
    // Each default is filled only when the caller left that member empty, so a test may replace
    // one function and keep the shared model for the other.
    if (!g2p_.loadIfNeeded) g2p_.loadIfNeeded = [] { G2PModel::shared().loadIfNeeded(); };
    if (!g2p_.phonemize) g2p_.phonemize = [](std::string_view word) { return G2PModel::shared().phonemize(word); };
}

StyleTTS2Manager::~StyleTTS2Manager() = default;

std::unique_ptr<StyleTTS2Manager> StyleTTS2Manager::downloadAndCreate(std::optional<std::filesystem::path> cacheDirectory,
                                                                      ComputeUnits computeUnits, G2P g2p) {
    // If initialize() throws, the unique_ptr destroys the half-built manager and the error reaches
    // the caller.
    auto manager = std::make_unique<StyleTTS2Manager>(std::move(cacheDirectory), computeUnits, std::move(g2p));
    manager->initialize();
    return manager;
}

std::string_view StyleTTS2Manager::computeUnitsName(ComputeUnits units) {
    switch (units) {
        case ComputeUnits::cpuOnly: return "cpuOnly";
        case ComputeUnits::cpuAndGPU: return "cpuAndGPU";
        case ComputeUnits::all: return "all";
        case ComputeUnits::cpuAndNeuralEngine: return "cpuAndNeuralEngine";
    }
    // Reached only for a value outside the four enumerators, for example an integer cast to
    // ComputeUnits.
    return "unknown";
}

bool StyleTTS2Manager::isAvailable() const {
    std::lock_guard lock(mutex_);
    // synthesizer_ is published in the same locked block as the phonemizer and the extractor, so
    // true means all three are set.
    return synthesizer_ != nullptr;
}

void StyleTTS2Manager::initialize() {
    {
        std::lock_guard lock(mutex_);
        // The lock is released before loading. Two concurrent calls can therefore both load, and
        // the later one's components replace the earlier one's.
        if (synthesizer_) return;
    }
    logger_.info("StyleTTS2 phonemizer mirrors Kokoro: Misaki lexicon-cache lookup first, BART G2P CoreML for OOV. "
                 "Pass IPA directly via synthesize(ipa:...) when you have a higher-quality phonemizer.");
    auto store = std::make_shared<StyleTTS2ModelStore>(directory_, computeUnits_);
    store->loadIfNeeded();
    {
        std::lock_guard lock(mutex_);
        // The store is published on its own, ahead of the other components, so cleanup() can
        // unload it even while the rest of initialize() is still running.
        store_ = store;
    }
    StyleTTS2ResourceDownloader::ensureG2PAssets(directory_);
    // Unlike the lexicon load below, errors from fetching the lexicon folder or loading G2P are
    // not caught and abort initialize().
    const std::filesystem::path lexiconFolder = StyleTTS2ResourceDownloader::ensureLexiconCache();
    g2p_.loadIfNeeded();

    // Holds every symbol the tokenizer's dictionary knows, so the lexicon cache is loaded against
    // exactly the symbols encode() accepts. std::less<> allows lookups by string_view.
    std::set<std::string, std::less<>> allowedTokens;
    for (const auto& [symbol, id] : StyleTTS2TextCleaner::dictionary()) allowedTokens.insert(symbol);
    LexiconAssetCache cache;
    std::shared_ptr<const StyleTTS2Phonemizer> phonemizer;
    try {
        cache.ensureLoaded(lexiconFolder, allowedTokens);
        LexiconAssetCache::Lexicons lexicons = cache.lexicons();
        logger_.info("Loaded Misaki lexicon cache: " + std::to_string(lexicons.word.size()) + " lower entries, " +
                     std::to_string(lexicons.caseSensitive.size()) + " case-sensitive entries");
        phonemizer = std::make_shared<const StyleTTS2Phonemizer>(std::move(lexicons.word),
                                                                 std::move(lexicons.caseSensitive), g2p_.phonemize);
    } catch (...) {
        logger_.warning("Lexicon cache load failed (" + localizedDescription(std::current_exception()) +
                        "); falling back to G2P-only path");
        phonemizer = std::make_shared<const StyleTTS2Phonemizer>(StyleTTS2Phonemizer::Table{},
                                                                 StyleTTS2Phonemizer::Table{}, g2p_.phonemize);
    }
    auto melExtractor = std::make_shared<const StyleTTS2MelExtractor>();
    auto synthesizer = std::make_shared<const StyleTTS2Synthesizer>(store);
    {
        // All three are published together, so no synthesis call sees a synthesizer without its
        // phonemizer or extractor.
        std::lock_guard lock(mutex_);
        phonemizer_ = std::move(phonemizer);
        melExtractor_ = std::move(melExtractor);
        synthesizer_ = std::move(synthesizer);
    }
    logger_.info("StyleTTS2 ready (compute units: " + std::string(computeUnitsName(computeUnits_)) + ")");
}

std::vector<float> StyleTTS2Manager::synthesize(std::string_view text, const std::filesystem::path& referenceAudioURL,
                                                float alpha, float beta, std::uint64_t noiseSeed) {
    std::shared_ptr<const StyleTTS2Phonemizer> phonemizer;
    {
        std::lock_guard lock(mutex_);
        phonemizer = phonemizer_;
    }
    // cleanup() clears phonemizer_, so a call after it fails here just as one before initialize()
    // does.
    if (!phonemizer) throw StyleTTS2Error::notInitialized();
    const std::vector<std::int32_t> ids = StyleTTS2TextCleaner::encode(phonemizer->phonemize(text), true);
    return synthesizeFromURL(ids, referenceAudioURL, alpha, beta, noiseSeed);
}

std::vector<float> StyleTTS2Manager::synthesizeIPA(std::string_view ipa, const std::filesystem::path& referenceAudioURL,
                                                   float alpha, float beta, std::uint64_t noiseSeed) {
    // Skips the phonemizer entirely. The initialization check happens in synthesizeFromURL, after
    // encoding.
    const std::vector<std::int32_t> ids = StyleTTS2TextCleaner::encode(ipa, true);
    return synthesizeFromURL(ids, referenceAudioURL, alpha, beta, noiseSeed);
}

std::vector<float> StyleTTS2Manager::synthesize(std::span<const std::int32_t> tokenIds,
                                                const std::filesystem::path& referenceAudioURL, float alpha,
                                                float beta, std::uint64_t noiseSeed) {
    return synthesizeFromURL(tokenIds, referenceAudioURL, alpha, beta, noiseSeed);
}

std::vector<float> StyleTTS2Manager::synthesizeFromURL(std::span<const std::int32_t> tokenIds,
                                                       const std::filesystem::path& referenceAudioURL, float alpha,
                                                       float beta, std::uint64_t noiseSeed) {
    std::shared_ptr<const StyleTTS2MelExtractor> melExtractor;
    std::shared_ptr<const StyleTTS2Synthesizer> synthesizer;
    {
        // Both pointers are copied in one locked block, so the pair comes from the same
        // initialize().
        std::lock_guard lock(mutex_);
        melExtractor = melExtractor_;
        synthesizer = synthesizer_;
    }
    if (!melExtractor || !synthesizer) throw StyleTTS2Error::notInitialized();
    const StyleTTS2MelExtractor::Result mel = referenceMelOf(*melExtractor, loadReferenceAudio(referenceAudioURL));
    // Zero frames come from a readable file with no samples; an unreadable one has already thrown
    // in loadReferenceAudio. Only the file name goes into the message.
    if (mel.frames == 0) {
        throw StyleTTS2Error::unsupportedReferenceAudio("reference audio at " + referenceAudioURL.filename().string() +
                                                        " yielded 0 mel frames");
    }
    return synthesizer->synthesize(tokenIds, mel.mel, mel.frames, alpha, beta, noiseSeed);
}

std::vector<float> StyleTTS2Manager::synthesize(std::span<const std::int32_t> tokenIds,
                                                std::span<const float> referenceMel, std::int64_t referenceMelFrames,
                                                float alpha, float beta, std::uint64_t noiseSeed) {
    // Needs neither the phonemizer nor the extractor. The caller's mel and frame count are passed
    // on without checks here.
    std::shared_ptr<const StyleTTS2Synthesizer> synthesizer;
    {
        std::lock_guard lock(mutex_);
        synthesizer = synthesizer_;
    }
    if (!synthesizer) throw StyleTTS2Error::notInitialized();
    return synthesizer->synthesize(tokenIds, referenceMel, referenceMelFrames, alpha, beta, noiseSeed);
}

StyleTTS2Manager::ReferenceMel StyleTTS2Manager::referenceMel(const std::filesystem::path& referenceAudioURL) {
    std::shared_ptr<const StyleTTS2MelExtractor> melExtractor;
    {
        std::lock_guard lock(mutex_);
        melExtractor = melExtractor_;
    }
    if (!melExtractor) throw StyleTTS2Error::notInitialized();
    // Unlike synthesizeFromURL, an empty recording is not an error here: the result has 0 frames.
    StyleTTS2MelExtractor::Result mel = referenceMelOf(*melExtractor, loadReferenceAudio(referenceAudioURL));
    return {std::move(mel.mel), mel.frames};
}

std::vector<float> StyleTTS2Manager::loadReferenceAudio(const std::filesystem::path& url) {
    try {
        // Resamples the file to the engine's sample rate; the result is the sample list the
        // extractor consumes.
        return AudioConverter(static_cast<double>(StyleTTS2Constants::sampleRate), false).resampleAudioFile(url);
    } catch (...) {
        // Any failure, whatever its type, is rethrown as unsupportedReferenceAudio carrying the
        // original description.
        throw StyleTTS2Error::unsupportedReferenceAudio(localizedDescription(std::current_exception()));
    }
}

void StyleTTS2Manager::cleanup() {
    std::shared_ptr<StyleTTS2ModelStore> store;
    {
        std::lock_guard lock(mutex_);
        // The store is moved out under the lock and unloaded after the lock is released, so the
        // unload does not hold the manager's mutex. With synthesizer_ null, isAvailable() is false
        // and initialize() builds everything again.
        store = std::move(store_);
        phonemizer_.reset();
        melExtractor_.reset();
        synthesizer_.reset();
    }
    if (store) store->unload();
}

}  // namespace sonavera
