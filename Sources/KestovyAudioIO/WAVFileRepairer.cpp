/*
 * Repairs, in place, a PCM16 WAV left by an interrupted streaming capture. repairIfNeeded checks
 * the path with lstat, opens it without following symlinks, and hands the descriptor to File,
 * which closes it on every exit and turns pread, pwrite, ftruncate and fsync failures into errors.
 * parseChunks walks the RIFF chunks up to the data chunk, keeping the fmt fields, and validate
 * accepts only consistent PCM16. The data size is trusted when it fits the file and derived from
 * the file length otherwise. Partial trailing frames are cut off, and sizes are rewritten and
 * synced only when something changes.
 */
#include "KestovyAudioIO/WAVFileRepairer.hpp"

#include "Host/FileSystem/FileSystem.hpp"
#include "KestovyAudioIO/AudioIOError.hpp"
#include "KestovyAudioIO/PCMFileLayout.hpp"
#include "KestovyAudioIO/WAVUtilities.hpp"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <span>
#include <sys/stat.h>
#include <unistd.h>

namespace kestovy {

namespace {

// Where the data chunk's size field and body start, and the size its header claims.
struct ParsedDataChunk {
    std::int64_t sizeFieldOffset = 0;
    std::int64_t dataOffset = 0;
    std::int64_t declaredByteCount = 0;
};

struct ParsedChunks {
    std::optional<WAVFormatDescriptor> format;
    std::optional<ParsedDataChunk> data;
};

class File {
public:
    File(const std::filesystem::path& path, int descriptor) : path_(path), descriptor_(descriptor) {}
    ~File() { ::close(descriptor_); }
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    std::int64_t byteCount() const {
        struct stat info {};
        if (::fstat(descriptor_, &info) != 0) {
            throw host::FileSystemError("inspect", path_, errno);
        }
        // Checked again on the open descriptor, which may not be what lstat saw.
        if (!S_ISREG(info.st_mode)) {
            throw AudioIOError::unreadable(path_);
        }
        return static_cast<std::int64_t>(info.st_size);
    }

    // Reads exactly `count` bytes at `offset`.
    template <std::size_t N>
    std::array<std::uint8_t, N> readExactly(std::int64_t offset) const {
        std::array<std::uint8_t, N> bytes{};
        std::size_t done = 0;
        // Loops because pread may return fewer bytes than asked; EINTR retries, and end of file
        // before N bytes is a format error.
        while (done < N) {
            const ssize_t got = ::pread(descriptor_, bytes.data() + done, N - done,
                                        static_cast<off_t>(offset) + static_cast<off_t>(done));
            if (got < 0) {
                if (errno == EINTR) {
                    continue;
                }
                throw host::FileSystemError("read", path_, errno);
            }
            if (got == 0) {
                throw AudioIOError::invalidFormat("Unexpected end of file.");
            }
            done += static_cast<std::size_t>(got);
        }
        return bytes;
    }

    void writeUInt32LE(std::uint32_t value, std::int64_t offset) const {
        const std::array<std::uint8_t, 4> bytes{static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                                                static_cast<std::uint8_t>(value >> 16),
                                                static_cast<std::uint8_t>(value >> 24)};
        std::size_t done = 0;
        // The same retry loop for short or interrupted writes.
        while (done < bytes.size()) {
            const ssize_t written = ::pwrite(descriptor_, bytes.data() + done, bytes.size() - done,
                                             static_cast<off_t>(offset) + static_cast<off_t>(done));
            if (written < 0) {
                if (errno == EINTR) {
                    continue;
                }
                throw host::FileSystemError("write", path_, errno);
            }
            done += static_cast<std::size_t>(written);
        }
    }

    void truncate(std::int64_t size) const {
        if (::ftruncate(descriptor_, static_cast<off_t>(size)) != 0) {
            throw host::FileSystemError("truncate", path_, errno);
        }
    }

