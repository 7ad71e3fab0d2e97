#include "KestovyAudioIO/StreamingCAFWriter.hpp"

#include "KestovyAudioIO/AudioIOError.hpp"
#include "KestovyAudioIO/InterleavedFrames.hpp"
#include "KestovyAudioIO/WAVUtilities.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <new>
#include <utility>

namespace kestovy {

namespace {

// Interleaving per-channel input for measuring goes through this many samples at a time.
constexpr std::int64_t interleaveSampleTarget = 4096;
// Larger transfer buffers are refused rather than attempted.
constexpr std::uint64_t maximumBufferByteCount = std::uint64_t{1} << 32;

// CAF linear PCM flags: bit 0 float, bit 1 little-endian. Bits 2 and 3 (signed
// integer, packed) are what Core Audio's own stream descriptions carry; CAF readers
// ignore them.
constexpr std::uint32_t littleEndianSignedPackedFlags = 0x2 | 0x4 | 0x8;

void putBE(std::uint8_t* out, std::uint64_t value, int byteCount) {
    for (int i = 0; i < byteCount; ++i) {
        out[i] = static_cast<std::uint8_t>(value >> (8 * (byteCount - 1 - i)));
    }
}

void putTag(std::uint8_t* out, const char (&tag)[5]) {
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<std::uint8_t>(tag[i]);
    }
}

std::array<std::uint8_t, StreamingCAFWriter::audioDataOffset> makeHeader(double sampleRate, std::int64_t channelCount) {
    std::array<std::uint8_t, StreamingCAFWriter::audioDataOffset> header{};
    std::uint8_t* p = header.data();
    putTag(p + 0, "caff");
    putBE(p + 4, 1, 2);  // file version
    putBE(p + 6, 0, 2);  // file flags
    putTag(p + 8, "desc");
    putBE(p + 12, 32, 8);
    putBE(p + 20, std::bit_cast<std::uint64_t>(sampleRate), 8);
    putTag(p + 28, "lpcm");
    putBE(p + 32, littleEndianSignedPackedFlags, 4);
    putBE(p + 36, static_cast<std::uint64_t>(channelCount) * 2, 4);  // bytes per packet
    putBE(p + 40, 1, 4);                                             // frames per packet
    putBE(p + 44, static_cast<std::uint64_t>(channelCount), 4);
    putBE(p + 48, 16, 4);
    putTag(p + 52, "data");
    // Size −1: the data runs to the end of the file until finalize writes the size.
    putBE(p + 56, std::numeric_limits<std::uint64_t>::max(), 8);
    putBE(p + 64, 0, 4);  // edit count
    return header;
}

}  // namespace

StreamingCAFWriter::StreamingCAFWriter(std::filesystem::path url, double sampleRate, std::int64_t channelCount,
                                       std::int64_t bitDepth, std::uint32_t bufferFrameCapacity,
                                       AudioFileManager& fileManager)
    : CheckedStreamingWriter(std::move(url), sampleRate, channelCount),
      bitDepth_(bitDepth),
      bufferFrameCapacity_(bufferFrameCapacity) {
    if (!(sampleRate > 0) || !std::isfinite(sampleRate)) {
        throw AudioIOError::invalidSampleRate(sampleRate);
    }
    if (channelCount < 1 || channelCount > 4'294'967'295) {
        throw AudioIOError::invalidChannelCount(channelCount);
    }
    if (bitDepth < 1) {
        throw AudioIOError::invalidFormat("CAF writer bit depth must be greater than zero.");
    }
    if (bufferFrameCapacity < 1) {
        throw AudioIOError::invalidFormat("CAF writer buffer capacity must be greater than zero.");
    }
    if (bitDepth != 16) {
        throw AudioIOError::unsupportedFormat("CAF writer stores only 16-bit samples.");
    }
    // The bytes of one frame must fit the 32-bit packet size of the stream description.
    if (static_cast<std::uint64_t>(channelCount) * 2 > std::numeric_limits<std::uint32_t>::max()) {
        throw AudioIOError::invalidFormat("Could not create CAF writer processing format.");
    }
    const std::uint64_t bufferBytes = std::uint64_t{bufferFrameCapacity} * static_cast<std::uint64_t>(channelCount) * 2;
    interleaveFrames_ = std::max<std::int64_t>(1, interleaveSampleTarget / channelCount);
    try {
        if (bufferBytes > maximumBufferByteCount) {
            throw std::bad_alloc();
        }
        buffer_.reset(new std::uint8_t[bufferBytes]);
        interleaveBuffer_.reset(new float[static_cast<std::size_t>(interleaveFrames_ * channelCount)]);
    } catch (const std::bad_alloc&) {
        throw AudioIOError::invalidFormat("Could not allocate CAF writer buffer.");
    }

    fileManager.createDirectories(url_.parent_path());
    file_ = fileManager.createFile(url_);
    file_->append(makeHeader(sampleRate_, channelCount_));
}

StreamingCAFWriter::~StreamingCAFWriter() {
    if (finalized_ || !file_) {
        return;
    }
    try {
        std::array<std::uint8_t, 8> size{};
        putBE(size.data(), static_cast<std::uint64_t>(4 + framesWritten_ * channelCount_ * 2), 8);
        file_->writeAt(dataChunkSizeOffset, size);
    } catch (...) {
        // Left as "to the end of the file", which readers still accept.
    }
}

void StreamingCAFWriter::appendFrames(const audioio_detail::InterleavedFrames& input) {
    const std::int64_t frames = input.frameCount();
    const std::span<float> scratch(interleaveBuffer_.get(), static_cast<std::size_t>(interleaveFrames_ * channelCount_));
    for (std::int64_t first = 0; first < frames;) {
        if (!file_ || !buffer_) {
            throw AudioIOError::writerAlreadyFinalized();
        }
        const std::int64_t count = std::min<std::int64_t>(bufferFrameCapacity_, frames - first);
        std::uint8_t* out = buffer_.get();
        input.forEach(first, count, scratch, [&](std::span<const float> piece) {
            WAVUtilities::writePCM16LE(piece, out);
            out += piece.size() * 2;
        });
        try {
            file_->append(std::span<const std::uint8_t>(buffer_.get(), out));
        } catch (...) {
            failed_ = true;
            try {
                // A partly written chunk would read as a stray chunk once the size is set.
                file_->truncate(audioDataOffset + static_cast<std::uint64_t>(framesWritten_ * channelCount_ * 2));
            } catch (...) {
            }
            throw;
        }
        input.forEach(first, count, scratch, [&](std::span<const float> piece) {
            levelAccumulator_.appendInterleavedFloat32(piece);
        });
        framesWritten_ += count;
        first += count;
    }
}

WAVAudioInfo StreamingCAFWriter::finalize() {
    if (finalized_) {
        return writtenInfo(bitDepth_);
    }
    if (!file_) {
        // A close failed earlier; the file's state is unknown.
        throw AudioIOError::writerFailed();
    }
    std::array<std::uint8_t, 8> size{};
    putBE(size.data(), static_cast<std::uint64_t>(4 + framesWritten_ * channelCount_ * 2), 8);
    file_->writeAt(dataChunkSizeOffset, size);
    const std::unique_ptr<AudioOutputFile> file = std::move(file_);
    markingFailure([&] { file->close(); });
    buffer_.reset();
    interleaveBuffer_.reset();
    finalized_ = true;
    return writtenInfo(bitDepth_);
}

}  // namespace kestovy
