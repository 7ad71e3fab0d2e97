/*
 * Presents appended audio, given either as one interleaved sequence or as one sequence per
 * channel, as a non-owning view with a frame count, so writers handle both the same way. The
 * accept functions check the writer's state and the input, then build the view. forEach then hands
 * out interleaved runs of frames: straight from interleaved input, or assembled in the caller's
 * scratch buffer from per-channel input. The view holds only spans, so the caller's sample memory
 * must outlive it.
 */
#pragma once

// Private to the writers: appended audio as interleaved frames, whichever way it came.

#include "KestovyAudioIO/AudioIOError.hpp"

#include <algorithm>
#include <cstdint>
#include <span>

namespace kestovy::audioio_detail {

class InterleavedFrames {
public:
    // Relies on the sample count being a multiple of channelCount, as acceptInterleaved checks
    // first. For example, 10 samples over 2 channels give 5 frames.
    static InterleavedFrames interleaved(std::span<const float> samples, std::int64_t channelCount) {
        return InterleavedFrames(samples, {}, channelCount,
                                 static_cast<std::int64_t>(samples.size()) / channelCount);
    }
    // Checks the channel sequences the way every writer does: their number, then their lengths.
    static InterleavedFrames perChannel(std::span<const std::span<const float>> channels, std::int64_t channelCount) {
        if (static_cast<std::int64_t>(channels.size()) != channelCount) {
            throw AudioIOError::invalidChannelCount(static_cast<std::int64_t>(channels.size()));
        }
        const std::size_t length = channels.empty() ? 0 : channels.front().size();
        for (const auto& channel : channels) {
            if (channel.size() != length) {
                throw AudioIOError::invalidFormat("Non-interleaved channels must have the same frame count.");
            }
        }
        return InterleavedFrames({}, channels, channelCount, static_cast<std::int64_t>(length));
    }

    std::int64_t frameCount() const noexcept { return frameCount_; }
    std::int64_t sampleCount() const noexcept { return frameCount_ * channelCount_; }

    // Calls body(span) with frames [first, first + count) interleaved, in order: a view of
    // the input when it is interleaved, otherwise pieces copied through `scratch`, which
    // holds at least one frame.
    template <class Body>
    void forEach(std::int64_t first, std::int64_t count, std::span<float> scratch, Body&& body) const {
        if (count <= 0) {
            return;
        }
        // Having no per-channel spans means the input was interleaved, so the requested frames are
        // a slice of it and nothing is copied.
        if (channels_.empty()) {
            body(interleaved_.subspan(static_cast<std::size_t>(first * channelCount_),
                                      static_cast<std::size_t>(count * channelCount_)));
            return;
        }
        // This is the number of whole frames that fit in scratch. For example, 1000 floats over 3
        // channels give pieces of 333 frames. The floor of 1 relies on scratch holding at least
        // one frame.
        const std::int64_t pieceFrames =
            std::max<std::int64_t>(1, static_cast<std::int64_t>(scratch.size()) / channelCount_);
        for (std::int64_t done = 0; done < count;) {
            const std::int64_t frames = std::min(pieceFrames, count - done);
            float* out = scratch.data();
            // Goes frame by frame, writing each channel's sample in turn, which produces
            // interleaved order.
            for (std::int64_t frame = first + done; frame < first + done + frames; ++frame) {
                for (const auto& channel : channels_) {
                    *out++ = channel[static_cast<std::size_t>(frame)];
                }
            }
            // body sees only this piece, and the next piece overwrites the scratch contents.
            body(std::span<const float>(scratch.data(), static_cast<std::size_t>(frames * channelCount_)));
            done += frames;
        }
    }

    // The two append entry points of every streaming writer, with their checks in the
    // order the writers report them.
    static InterleavedFrames acceptInterleaved(std::span<const float> samples, std::int64_t channelCount,
                                               bool finalized, bool failed) {
        // Finalised is reported before failed, and both before any argument check.
        if (finalized) {
            throw AudioIOError::writerAlreadyFinalized();
        }
        if (failed) {
            throw AudioIOError::writerFailed();
        }
        const auto count = static_cast<std::int64_t>(samples.size());
        // For example, 7 samples over 2 channels are rejected.
        if (count % channelCount != 0) {
            throw AudioIOError::invalidSampleCount(channelCount, count);
        }
        return interleaved(samples, channelCount);
    }
    static InterleavedFrames acceptPerChannel(std::span<const std::span<const float>> channels,
                                              std::int64_t channelCount, bool finalized, bool failed) {
        if (finalized) {
            throw AudioIOError::writerAlreadyFinalized();
        }
        auto input = perChannel(channels, channelCount);
        // Here the channel count and lengths are checked before the failed state, so a malformed
        // call on a failed writer reports the argument error.
        if (failed) {
            throw AudioIOError::writerFailed();
        }
        return input;
    }

private:
    InterleavedFrames(std::span<const float> interleaved, std::span<const std::span<const float>> channels,
                      std::int64_t channelCount, std::int64_t frameCount)
        : interleaved_(interleaved), channels_(channels), channelCount_(channelCount), frameCount_(frameCount) {}

    std::span<const float> interleaved_;
    std::span<const std::span<const float>> channels_;
    std::int64_t channelCount_;
    std::int64_t frameCount_;
};

}  // namespace kestovy::audioio_detail
