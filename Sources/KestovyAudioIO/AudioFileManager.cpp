/*
 * Creates output folders and fresh output files through POSIX calls, returning each file as a
 * PosixOutputFile that owns its descriptor. Every write goes through pwrite at an explicit offset,
 * so append, writeAt and truncate never rely on the descriptor's own offset; the object tracks the
 * logical end in end_ instead. close must come last: it flushes, releases the descriptor, and
 * after it every operation throws with EBADF.
 */
#include "KestovyAudioIO/AudioFileManager.hpp"

#include "Host/FileSystem/FileSystem.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace kestovy {

namespace {

class PosixOutputFile final : public AudioOutputFile {
public:
    PosixOutputFile(int descriptor, std::filesystem::path path) : descriptor_(descriptor), path_(std::move(path)) {}
    ~PosixOutputFile() override {
        if (descriptor_ >= 0) {
            ::close(descriptor_);
        }
    }
    PosixOutputFile(const PosixOutputFile&) = delete;
    PosixOutputFile& operator=(const PosixOutputFile&) = delete;

    void append(std::span<const std::uint8_t> bytes) override {
        writeFully(end_, bytes);
        // end_ starts at 0 because createFile always yields an empty file; only append and
        // truncate move it, so writeAt can patch bytes already written without shifting where the
        // next append lands.
        end_ += bytes.size();
    }

    void writeAt(std::uint64_t offset, std::span<const std::uint8_t> bytes) override { writeFully(offset, bytes); }

    void truncate(std::uint64_t size) override {
        requireOpen("truncate");
        if (::ftruncate(descriptor_, static_cast<off_t>(size)) != 0) {
            throw host::FileSystemError("truncate", path_, errno);
        }
        end_ = size;
    }

    void close() override {
        requireOpen("close");
        const int descriptor = descriptor_;
        // The descriptor is marked closed before fsync and close run, so neither the destructor
        // nor a second close releases it again, even when this throws.
        descriptor_ = -1;
        // fsync first: a delayed write error (full disk, I/O error) surfaces here
        // rather than leaving a file that only looks complete.
        if (::fsync(descriptor) != 0) {
            // errno is saved first because the close below may overwrite it.
            const int error = errno;
            ::close(descriptor);
            throw host::FileSystemError("sync", path_, error);
        }
        if (::close(descriptor) != 0 && errno != EINTR) {
            throw host::FileSystemError("close", path_, errno);
        }
    }

private:
    void requireOpen(const char* operation) const {
        if (descriptor_ < 0) {
            throw host::FileSystemError(operation, path_, EBADF);
        }
    }

    void writeFully(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
        requireOpen("write");
        std::size_t done = 0;
        // pwrite may write fewer bytes than asked, so the loop resumes at offset + done; an
        // interrupted call is retried, and a zero-byte write is reported as EIO instead of looping
        // forever.
        while (done < bytes.size()) {
            const ssize_t written = ::pwrite(descriptor_, bytes.data() + done, bytes.size() - done,
                                             static_cast<off_t>(offset + done));
            if (written < 0) {
                if (errno == EINTR) {
                    continue;
                }
                throw host::FileSystemError("write", path_, errno);
            }
            if (written == 0) {
                throw host::FileSystemError("write", path_, EIO);
            }
            done += static_cast<std::size_t>(written);
        }
    }

    int descriptor_;
    std::filesystem::path path_;
    std::uint64_t end_ = 0;
};

}  // namespace

void AudioFileManager::createDirectories(const std::filesystem::path& folder) {
    if (folder.empty()) {
        return;
    }
    std::error_code error;
    // create_directories reports no error when the folder already exists.
    std::filesystem::create_directories(folder, error);
    if (error) {
        throw host::FileSystemError("create folder", folder, error.value());
    }
}

std::unique_ptr<AudioOutputFile> AudioFileManager::createFile(const std::filesystem::path& path) {
    // Unlink first so a symlink or a hard link at the path is replaced, not written through.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT && errno != EISDIR && errno != EPERM) {
        throw host::FileSystemError("replace", path, errno);
    }
    // O_EXCL fails if anything still sits at the path, such as a directory the unlink refused, so
    // an existing file is never reused; 0600 makes the new file readable and writable by its owner
    // only, subject to the umask.
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (descriptor < 0) {
        throw host::FileSystemError("create", path, errno);
    }
    return std::make_unique<PosixOutputFile>(descriptor, path);
}

AudioFileManager& AudioFileManager::standard() {
    // A function-local static, built once on first use even with concurrent callers.
    static AudioFileManager manager;
    return manager;
}

}  // namespace kestovy
