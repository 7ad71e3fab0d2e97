/*
 * Writes a CAF file of interleaved 32-bit little-endian floats through a raw descriptor. The
 * constructor validates its arguments, creates the file and writes a fixed header whose data size
 * is a placeholder. append interleaves per-channel input and writes it. finish patches in the real
 * data size and closes the file. Any failure before finish completes leaves finished_ false, so
 * the destructor removes the file.
 */
#include "KestovyAudioIO/Float32CAFFileWriter.hpp"

#include "Host/FileSystem/FileSystem.hpp"
#include "KestovyAudioIO/AudioIOError.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

namespace kestovy {
namespace {

// The file header is 8 bytes, desc has a 12-byte header and a 32-byte body, data has a 12-byte
// header, then comes the 4-byte edit count: 8 + 12 + 32 + 12 + 4 = 68.
constexpr std::size_t headerSize = 68;
// The data chunk's tag sits at byte 52, so its 64-bit size follows at byte 56.
constexpr off_t dataSizeOffset = 56;
// The float bit and the little-endian bit of the CAF format flags, as the reader's parser tests
// them.
constexpr std::uint32_t floatLittleEndianFlags = 0x1 | 0x2;

void putBE(std::uint8_t* out, std::uint64_t value, int byteCount) {
    for (int i = 0; i < byteCount; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * (byteCount - 1 - i)));
}

void putTag(std::uint8_t* out, const char (&tag)[5]) { std::memcpy(out, tag, 4); }

}  // namespace

Float32CAFFileWriter::Float32CAFFileWriter(std::filesystem::path url, double sampleRate, std::int64_t channelCount)
    : url_(std::move(url)), channelCount_(channelCount) {
    if (!(sampleRate > 0) || !std::isfinite(sampleRate)) throw AudioIOError::invalidSampleRate(sampleRate);
    if (channelCount < 1 || channelCount > 1024) throw AudioIOError::invalidChannelCount(channelCount);
    fd_ = ::open(url_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) throw host::FileSystemError("create", url_, errno);
    std::array<std::uint8_t, headerSize> header{};
    std::uint8_t* p = header.data();
    putTag(p, "caff");
    putBE(p + 4, 1, 2);
    putTag(p + 8, "desc");
    putBE(p + 12, 32, 8);
    putBE(p + 20, std::bit_cast<std::uint64_t>(sampleRate), 8);
    putTag(p + 28, "lpcm");
    putBE(p + 32, floatLittleEndianFlags, 4);
    putBE(p + 36, static_cast<std::uint64_t>(channelCount) * 4, 4);
    putBE(p + 40, 1, 4);
    putBE(p + 44, static_cast<std::uint64_t>(channelCount), 4);
    putBE(p + 48, 32, 4);
    putTag(p + 52, "data");
    // All ones reads back as size -1, meaning the data runs to the end of the file, until finish
    // replaces it.
    putBE(p + 56, std::numeric_limits<std::uint64_t>::max(), 8);
    // A constructor that throws gets no destructor call, so the descriptor and the new file are
    // cleaned up here.
    try {
        writeAll(header.data(), header.size());
    } catch (...) {
        ::close(fd_);
        ::unlink(url_.c_str());
        throw;
    }
}

Float32CAFFileWriter::~Float32CAFFileWriter() {
    if (fd_ >= 0) ::close(fd_);
    if (!finished_) ::unlink(url_.c_str());
}

void Float32CAFFileWriter::writeAll(const void* bytes, std::size_t count) {
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    while (count > 0) {
        const ssize_t written = ::write(fd_, p, count);
        if (written < 0) {
            // An interrupted call is retried, and short writes advance the pointer and loop until
            // every byte is out.
            if (errno == EINTR) continue;
            throw host::FileSystemError("write", url_, errno);
        }
        p += written;
        count -= static_cast<std::size_t>(written);
    }
}

void Float32CAFFileWriter::append(std::span<const float* const> channels, std::int64_t frameCount) {
    if (frameCount <= 0) return;
    const auto frames = static_cast<std::size_t>(frameCount);
    const auto count = static_cast<std::size_t>(channelCount_);
    // The buffer is reused across calls and holds one interleaved frame per input frame.
    interleaved_.resize(frames * count);
    for (std::size_t c = 0; c < count; ++c) {
        const float* source = channels[c];
        for (std::size_t f = 0; f < frames; ++f) interleaved_[f * count + c] = source[f];
    }
    static_assert(std::endian::native == std::endian::little, "samples are stored little-endian");
    writeAll(interleaved_.data(), interleaved_.size() * sizeof(float));
    framesWritten_ += frameCount;
}

void Float32CAFFileWriter::finish() {
    std::array<std::uint8_t, 8> size{};
    // The 4 added bytes are the edit count, which stays zero from the initial header. For example,
    // 100 stereo frames give 100 × 2 × 4 + 4 = 804.
    putBE(size.data(), static_cast<std::uint64_t>(framesWritten_ * channelCount_ * 4 + 4), 8);
    if (::pwrite(fd_, size.data(), size.size(), dataSizeOffset) != static_cast<ssize_t>(size.size())) {
        throw host::FileSystemError("write", url_, errno);
    }
    const int fd = fd_;
    // fd_ is cleared before close, so a failed close is not repeated by the destructor. The
    // destructor still removes the file, because finished_ stays false.
    fd_ = -1;
    if (::close(fd) != 0) throw host::FileSystemError("close", url_, errno);
    finished_ = true;
}

}  // namespace kestovy
