/*
 * Declares the single object through which callers load PocketTTS, synthesise speech and clone
 * voices. The manager owns a PocketTtsModelStore, keeps a mutex-guarded default voice name and an
 * atomic initialised flag, and fixes its language at construction. initialize must succeed before
 * any synthesis or session call, and cleanup clears the flag again. Voice cloning and voice files
 * work without it.
 */
#pragma once

// The PocketTTS engine's public entry: one language pack at one precision. Owns the model
// store, remembers a default voice and refuses synthesis until initialised; every
// synthesis runs with that store as its model-store context.

#include "Sonavera/Shared/AppLogger.hpp"
#include "Sonavera/TTS/PocketTTS/Pipeline/PocketTtsModelStore.hpp"
#include "Sonavera/TTS/PocketTTS/Pipeline/PocketTtsStreaming.hpp"

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace sonavera {

class PocketTtsManager {
public:
    // Defaults: the constant default voice, English, no directory, and fp16.
    explicit PocketTtsManager(std::string defaultVoice = std::string(PocketTtsConstants::defaultVoice),
                              PocketTtsLanguage language = PocketTtsLanguage::english,
                              std::optional<std::filesystem::path> directory = {},
                              PocketTtsPrecision precision = PocketTtsPrecision::fp16);

    // Reads the atomic flag, so it can be polled from any thread. It is true between a successful
    // initialize and cleanup.
    bool isAvailable() const { return isInitialized_.load(); }
    PocketTtsLanguage language() const { return language_; }
    // Asks the store every time (it returns at once once loaded) and logs each success.
    void initialize();

    // An absent voice is the default voice of the moment.
    std::vector<std::uint8_t> synthesize(const std::string& text, std::optional<std::string> voice = {},
                                         float temperature = PocketTtsConstants::temperature, bool deEss = true,
                                         std::int64_t maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk);
    // Uses the given voice data as it is, skipping name resolution, and returns only the audio
    // bytes.
    std::vector<std::uint8_t> synthesize(const std::string& text, const PocketTtsVoiceData& voiceData,
                                         float temperature = PocketTtsConstants::temperature, bool deEss = true,
                                         std::int64_t maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk);
    // Same inputs as synthesize by name, but returns the full SynthesisResult, of which synthesize
    // keeps only the audio.
    PocketTtsSynthesizer::SynthesisResult synthesizeDetailed(
        const std::string& text, std::optional<std::string> voice = {},
        float temperature = PocketTtsConstants::temperature, bool deEss = true,
        std::int64_t maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk);
    // The streaming variants take no de-essing flag and return the synthesizer's FrameStream.
    PocketTtsSynthesizer::FrameStream synthesizeStreaming(
        const std::string& text, std::optional<std::string> voice = {},
        float temperature = PocketTtsConstants::temperature,
        std::int64_t maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk);
    PocketTtsSynthesizer::FrameStream synthesizeStreaming(
        const std::string& text, const PocketTtsVoiceData& voiceData,
        float temperature = PocketTtsConstants::temperature,
        std::int64_t maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk);
    // The seed is passed on to the synthesizer's session. When a name is given, the voice data
    // comes from the store.
    std::shared_ptr<PocketTtsSession> makeSession(std::optional<std::string> voice = {},
                                                  float temperature = PocketTtsConstants::temperature,
                                                  std::optional<std::uint64_t> seed = {});
    std::shared_ptr<PocketTtsSession> makeSession(const PocketTtsVoiceData& voiceData,
                                                  float temperature = PocketTtsConstants::temperature,
                                                  std::optional<std::uint64_t> seed = {});
    // Removes an existing file first, before the initialisation check.
    void synthesizeToFile(const std::string& text, const std::filesystem::path& output,
                          std::optional<std::string> voice = {}, float temperature = PocketTtsConstants::temperature,
                          bool deEss = true, std::int64_t maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk);

    void setDefaultVoice(std::string voice);
    // Only clears the flag. The store and whatever it has loaded stay as they are, and initialize
    // can set the flag again.
    void cleanup() { isInitialized_ = false; }

    bool isVoiceCloningAvailable() const;
    // Cloning loads the Mimi encoder on demand and needs no initialisation.
    PocketTtsVoiceData cloneVoice(const std::filesystem::path& audioFile);
    PocketTtsVoiceData cloneVoice(const std::vector<float>& samples);
    void saveClonedVoice(const PocketTtsVoiceData& voice, const std::filesystem::path& file) const;
    PocketTtsVoiceData cloneVoiceToFile(const std::filesystem::path& audioFile, const std::filesystem::path& output);
    PocketTtsVoiceData loadClonedVoice(const std::filesystem::path& file) const;

    // A reference into the owned store, valid as long as the manager is.
    PocketTtsModelStore& modelStore() { return *modelStore_; }

private:
    void requireInitialized() const;
    std::string resolveVoice(const std::optional<std::string>& voice) const;

    AppLogger logger_{"PocketTtsManager"};
    std::unique_ptr<PocketTtsModelStore> modelStore_;
    // Guards only defaultVoice_; it is mutable so that the const resolveVoice can lock it.
    mutable std::mutex mutex_;
    std::string defaultVoice_;
    // Atomic because isAvailable and requireInitialized read it without the mutex.
    std::atomic<bool> isInitialized_{false};
    // Fixed at construction and passed to every synthesis and session call.
    const PocketTtsLanguage language_;
};

}  // namespace sonavera
