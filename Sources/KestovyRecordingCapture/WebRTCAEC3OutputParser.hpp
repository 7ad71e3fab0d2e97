#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <span>
#include <vector>

namespace kestovy::webrtcaec3 {

// Takes the echo-cancellation program's standard output apart as it arrives, checks
// every packet and hands the cleaned samples on. The first violation (or exception of
// the sink) is kept and everything after it is ignored. Not thread-safe: the run
// guards it with its output lock.
class OutputParser {
public:
    // Receives each audio packet's samples as floats; may throw (kept as the error).
    using SampleSink = std::function<void(std::span<const float> samples)>;

    OutputParser(std::int64_t frameSampleCount, std::int64_t validOutputFrameCount);

    // Parses what is complete; returns how many packets (audio or heartbeat) it took.
    std::int64_t consume(std::span<const std::byte> data, const SampleSink& sink);

    std::exception_ptr error() const noexcept { return error_; }
    std::int64_t outputFramesWritten() const noexcept { return framesWritten_; }
    std::uint64_t expectedSequence() const noexcept { return expectedSequence_; }
    std::size_t pendingByteCount() const noexcept { return pending_.size() - consumed_; }

private:
    std::int64_t frameSampleCount_;
    std::int64_t validOutputFrameCount_;
    std::vector<std::byte> pending_;
    std::size_t consumed_ = 0;
    std::int64_t framesWritten_ = 0;
    std::uint64_t expectedSequence_ = 0;
    std::exception_ptr error_;
    std::vector<float> samples_;
};

}  // namespace kestovy::webrtcaec3
