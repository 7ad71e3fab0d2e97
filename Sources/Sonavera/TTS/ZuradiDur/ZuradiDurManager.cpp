/*
 * Turns input into speech along one path. synthesize and synthesizeDetailed first produce a
 * phoneme string, and all four entry points meet in runChain. runChain encodes the phonemes, picks
 * a voice style and hands both to ZuradiDurSynthesizer, with the model store as the source of
 * stage models. English text is split at whitespace, trimmed of edge punctuation, lowercased and
 * converted word by word by the injected phonemizer. Mandarin text goes through the store's
 * Mandarin pipeline when it looks like Hanzi, and the WAV entry points wrap the detailed result.
 * Only the default voice is guarded here; the store serialises its own calls.
 */
#include "Sonavera/TTS/ZuradiDur/ZuradiDurManager.hpp"

#include "Host/Text/Text.hpp"
#include "Sonavera/Shared/AudioConverter.hpp"
#include "Sonavera/TTS/G2P/G2PModel.hpp"
#include "Sonavera/TTS/ZuradiDur/ZuradiDurError.hpp"
#include "Sonavera/TTS/ZuradiDur/ZuradiDurResourceDownloader.hpp"
#include "Sonavera/TTS/ZuradiDur/ZuradiDurSynthesizer.hpp"

