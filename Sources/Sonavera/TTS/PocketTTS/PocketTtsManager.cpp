/*
 * Implements the manager by handing each call to PocketTtsSynthesizer together with the owned
 * model store and the fixed language. Synthesis and session calls first check the initialised
 * flag, which initialize sets once the store has loaded. An absent voice name is resolved to the
 * current default under the mutex. Cloning calls go to the store after it loads its encoder, while
 * saving and loading a cloned voice go straight to PocketTtsVoiceCloner's static functions.
 */
#include "Sonavera/TTS/PocketTTS/PocketTtsManager.hpp"

#include "Sonavera/TTS/PocketTTS/Pipeline/PocketTtsVoiceCloner.hpp"

#include <fstream>
#include <system_error>

namespace sonavera {

namespace Synth = PocketTtsSynthesizer;

// The manager owns the store for its whole life. The language is given to the store and also kept
// for every synthesis call.
PocketTtsManager::PocketTtsManager(std::string defaultVoice, PocketTtsLanguage language,
                                   std::optional<std::filesystem::path> directory, PocketTtsPrecision precision)
    : modelStore_(std::make_unique<PocketTtsModelStore>(language, std::move(directory), precision)),
      defaultVoice_(std::move(defaultVoice)), language_(language) {}

// The flag is set only after loadIfNeeded returns, so if loading throws, the manager stays
// unavailable.
void PocketTtsManager::initialize() {
    modelStore_->loadIfNeeded();
    isInitialized_ = true;
    logger_.notice("PocketTtsManager initialized");
}

void PocketTtsManager::requireInitialized() const {
    if (!isInitialized_) throw PocketTTSError::modelNotFound("PocketTTS model not initialized");
}

// An explicit voice is returned without locking. Only the shared default needs the mutex, since
// setDefaultVoice may change it from another thread.
std::string PocketTtsManager::resolveVoice(const std::optional<std::string>& voice) const {
    if (voice) return *voice;
    std::lock_guard lock(mutex_);
    return defaultVoice_;
}

void PocketTtsManager::setDefaultVoice(std::string voice) {
    std::lock_guard lock(mutex_);
    defaultVoice_ = std::move(voice);
}

// Keeps only the audio bytes of synthesizeDetailed, which is where the voice is resolved and the
// initialised check is made.
std::vector<std::uint8_t> PocketTtsManager::synthesize(const std::string& text, std::optional<std::string> voice,
                                                       float temperature, bool deEss,
                                                       std::int64_t maxTokensPerChunk) {
    return synthesizeDetailed(text, std::move(voice), temperature, deEss, maxTokensPerChunk).audio;
}

std::vector<std::uint8_t> PocketTtsManager::synthesize(const std::string& text, const PocketTtsVoiceData& voiceData,
                                                       float temperature, bool deEss,
                                                       std::int64_t maxTokensPerChunk) {
    requireInitialized();
    // The caller's voice data is passed on directly, so no name lookup or default voice is
    // involved.
    return Synth::synthesize(modelStore_.get(), text, voiceData, temperature, std::nullopt, deEss, maxTokensPerChunk,
                             language_)
        .audio;
}

Synth::SynthesisResult PocketTtsManager::synthesizeDetailed(const std::string& text,
                                                            std::optional<std::string> voice, float temperature,
                                                            bool deEss, std::int64_t maxTokensPerChunk) {
    requireInitialized();
    return Synth::synthesize(modelStore_.get(), text, resolveVoice(voice), temperature, std::nullopt, deEss,
                             maxTokensPerChunk, language_);
}

Synth::FrameStream PocketTtsManager::synthesizeStreaming(const std::string& text, std::optional<std::string> voice,
                                                         float temperature, std::int64_t maxTokensPerChunk) {
    requireInitialized();
    return Synth::synthesizeStreaming(modelStore_.get(), text, resolveVoice(voice), temperature, std::nullopt,
                                      maxTokensPerChunk, language_);
}

Synth::FrameStream PocketTtsManager::synthesizeStreaming(const std::string& text,
                                                         const PocketTtsVoiceData& voiceData, float temperature,
                                                         std::int64_t maxTokensPerChunk) {
    requireInitialized();
    return Synth::synthesizeStreaming(modelStore_.get(), text, voiceData, temperature, std::nullopt,
                                      maxTokensPerChunk, language_);
}

std::shared_ptr<PocketTtsSession> PocketTtsManager::makeSession(std::optional<std::string> voice, float temperature,
                                                                std::optional<std::uint64_t> seed) {
    requireInitialized();
    // The store turns the voice name into voice data, and the session receives that data
    // dereferenced.
    const auto voiceData = modelStore_->voiceData(resolveVoice(voice));
    return Synth::makeSession(modelStore_.get(), *voiceData, temperature, seed, language_);
}

std::shared_ptr<PocketTtsSession> PocketTtsManager::makeSession(const PocketTtsVoiceData& voiceData,
                                                                float temperature,
                                                                std::optional<std::uint64_t> seed) {
    requireInitialized();
    return Synth::makeSession(modelStore_.get(), voiceData, temperature, seed, language_);
}

void PocketTtsManager::synthesizeToFile(const std::string& text, const std::filesystem::path& output,
                                        std::optional<std::string> voice, float temperature, bool deEss,
                                        std::int64_t maxTokensPerChunk) {
    // Anything at output is deleted first, and a symlink there is removed itself rather than
    // followed. remove, called without an error_code, reports failure by throwing.
    std::error_code error;
    if (std::filesystem::symlink_status(output, error).type() != std::filesystem::file_type::not_found) {
        std::filesystem::remove(output);  // throws the file system's error
    }
    // Synthesis runs only after the old file is gone, so a synthesis failure leaves no file at
    // output.
    const auto audio = synthesize(text, std::move(voice), temperature, deEss, maxTokensPerChunk);
    std::ofstream file(output, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(audio.data()), static_cast<std::streamsize>(audio.size()));
    // Closing before the state check makes a failed final flush show up in the test below.
    file.close();
    if (!file) {
        throw std::system_error(std::make_error_code(std::errc::io_error), "cannot write " + output.string());
    }
    logger_.notice("Saved synthesized audio to: " + output.filename().string());
}

// Answered entirely by the store.
bool PocketTtsManager::isVoiceCloningAvailable() const { return modelStore_->isMimiEncoderAvailable(); }

PocketTtsVoiceData PocketTtsManager::cloneVoice(const std::filesystem::path& audioFile) {
    // Loading the encoder here is what lets cloning work without initialize; the encoding itself
    // is done by the store.
    modelStore_->loadMimiEncoderIfNeeded();
    return modelStore_->cloneVoice(audioFile);
}

PocketTtsVoiceData PocketTtsManager::cloneVoice(const std::vector<float>& samples) {
    modelStore_->loadMimiEncoderIfNeeded();
    return modelStore_->cloneVoice(samples);
}

void PocketTtsManager::saveClonedVoice(const PocketTtsVoiceData& voice, const std::filesystem::path& file) const {
    PocketTtsVoiceCloner::saveVoice(voice, file);
}

PocketTtsVoiceData PocketTtsManager::cloneVoiceToFile(const std::filesystem::path& audioFile,
                                                      const std::filesystem::path& output) {
    // If saving throws, the freshly cloned voice is not returned to the caller.
    auto voice = cloneVoice(audioFile);
    PocketTtsVoiceCloner::saveVoice(voice, output);
    return voice;
}

// Needs neither initialisation nor the store; loadVoice checks the file's format.
PocketTtsVoiceData PocketTtsManager::loadClonedVoice(const std::filesystem::path& file) const {
    return PocketTtsVoiceCloner::loadVoice(file);
}

}  // namespace sonavera
