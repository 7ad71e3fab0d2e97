/*
 * Streams 16-bit PCM WAV files. The constructor validates, allocates fixed conversion buffers and
 * writes a header with data size 0. Each append converts float frames chunk by chunk and appends
 * them, cutting the file back on failure, and finalize rewrites the header with the counted bytes
 * and closes. dataByteCount_ grows only after a whole append succeeded, so it names the bytes on
 * disk past the header, which both the cut-back and the final header rely on.
 */
#include "KestovyAudioIO/StreamingWAVWriter.hpp"

#include "KestovyAudioIO/AudioIOError.hpp"
#include "KestovyAudioIO/InterleavedFrames.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace kestovy {

namespace {

// Samples converted per write; appends larger than this are written in pieces.
constexpr std::int64_t chunkSampleTarget = 16384;

double validatedSampleRate(double sampleRate) {
    // Written as !(x > 0) so NaN is rejected too; this runs in the base-class initializer, before
    // anything else is built.
    if (!(sampleRate > 0) || !std::isfinite(sampleRate)) {
        throw AudioIOError::invalidSampleRate(sampleRate);
    }
    return sampleRate;
}

void checkChannelCount(std::int64_t channelCount) {
    // 65535 is the most a 16-bit WAV channel field holds.
    if (channelCount < 1 || channelCount > 65'535) {
        throw AudioIOError::invalidChannelCount(channelCount);
    }
}

std::int64_t roundedSampleRate(double sampleRate) {
    // Far beyond any header limit; keeps the conversion defined.
    if (sampleRate >= 0x1p62) {
        return std::numeric_limits<std::int64_t>::max();
    }
    // Rounds halves away from zero: 44100.5 becomes 44101.
    return static_cast<std::int64_t>(std::round(sampleRate));
}

}  // namespace

StreamingWAVWriter::StreamingWAVWriter(std::filesystem::path url, double sampleRate, std::int64_t channelCount,
                                       std::int64_t maximumDataByteCount, AudioFileManager& fileManager)
    : CheckedStreamingWriter(std::move(url), validatedSampleRate(sampleRate), channelCount),
      maximumDataByteCount_(maximumDataByteCount) {
    checkChannelCount(channelCount);
    if (maximumDataByteCount < 0 || maximumDataByteCount > WAVUtilities::maximumDataByteCount) {
        throw AudioIOError::fileTooLarge();
    }
    sampleRateInteger_ = roundedSampleRate(sampleRate_);
    // The header is built before anything on disk is touched, so a rate the header
    // cannot hold (below 0.5 Hz, say) leaves an existing file as it was.
    const auto header = WAVUtilities::makePCM16WAVHeader(sampleRateInteger_, channelCount_, 0);

    // About 16384 samples per chunk in whole frames: 2 channels give 8192 frames, 3 give 5461, and
    // more than 16384 channels still give 1.
    chunkFrames_ = std::max<std::int64_t>(1, chunkSampleTarget / channelCount_);
    byteBuffer_ = std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(chunkFrames_ * channelCount_ * 2));
    floatBuffer_ = std::make_unique<float[]>(static_cast<std::size_t>(chunkFrames_ * channelCount_));

    fileManager.createDirectories(url_.parent_path());
    file_ = fileManager.createFile(url_);
    file_->append(header);
}

StreamingWAVWriter::~StreamingWAVWriter() = default;

std::int64_t StreamingWAVWriter::writableSampleCount(std::int64_t requestedSampleCount) const noexcept {
    if (requestedSampleCount <= 0) {
        return 0;
    }
    // Clamped at 0, so a limit already reached yields no room.
    const std::int64_t room = std::max<std::int64_t>(0, maximumDataByteCount_ - dataByteCount_);
    if (room / 2 >= requestedSampleCount) {
        return requestedSampleCount;
    }
    // Rounded down to whole frames so no partial frame is written: room 10 bytes, 2 channels and 8
    // samples requested gives 5 samples, cut to 4.
    return (room / 2) / channelCount_ * channelCount_;
}

void StreamingWAVWriter::appendFrames(const audioio_detail::InterleavedFrames& input) {
    const std::int64_t requested = input.sampleCount();
    const std::int64_t writable = writableSampleCount(requested);
    if (writable < requested) {
        isTruncated_ = true;
        // With the example above, (8 − 4) / 2 = 2 frames are counted as dropped.
        droppedFrameCount_ += (requested - writable) / channelCount_;
    }
    // Also covers an empty append, which touches nothing.
    if (writable == 0) {
        return;
    }
    const std::int64_t frames = writable / channelCount_;
    const std::span<float> scratch(floatBuffer_.get(), static_cast<std::size_t>(chunkFrames_ * channelCount_));

    try {
        for (std::int64_t first = 0; first < frames; first += chunkFrames_) {
            const std::int64_t count = std::min(chunkFrames_, frames - first);
            std::uint8_t* out = byteBuffer_.get();
            input.forEach(first, count, scratch, [&](std::span<const float> piece) {
                WAVUtilities::writePCM16LE(piece, out);
                out += piece.size() * 2;
            });
            file_->append(std::span<const std::uint8_t>(byteBuffer_.get(), out));
        }
    } catch (...) {
        failed_ = true;
        try {
            // Cuts back to the end of the previous successful append, since dataByteCount_ does
            // not yet count this one.
            file_->truncate(static_cast<std::uint64_t>(WAVUtilities::headerByteCount + dataByteCount_));
        } catch (...) {
            // The header still names the old size, which is what a reader trusts.
        }
        throw;
    }

    // A second pass feeds the levels only after every chunk reached disk, so a failed append
    // leaves the levels unchanged.
    input.forEach(0, frames, scratch, [&](std::span<const float> piece) {
        levelAccumulator_.appendInterleavedFloat32(piece);
    });
    dataByteCount_ += writable * 2;
    framesWritten_ += frames;
}

WAVAudioInfo StreamingWAVWriter::finalize() {
    if (finalInfo_) {
        return *finalInfo_;
    }
    if (!file_) {
        // A close failed earlier; the file's state is unknown.
        throw AudioIOError::writerFailed();
    }
    const auto header = WAVUtilities::makePCM16WAVHeader(sampleRateInteger_, channelCount_, dataByteCount_);
    // If this write throws, file_ is still held and finalized_ is false, so finalize can be
    // retried.
    file_->writeAt(0, header);
    const std::unique_ptr<AudioOutputFile> file = std::move(file_);
    markingFailure([&] { file->close(); });
    byteBuffer_.reset();
    floatBuffer_.reset();
    finalized_ = true;
    // Cached so repeated calls return the same info, truncation counts included, without touching
    // the file.
    finalInfo_ = writtenInfo(16, isTruncated_, droppedFrameCount_);
    return *finalInfo_;
}

}  // namespace kestovy