namespace sonavera {

namespace {

// Drops Unicode punctuation (P*) from both ends of a word.
std::string trimPunctuation(std::string_view word) {
    // Works on Unicode scalars, not bytes, so multi-byte punctuation such as « is trimmed whole.
    // For example "«Hi!»" becomes "Hi", and an all-punctuation word becomes empty.
    const std::u32string scalars = host::Text::scalars(word);
    std::size_t begin = 0;
    std::size_t end = scalars.size();
    while (begin < end && host::Text::isPunctuation(scalars[begin])) ++begin;
    while (end > begin && host::Text::isPunctuation(scalars[end - 1])) --end;
    std::string out;
    for (std::size_t i = begin; i < end; ++i) host::Text::appendUTF8(out, scalars[i]);
    return out;
}

std::vector<std::string> splitAtWhitespace(std::string_view text) {
    std::vector<std::string> pieces;
    std::string current;
    for (const char32_t scalar : host::Text::scalars(text)) {
        if (host::Text::isWhitespaceOrNewline(scalar)) {
            if (!current.empty()) pieces.push_back(std::move(current));
            // A moved-from string is valid but unspecified, so clear() makes it empty before
            // reuse. Runs of whitespace yield no empty pieces: "a  b\n" gives ["a", "b"].
            current.clear();
        } else {
            host::Text::appendUTF8(current, scalar);
        }
    }
    // Keeps the last piece when the text does not end in whitespace.
    if (!current.empty()) pieces.push_back(std::move(current));
    return pieces;
}

}  // namespace

// When modelStore is given, directory and computeUnits are not used and the store's own settings
// apply. An empty phonemizer falls back to the shared English G2P model.
ZuradiDurManager::ZuradiDurManager(ZuradiDurVariant variant, std::optional<std::string> defaultVoice,
                                   std::optional<std::filesystem::path> directory, ZuradiDurComputeUnits computeUnits,
                                   std::shared_ptr<ZuradiDurModelStore> modelStore, WordPhonemizer phonemizer)
    : store_(modelStore ? std::move(modelStore)
                        : std::make_shared<ZuradiDurModelStore>(std::move(directory), computeUnits, variant)),
      variant_(variant),
      defaultVoice_(defaultVoice ? std::move(*defaultVoice) : std::string(variant.defaultVoice())),
      phonemizer_(phonemizer ? std::move(phonemizer)
                             : WordPhonemizer([](std::string_view word) { return G2PModel::shared().phonemize(word); })) {}

void ZuradiDurManager::initialize(const std::set<std::string>& preloadVoices) {
    store_->loadIfNeeded();
    // Only English needs the G2P assets and shared model here; the Mandarin pipeline is built on
    // the first Hanzi input.
    if (variant_ == ZuradiDurVariant::english) {
        ZuradiDurResourceDownloader::ensureG2PAssets(std::nullopt);
        G2PModel::shared().loadIfNeeded();
    }
    // Each name is loaded and cached in the store; the first one that fails throws, and the
    // remaining names are not loaded.
    for (const std::string& voice : preloadVoices) store_->voicePack(voice);
}

void ZuradiDurManager::setDefaultVoice(std::string voice) {
    std::lock_guard lock(mutex_);
    defaultVoice_ = std::move(voice);
}

std::string ZuradiDurManager::defaultVoice() const {
    std::lock_guard lock(mutex_);
    return defaultVoice_;
}

std::vector<std::uint8_t> ZuradiDurManager::synthesize(std::string_view text, std::optional<std::string> voice,
                                                       float speed) {
    return wav(synthesizeDetailed(text, std::move(voice), speed));
}

ZuradiDurSynthesisResult ZuradiDurManager::synthesizeDetailed(std::string_view text, std::optional<std::string> voice,
                                                              float speed) {
    std::string phonemes;
    if (variant_ == ZuradiDurVariant::mandarin) {
        // Loaded first because mandarinG2PPipeline throws modelNotLoaded until the store has
        // recorded its repository folder.
        store_->loadIfNeeded();
        // Text that does not look like Hanzi is taken as phonemes verbatim, with no conversion.
        phonemes = MandarinG2P::looksLikeHanzi(text) ? store_->mandarinG2PPipeline()->phonemize(text) : std::string(text);
    } else {
        phonemes = phonemize(text);
    }
    return runChain(phonemes, voice, speed);
}

std::vector<std::uint8_t> ZuradiDurManager::synthesizeFromPhonemes(std::string_view phonemes,
                                                                   std::optional<std::string> voice, float speed) {
    return wav(runChain(phonemes, voice, speed));
}

ZuradiDurSynthesisResult ZuradiDurManager::synthesizeFromPhonemesDetailed(std::string_view phonemes,
                                                                          std::optional<std::string> voice, float speed) {
    return runChain(phonemes, voice, speed);
}

ZuradiDurSynthesisResult ZuradiDurManager::runChain(std::string_view phonemes, const std::optional<std::string>& voice,
                                                    float speed) {
    store_->loadIfNeeded();
    // The vocabulary and voice pack come back as copies, so the encoding and slicing below run
    // without holding the store's lock.
    const ZuradiDurVocab vocab = store_->vocabulary();
    const ZuradiDurVoicePack pack = store_->voicePack(voice ? *voice : defaultVoice());
    const std::vector<std::int32_t> ids = vocab.encode(phonemes);
    // The style is chosen by the phoneme string's grapheme count, not by the number of encoded
    // ids, so a base character with a combining mark counts once.
    const ZuradiDurStylePair style = pack.slice(static_cast<std::int64_t>(host::Text::graphemeCount(phonemes)));
    return ZuradiDurSynthesizer::synthesize(ids, style.styleS, style.styleTimbre, speed, *store_);
}

std::string ZuradiDurManager::phonemize(std::string_view text) {
    const std::string trimmed = host::Text::trimmingWhitespaceAndNewlines(text);
    // Whitespace-only input fails here, before any word is tried.
    if (trimmed.empty()) throw ZuradiDurError::inputProcessingFailed("(empty input)");
    std::vector<std::string> kept;
    for (const std::string& piece : splitAtWhitespace(trimmed)) {
        const std::string word = host::Text::lowercased(trimPunctuation(piece));
        if (word.empty()) continue;
        std::optional<std::vector<std::string>> phonemes;
        try {
            phonemes = phonemizer_(word);
        } catch (const std::exception& error) {
            logger_.warning("G2P failed on word '" + word + "': " + error.what());
            // Logs, then rethrows the same exception, so one failing word aborts the whole text.
            throw;
        }
        // A nullopt result drops only that word.
        if (!phonemes) {
            logger_.warning("G2P returned nil for word '" + word + "' \u2014 skipping");
            continue;
        }
        std::string wordPhonemes;
        for (const std::string& phoneme : *phonemes) wordPhonemes += phoneme;
        kept.push_back(std::move(wordPhonemes));
    }
    std::string joined;
    // Example: "Hello, world!" gives the words "hello" and "world". Each word's phonemes are
    // concatenated with no separator, and the words are joined by one space.
    for (std::size_t i = 0; i < kept.size(); ++i) joined += (i == 0 ? "" : " ") + kept[i];
    // Reached when every word was empty after trimming or was skipped by the phonemizer.
    if (joined.empty()) {
        throw ZuradiDurError::inputProcessingFailed("G2P produced no phonemes for input '" + trimmed + "'");
    }
    return joined;
}

std::vector<std::uint8_t> ZuradiDurManager::wav(const ZuradiDurSynthesisResult& result) const {
    // The encoder does not fail on any samples; the mapping stays for a future encoder
    // that might.
    try {
        return AudioWAV::data(result.samples, static_cast<double>(result.sampleRate));
    } catch (const std::exception& error) {
        throw ZuradiDurError::audioConversionFailed(error.what());
    }
}

}  // namespace sonavera
