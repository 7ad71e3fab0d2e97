/*
 * Validates the format and allocates one interleaved float chunk buffer before touching disk, then
 * opens an ALAC encoder for an .m4a file and, when asked, a recovery sidecar beside it. Each
 * append is cut into chunks of at most bufferFrameCapacity frames. Every chunk goes to the
 * encoder, then the sidecar, then the level accumulator and frame count, in that order. finalize
 * releases the buffer, finishes the encoder and only then removes the sidecar, so the segments
 * outlive a failed completion.
 */
#include "KestovyAudioIO/StreamingALACWriter.hpp"

#include "KestovyAudioIO/AudioIOError.hpp"
#include "KestovyAudioIO/InterleavedFrames.hpp"
#include "KestovyAudioIO/StreamingALACRecoverySidecar.hpp"

#include "Host/Media/AudioEncoder.hpp"

#include <cmath>
#include <new>

namespace kestovy {

namespace {

// Larger transfer buffers are refused rather than attempted.
constexpr std::uint64_t maximumBufferByteCount = std::uint64_t{1} << 32;
// What one ALAC stream can hold.
constexpr std::int64_t maximumALACChannelCount = 8;

}  // namespace

StreamingALACWriter::StreamingALACWriter(std::filesystem::path url, double sampleRate, std::int64_t channelCount,
                                         std::int64_t bitDepthHint, std::uint32_t bufferFrameCapacity,
                                         bool recoverySidecarEnabled, double recoverySegmentDurationSeconds,
                                         AudioFileManager& fileManager)
    : CheckedStreamingWriter(std::move(url), sampleRate, channelCount),
      bufferFrameCapacity_(bufferFrameCapacity) {
    // Rates under 8000 Hz are refused on this path; NaN and infinities fail isfinite first.
    if (!std::isfinite(sampleRate) || sampleRate < 8000) {
        throw AudioIOError::invalidSampleRate(sampleRate);
    }
    if (channelCount < 1 || channelCount > 4'294'967'295) {
        throw AudioIOError::invalidChannelCount(channelCount);
    }
    if (bufferFrameCapacity < 1) {
        throw AudioIOError::invalidFormat("ALAC writer buffer capacity must be greater than zero.");
    }
    // Checked after the generic channel range, so counts above the ALAC limit of 8 get a format
    // error rather than a channel-count error.
    if (channelCount > maximumALACChannelCount) {
        throw AudioIOError::invalidFormat("Could not create ALAC writer processing format.");
    }
    // Computed in 64 bits, so the product cannot overflow: at most 4294967295 frames × 8 channels
    // × 4 bytes. The default 16384 stereo frames need 131072 bytes.
    const std::uint64_t bufferBytes =
        std::uint64_t{bufferFrameCapacity} * static_cast<std::uint64_t>(channelCount) * sizeof(float);
    try {
        if (bufferBytes > maximumBufferByteCount) {
            // An oversized request takes the same path as a real allocation failure, so both
            // surface as one invalidFormat error.
            throw std::bad_alloc();
        }
        buffer_.reset(new float[bufferBytes / sizeof(float)]);
    } catch (const std::bad_alloc&) {
        throw AudioIOError::invalidFormat("Could not allocate ALAC writer buffer.");
    }

    // Disk work starts only here, after every check and the allocation; the sidecar is made only
    // once the encoder exists.
    fileManager.createDirectories(url_.parent_path());
    audioFile_ = host::makeM4AEncoder(url_, {host::AudioCodec::alac, sampleRate, channelCount, bitDepthHint, 0});
    if (recoverySidecarEnabled) {
        recoverySidecar_ = std::make_unique<StreamingALACRecoverySidecar>(url_, sampleRate, channelCount,
                                                                          recoverySegmentDurationSeconds, fileManager);
    }
}

StreamingALACWriter::~StreamingALACWriter() = default;

void StreamingALACWriter::appendFrames(const audioio_detail::InterleavedFrames& input) {
    const std::int64_t frames = input.frameCount();
    // Sized for exactly one chunk; the count passed to forEach never exceeds bufferFrameCapacity_
    // frames.
    const std::span<float> scratch(buffer_.get(), static_cast<std::size_t>(bufferFrameCapacity_ * channelCount_));
    for (std::int64_t first = 0; first < frames;) {
        // Checked per chunk, so appending after finalize has released the encoder throws instead
        // of using an empty pointer.
        if (!audioFile_) {
            throw AudioIOError::writerAlreadyFinalized();
        }
        const std::int64_t count = std::min<std::int64_t>(bufferFrameCapacity_, frames - first);
        // The scratch buffer holds a whole chunk, so the body runs once per chunk.
        input.forEach(first, count, scratch, [&](std::span<const float> chunk) {
            const auto chunkFrames = static_cast<std::int64_t>(chunk.size()) / channelCount_;
            // A throw here stops the chunk before the sidecar, the levels or the frame count see
            // it.
            markingFailure([&] { audioFile_->writeInterleaved(chunk.data(), chunkFrames); });
            if (recoverySidecar_) {
                markingFailure([&] { recoverySidecar_->appendInterleavedFloat32(chunk); });
            }
            // Levels and framesWritten_ advance only after every write for this chunk succeeded.
            levelAccumulator_.appendInterleavedFloat32(chunk);
            framesWritten_ += chunkFrames;
        });
        first += count;
    }
}

WAVAudioInfo StreamingALACWriter::finalize() {
    if (finalized_) {
        return writtenInfo(16);
    }
    if (!audioFile_) {
        // Completing the file failed earlier; it is not a valid file.
        throw AudioIOError::writerFailed();
    }
    buffer_.reset();
    // Moved into a local, so the encoder is destroyed when finalize leaves. audioFile_ stays empty
    // from here on, so after a failed finish later calls throw writerFailed while finalized_ is
    // still false.
    const std::unique_ptr<host::AudioEncoder> audioFile = std::move(audioFile_);
    // On failure the recovery segments stay: they are the only complete copy now.
    markingFailure([&] { audioFile->finish(); });
    // Reached only when finish succeeded.
    if (recoverySidecar_) {
        try {
            recoverySidecar_->finalizeAndRemove();
        } catch (...) {
            // The folder may then remain beside a complete file.
        }
        recoverySidecar_.reset();
    }
    finalized_ = true;
    return writtenInfo(16);
}

}  // namespace kestovy
