// Streaming detection: a two-threshold state machine over one chunk per call, at most
// one event per chunk, with all per-stream state in the caller's VadStreamState.

#include "Sonavera/VAD/VadManager.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace sonavera {

namespace {

// When the sum overflows, it can only be past the top if b is positive and past the bottom
// otherwise, so b's sign picks the bound.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) {
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return sum;
}

// Subtracting a positive b can only overflow downward and a negative b only upward, which is why a
// negative b picks the maximum.
std::int64_t saturatingSubtract(std::int64_t a, std::int64_t b) {
    std::int64_t difference = 0;
    if (__builtin_sub_overflow(a, b, &difference)) {
        return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return difference;
}

}  // namespace

// The incoming state is left untouched and the updated state is returned, so the caller must pass
// result.state into the next call; chunks must arrive in order.
VadStreamResult VadManager::processStreamingChunk(std::span<const float> chunk, const VadStreamState& state,
                                                  const VadSegmentationConfig& config, bool returnSeconds,
                                                  int timeResolution) {
    VadResult result = processChunk(chunk, state.modelState);
    const float p = result.probability;
    const auto chunkLength = static_cast<std::int64_t>(chunk.size());
    // This is the position just past the end of the current chunk.
    const std::int64_t processed = saturatingAdd(state.processedSamples, chunkLength);

    const float speechThreshold = config.effectiveSpeechThreshold(config_.defaultThreshold);
    const float releaseThreshold = config.effectiveNegativeThreshold(config_.defaultThreshold);
    // The settings become saturated sample counts, so a huge or infinite padding cannot overflow
    // the index arithmetic below.
    const std::int64_t padding = vadSecondsToSamples(config.speechPadding, sampleRate);
    const std::int64_t minSilence = vadSecondsToSamples(config.minSilenceDuration, sampleRate);

    bool triggered = state.triggered;
    std::optional<std::int64_t> tempEnd = state.tempEndSample;
    std::optional<VadStreamEvent> event;
    if (p >= speechThreshold) {
        if (!triggered) {
            triggered = true;
            // The start is placed at the beginning of this chunk minus the padding and is clamped
            // at zero. Example at 16 kHz: padding 1600 and 512-sample chunks give 1536 - 1600 -
            // 512 on the third chunk, so the event reports 0.
            const std::int64_t index = saturatingSubtract(saturatingSubtract(processed, padding), chunkLength);
            event = VadStreamEvent{VadStreamEvent::Kind::speechStart, std::max<std::int64_t>(0, index), std::nullopt};
        }
        // Any speech chunk cancels a pending silence, so the silence timer restarts from the next
        // quiet chunk.
        tempEnd.reset();
    } else if (p < releaseThreshold && triggered) {  // NaN is neither: nothing changes
        // On the first quiet chunk, quietFrom is the current end and the elapsed quiet is 0, so a
        // zero minimum silence ends speech at once. Otherwise that end is stored and measured
        // against on later chunks. Probabilities between the two thresholds keep the stored value.
        const std::int64_t quietFrom = tempEnd.value_or(processed);
        if (saturatingSubtract(processed, quietFrom) >= minSilence) {
            triggered = false;
            tempEnd.reset();
            // Example: quiet from 32000 with padding 1600 and a 512-sample chunk puts the end at
            // 33088.
            const std::int64_t index = saturatingSubtract(saturatingAdd(quietFrom, padding), chunkLength);
            event = VadStreamEvent{VadStreamEvent::Kind::speechEnd, std::max<std::int64_t>(0, index), std::nullopt};
        } else {
            tempEnd = quietFrom;
        }
    }
    if (event && returnSeconds) {
        // Rounds to timeResolution decimal places. Example: sample 12345 at 16000 Hz is 0.7715625
        // s, and a resolution of 3 gives 0.772.
        const double scale = std::pow(10.0, static_cast<double>(timeResolution));
        event->time = std::round(static_cast<double>(event->sampleIndex) / sampleRate * scale) / scale;
    }
    return {VadStreamState{std::move(result.outputState), triggered, tempEnd, processed}, event, p};
}

}  // namespace sonavera
