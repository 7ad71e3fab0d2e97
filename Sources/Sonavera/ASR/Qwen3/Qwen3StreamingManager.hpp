#pragma once

#include "Host/Time/Clock.hpp"
#include "Sonavera/ASR/Qwen3/Qwen3AsrManager.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace sonavera {

struct Qwen3StreamingConfig {
    double minAudioSeconds = 1.0;  // least buffered audio before any transcription
    double chunkSeconds = 2.0;     // least new audio since the last transcription
    double maxAudioSeconds = 30.0; // most audio kept for a streaming update
    std::optional<Qwen3AsrConfig::Language> language;

    static Qwen3StreamingConfig defaultConfig() { return {}; }
};

struct Qwen3StreamingResult {
    std::string transcript;
    double audioDuration = 0;  // seconds buffered
    bool isFinal = false;
};

// A streaming face over whole-stretch recognition: audio comes in pieces, and each time
// enough new audio has arrived the whole kept stretch (at most maxAudioSeconds, oldest
// samples dropped) is transcribed again; every update replaces the previous transcript.
// Thread-safe; the lock is not held while the recogniser runs, so calls made meanwhile go
// ahead (their samples join the buffer; the transcription uses the buffer as it began).
class Qwen3StreamingManager {
public:
    // Non-finite or negative seconds in `config` count as 0.
    Qwen3StreamingManager(std::shared_ptr<Qwen3AudioTranscriber> asrManager, Qwen3StreamingConfig config = {},
                          const host::Clock& clock = host::SystemClock::shared());

    void configure(const Qwen3StreamingConfig& config);
    void reset();
    // An update when this piece crossed the thresholds (both accept equality), else none.
    // A failed transcription is thrown; the samples stay and the next call tries again.
    std::optional<Qwen3StreamingResult> addAudio(const std::vector<float>& samples);
    // Transcribes the whole buffer once more when new samples came and it holds at least
    // minAudioSeconds, then returns the final result and starts over. A failure is thrown
    // and resets nothing.
    Qwen3StreamingResult finish();

    std::string currentTranscript() const;
    double currentAudioDuration() const;
    // When the latest streaming update finished; the epoch of 1970 before any.
    host::Date lastTranscribeTime() const;

private:
    void resetLocked();
    std::string transcribe(const std::vector<float>& audio, std::optional<Qwen3AsrConfig::Language> language);

    std::shared_ptr<Qwen3AudioTranscriber> asrManager_;
    const host::Clock& clock_;
    mutable std::mutex mutex_;
    Qwen3StreamingConfig config_;
    std::vector<float> audioBuffer_;
    std::string lastTranscript_;
    host::Date lastTranscribeTime_;
    std::size_t samplesSinceLastTranscribe_ = 0;
};

}  // namespace sonavera
