/*
 * Opens an audio file for positioned reading, choosing between two sources behind AudioReadSource.
 * open first checks that the path is a regular file, then parses its bytes as a PCM WAV or CAF
 * layout. A parsed layout becomes a PCMReadSource that decodes frames straight from the
 * descriptor, while a file the parser marks notPCM is handed by path to the platform decoder in a
 * DecoderReadSource. Both sources keep their own frame cursor, and I/O or decoder failures surface
 * as AudioIOError::unreadable.
 */
#include "KestovyAudioIO/AudioReadSource.hpp"

#include "Host/Media/AudioDecoder.hpp"
#include "KestovyAudioIO/AudioIOError.hpp"
#include "KestovyAudioIO/PCMFileLayout.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

namespace kestovy {

namespace {

// Owns one descriptor and closes it on destruction; the -1 from a failed open is held without
// effect.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const noexcept { return fd_; }

private:
    int fd_;
};

// Thrown by the byte reader on an I/O error; turned into `unreadable` by the callers.
struct ReadFailure {};

class DescriptorByteSource final : public ByteSource {
public:
    DescriptorByteSource(int fd, std::int64_t size) : fd_(fd), size_(size) {}

    std::int64_t size() const override { return size_; }

    // Reads until the buffer is full or the file ends, retrying interrupted calls, so the count
    // returned is short only at end of file, and a real error throws ReadFailure. It does not own
    // the descriptor.
    std::int64_t readAt(std::int64_t offset, std::span<std::uint8_t> buffer) const override {
        std::size_t done = 0;
        while (done < buffer.size()) {
            const ssize_t got = ::pread(fd_, buffer.data() + done, buffer.size() - done,
                                        static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
            if (got < 0) {
                if (errno == EINTR) {
                    continue;
                }
                throw ReadFailure{};
            }
            if (got == 0) {
                break;
            }
            done += static_cast<std::size_t>(got);
        }
        return static_cast<std::int64_t>(done);
    }

private:
    int fd_;
    std::int64_t size_;
};

// Uncompressed WAV and CAF, read straight from the file.
class PCMReadSource final : public AudioReadSource {
public:
    // bytes_ is built from file_'s descriptor, so file_ must stay declared before bytes_ for the
    // initialization order to hold.
    PCMReadSource(std::filesystem::path url, std::unique_ptr<FileDescriptor> file, std::int64_t fileSize,
                  const PCMFileLayout& layout)
        : url_(std::move(url)), file_(std::move(file)), bytes_(file_->get(), fileSize), layout_(layout) {
        format_ = {layout.sampleRate, layout.channelCount, layout.frameCount, layout.bitsPerChannel};
    }

    void setFramePosition(std::int64_t frame) override { position_ = frame; }

    std::int64_t read(std::span<float* const> channels, std::int64_t capacity) override {
        // Any position may be set; a negative one, or one at or past the end, reads as 0 frames.
        if (capacity <= 0 || position_ < 0 || position_ >= layout_.frameCount) {
            return 0;
        }
        const std::int64_t wanted = std::min(capacity, layout_.frameCount - position_);
        // Reads in slices of at most 1 MiB of file bytes: with 4-byte frames a slice is 262144
        // frames, so a request for 300000 frames is read as 262144 then 37856. The max with 1
        // keeps progress when a single frame exceeds the scratch size.
        const std::int64_t sliceFrames =
            std::min(wanted, std::max<std::int64_t>(1, scratchBytes / layout_.bytesPerFrame));
        // The scratch only grows, so later reads reuse it.
        if (static_cast<std::int64_t>(scratch_.size()) < sliceFrames * layout_.bytesPerFrame) {
            scratch_.resize(static_cast<std::size_t>(sliceFrames * layout_.bytesPerFrame));
        }
        std::int64_t done = 0;
        while (done < wanted) {
            const std::int64_t frames = std::min(sliceFrames, wanted - done);
            const auto slice = std::span(scratch_).first(static_cast<std::size_t>(frames * layout_.bytesPerFrame));
            std::int64_t got = 0;
            try {
                got = bytes_.readAt(layout_.dataOffset + (position_ + done) * layout_.bytesPerFrame, slice);
            } catch (const ReadFailure&) {
                throw AudioIOError::unreadable(url_);
            }
            // A short read drops any trailing partial frame, and decodePCMFrames is given done as
            // the frame offset into each channel.
            const std::int64_t gotFrames = got / layout_.bytesPerFrame;
            decodePCMFrames(layout_, slice, gotFrames, channels, done);
            done += gotFrames;
            if (gotFrames < frames) {
                break;  // the file became shorter than its header said while we read it
            }
        }
        // The cursor advances only by the frames actually delivered.
        position_ += done;
        return done;
    }

private:
    static constexpr std::int64_t scratchBytes = 1 << 20;

