/*
 * Opens a model side file with checks that refuse links, FIFOs, devices and folders. It then reads
 * at explicit offsets with pread, so the one descriptor carries no shared position. Whole reads
 * compare the size taken at open against a cap before allocating anything. openStream runs the
 * same checks through the constructor and hands out a duplicate descriptor as a FILE*.
 * parseModelJSON bounds nesting before parsing, and it and shortName shorten quoted text with
 * cutShort.
 */
#include "Sonavera/Shared/ModelFile.hpp"

#include "Host/FileSystem/FileSystem.hpp"
#include "Host/Text/JSONNesting.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sonavera {

namespace {

// Example: "aé" is 3 bytes (a, C3, A9) and shown is 2. text[2] is the continuation byte A9, so cut
// falls back to 1 and the result is "a…".
std::string cutShort(std::string_view text, std::size_t shown) {
    if (text.size() <= shown) return std::string(text);
    std::size_t cut = shown;
    // Back off continuation bytes so no UTF-8 sequence is split.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return std::string(text.substr(0, cut)) + "…";
}

}  // namespace

ModelFile::ModelFile(std::filesystem::path path) : path_(std::move(path)) {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
    fd_ = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
        const int error = errno;
        struct stat entry {};
        // O_NOFOLLOW makes open fail on a final-component link. The lstat check also names a link
        // when open reported an error other than ELOOP.
        if (error == ELOOP || (::lstat(path_.c_str(), &entry) == 0 && S_ISLNK(entry.st_mode))) {
            throw host::FileSystemError("open", path_, "it is a symbolic link");
        }
        throw host::FileSystemError("open", path_, error);
    }
    struct stat info {};
    if (::fstat(fd_, &info) != 0) {
        const int error = errno;
        ::close(fd_);
        throw host::FileSystemError("inspect", path_, error);
    }
    // The type is checked through the opened descriptor, so the file checked is the very file
    // later read.
    if (!S_ISREG(info.st_mode)) {
        ::close(fd_);
        throw host::FileSystemError("read", path_, "it is not a regular file");
    }
    // Reads rely on this size fixed at open. Bytes appended later are not seen, and a file that
    // shrinks makes read throw "the file ended early".
    size_ = static_cast<std::uint64_t>(info.st_size);
}

ModelFile::~ModelFile() { ::close(fd_); }

void ModelFile::read(void* into, std::size_t count, std::uint64_t offset) const {
    auto* bytes = static_cast<char*>(into);
    while (count > 0) {
        // pread may return fewer bytes than asked, so the loop advances buffer, count and offset
        // until count reaches zero. EINTR is retried.
        const ssize_t got = ::pread(fd_, bytes, count, static_cast<off_t>(offset));
        if (got < 0) {
            if (errno == EINTR) continue;
            throw host::FileSystemError("read", path_, errno);
        }
        if (got == 0) throw host::FileSystemError("read", path_, "the file ended early");
        bytes += got;
        count -= static_cast<std::size_t>(got);
        offset += static_cast<std::uint64_t>(got);
    }
}

void ModelFile::refuseAbove(std::uint64_t maximumSize) const {
    if (size_ > maximumSize) {
        throw host::FileSystemError("read", path_,
                                    "it is larger than the limit of " + std::to_string(maximumSize) + " bytes");
    }
}

std::string ModelFile::readAll(std::uint64_t maximumSize) const {
    refuseAbove(maximumSize);
    std::string contents(static_cast<std::size_t>(size_), '\0');
    read(contents.data(), contents.size(), 0);
    return contents;
}

std::vector<float> ModelFile::floats(std::uint64_t maximumSize) const {
    refuseAbove(maximumSize);
    // size_ / 4 drops any trailing bytes: a 10-byte file gives 2 floats, and only 8 bytes are
    // read.
    std::vector<float> values(static_cast<std::size_t>(size_ / sizeof(float)));
    read(values.data(), values.size() * sizeof(float), 0);
    return values;
}

std::string ModelFile::readWhole(const std::filesystem::path& path, std::uint64_t maximumSize) {
    return ModelFile(path).readAll(maximumSize);
}

std::FILE* ModelFile::openStream(const std::filesystem::path& path) {
    const ModelFile opened(path);
    // The duplicate keeps the file open for the stream after `opened` closes its own descriptor on
    // return. A failed fdopen closes the duplicate so nothing leaks.
    const int fd = ::fcntl(opened.fd_, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) throw host::FileSystemError("open", path, errno);
    std::FILE* stream = ::fdopen(fd, "rb");
    if (stream == nullptr) {
        const int error = errno;
        ::close(fd);
        throw host::FileSystemError("open", path, error);
    }
    return stream;
}

bool parseModelJSON(std::string_view text, nlohmann::json& into, std::string& why) {
    constexpr std::size_t maximumNesting = 512;
    // Depth is bounded before parsing, so deeply nested input never reaches the parser.
    if (!host::jsonNestingWithin(text, maximumNesting)) {
        why = "nesting deeper than " + std::to_string(maximumNesting) + " levels";
        return false;
    }
    try {
        into = nlohmann::json::parse(text);
        return true;
    } catch (const nlohmann::json::exception& error) {
        // The parser's text quotes what it last read, which may be a whole hostile token.
        why = cutShort(error.what(), 200);
        return false;
    }
}

std::string shortName(std::string_view name) { return cutShort(name, 80); }

}  // namespace sonavera
