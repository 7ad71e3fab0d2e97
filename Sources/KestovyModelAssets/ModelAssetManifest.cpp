/*
 * Builds model asset manifests and derives values from them. A manifest has either an archive
 * source or a hub source with a list of files. The archive accessors also answer for hub sources,
 * giving the base URL, a digest over the whole file set and the summed sizes. The diarization
 * manifest pairs a fixed table of paths and sizes with a hub URL, revision and digests read from
 * bundle settings; malformed settings leave fields empty so isConfigured reports false.
 * remoteFileURL and localFilePath turn a relative path into a percent-encoded URL or a path under
 * a folder.
 */
#include "KestovyModelAssets/ModelAssetManifest.hpp"

#include "Host/Bundle/Bundle.hpp"
#include "Host/Crypto/Sha256.hpp"

#include <algorithm>
#include <array>
#include <sstream>
#include <string_view>
#include <utility>

namespace kestovy {

namespace {

constexpr std::string_view diarizationRepo = "Orlimar/speaker-diarization-coreml";
constexpr std::string_view diarizationVersionPrefix = "sonavera-0.15.2-community1-hf-";

// One expected file of the diarization set. The table order is the order in which digests are read
// from the bundle setting.
struct DiarizationFile {
    std::string_view path;
    std::int64_t byteCount;
};

constexpr std::array<DiarizationFile, 13> diarizationFiles{{
    {"config.json", 2},
    {"plda-parameters.json", 89416},
    {"pyannote_segmentation.mlmodelc/analytics/coremldata.bin", 243},
    {"pyannote_segmentation.mlmodelc/coremldata.bin", 316},
    {"pyannote_segmentation.mlmodelc/metadata.json", 1763},
    {"pyannote_segmentation.mlmodelc/model.mil", 29490},
    {"pyannote_segmentation.mlmodelc/weights/weight.bin", 5734720},
    {"wespeaker_v2.mlmodelc/analytics/coremldata.bin", 243},
    {"wespeaker_v2.mlmodelc/coremldata.bin", 359},
    {"wespeaker_v2.mlmodelc/metadata.json", 2738},
    {"wespeaker_v2.mlmodelc/model.mil", 706900},
    {"wespeaker_v2.mlmodelc/weights/weight.bin", 7243904},
    {"xvector-transform.json", 177499},
}};

// Requires the exact length and only digits and a–f, so uppercase hex is rejected.
bool isLowerHex(std::string_view text, std::size_t length) {
    return text.size() == length &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Characters kept literal in a URL path piece. remoteFileURL percent-encodes every other byte,
// including '%' and each byte of non-ASCII UTF-8.
bool isUnreservedPathCharacter(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view("-._~!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
}

// Splits on '/' and drops empty pieces, so leading, trailing and doubled slashes vanish: "a//b/"
// gives ["a", "b"]. Looping while start <= size takes the last piece when there is no final slash.
// "." and ".." are kept.
std::vector<std::string_view> nonEmptyComponents(std::string_view path) {
    std::vector<std::string_view> components;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        if (end > start) components.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return components;
}

}  // namespace

ModelAssetManifest::ModelAssetManifest(std::string assetID, std::string version, ModelAssetSource source,
                                       std::vector<ModelAssetRemoteFile> files)
    : assetID(std::move(assetID)), version(std::move(version)), source(std::move(source)), files(std::move(files)) {}

// Archive form: there is no file list, and the given URL, digest and size form the source.
ModelAssetManifest::ModelAssetManifest(std::string assetID, std::string version, std::string archiveURL,
                                       std::string archiveSHA256, std::int64_t archiveByteCount)
    : ModelAssetManifest(std::move(assetID), std::move(version),
                         ModelAssetArchiveSource{std::move(archiveURL), std::move(archiveSHA256), archiveByteCount}, {}) {}

std::string ModelAssetManifest::archiveURL() const {
    if (const auto* archive = std::get_if<ModelAssetArchiveSource>(&source)) return archive->url;
    // For a hub source the base URL stands in for the archive URL.
    return std::get<ModelAssetHubSource>(source).baseURL;
}

std::string ModelAssetManifest::archiveSHA256() const {
    if (const auto* archive = std::get_if<ModelAssetArchiveSource>(&source)) return archive->sha256;
    // Hub sources have no archive digest, so the file-set digest takes its place; any change to
    // the files or the source changes this value.
    return fileSetHash();
}

std::int64_t ModelAssetManifest::archiveByteCount() const {
    if (const auto* archive = std::get_if<ModelAssetArchiveSource>(&source)) return archive->byteCount;
    std::int64_t total = 0;
    // Example: files of 10 and 20 bytes give 30.
    for (const ModelAssetRemoteFile& file : files) total += file.byteCount;
    return total;
}

std::string ModelAssetManifest::sourceDescriptor() const {
    if (const auto* archive = std::get_if<ModelAssetArchiveSource>(&source)) {
        // Fields are tab-separated with a kind tag first; this line heads the canonical text
        // hashed by fileSetHash.
        return "archive\t" + archive->url + "\t" + std::to_string(archive->byteCount) + "\t" + archive->sha256;
    }
    const auto& hub = std::get<ModelAssetHubSource>(source);
    return "huggingface\t" + hub.repo + "\t" + hub.revision + "\t" + hub.baseURL;
}

std::string ModelAssetManifest::fileSetHash() const {
    std::vector<const ModelAssetRemoteFile*> sorted;
    // Sorts pointers rather than the files, leaving the manifest's own order untouched.
    // stable_sort keeps duplicate paths in their listed order.
    for (const ModelAssetRemoteFile& file : files) sorted.push_back(&file);
    // UTF-8 byte order is code-point order, which is how the paths compare.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto* a, const auto* b) { return a->relativePath < b->relativePath; });
    // The canonical text is the source line, then one path, size and sha256 line per file in
    // sorted order. Listing the same files in another order gives the same hash.
    std::string canonical = sourceDescriptor() + "\n";
    for (const ModelAssetRemoteFile* file : sorted) {
        canonical += file->relativePath + "\t" + std::to_string(file->byteCount) + "\t" + file->sha256 + "\n";
    }
    return host::sha256Hex(canonical);
}

bool ModelAssetManifest::isConfigured() const {
    if (const auto* archive = std::get_if<ModelAssetArchiveSource>(&source)) {
        // The archive byteCount is not required here.
        return !archive->url.empty() && !archive->sha256.empty();
    }
    const auto& hub = std::get<ModelAssetHubSource>(source);
    // A hub source needs a base URL and at least one file, and every file needs a digest.
    // diarization() leaves these empty when its settings are invalid.
    return !hub.baseURL.empty() && !files.empty() &&
           std::all_of(files.begin(), files.end(), [](const auto& file) { return !file.sha256.empty(); });
}

ModelAssetManifest ModelAssetManifest::diarization(const host::Bundle& bundle) {
    std::string hub = bundle.string("KestovyModelHubURL").value_or("");
    while (!hub.empty() && hub.back() == '/') hub.pop_back();
    std::string revision = bundle.string("KestovyDiarizationRevision").value_or("");
    // A revision that is not exactly 40 lowercase hex characters is cleared, which later empties
    // baseURL.
    if (!isLowerHex(revision, 40)) revision.clear();
    std::vector<std::string> digests;
    std::istringstream digestText(bundle.string("KestovyDiarizationDigests").value_or(""));
    // Digests are whitespace-separated and matched to diarizationFiles by position.
    for (std::string digest; digestText >> digest;) digests.push_back(digest);
    // Settings that are not exactly the pinned form count as missing.
    if (digests.size() != diarizationFiles.size() ||
        !std::all_of(digests.begin(), digests.end(), [](const std::string& d) { return isLowerHex(d, 64); })) {
        digests.clear();
    }

    std::vector<ModelAssetRemoteFile> files;
    for (std::size_t i = 0; i < diarizationFiles.size(); ++i) {
        // When digests were cleared every file gets an empty digest, so isConfigured fails and
        // install throws notConfigured.
        files.push_back({std::string(diarizationFiles[i].path),
                         digests.size() == diarizationFiles.size() ? digests[i] : std::string(),
                         diarizationFiles[i].byteCount});
    }
    const std::string repo(diarizationRepo);
    // The base URL is "<hub>/<repo>/resolve/<revision>/" only when both hub and revision are
    // present; otherwise it is empty.
    const std::string baseURL = hub.empty() || revision.empty() ? std::string()
                                                                : hub + "/" + repo + "/resolve/" + revision + "/";
    // The version is the fixed prefix plus the first 8 characters of the revision. With no valid
    // revision it is the prefix alone, since substr(0, 8) of an empty string is empty.
    return ModelAssetManifest("diarization", std::string(diarizationVersionPrefix) + revision.substr(0, 8),
                              ModelAssetHubSource{repo, revision, baseURL}, std::move(files));
}

const ModelAssetManifest& ModelAssetManifest::diarization() {
    // Built once from the main bundle on the first call, with thread-safe static initialization.
    // Later calls return the same object even if bundle settings change.
    static const ModelAssetManifest manifest = diarization(host::Bundle::main());
    return manifest;
}

// Appends each non-empty piece of relativePath, adding '/' unless the URL already ends with one;
// an empty baseURL therefore yields a URL starting with '/'. For example, base "<base>/" with "a
// b/c.json" gives "<base>/a%20b/c.json".
std::string remoteFileURL(const std::string& baseURL, const std::string& relativePath) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string url = baseURL;
    for (std::string_view component : nonEmptyComponents(relativePath)) {
        if (url.empty() || url.back() != '/') url += '/';
        for (unsigned char c : component) {
            if (isUnreservedPathCharacter(c)) {
                url += static_cast<char>(c);
            } else {
                url += '%';
                // High nibble then low nibble: a space (0x20) becomes %20.
                url += hex[c >> 4];
                url += hex[c & 15];
            }
        }
    }
    return url;
}

// Joins the non-empty pieces under folder, so "a//b" and "a/b" map to the same file. The pieces
// themselves are not checked here.
std::filesystem::path localFilePath(const std::filesystem::path& folder, const std::string& relativePath) {
    std::filesystem::path path = folder;
    for (std::string_view component : nonEmptyComponents(relativePath)) path /= std::string(component);
    return path;
}

}  // namespace kestovy
