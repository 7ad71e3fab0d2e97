#pragma once

#include "KestovyRecordingCapture/MicCleanProcessing.hpp"

#include <cstdint>
#include <memory>

namespace kestovy {

// The processor the application hands its callers: the primary backend, and when it
// fails for any reason, the fallback, unless the fallback's memory estimate exceeds the
// limit (then the primary's error stands).
class FallbackMicCleanProcessor final : public MicCleanProcessing, public MicCleanProcessingMemoryEstimating {
public:
    static constexpr std::int64_t standardFallbackMaximumPeakByteCount = 1500000000;

    FallbackMicCleanProcessor(std::shared_ptr<const MicCleanProcessing> primary,
                              std::shared_ptr<const MicCleanProcessing> fallback,
                              std::int64_t fallbackMaximumPeakByteCount);
    // What the application runs: the installed echo-cancellation program with the
    // standard policy, reference subtraction with its standard policy, a 1.5 GB limit.
    static FallbackMicCleanProcessor standard();

    // A fallback result's diagnostic summary says why the primary was not used. When the
    // fallback fails too, only its error is thrown.
    MicCleanProcessingResult process(const MicCleanProcessingRequest& request) const override;
    // The primary's estimate, or the conservative full-buffer figure at 48 kHz.
    std::int64_t estimatedPeakMemoryByteCount(const WAVAudioInfo& speaker,
                                              const WAVAudioInfo& microphone) const override;
    // False when the fallback does not estimate or a track's description cannot be read.
    bool fallbackWouldExceedMemoryLimit(const MicCleanProcessingRequest& request) const;

    std::shared_ptr<const MicCleanProcessing> primary;
    std::shared_ptr<const MicCleanProcessing> fallback;
    std::int64_t fallbackMaximumPeakByteCount;
};

}  // namespace kestovy
