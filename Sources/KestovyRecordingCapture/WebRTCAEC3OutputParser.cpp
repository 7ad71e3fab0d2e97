/*
 * Turns the echo-cancellation program's output byte stream into float samples for a sink, checking
 * one packet at a time. consume appends each new chunk to a pending buffer. consumed_ marks how
 * much of that buffer has been parsed, so a packet split across reads is finished on a later call.
 * Heartbeats only move the cursor. Audio packets must carry the expected sequence number, an audio
 * status and a sample count within the frame size, and must not push the total past the valid
 * output frame count. The first failure is stored in error_, and from then on every call returns
 * 0.
 */
#include "KestovyRecordingCapture/WebRTCAEC3OutputParser.hpp"

#include "KestovyRecordingCapture/MicCleanProcessingError.hpp"
#include "KestovyRecordingCapture/WebRTCAEC3Protocol.hpp"

#include <string>

namespace kestovy::webrtcaec3 {

OutputParser::OutputParser(std::int64_t frameSampleCount, std::int64_t validOutputFrameCount)
    : frameSampleCount_(frameSampleCount), validOutputFrameCount_(validOutputFrameCount) {
    // A negative frame size is clamped to 0 before the size_t cast. Because every accepted packet
    // holds at most frameSampleCount samples, samples_ never has to grow after this.
    samples_.reserve(static_cast<std::size_t>(std::max<std::int64_t>(frameSampleCount, 0)));
}

std::int64_t OutputParser::consume(std::span<const std::byte> data, const SampleSink& sink) {
    // Empty input returns 0 without compacting. A stored error makes the parser inert.
    if (error_ || data.empty()) return 0;
    // Parsed bytes are dropped only here, at the start of the next call, so pending_ keeps just
    // the unfinished tail plus the new data.
    if (consumed_ > 0) {
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(consumed_));
        consumed_ = 0;
    }
    pending_.insert(pending_.end(), data.begin(), data.end());

    std::int64_t packets = 0;
    auto fail = [&](MicCleanProcessingError failure) { error_ = std::make_exception_ptr(std::move(failure)); };
    // A partial header stays pending until more bytes arrive.
    while (pending_.size() - consumed_ >= outputHeaderByteCount) {
        const std::byte* packet = pending_.data() + consumed_;
        const OutputPacketHeader header = decodeOutputPacketHeader(packet);
        // Heartbeats skip the sequence check and do not advance expectedSequence_.
        if (header.status == statusHeartbeat) {
            if (header.sampleCount != 0) {
                fail(MicCleanProcessingError::invalidHelperOutput());
                return packets;
            }
            consumed_ += outputHeaderByteCount;
            ++packets;
            continue;
        }
        // The count is checked before waiting for the body, so a bad count fails at once instead
        // of waiting for bytes that may never come; with a frame of 480, a count of 481 fails
        // here.
        if (header.sampleCount == 0 || header.sampleCount > frameSampleCount_) {
            fail(MicCleanProcessingError::invalidHelperOutput());
            return packets;
        }
        // 480 samples give 12 + 960 = 972 bytes.
        const std::size_t packetBytes = outputHeaderByteCount + 2 * std::size_t{header.sampleCount};
        // The header stays unconsumed and is decoded again on the next call.
        if (pending_.size() - consumed_ < packetBytes) break;
        if (header.sequence != expectedSequence_) {
            fail(MicCleanProcessingError::helperFailed("Helper output sequence mismatch: expected " +
                                                       std::to_string(expectedSequence_) + ", got " +
                                                       std::to_string(header.sequence) + "."));
            return packets;
        }
        if (header.status != statusAudio) {
            fail(MicCleanProcessingError::helperFailed("Helper output packet " + std::to_string(header.sequence) +
                                                       " returned status " + std::to_string(header.status) + "."));
            return packets;
        }
        // Output may not exceed the valid frame total; with 900 written, a 480-sample packet
        // against a limit of 1000 fails.
        if (framesWritten_ + header.sampleCount > validOutputFrameCount_) {
            fail(MicCleanProcessingError::invalidHelperOutput());
            return packets;
        }
        // One reused buffer, so the sink must copy what it keeps.
        samples_.clear();
        for (std::size_t i = 0; i < header.sampleCount; ++i) {
            samples_.push_back(floatFromSample(loadLittleEndian<std::int16_t>(packet + outputHeaderByteCount + 2 * i)));
        }
        // A throwing sink becomes the stored error; the packet is neither counted nor consumed.
        try {
            sink(samples_);
        } catch (...) {
            error_ = std::current_exception();
            return packets;
        }
        // State advances only after the sink accepted the samples.
        framesWritten_ += header.sampleCount;
        ++expectedSequence_;
        consumed_ += packetBytes;
        ++packets;
    }
    return packets;
}

}  // namespace kestovy::webrtcaec3
