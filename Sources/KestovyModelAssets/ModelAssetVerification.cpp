/*
 * Checks that an installed model asset on disk matches its manifest. verifyInstalledDirectory
 * first reads the installed marker beneath the version folder and requires it to match the
 * manifest. Then, for each listed file, it validates the relative path, confirms the file lies
 * under the folder with no symbolic link between them and is a regular file, and compares the size
 * and finally the SHA-256. Any failure throws; the hashing opens files without following links and
 * reads them in 64 KiB chunks.
 */
#include "Host/Crypto/Sha256.hpp"
#include "Host/FileSystem/FileSystem.hpp"
#include "KestovyModelAssets/ModelAssetError.hpp"
#include "KestovyModelAssets/ModelAssetFiles.hpp"
#include "KestovyModelAssets/ModelAssetManager.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace kestovy {

using namespace modelassets;

namespace {

// Wraps a message as an archive-extraction failure; most checks below report their failures this
// way, whatever stage failed.
ModelAssetError detail(std::string text) { return ModelAssetError::archiveExtractionFailed(std::move(text)); }

// The path without "." and ".." and without a trailing separator; links are not resolved.
std::string standardized(const std::filesystem::path& path) {
    std::string text = path.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

bool isSymlink(const std::filesystem::path& path) {
    // Looks at the entry itself without following it; a path with no status counts as not a link.
    const auto status = host::fileStatusNoFollow(path);
    return status && status->type == host::FileType::symlink;
}

}  // namespace

void ModelAssetVerification::validateSafeRelativePath(const std::string& path) {
    // Rejects empty and absolute paths and any backslash, then walks each "/"-separated piece.
    // Because the loop runs while start <= size, a trailing "/" gives an empty last piece and
    // fails, as does "a//b". For example, "models/seg.bin" passes but "models/../x" does not.
    bool safe = !path.empty() && path.front() != '/' && path.find('\\') == std::string::npos;
    std::size_t start = 0;
    while (safe && start <= path.size()) {
        // min turns npos into the string's end, so the last piece runs to the end.
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string_view piece(path.data() + start, end - start);
        safe = !piece.empty() && piece != "." && piece != ".." && piece.find('\0') == std::string_view::npos;
        start = end + 1;
    }
    if (!safe) throw detail("Invalid relative file path: " + path);
}

void ModelAssetVerification::validateInstalledFile(const std::filesystem::path& file,
                                                   const std::filesystem::path& versionDirectory) {
    const std::string root = standardized(versionDirectory);
    const std::string filePath = standardized(file);
    // The prefix includes the trailing "/", so a sibling such as "/m/v10" does not pass for root
    // "/m/v1", and the root itself does not pass either.
    const auto beneathRoot = [&](const std::string& path) { return path.rfind(root + "/", 0) == 0; };
    if (!beneathRoot(filePath)) throw detail("Installed file is outside the model directory.");

    // Walks from the file's folder up to the root and refuses any link on the way; the root itself
    // is never tested. The parent == current test stops the walk at the top of the filesystem.
    std::filesystem::path current = std::filesystem::path(filePath).parent_path();
    while (current.string() != root) {
        if (!beneathRoot(current.string())) throw detail("Installed file is outside the model directory.");
        if (isSymlink(current)) throw detail("Installed file path contains a symbolic link: " + current.string());
        const std::filesystem::path parent = current.parent_path();
        if (parent == current) throw detail("Installed file is outside the model directory.");
        current = parent;
    }
    // Read without following, so a link at the file itself is reported as a link and not judged by
    // its target; a missing file raises a not-found file-system error.
    const auto status = host::fileStatusNoFollow(filePath);
    if (!status) throw host::FileSystemError("read the attributes of", filePath, ENOENT);
    if (status->type == host::FileType::symlink) throw detail("Installed file is a symbolic link: " + filePath);
    if (status->type != host::FileType::regular) throw detail("Installed file is not a regular file: " + filePath);
}

std::string ModelAssetVerification::sha256OfFile(const std::filesystem::path& path) {
    // O_NOFOLLOW makes opening a symbolic link fail, and O_NONBLOCK keeps the open from blocking
    // on a FIFO.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) throw detail("Cannot open archive for checksum: " + path.string());
    // Closes the descriptor on every exit, including the throw after a read error.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    host::Sha256 hasher;
    std::vector<char> buffer(65536);
    for (;;) {
        const ssize_t count = ::read(fd, buffer.data(), buffer.size());
        if (count < 0) {
            // An interrupted read is retried instead of counting as a failure.
            if (errno == EINTR) continue;
            throw detail(std::string("Read error during checksum: ") + std::strerror(errno));
        }
        if (count == 0) break;
        hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(count)));
    }
    const host::Sha256Digest digest = hasher.finalize();
    return host::hexString(digest);
}

std::int64_t ModelAssetVerification::fileByteCount(const std::filesystem::path& path) {
    try {
        const auto status = host::fileStatusNoFollow(path);
        // Gives 0 both for a missing entry and for any error while reading attributes, the same as
        // for a real empty file.
        return status ? static_cast<std::int64_t>(status->size) : 0;
    } catch (const std::exception&) {
        return 0;
    }
}

void ModelAssetManager::verifyChecksum(const std::filesystem::path& path, const std::string& expected) const {
    logger_.info("Verifying SHA-256 for %s", {path.string()});
    // The digest is compared as exact text, so its letter case must match the manifest's.
    const std::string actual = ModelAssetVerification::sha256OfFile(path);
    if (actual != expected) {
        logger_.error("Checksum mismatch — expected: %s, actual: %s", {expected, actual});
        throw ModelAssetError::checksumMismatch(expected, actual);
    }
    logger_.info("Checksum OK");
}

void ModelAssetManager::verifyInstalledDirectory(const std::filesystem::path& directory,
                                                 const ModelAssetManifest& manifest) const {
    // The marker is checked before any file, so a folder installed for another manifest fails
    // before anything is hashed.
    const InstalledMarker marker = InstalledMarker::decode(host::readFileBeneath(directory, markerFileName));
    if (!marker.matches(manifest)) throw detail("Installed model marker does not match the expected manifest.");
    // The checks run in this order: path, placement, size, then digest. The costly hash therefore
    // runs only for a file whose size already matches.
    for (const ModelAssetRemoteFile& file : manifest.files) {
        ModelAssetVerification::validateSafeRelativePath(file.relativePath);
        const std::filesystem::path location = localFilePath(directory, file.relativePath);
        ModelAssetVerification::validateInstalledFile(location, directory);
        const std::int64_t size = ModelAssetVerification::fileByteCount(location);
        if (size != file.byteCount) {
            throw detail("Installed file size mismatch for " + file.relativePath + ": expected " +
                         std::to_string(file.byteCount) + ", actual " + std::to_string(size));
        }
        verifyChecksum(location, file.sha256);
    }
}

}  // namespace kestovy
