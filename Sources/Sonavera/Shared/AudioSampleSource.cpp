/*
 * Implements the two sample sources and the factory that builds the disk-backed one. The factory
 * decodes a file to mono float, streams it block by block into a private temporary raw file, then
 * maps that file read-only. Both sources apply one bounds rule through copyFrom. Copies of a
 * disk-backed source share one MappedFile, so they read the same pages and the last copy unmaps
 * them. The temporary file is removed only by cleanup or by a failed factory call.
 */
#include "Sonavera/Shared/AudioSampleSource.hpp"

#include "Host/Crypto/UUID.hpp"
#include "Host/FileSystem/AppFolders.hpp"
#include "Host/Media/AudioDecoder.hpp"
#include "Host/Media/MediaError.hpp"
#include "Host/Text/NumberText.hpp"
#include "Sonavera/Shared/MonoAudioReader.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>

namespace sonavera {

// Owns one mmap region. A null data pointer stands for an empty file that was never mapped, so the
// destructor skips munmap. Copying is deleted so only one object unmaps the region.
class MappedFile {
public:
    MappedFile(const void* data, std::size_t size) : data_(data), size_(size) {}
    ~MappedFile() {
        if (data_ != nullptr) munmap(const_cast<void*>(data_), size_);
    }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    const float* floats() const { return static_cast<const float*>(data_); }
    std::size_t size() const { return size_; }

private:
    const void* data_;
    std::size_t size_;
};

namespace {

// Clamps a negative offset to 0 and copies at most total - offset floats: total 1000, offset 990
// and count 50 copy 10. A zero total returns before the pointer is touched, so an empty source may
// pass null.
void copyFrom(const float* samples, std::int64_t total, float* destination, std::int64_t offset, std::int64_t count) {
    if (count < 1 || total == 0) return;
    offset = std::max<std::int64_t>(offset, 0);
    if (offset >= total) return;
    const std::int64_t n = std::min(count, total - offset);
    std::memmove(destination, samples + offset, static_cast<std::size_t>(n) * sizeof(float));
}

std::string systemError(int code) { return std::strerror(code); }

// Closes the descriptor when the scope ends, ignoring errors.
struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// Loops because write may store fewer bytes than asked. EINTR is retried; any other failure throws
// with the system message.
void writeAll(int fd, const float* samples, std::size_t count) {
    const auto* bytes = reinterpret_cast<const char*>(samples);
    std::size_t left = count * sizeof(float);
    while (left > 0) {
        const ssize_t written = ::write(fd, bytes, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("Cannot write the temporary audio buffer: " + systemError(errno));
        }
        bytes += written;
        left -= static_cast<std::size_t>(written);
    }
}

}  // namespace

void ArrayAudioSampleSource::copySamples(float* destination, std::int64_t offset, std::int64_t count) const {
    copyFrom(samples.data(), sampleCount(), destination, offset, count);
}

void DiskBackedAudioSampleSource::copySamples(float* destination, std::int64_t offset, std::int64_t count) const {
    copyFrom(mappedData_ ? mappedData_->floats() : nullptr, sampleCount_, destination, offset, count);
}

void DiskBackedAudioSampleSource::cleanup() const { ::unlink(fileURL_.c_str()); }

AudioSourceFactory::Result AudioSourceFactory::makeDiskBackedSource(const std::filesystem::path& file,
                                                                    int targetSampleRate) const {
    const auto start = std::chrono::steady_clock::now();
    std::filesystem::path temporary;
    bool created = false;
    try {
        host::AudioDecoder decoder(file);
        const host::AudioStreamInfo& info = decoder.info();
        temporary = host::privateTemporaryDirectory() /
                    ("sonavera-streaming-" + host::UUID::random().uuidString() + ".raw");
        Descriptor out;
        // O_EXCL with O_NOFOLLOW fails on an existing path or a symbolic link, and 0600 limits the
        // file to its owner. The created flag is set only after this succeeds, so the handlers
        // below never unlink a file this call did not make.
        out.fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (out.fd < 0) {
            throw AudioSourceError::processingFailed("Failed to create temporary audio buffer at " + temporary.string());
        }
        created = true;

        const auto channels = static_cast<std::size_t>(info.channelCount);
        constexpr std::int64_t blockFrames = 16384;
        std::optional<MonoAudioReader> reader;
        try {
            reader.emplace(decoder, double(targetSampleRate), blockFrames);
        } catch (const std::exception&) {
            throw AudioSourceError::processingFailed("Unsupported audio format " + std::to_string(channels) + " ch, " +
                                                     host::Text::swiftDescription(info.sampleRate) + " Hz, " +
                                                     info.codecName + "; failed to create converter");
        }
        logger_.debug("Streaming conversion " + host::Text::swiftDescription(info.sampleRate) + "Hz×" +
                      std::to_string(channels) + "ch → " + host::Text::swiftDescription(double(targetSampleRate)) +
                      "Hz×1ch");

        std::int64_t total = 0;
        // The inner handler turns a MediaError into an AudioSourceError. The outer one logs every
        // failure from the conversion and rethrows it unchanged to the handlers at the end.
        try {
            try {
                reader->run([&](std::span<const float> block) {
                    writeAll(out.fd, block.data(), block.size());
                    total += static_cast<std::int64_t>(block.size());
                });
            } catch (const host::MediaError& error) {
                throw AudioSourceError::processingFailed(std::string("Failed while reading audio: ") + error.what());
            }
        } catch (const std::exception& error) {
            logger_.error(std::string("Streaming conversion failed before file mapping: ") + error.what());
            throw;
        }
        // The descriptor is closed by hand, with fd cleared first so Descriptor does not close it
        // again, because a failed flush or close must be reported rather than ignored.
        if (::fsync(out.fd) != 0) throw std::runtime_error("Cannot flush the temporary audio buffer: " + systemError(errno));
        const int fd = out.fd;
        out.fd = -1;
        if (::close(fd) != 0) throw std::runtime_error("Cannot close the temporary audio buffer: " + systemError(errno));

        Descriptor in;
        // Reopened read-only, so the file's size, not the running total, decides the sample count.
        in.fd = ::open(temporary.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        struct stat status {};
        if (in.fd < 0 || ::fstat(in.fd, &status) != 0) {
            throw std::runtime_error("Cannot open the temporary audio buffer: " + systemError(errno));
        }
        const auto size = static_cast<std::size_t>(status.st_size);
        logger_.debug("Streaming audio temp file size=" + std::to_string(size) + " bytes");
        logger_.debug("Streaming audio total samples=" + std::to_string(total));
        const void* data = nullptr;
        // mmap refuses a zero length, so an empty conversion keeps a null pointer.
        if (size > 0) {
            void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, in.fd, 0);
            if (mapped == MAP_FAILED) throw std::runtime_error("Cannot map the temporary audio buffer: " + systemError(errno));
            data = mapped;
        }
        // Wrapped at once, so a later throw still unmaps. Closing the read descriptor at scope end
        // leaves the mapping valid.
        auto mapping = std::make_shared<const MappedFile>(data, size);
        // Four bytes per float; a trailing partial float is dropped. A mismatch with the tracked
        // total is only logged.
        const auto count = static_cast<std::int64_t>(size / 4);
        if (count != total) {
            logger_.warning("Mapped sample count mismatch (reported=" + std::to_string(count) +
                            ", tracked=" + std::to_string(total) + "); continuing");
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return Result{DiskBackedAudioSampleSource(std::move(mapping), temporary, count), seconds};
    } catch (const AudioSourceError&) {
        if (created) ::unlink(temporary.c_str());
        throw;
    } catch (const std::exception& error) {
        if (created) ::unlink(temporary.c_str());
        const std::string text = std::string("Streaming audio source creation failed: ") + error.what();
        logger_.error(text);
        throw AudioSourceError::processingFailed(text);
    }
}

}  // namespace sonavera
