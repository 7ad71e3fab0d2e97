#pragma once

// Values of the voice activity detector: its settings, the recurrent model state carried
// from chunk to chunk, per-chunk results, speech segments and the state, events and
// results of streaming detection. Plain values; none refers to a detector or a model.

#include "Host/ML/Model.hpp"

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace sonavera {

struct VadConfig {
    float defaultThreshold = 0.85f;
    // Kept and returned; no operation depends on it.
    bool debugMode = false;
    host::ml::ComputeUnits computeUnits = host::ml::ComputeUnits::cpuAndNeuralEngine;

    static VadConfig defaultConfig() { return {}; }
};

struct VadSegmentationConfig {
    double minSpeechDuration = 0.15;
    double minSilenceDuration = 0.75;
    double maxSpeechDuration = 14.0;  // +infinity: never split
    double speechPadding = 0.1;
    float silenceThresholdForSplit = 0.3f;
    std::optional<float> negativeThreshold;
    float negativeThresholdOffset = 0.15f;
    double minSilenceAtMaxSpeech = 0.098;
    bool useMaxPossibleSilenceAtMaxSpeech = true;

    VadSegmentationConfig() = default;
    // Throws std::invalid_argument naming the field when a value is out of range:
    // durations, padding and offset finite and >= 0 (the maximum > 0, infinity allowed),
    // the split threshold in [0, 1], the negative threshold absent or in [0, 1]. Later
    // assignments to the fields are not checked; the detector saturates what they give.
    VadSegmentationConfig(double minSpeechDuration, double minSilenceDuration, double maxSpeechDuration,
                          double speechPadding, float silenceThresholdForSplit, std::optional<float> negativeThreshold,
                          float negativeThresholdOffset, double minSilenceAtMaxSpeech,
                          bool useMaxPossibleSilenceAtMaxSpeech);

    static VadSegmentationConfig defaultConfig() { return {}; }

    // The release threshold: the negative threshold when set, else
    // max(base - offset, 0.01).
    float effectiveNegativeThreshold(float baseThreshold) const;
    // The speech threshold: min(negative + offset, 1) when a negative threshold is set,
    // else the base.
    float effectiveSpeechThreshold(float baseThreshold) const;
};

struct VadState {
    static constexpr std::size_t stateLength = 128;
    static constexpr std::size_t contextLength = 64;

    std::vector<float> hiddenState;
    std::vector<float> cellState;
    std::vector<float> context;

    static VadState initial();
    friend bool operator==(const VadState&, const VadState&) = default;
};

struct VadResult {
    float probability = 0;
    bool isVoiceActive = false;
    double processingTime = 0;
    VadState outputState;
};

// Seconds to a sample count: truncated toward zero and saturated to the signed 64-bit
// range (NaN gives 0), so no setting can overflow a position.
std::int64_t vadSecondsToSamples(double seconds, double sampleRate);

struct VadSegment {
    double startTime = 0;
    double endTime = 0;

    double duration() const { return endTime - startTime; }
    // Truncated products, saturated (see vadSecondsToSamples).
    std::int64_t startSample(int sampleRate) const;
    std::int64_t endSample(int sampleRate) const;
    std::int64_t sampleCount(int sampleRate) const;
    friend bool operator==(const VadSegment&, const VadSegment&) = default;
};

struct VadStreamState {
    VadState modelState;
    bool triggered = false;
    std::optional<std::int64_t> tempEndSample;
    std::int64_t processedSamples = 0;

    static VadStreamState initial();
    friend bool operator==(const VadStreamState&, const VadStreamState&) = default;
};

struct VadStreamEvent {
    enum class Kind { speechStart, speechEnd };
    Kind kind = Kind::speechStart;
    std::int64_t sampleIndex = 0;
    std::optional<double> time;

    bool isStart() const { return kind == Kind::speechStart; }
    bool isEnd() const { return kind == Kind::speechEnd; }
    friend bool operator==(const VadStreamEvent&, const VadStreamEvent&) = default;
};

struct VadStreamResult {
    VadStreamState state;
    std::optional<VadStreamEvent> event;
    float probability = 0;
};

class VadError : public std::exception {
public:
    enum class Case { modelProcessingFailed, notInitialized, modelLoadingFailed };

    static VadError modelProcessingFailed(std::string message);
    explicit VadError(Case c);

    Case errorCase() const noexcept { return case_; }
    // The payload of modelProcessingFailed, empty otherwise.
    const std::string& message() const noexcept { return message_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    VadError(Case c, std::string message);
    Case case_;
    std::string message_;
    std::string description_;
};

}  // namespace sonavera