    // Makes the repair durable before it is reported.
    void sync() const {
        if (::fsync(descriptor_) != 0) {
            throw host::FileSystemError("sync", path_, errno);
        }
    }

private:
    // Held by reference, so the path must outlive the File.
    const std::filesystem::path& path_;
    int descriptor_;
};

ParsedChunks parseChunks(const File& file, std::int64_t fileSize) {
    ParsedChunks result;
    // Chunks start after the 12-byte RIFF/WAVE header; the walk stops once fewer than 8 bytes
    // remain for a chunk header.
    std::int64_t headerOffset = 12;
    for (int walked = 0; headerOffset + 8 <= fileSize; ++walked) {
        // The readers' limit: beyond it the file is damage, not worth walking.
        if (walked == maximumWalkedChunkCount) {
            throw AudioIOError::invalidFormat("Too many chunks before the data chunk.");
        }
        const auto header = file.readExactly<8>(headerOffset);
        const std::string identifier = WAVUtilities::asciiString(header, 0, 4);
        const std::int64_t size = WAVUtilities::uint32LE(header, 4);
        const std::int64_t bodyOffset = headerOffset + 8;
        if (identifier == "data") {
            // Returns at the first data chunk; chunks after it are never read, so a fmt chunk
            // placed after data is not seen.
            result.data = ParsedDataChunk{headerOffset + 4, bodyOffset, size};
            return result;
        }
        if (identifier == "fmt ") {
            // Only the first 16 bytes are read, so longer fmt chunks are accepted; a later fmt
            // chunk before data replaces an earlier one.
            if (size < 16) {
                throw AudioIOError::invalidFormat("fmt chunk is too short.");
            }
            const auto body = file.readExactly<16>(bodyOffset);
            result.format = WAVFormatDescriptor{
                .audioFormat = WAVUtilities::uint16LE(body, 0),
                .channelCount = WAVUtilities::uint16LE(body, 2),
                .sampleRate = WAVUtilities::uint32LE(body, 4),
                .byteRate = WAVUtilities::uint32LE(body, 8),
                .blockAlign = WAVUtilities::uint16LE(body, 12),
                .bitsPerSample = WAVUtilities::uint16LE(body, 14),
            };
        }
        // Bodies are padded to an even length: a 17-byte body puts the next header 18 bytes on.
        // The data chunk returns before this check, so its declared size may exceed the file.
        const std::int64_t next = bodyOffset + size + (size % 2);
        if (next > fileSize) {
            throw AudioIOError::invalidFormat("Chunk " + identifier + " exceeds file length.");
        }
        headerOffset = next;
    }
    return result;
}

void validate(const WAVFormatDescriptor& format) {
    if (format.audioFormat != 1 || format.bitsPerSample != 16) {
        throw AudioIOError::unsupportedFormat("Only PCM16 WAV is supported.");
    }
    if (format.channelCount == 0) {
        throw AudioIOError::invalidChannelCount(0);
    }
    if (format.sampleRate == 0) {
        throw AudioIOError::invalidSampleRate(0.0);
    }
    // A PCM16 frame is two bytes per channel, so stereo needs 4.
    if (format.blockAlign == 0 || format.blockAlign != 2 * format.channelCount) {
        throw AudioIOError::invalidFormat("Unexpected block alignment.");
    }
}

}  // namespace

WAVRepairResult WAVFileRepairer::repairIfNeeded(const std::filesystem::path& url) {
    // The size check comes before opening for writing, so a file that cannot be a
    // WAV is never opened for change. A symlink is never followed: a repair through
    // one would rewrite a file outside the session.
    struct stat info {};
    // lstat reports a link itself, so a symlink fails the regular-file check below.
    if (::lstat(url.c_str(), &info) != 0) {
        throw host::FileSystemError("inspect", url, errno);
    }
    if (!S_ISREG(info.st_mode)) {
        throw AudioIOError::unreadable(url);
    }
    if (info.st_size < WAVUtilities::headerByteCount) {
        throw AudioIOError::invalidFormat("File is shorter than a WAV header.");
    }

    // O_NONBLOCK keeps the open from waiting on a special file that replaced the path; byteCount
    // then rejects anything that is not regular.
    const int descriptor = ::open(url.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) {
        if (errno == ELOOP) {
            throw AudioIOError::unreadable(url);  // swapped for a symlink since the check
        }
        throw host::FileSystemError("open", url, errno);
    }
    const File file(url, descriptor);
    const std::int64_t fileSize = file.byteCount();
    // Checked again because the file may have changed between lstat and open.
    if (fileSize < WAVUtilities::headerByteCount) {
        throw AudioIOError::invalidFormat("File is shorter than a WAV header.");
    }

    const auto riff = file.readExactly<12>(0);
    if (WAVUtilities::asciiString(riff, 0, 4) != "RIFF" || WAVUtilities::asciiString(riff, 8, 4) != "WAVE") {
        throw AudioIOError::invalidFormat("Missing RIFF/WAVE signature.");
    }
    const std::int64_t storedRIFFSize = WAVUtilities::uint32LE(riff, 4);

    const ParsedChunks chunks = parseChunks(file, fileSize);
    if (!chunks.format) {
        throw AudioIOError::missingChunk("fmt");
    }
    if (!chunks.data) {
        throw AudioIOError::missingChunk("data");
    }
    const WAVFormatDescriptor& format = *chunks.format;
    validate(format);

    const std::int64_t declared = chunks.data->declaredByteCount;
    const std::int64_t dataOffset = chunks.data->dataOffset;
    std::int64_t present = 0;
    bool derived = false;
    // A declared size from 1 up to the bytes present is trusted. A 0, as the streaming writer
    // leaves it, or a size larger than the file holds is replaced by the bytes after dataOffset
    // and marked derived.
    if (fileSize > dataOffset) {
        const std::int64_t available = fileSize - dataOffset;
        if (declared >= 1 && declared <= available) {
            present = declared;
        } else {
            present = available;
            derived = true;
        }
    } else {
        // No bytes after the header: a nonzero declared size is wrong and will be rewritten to 0.
        derived = declared != 0;
    }
    // Example: 44-byte header, stereo, 1003 bytes after it and declared 0 gives present 1003,
    // partial 3, kept 1000 and 250 frames, and the RIFF size becomes 36 + 1000 = 1036.
    const std::int64_t partial = present % format.blockAlign;
    const std::int64_t kept = present - partial;

    if (kept > WAVUtilities::maximumDataByteCount) {
        throw AudioIOError::fileTooLarge();
    }
    // The RIFF size counts everything after its own 8-byte header up to the end of the kept data.
    const std::int64_t riffSize = dataOffset - 8 + kept;
    if (riffSize >= (std::int64_t{1} << 32)) {
        throw AudioIOError::fileTooLarge();
    }

    bool repaired = false;
    if (derived || partial > 0) {
        // Only ever shortens; with a trusted declared size this also drops whatever chunks
        // followed the partial frame.
        if (fileSize > dataOffset + kept) {
            file.truncate(dataOffset + kept);
        }
        repaired = true;
    }

    // A trusted, frame-aligned data chunk followed by further chunks keeps both stored sizes,
    // since riffSize reaches only to the end of the data.
    const bool chunksFollowData = !derived && partial == 0 && dataOffset + declared + (declared % 2) < fileSize;
    // When both sizes already match nothing is written, so an intact file is left unmodified and
    // unsynced.
    const bool sizesAlreadyRight = declared == kept && storedRIFFSize == riffSize;
    if (!chunksFollowData && !sizesAlreadyRight) {
        file.writeUInt32LE(static_cast<std::uint32_t>(riffSize), 4);
        file.writeUInt32LE(static_cast<std::uint32_t>(kept), chunks.data->sizeFieldOffset);
        repaired = true;
    }
    if (repaired) {
        file.sync();
    }

    // truncatedTrailingByteCount is the partial frame cut off; isTruncated and droppedFrameCount
    // stay false and 0 because repair drops no whole frames.
    return WAVRepairResult{
        .url = url,
        .info =
            WAVAudioInfo{
                .sampleRate = static_cast<double>(format.sampleRate),
                .channelCount = format.channelCount,
                .bitsPerSample = format.bitsPerSample,
                .frameCount = kept / format.blockAlign,
                .isTruncated = false,
                .droppedFrameCount = 0,
            },
        .repaired = repaired,
        .truncatedTrailingByteCount = partial,
    };
}

}  // namespace kestovy
