/*
 * Loads and caches what one engine variant needs: the seven stage models with per-stage compute
 * units, the phoneme vocabulary and voice packs by name. For Mandarin it also builds a G2P
 * pipeline from dictionaries, optional jieba HMM tables and an optional g2pW model. loadIfNeeded
 * must succeed before voicePack or mandarinG2PPipeline, because both need the repository folder
 * that loadFromRepository records. One mutex guards every cached field; downloads and the Mandarin
 * and voice-pack file reads run with it released, while the stage models load under it. Models and
 * pipelines are handed out as shared pointers, so callers keep them alive after cleanup.
 */
#include "Sonavera/TTS/ZuradiDur/ZuradiDurModelStore.hpp"

#include "Sonavera/TTS/ZuradiDur/G2P/Mandarin/MandarinG2pwModel.hpp"
#include "Sonavera/TTS/ZuradiDur/ZuradiDurError.hpp"
#include "Sonavera/TTS/ZuradiDur/ZuradiDurResourceDownloader.hpp"

#include "Host/FileSystem/FileSystem.hpp"
#include "Sonavera/Shared/ErrorDescription.hpp"
#include "Sonavera/Shared/ModelFile.hpp"

#include <chrono>
#include <cstdio>

namespace sonavera {

using host::ml::ComputeUnits;

namespace {

// The field order is albert, postAlbert, alignment, prosody, noise, vocoder, tail. So encoder
// units go to albert, postAlbert, alignment and vocoder, and rest goes to prosody, noise and tail.
ZuradiDurComputeUnits grouped(ComputeUnits encoder, ComputeUnits rest) {
    return {encoder, encoder, encoder, rest, rest, encoder, rest};
}

std::string formatted(const char* format, double value) {
    // snprintf truncates to 63 characters and always terminates the buffer.
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, format, value);
    return buffer;
}

double millisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

std::shared_ptr<MandarinPolyphoneDisambiguating> ZuradiDurModelStore::loadG2pw(const std::filesystem::path& repo) {
    // An empty folder means g2pW is not available; the pipeline is then built without it.
    const auto folder = ZuradiDurResourceDownloader::ensureMandarinG2pw(repo);
    if (!folder) return nullptr;
    try {
        MandarinBertTokenizer tokenizer = MandarinBertTokenizer::load(*folder / ZuradiDurConstants::g2pwVocabFile);
        MandarinPolyphoneCatalog catalog(ModelFile::readWhole(*folder / ZuradiDurConstants::g2pwPolyphonicCharsFile, ModelFileLimits::textBytes));
        host::ml::ModelConfiguration configuration;
        // Fixed units, independent of the store's computeUnits_.
        configuration.computeUnits = host::ml::ComputeUnits::cpuAndNeuralEngine;
        auto model = host::ml::Model::load(*folder / ZuradiDurConstants::g2pwModelBundle, configuration);
        return std::make_shared<MandarinG2pwModel>(std::move(model), std::move(tokenizer), std::move(catalog),
                                                   MandarinBertTokenizer::defaultMaxLength);
    } catch (...) {
        logger_.info("g2pW load failed (" + localizedDescription(std::current_exception()) +
                     ") \u2014 Mandarin G2P will run dict-only");
        return nullptr;
    }
}

ZuradiDurComputeUnits ZuradiDurComputeUnits::defaultUnits() {
    // Example: the default puts albert, postAlbert, alignment and vocoder on CPU and Neural
    // Engine, and prosody, noise and tail on all units.
    return grouped(ComputeUnits::cpuAndNeuralEngine, ComputeUnits::all);
}
ZuradiDurComputeUnits ZuradiDurComputeUnits::allAne() {
    return grouped(ComputeUnits::cpuAndNeuralEngine, ComputeUnits::cpuAndNeuralEngine);
}
ZuradiDurComputeUnits ZuradiDurComputeUnits::cpuAndGpu() { return grouped(ComputeUnits::cpuAndGPU, ComputeUnits::cpuAndGPU); }
ZuradiDurComputeUnits ZuradiDurComputeUnits::cpuOnly() { return grouped(ComputeUnits::cpuOnly, ComputeUnits::cpuOnly); }

ZuradiDurComputeUnits ZuradiDurComputeUnits::fromPreset(TtsComputeUnitPreset preset) {
    switch (preset.value()) {
        case TtsComputeUnitPreset::defaultPreset: return defaultUnits();
        case TtsComputeUnitPreset::allAne: return allAne();
        case TtsComputeUnitPreset::cpuAndGpu: return cpuAndGpu();
        // cpuOnly, and any value outside the listed cases, fall through to cpuOnly.
        case TtsComputeUnitPreset::cpuOnly: break;
    }
    return cpuOnly();
}

ComputeUnits ZuradiDurComputeUnits::operator[](ZuradiDurStage stage) const {
    switch (stage.value()) {
        case ZuradiDurStage::albert: return albert;
        case ZuradiDurStage::postAlbert: return postAlbert;
        case ZuradiDurStage::alignment: return alignment;
        case ZuradiDurStage::prosody: return prosody;
        case ZuradiDurStage::noise: return noise;
        case ZuradiDurStage::vocoder: return vocoder;
        // tail, and any unlisted stage, map to the tail field.
        case ZuradiDurStage::tail: break;
    }
    return tail;
}

ZuradiDurModelStore::ZuradiDurModelStore(std::optional<std::filesystem::path> directory,
                                         ZuradiDurComputeUnits computeUnits, ZuradiDurVariant variant)
    : directory_(std::move(directory)), computeUnits_(computeUnits), variant_(variant) {}

void ZuradiDurModelStore::loadIfNeeded() {
    {
        std::lock_guard lock(mutex_);
        // A non-empty model map means loading already happened.
        if (!models_.empty()) return;
    }
    // The download runs outside the store, so its other calls are served meanwhile.
    const std::filesystem::path repo = ZuradiDurResourceDownloader::ensureModels(variant_, directory_);
    // Two callers that both passed the check reach here. loadFromRepository rechecks under the
    // lock, so the second returns without loading.
    loadFromRepository(repo);
    // Runs after the models are committed, so a failing default voice throws while the store
    // already counts as loaded.
    voicePack(std::string(variant_.defaultVoice()));
}

ZuradiDurVoicePack ZuradiDurModelStore::voicePack(const std::string& name) {
    std::filesystem::path repo;
    {
        std::lock_guard lock(mutex_);
        // Looked up by the exact name, so differently spelled names are separate cache entries.
        if (const auto found = voicePacks_.find(name); found != voicePacks_.end()) return found->second;
        if (!repoDirectory_) throw ZuradiDurError::modelNotLoaded("voice pack (repo not initialized)");
        // The folder is copied so the download below can run with the lock released.
        repo = *repoDirectory_;
    }
    const std::filesystem::path file = ZuradiDurResourceDownloader::ensureVoicePack(name, repo, variant_);
    std::lock_guard lock(mutex_);
    // A failing load throws before anything is cached.
    ZuradiDurVoicePack pack = ZuradiDurVoicePack::load(file);
    voicePacks_.insert_or_assign(name, pack);
    logger_.info("Loaded voice pack '" + name + "'");
    return pack;
}

std::shared_ptr<MandarinG2P> ZuradiDurModelStore::mandarinG2PPipeline() {
    std::filesystem::path repo;
    {
        std::lock_guard lock(mutex_);
        if (mandarinG2P_) return mandarinG2P_;
        // Checked before the repository, so an English store reports the wrong variant even when
        // it is not loaded.
        if (variant_ != ZuradiDurVariant::mandarin) {
            throw ZuradiDurError::inputProcessingFailed("Mandarin G2P requested on a non-mandarin store");
        }
        if (!repoDirectory_) throw ZuradiDurError::modelNotLoaded("Mandarin G2P (repo not initialized)");
        repo = *repoDirectory_;
    }
    const std::filesystem::path g2p = ZuradiDurResourceDownloader::ensureMandarinG2P(repo);
    // Both dictionaries are required: a missing or unreadable file throws out of this call and
    // nothing is cached.
    auto singles = MandarinPinyinDict::parseSingles(ModelFile::readWhole(g2p / ZuradiDurConstants::g2pPinyinSingleFile, ModelFileLimits::tableBytes));
    auto phrases = MandarinPinyinDict::parsePhrases(ModelFile::readWhole(g2p / ZuradiDurConstants::g2pPinyinPhrasesFile, ModelFileLimits::tableBytes));
    MandarinPinyinDict dict(std::move(phrases), std::move(singles));

    std::optional<MandarinJiebaHmm> jieba;
    // An empty optional from the downloader leaves jieba unset; parse failures below are logged
    // and also leave it unset.
    if (const auto folder = ZuradiDurResourceDownloader::ensureMandarinJiebaHmm(repo)) {
        try {
            MandarinJiebaHmmTables tables(ModelFile::readWhole(*folder / ZuradiDurConstants::jiebaHmmStartFile, ModelFileLimits::tableBytes),
                                          ModelFile::readWhole(*folder / ZuradiDurConstants::jiebaHmmTransFile, ModelFileLimits::tableBytes),
                                          ModelFile::readWhole(*folder / ZuradiDurConstants::jiebaHmmEmitFile, ModelFileLimits::tableBytes));
            logger_.info("Loaded jieba HMM tables (emit chars=" + std::to_string(tables.emit.size()) + ")");
            jieba = MandarinJiebaHmm{std::move(tables)};
        } catch (...) {
            logger_.warning("Jieba HMM tables failed to parse (" + localizedDescription(std::current_exception()) +
                            "); HMM segmentation disabled.");
        }
    }
    std::shared_ptr<MandarinPolyphoneDisambiguating> g2pw = loadG2pw(repo);

    // The counts are taken before dict is moved into the pipeline, after which its contents are
    // unspecified.
    const std::size_t phraseCount = dict.phrases.size();
    const std::size_t singleCount = dict.singles.size();
    const bool hasJieba = jieba.has_value();
    auto pipeline = std::make_shared<MandarinG2P>(std::move(dict), std::move(jieba), g2pw);
    std::lock_guard lock(mutex_);
    // Applied under the same lock that publishes the pipeline, so a lexicon set during the build
    // is not lost; setMandarinCustomLexicon only updates a pipeline already stored.
    pipeline->setCustomLexicon(mandarinCustomLexicon_);
    mandarinG2P_ = pipeline;
    logger_.info("Loaded Mandarin G2P (phrases=" + std::to_string(phraseCount) + ", singles=" +
                 std::to_string(singleCount) + ", jieba=" + (hasJieba ? "true" : "false") +
                 ", g2pw=" + (g2pw ? "on" : "off") + ")");
    return pipeline;
}

void ZuradiDurModelStore::setMandarinCustomLexicon(MandarinCustomLexicon lexicon) {
    std::lock_guard lock(mutex_);
    mandarinCustomLexicon_ = std::move(lexicon);
    // Updates a built pipeline in place; otherwise the lexicon waits for the next build.
    if (mandarinG2P_) mandarinG2P_->setCustomLexicon(mandarinCustomLexicon_);
}

void ZuradiDurModelStore::loadFromRepository(const std::filesystem::path& repoDirectory) {
    // Held for the whole load, so other store calls wait until every model is in.
    std::lock_guard lock(mutex_);
    if (!models_.empty()) return;
    logger_.info("Loading 7 ZuradiDur CoreML models from " + repoDirectory.string() + "...");
    const auto start = std::chrono::steady_clock::now();
    // Filled locally and committed only after every model and the vocabulary have loaded, so a
    // throw leaves the store unchanged.
    std::map<ZuradiDurStage, std::shared_ptr<host::ml::Model>> loaded;
    for (const ZuradiDurStage stage : ZuradiDurStage::allCases()) {
        const std::filesystem::path bundle = repoDirectory / stage.bundleName();
        // With an error code, a failed existence check counts as absent instead of throwing.
        std::error_code ec;
        if (!std::filesystem::exists(bundle, ec)) throw ZuradiDurError::modelNotLoaded(std::string(stage.bundleName()));
        host::ml::ModelConfiguration configuration;
        configuration.computeUnits = computeUnits_[stage];
        configuration.allowLowPrecisionAccumulationOnGPU = true;
        const auto stageStart = std::chrono::steady_clock::now();
        loaded[stage] = host::ml::Model::load(bundle, configuration);
        logger_.info("  loaded " + std::string(stage.bundleName()) + " in " +
                     formatted("%.0f", millisecondsSince(stageStart)) + " ms");
    }
    logger_.info("All 7 ZuradiDur models loaded in " + formatted("%.2f", millisecondsSince(start) / 1000.0) + "s");
    ZuradiDurVocab vocab = ZuradiDurVocab::load(repoDirectory / "vocab.json");
    logger_.info("Loaded vocab (" + std::to_string(vocab.map().size()) + " entries)");
    // The models, vocabulary and folder are set together under one lock, which isLoaded, voicePack
    // and mandarinG2PPipeline rely on.
    models_ = std::move(loaded);
    vocab_ = std::move(vocab);
    repoDirectory_ = repoDirectory;
}

std::shared_ptr<host::ml::Model> ZuradiDurModelStore::model(ZuradiDurStage stage) const {
    std::lock_guard lock(mutex_);
    const auto found = models_.find(stage);
    if (found == models_.end()) throw ZuradiDurError::modelNotLoaded(std::string(stage.bundleName()));
    // Returns a shared pointer, so the model outlives a later cleanup for as long as the caller
    // holds it.
    return found->second;
}

ZuradiDurVocab ZuradiDurModelStore::vocabulary() const {
    std::lock_guard lock(mutex_);
    if (!vocab_) throw ZuradiDurError::modelNotLoaded("vocab.json");
    return *vocab_;
}

bool ZuradiDurModelStore::isLoaded() const {
    std::lock_guard lock(mutex_);
    // Both conditions are needed: seven models and a vocabulary.
    return models_.size() == 7 && vocab_.has_value();
}

std::optional<std::filesystem::path> ZuradiDurModelStore::repoDirectory() const {
    std::lock_guard lock(mutex_);
    return repoDirectory_;
}

std::optional<host::ml::ComputeUnits> ZuradiDurModelStore::loadedUnits(ZuradiDurStage stage) const {
    std::lock_guard lock(mutex_);
    const auto found = models_.find(stage);
    if (found == models_.end()) return std::nullopt;
    // Read back from the model's own configuration, so it reports the units the model was loaded
    // with.
    return found->second->configuration().computeUnits;
}

void ZuradiDurModelStore::cleanup() {
    std::lock_guard lock(mutex_);
    models_.clear();
    voicePacks_.clear();
    vocab_.reset();
    mandarinG2P_.reset();
    // Clearing the folder makes voicePack and mandarinG2PPipeline throw modelNotLoaded until the
    // next load. The custom lexicon is kept for the next pipeline.
    repoDirectory_.reset();
}

}  // namespace sonavera
