/*
 * Turns a stream of audio pieces into repeated whole-buffer transcriptions. `addAudio` appends
 * under the mutex and checks the thresholds. It then trims the buffer to `maxAudioSeconds`, copies
 * it, and releases the lock while the shared recogniser runs; afterwards it stores the transcript,
 * the clock time and a zeroed new-sample counter. `finish` does one last run if needed and then
 * clears all state through `resetLocked`, which `reset` also uses.
 */
#include "Sonavera/ASR/Qwen3/Qwen3StreamingManager.hpp"

#include "Host/Log/Logger.hpp"
#include "Host/Text/Text.hpp"
#include "Sonavera/Shared/AppLogger.hpp"

#include <cmath>
#include <stdexcept>

namespace sonavera {
namespace {

constexpr double samplesPerSecond = Qwen3AsrConfig::sampleRate;
constexpr int maxNewTokens = 512;

const host::Logger& logger() {
    static const host::Logger instance(AppLogger::defaultSubsystem(), "Qwen3StreamingManager");
    return instance;
}

// NaN, infinities, zero and negatives all become 0.
double nonNegative(double seconds) { return std::isfinite(seconds) && seconds > 0 ? seconds : 0; }

Qwen3StreamingConfig sanitized(Qwen3StreamingConfig config) {
    config.minAudioSeconds = nonNegative(config.minAudioSeconds);
    config.maxAudioSeconds = nonNegative(config.maxAudioSeconds);
    return config;
}

// seconds x 16000 truncated, held within what a buffer can count.
std::size_t sampleCount(double seconds) {
    // For example, 1.5 s gives 24000 samples. The cap keeps the conversion to size_t defined for
    // huge second counts.
    const double samples = std::trunc(seconds * samplesPerSecond);
    constexpr double largest = 9.0e15;
    return static_cast<std::size_t>(std::min(samples, largest));
}

double secondsOf(std::size_t samples) { return static_cast<double>(samples) / samplesPerSecond; }

}  // namespace

Qwen3StreamingManager::Qwen3StreamingManager(std::shared_ptr<Qwen3AudioTranscriber> asrManager,
                                             Qwen3StreamingConfig config, const host::Clock& clock)
    : asrManager_(std::move(asrManager)), clock_(clock), config_(sanitized(std::move(config))) {
    if (!asrManager_) throw std::invalid_argument("Qwen3StreamingManager needs a recogniser");
}

void Qwen3StreamingManager::configure(const Qwen3StreamingConfig& config) {
    const std::lock_guard lock(mutex_);
    config_ = sanitized(config);
}

void Qwen3StreamingManager::reset() {
    const std::lock_guard lock(mutex_);
    resetLocked();
}

// Caller must hold mutex_. The default Date is what lastTranscribeTime reports before any update.
void Qwen3StreamingManager::resetLocked() {
    audioBuffer_.clear();
    lastTranscript_.clear();
    lastTranscribeTime_ = {};
    samplesSinceLastTranscribe_ = 0;
}

std::string Qwen3StreamingManager::transcribe(const std::vector<float>& audio,
                                              std::optional<Qwen3AsrConfig::Language> language) {
    return asrManager_->transcribe(audio, language, maxNewTokens);
}

std::optional<Qwen3StreamingResult> Qwen3StreamingManager::addAudio(const std::vector<float>& samples) {
    std::vector<float> snapshot;
    std::optional<Qwen3AsrConfig::Language> language;
    {
        const std::lock_guard lock(mutex_);
        audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
        samplesSinceLastTranscribe_ += samples.size();
        // Both thresholds must be met. With the defaults and 0.5 s pieces, the fourth piece is the
        // first to give an update (2.0 s new, 2.0 s buffered).
        if (secondsOf(audioBuffer_.size()) < config_.minAudioSeconds ||
            secondsOf(samplesSinceLastTranscribe_) < config_.chunkSeconds)
            return std::nullopt;
        // Trimming only happens when an update is about to run, so the buffer can grow past the
        // limit between updates. The oldest samples are the ones dropped.
        const std::size_t limit = sampleCount(config_.maxAudioSeconds);
        if (audioBuffer_.size() > limit) {
            const std::size_t removed = audioBuffer_.size() - limit;
            audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + static_cast<std::ptrdiff_t>(removed));
            logger().debug("Trimmed %ld samples to stay under %fs limit",
                           {static_cast<long>(removed), config_.maxAudioSeconds});
        }
        // A copy, so the lock can be released while the recogniser works on a fixed stretch.
        snapshot = audioBuffer_;
        language = config_.language;
    }

    // Runs unlocked. If it throws, the counter below is never reset, so the next addAudio crosses
    // the chunk threshold again and retries.
    std::string text = transcribe(snapshot, language);

    const std::lock_guard lock(mutex_);
    lastTranscript_ = text;
    lastTranscribeTime_ = clock_.now();
    samplesSinceLastTranscribe_ = 0;
    // Measured after relocking, so the duration includes any samples appended during the
    // transcription.
    const double duration = secondsOf(audioBuffer_.size());
    logger().debug("Streaming update: %.1fs audio -> \"%s...\"", {duration, host::Text::graphemePrefix(text, 50)});
    return Qwen3StreamingResult{std::move(text), duration, false};
}

Qwen3StreamingResult Qwen3StreamingManager::finish() {
    std::unique_lock lock(mutex_);
    // Taken before unlocking: the reported duration leaves out samples added while the last
    // transcription ran.
    const std::size_t noted = audioBuffer_.size();
    // Compared in samples rather than seconds. With the default 1.0 s, a buffer of 15999 samples
    // is returned with the last transcript as it stands.
    if (samplesSinceLastTranscribe_ > 0 && noted >= sampleCount(config_.minAudioSeconds)) {
        const std::vector<float> snapshot = audioBuffer_;
        const auto language = config_.language;
        lock.unlock();
        std::string text = transcribe(snapshot, language);
        lock.lock();
        lastTranscript_ = std::move(text);
    }
    logger().info("Streaming finished: %.1fs audio", {secondsOf(noted)});
    Qwen3StreamingResult result{lastTranscript_, secondsOf(noted), true};
    // Clears the whole buffer, including samples that arrived during the final transcription. If
    // transcribe threw above, this point is not reached and nothing is cleared.
    resetLocked();
    return result;
}

std::string Qwen3StreamingManager::currentTranscript() const {
    const std::lock_guard lock(mutex_);
    return lastTranscript_;
}

double Qwen3StreamingManager::currentAudioDuration() const {
    const std::lock_guard lock(mutex_);
    return secondsOf(audioBuffer_.size());
}

host::Date Qwen3StreamingManager::lastTranscribeTime() const {
    const std::lock_guard lock(mutex_);
    return lastTranscribeTime_;
}

}  // namespace sonavera
