#pragma once

// The values the sliding-window recogniser and its session share: the configuration
// with its presets and derived sample counts, the update published for every decoded
// window, and the error enumeration.

#include "Host/Time/Date.hpp"
#include "Sonavera/ASR/Parakeet/ASRConfig.hpp"
#include "Sonavera/Shared/ASRResult.hpp"
#include "Sonavera/Shared/AudioSampleSource.hpp"

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace sonavera {

// Every duration is in seconds. A window is left context + chunk + right context; the
// chunk is also the step between windows.
struct SlidingWindowAsrConfig {
    static constexpr std::int64_t sampleRate = 16000;

    double chunkSeconds = 15.0;
    double hypothesisChunkSeconds = 2.0;  // carried for callers; no operation reads it
    double leftContextSeconds = 10.0;
    double rightContextSeconds = 2.0;
    double minContextForConfirmation = 10.0;  // audio received before any window confirms
    double confirmationThreshold = 0.85;      // lowest confidence that confirms
    std::optional<TdtConfig> tdtConfig;       // absent: the TDT default

    // The `default` preset.
    SlidingWindowAsrConfig() = default;
    SlidingWindowAsrConfig(double chunkSeconds, double hypothesisChunkSeconds, double leftContextSeconds,
                           double rightContextSeconds, double minContextForConfirmation, double confirmationThreshold,
                           std::optional<TdtConfig> tdtConfig = std::nullopt);

    static SlidingWindowAsrConfig defaultConfig();  // 15 / 2 / 10 / 2 / 10 / 0.85
    static SlidingWindowAsrConfig streaming();      // 11 / 1 / 2 / 2 / 10 / 0.8
    // The chunk, a hypothesis chunk of min(chunk × 0.5, 1.0) (1.0 for NaN), the default
    // contexts and minimum context, and the threshold.
    static SlidingWindowAsrConfig withThreshold(double confirmationThreshold, double chunkDuration);
    static SlidingWindowAsrConfig custom(double chunkDuration, double confirmationThreshold);

    SlidingWindowAsrConfig applying(const TdtConfig& tdt) const;
    // The batch recogniser's settings: its defaults with this TDT configuration.
    ASRConfig asrConfig() const;

    // Sample counts, truncated toward zero. Meaningful once validate() has passed.
    std::int64_t chunkSamples() const;
    std::int64_t leftContextSamples() const;
    std::int64_t rightContextSamples() const;

    // Throws SlidingWindowAsrError::invalidConfiguration for a duration that is not
    // finite, negative or too large for its sample count (and the window's), or a chunk
    // shorter than one sample, which would never advance the window schedule.
    void validate() const;

    friend bool operator==(const SlidingWindowAsrConfig&, const SlidingWindowAsrConfig&) = default;
};

struct SlidingWindowTranscriptionUpdate {
    std::string text;  // the window's new text, rescored when boosting changed it
    bool isConfirmed = false;
    float confidence = 0;
    host::Date timestamp;
    std::vector<std::int64_t> tokenIds;      // after the overlap with earlier windows went
    std::vector<TokenTiming> tokenTimings;  // seconds from the stream's first sample

    // The token texts of tokenTimings, in order.
    std::vector<std::string> tokens() const;
};

class SlidingWindowAsrError : public std::exception {
public:
    enum class Case {
        streamAlreadyExists,          // source
        audioBufferProcessingFailed,  // underlying
        audioConversionFailed,        // underlying
        modelProcessingFailed,        // underlying
        invalidConfiguration,         // message
        modelsNotLoaded,
        bufferOverflow,
    };

    static SlidingWindowAsrError streamAlreadyExists(AudioSource source);
    static SlidingWindowAsrError audioBufferProcessingFailed(std::exception_ptr underlying);
    static SlidingWindowAsrError audioConversionFailed(std::exception_ptr underlying);
    static SlidingWindowAsrError modelProcessingFailed(std::exception_ptr underlying);
    static SlidingWindowAsrError invalidConfiguration(std::string message);
    static SlidingWindowAsrError modelsNotLoaded();
    static SlidingWindowAsrError bufferOverflow();

    Case errorCase() const noexcept { return case_; }
    AudioSource source() const noexcept { return source_; }
    const std::string& message() const noexcept { return message_; }
    const std::exception_ptr& underlying() const noexcept { return underlying_; }
    const char* what() const noexcept override { return description_.c_str(); }
    // The case and its payload, as a log names the error itself rather than its message:
    // "modelProcessingFailed(<underlying description>)", "streamAlreadyExists(system)".
    std::string plainDescription() const;

private:
    SlidingWindowAsrError(Case c, AudioSource source, std::string message, std::exception_ptr underlying);
    Case case_;
    AudioSource source_ = AudioSource::microphone;
    std::string message_;
    std::exception_ptr underlying_;
    std::string description_;
};

}  // namespace sonavera
