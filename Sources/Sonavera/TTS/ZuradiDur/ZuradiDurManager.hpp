/*
 * Declares the manager, which owns a shared model store (possibly shared with other managers), an
 * injectable word phonemizer and a mutex-guarded default voice. initialize loads ahead of time,
 * but each synthesis call loads the store itself when needed. cleanup only empties the store, so a
 * later synthesis reloads it.
 */
#pragma once

// The Kokoro engine's public face: text (English word by word through the shared G2P
// model, Mandarin through the Mandarin pipeline) or a ready phoneme string to speech,
// as a WAV file image or as samples with per-stage timings.

#include "Sonavera/Shared/AppLogger.hpp"
#include "Sonavera/TTS/ZuradiDur/ZuradiDurModelStore.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace sonavera {

class ZuradiDurManager {
public:
    // One word's phonemes or nothing; throws what the model throws. Default: the shared
    // English G2P model.
    using WordPhonemizer = std::function<std::optional<std::vector<std::string>>(std::string_view word)>;

    // The defaults give the English variant with its default voice, the default download folder
    // choice and the default compute units.
    ZuradiDurManager(ZuradiDurVariant variant = ZuradiDurVariant::english,
                     std::optional<std::string> defaultVoice = std::nullopt,
                     std::optional<std::filesystem::path> directory = std::nullopt,
                     ZuradiDurComputeUnits computeUnits = ZuradiDurComputeUnits::defaultUnits(),
                     std::shared_ptr<ZuradiDurModelStore> modelStore = nullptr, WordPhonemizer phonemizer = {});

    void initialize(const std::set<std::string>& preloadVoices = {});
    // True only once the store holds all seven stage models and the vocabulary.
    bool isAvailable() const { return store_->isLoaded(); }
    void setDefaultVoice(std::string voice);
    // Forwarded to the store, which keeps it for pipelines built later and applies it to one
    // already built.
    void setMandarinCustomLexicon(MandarinCustomLexicon lexicon) { store_->setMandarinCustomLexicon(std::move(lexicon)); }
    void cleanup() { store_->cleanup(); }

    // Returns a WAV file image; speed is passed to the synthesizer unchanged.
    std::vector<std::uint8_t> synthesize(std::string_view text, std::optional<std::string> voice = std::nullopt,
                                         float speed = ZuradiDurConstants::defaultSpeed);
    ZuradiDurSynthesisResult synthesizeDetailed(std::string_view text, std::optional<std::string> voice = std::nullopt,
                                                float speed = ZuradiDurConstants::defaultSpeed);
    // Skips text conversion for both variants; the phonemes go straight to vocabulary encoding.
    std::vector<std::uint8_t> synthesizeFromPhonemes(std::string_view phonemes,
                                                     std::optional<std::string> voice = std::nullopt,
                                                     float speed = ZuradiDurConstants::defaultSpeed);
    ZuradiDurSynthesisResult synthesizeFromPhonemesDetailed(std::string_view phonemes,
                                                            std::optional<std::string> voice = std::nullopt,
                                                            float speed = ZuradiDurConstants::defaultSpeed);

    std::string defaultVoice() const;
    ZuradiDurVariant variant() const { return variant_; }

private:
    // The shared end of every synthesis path; a missing voice means the default voice read at the
    // time of the call.
    ZuradiDurSynthesisResult runChain(std::string_view phonemes, const std::optional<std::string>& voice, float speed);
    std::string phonemize(std::string_view text);
    std::vector<std::uint8_t> wav(const ZuradiDurSynthesisResult& result) const;

    AppLogger logger_{"ZuradiDurManager"};
    std::shared_ptr<ZuradiDurModelStore> store_;
    ZuradiDurVariant variant_;
    // Guards only defaultVoice_; the other members are set at construction, and store state is
    // guarded by the store.
    mutable std::mutex mutex_;
    std::string defaultVoice_;
    WordPhonemizer phonemizer_;
};

}  // namespace sonavera
