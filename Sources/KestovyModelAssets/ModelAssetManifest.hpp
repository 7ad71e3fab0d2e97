#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

namespace host {
class Bundle;
}

namespace kestovy {

// One file an installed asset must hold. relativePath uses "/" between components and
// is also the tail of the file's download address; sha256 is 64 lower-case hex digits.
struct ModelAssetRemoteFile {
    std::string relativePath;
    std::string sha256;
    std::int64_t byteCount = 0;

    friend bool operator==(const ModelAssetRemoteFile&, const ModelAssetRemoteFile&) = default;
};

// One archive at `url`, unpacked into the version folder.
struct ModelAssetArchiveSource {
    std::string url;
    std::string sha256;
    std::int64_t byteCount = 0;

    friend bool operator==(const ModelAssetArchiveSource&, const ModelAssetArchiveSource&) = default;
};

// The manifest's files, each fetched from baseURL + relative path; baseURL is
// <hub>/<repo>/resolve/<revision>/ so every file is pinned to that commit.
struct ModelAssetHubSource {
    std::string repo;
    std::string revision;
    std::string baseURL;

    friend bool operator==(const ModelAssetHubSource&, const ModelAssetHubSource&) = default;
};

using ModelAssetSource = std::variant<ModelAssetArchiveSource, ModelAssetHubSource>;

struct ModelAssetManifest {
    std::string assetID;
    std::string version;
    ModelAssetSource source;
    std::vector<ModelAssetRemoteFile> files;  // empty for the archive form

    ModelAssetManifest(std::string assetID, std::string version, ModelAssetSource source,
                       std::vector<ModelAssetRemoteFile> files);
    // The archive form, without files.
    ModelAssetManifest(std::string assetID, std::string version, std::string archiveURL, std::string archiveSHA256,
                       std::int64_t archiveByteCount);

    bool isFileSet() const { return std::holds_alternative<ModelAssetHubSource>(source); }

    std::string archiveURL() const;           // the archive's url, or baseURL
    std::string archiveSHA256() const;        // the archive's digest, or fileSetHash()
    std::int64_t archiveByteCount() const;    // the archive's size, or the sum of the files' sizes
    // "archive\t<url>\t<byteCount>\t<sha256>" or "huggingface\t<repo>\t<revision>\t<baseURL>".
    std::string sourceDescriptor() const;
    // Lower-case hex SHA-256 of the descriptor line and one line per file sorted by path
    // ("<path>\t<byteCount>\t<sha256>\n"); the stored order of files does not matter.
    std::string fileSetHash() const;

    // The speaker-diarization models: 13 files from the model hub at a pinned revision.
    // The hub address, the revision and the digests are settings of the bundle:
    // "KestovyModelHubURL", "KestovyDiarizationRevision" and "KestovyDiarizationDigests"
    // (13 digests separated by white space, in the order of the files). Missing settings,
    // a revision that is not 40 lower-case hex digits or digests that are not 13 times 64
    // lower-case hex digits leave those fields empty, and isConfigured() then says no.
    static ModelAssetManifest diarization(const host::Bundle& bundle);
    // Built once, from host::Bundle::main().
    static const ModelAssetManifest& diarization();

    // The manifest names where to fetch it and what to expect: an archive address and
    // digest, or a hub base address and a digest for every file.
    bool isConfigured() const;

    friend bool operator==(const ModelAssetManifest&, const ModelAssetManifest&) = default;
};

struct ModelAssetNotInstalled {
    friend bool operator==(const ModelAssetNotInstalled&, const ModelAssetNotInstalled&) = default;
};
struct ModelAssetDownloadPaused {
    std::int64_t receivedByteCount = 0;
    friend bool operator==(const ModelAssetDownloadPaused&, const ModelAssetDownloadPaused&) = default;
};
struct ModelAssetInstalled {
    std::filesystem::path directory;
    std::int64_t sizeByteCount = 0;
    friend bool operator==(const ModelAssetInstalled&, const ModelAssetInstalled&) = default;
};

using ModelAssetState = std::variant<ModelAssetNotInstalled, ModelAssetDownloadPaused, ModelAssetInstalled>;

// Joins the non-empty "/"-separated components of relativePath onto a web address, each
// percent-encoded as one path component.
std::string remoteFileURL(const std::string& baseURL, const std::string& relativePath);
// The same onto a folder.
std::filesystem::path localFilePath(const std::filesystem::path& folder, const std::string& relativePath);

}  // namespace kestovy
