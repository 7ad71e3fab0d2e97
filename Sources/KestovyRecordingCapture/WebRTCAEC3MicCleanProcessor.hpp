#pragma once

#include "KestovyRecordingCapture/MicCleanProcessing.hpp"
#include "KestovyRecordingCapture/WebRTCAEC3Alignment.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace host {
class SteadyClock;
}

namespace kestovy {

// The primary cleaning backend: estimates the echo's delay and drift, runs the
// echo-cancellation program over both tracks into a mono 16-bit WAV file at the
// processing rate, and checks that the file holds exactly the expected frames.
class WebRTCAEC3MicCleanProcessor final : public MicCleanProcessing, public MicCleanProcessingMemoryEstimating {
public:
    // Called from any thread; absent when there is no program.
    using HelperURLProvider = std::function<std::optional<std::filesystem::path>()>;

    explicit WebRTCAEC3MicCleanProcessor(WebRTCAEC3ProcessingPolicy policy,
                                         HelperURLProvider helperURLProvider = defaultHelperURLProvider(),
                                         const host::SteadyClock* clock = nullptr);

    // The program must be an absolute path to an executable that neither group nor
    // others may write; otherwise helperUnavailable, before any track is opened.
    MicCleanProcessingResult process(const MicCleanProcessingRequest& request) const override;
    // The streaming budget: the same at any length.
    std::int64_t estimatedPeakMemoryByteCount(const WAVAudioInfo& speaker,
                                              const WAVAudioInfo& microphone) const override;

    static HelperURLProvider defaultHelperURLProvider();
    std::string webRTCDiagnosticSummary(std::int64_t streamDelayMilliseconds,
                                        const std::optional<webrtcaec3::InitialAlignmentEstimate>& estimate) const;
    // With step = max(truncated rate / 100, 1): 0 for a count ≤ 0, else the count
    // rounded up to a multiple of step (saturating).
    static std::int64_t alignUpToTenMilliseconds(std::int64_t frameCount, double sampleRate) noexcept;
    static std::optional<std::int64_t> audioFileByteCount(const std::filesystem::path& url);

    WebRTCAEC3ProcessingPolicy policy;
    HelperURLProvider helperURLProvider;

private:
    const host::SteadyClock* clock_;
};

}  // namespace kestovy
