#pragma once

#include "KestovyRecordingCapture/MicCleanProcessing.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace kestovy {

// The in-process fallback: finds the speaker-to-microphone delay by a coarse lag
// search, measures how strongly the speaker is present in the microphone and subtracts
// the delayed, scaled speaker signal. Holds both whole tracks in memory.
class ReferenceSubtractionMicCleanProcessor final : public MicCleanProcessing,
                                                    public MicCleanProcessingMemoryEstimating {
public:
    explicit ReferenceSubtractionMicCleanProcessor(MicCleanProcessingPolicy policy) : policy(policy) {}

    MicCleanProcessingResult process(const MicCleanProcessingRequest& request) const override;
    // 28 bytes per frame for a stereo speaker and a mono microphone.
    std::int64_t estimatedPeakMemoryByteCount(const WAVAudioInfo& speaker,
                                              const WAVAudioInfo& microphone) const override;

    struct Attenuation {
        double effectiveGain = 0;
        double correlation = 0;
        friend bool operator==(const Attenuation&, const Attenuation&) = default;
    };
    // Delay of `reference` in `microphone`, in frames at `sampleRate`.
    std::int64_t estimateReferenceDelayFrames(std::span<const float> microphone, std::span<const float> reference,
                                              double sampleRate) const;
    Attenuation estimateReferenceAttenuation(std::span<const float> microphone, std::span<const float> reference,
                                             std::int64_t delayFrames) const;
    // Every stride-th sample from the first; the input unchanged for a stride below 2.
    static std::vector<float> decimated(std::span<const float> samples, std::int64_t stride);

    MicCleanProcessingPolicy policy;
};

}  // namespace kestovy