    std::filesystem::path url_;
    std::unique_ptr<FileDescriptor> file_;
    DescriptorByteSource bytes_;
    PCMFileLayout layout_;
    std::vector<std::uint8_t> scratch_;
};

// Everything else, through the platform decoder.
class DecoderReadSource final : public AudioReadSource {
public:
    DecoderReadSource(std::filesystem::path url, host::AudioDecoder decoder)
        : url_(std::move(url)), decoder_(std::move(decoder)) {
        const host::AudioStreamInfo& info = decoder_.info();
        format_ = {info.sampleRate, info.channelCount, info.frameCount, info.bitsPerSample};
    }

    void setFramePosition(std::int64_t frame) override {
        position_ = frame;
        // The seek waits for the next read, so repeated repositioning costs a single decoder seek.
        seekPending_ = true;
    }

    std::int64_t read(std::span<float* const> channels, std::int64_t capacity) override {
        if (capacity <= 0 || position_ < 0) {
            return 0;
        }
        try {
            if (seekPending_) {
                decoder_.seek(position_);
                seekPending_ = false;
            }
            const std::int64_t got = decoder_.read(channels, capacity);
            position_ += got;
            return got;
        } catch (const host::MediaError&) {
            // Failures in the seek and in the read alike become unreadable for this path.
            throw AudioIOError::unreadable(url_);
        }
    }

private:
    std::filesystem::path url_;
    host::AudioDecoder decoder_;
    bool seekPending_ = false;
};

}  // namespace

std::unique_ptr<AudioReadSource> AudioReadSource::open(const std::filesystem::path& url) {
    // Non-blocking, so that a FIFO at the path cannot stall the open; only regular
    // files are read.
    auto file = std::make_unique<FileDescriptor>(::open(url.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat status {};
    // A failed open leaves -1, which is rejected here together with fstat failures and non-regular
    // files such as directories or FIFOs.
    if (file->get() < 0 || ::fstat(file->get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        throw AudioIOError::unreadable(url);
    }
    const auto fileSize = static_cast<std::int64_t>(status.st_size);

    PCMLayoutResult parsed;
    try {
        // The layout is parsed through a temporary byte source on the same descriptor, so a PCM
        // file needs no second open.
        parsed = parsePCMFileLayout(DescriptorByteSource(file->get(), fileSize));
    } catch (const ReadFailure&) {
        throw AudioIOError::unreadable(url);
    }
    switch (parsed.outcome) {
    case PCMLayoutOutcome::parsed:
        if (!isReadableSampleRate(parsed.layout->sampleRate)) {
            throw AudioIOError::unreadable(url);
        }
        return std::make_unique<PCMReadSource>(url, std::move(file), fileSize, *parsed.layout);
    case PCMLayoutOutcome::malformed: throw AudioIOError::unreadable(url);
    case PCMLayoutOutcome::notPCM: break;
    }
    // The descriptor is closed before the decoder opens the path on its own.
    file.reset();

    std::optional<host::AudioDecoder> decoder;
    try {
        decoder.emplace(url);
    } catch (const host::MediaError& error) {
        // The file may well be sound: say which library failed, never blame the file.
        if (error.kind() == host::MediaError::Kind::libraryUnavailable) throw AudioIOError::unsupportedFormat(error.what());
        throw AudioIOError::unreadable(url);
    }
    const host::AudioStreamInfo& info = decoder->info();
    // Decoded streams must report 1 to maximumReadableChannelCount channels and a readable rate,
    // just as parsed PCM layouts must pass the rate check.
    if (info.channelCount < 1 || info.channelCount > maximumReadableChannelCount ||
        !isReadableSampleRate(info.sampleRate)) {
        throw AudioIOError::unreadable(url);
    }
    return std::make_unique<DecoderReadSource>(url, std::move(*decoder));
}

}  // namespace kestovy
