/*
 * Reads and writes the manager's two small JSON files. InstalledMarker is written as compact
 * ordered JSON with every "/" escaped and read back through the shared KestovyJSON decoder via
 * MarkerRecord. ResumeData is written without escaping and read by hand; any unreadable or
 * malformed file yields nullopt instead of an error. matches() compares a marker with a manifest
 * to tell whether an installed version is current.
 */
#include "KestovyModelAssets/ModelAssetFiles.hpp"

#include "Host/FileSystem/FileSystem.hpp"
#include "KestovyCore/JSON.hpp"

namespace kestovy::modelassets {

namespace {

// Wraps the marker so the shared decoder can call a static decode(reader). "version" and
// "installedAt" are required, and the other three keys may be absent.
struct MarkerRecord {
    InstalledMarker marker;

    static MarkerRecord decode(const ObjectReader& reader) {
        return MarkerRecord{InstalledMarker{
            .version = reader.required<std::string>("version"),
            .sha256 = reader.optional<std::string>("sha256"),
            .source = reader.optional<std::string>("source"),
            .fileSetHash = reader.optional<std::string>("fileSetHash"),
            .installedAt = reader.required<double>("installedAt"),
        }};
    }
};

// Writes "\/" for each "/", so "a/b" becomes "a\/b"; JSON readers read it back as "/".
std::string escapingSlashes(const std::string& json) {
    std::string out;
    out.reserve(json.size());
    // Outside strings compact JSON has no "/", so every one is inside a string.
    for (char c : json) {
        if (c == '/') out += '\\';
        out += c;
    }
    return out;
}

}  // namespace

// Copies from the manifest exactly the fields that matches() compares later, together with the
// given install time.
InstalledMarker InstalledMarker::forManifest(const ModelAssetManifest& manifest, double installedAt) {
    return InstalledMarker{manifest.version, manifest.archiveSHA256(), manifest.sourceDescriptor(),
                           manifest.fileSetHash(), installedAt};
}

std::string InstalledMarker::encoded() const {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["version"] = version;
    if (sha256) json["sha256"] = *sha256;
    if (source) json["source"] = *source;
    if (fileSetHash) json["fileSetHash"] = *fileSetHash;
    json["installedAt"] = installedAt;
    // The output is compact with non-ASCII left unescaped. The strict handler makes the dump throw
    // on invalid UTF-8 instead of writing it.
    return escapingSlashes(json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict));
}

InstalledMarker InstalledMarker::decode(const std::string& text) {
    return KestovyJSON::makeDecoder().decode<MarkerRecord>(text).marker;
}

// The version, archive digest, source descriptor and file-set hash must all be equal; installedAt
// plays no part.
bool InstalledMarker::matches(const ModelAssetManifest& manifest) const {
    return version == manifest.version && sha256 == manifest.archiveSHA256() && source == manifest.sourceDescriptor() &&
           fileSetHash == manifest.fileSetHash();
}

std::string ResumeData::encoded() const {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["bytesReceived"] = bytesReceived;
    json["entityTag"] = entityTag;
    json["url"] = url;
    // Invalid UTF-8 is replaced rather than rejected, and "/" is not escaped here, unlike the
    // marker.
    return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<ResumeData> ResumeData::read(const std::filesystem::path& path) {
    std::string text;
    try {
        // The status is taken without following links, so only a regular file is read; a link or
        // folder at the path counts as no resume data.
        const auto status = host::fileStatusNoFollow(path);
        if (!status || status->type != host::FileType::regular) return std::nullopt;
        text = host::readFileContents(path);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // Parsing with exceptions turned off yields a discarded value for bad JSON, which fails the
    // object check below.
    const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
    if (!json.is_object()) return std::nullopt;
    const auto bytes = json.find("bytesReceived");
    // A floating-point value such as 10.0 is rejected. A missing or non-text "entityTag" or "url"
    // is left empty, and an empty url never matches a download URL, so such data is never used to
    // resume.
    if (bytes == json.end() || !bytes->is_number_integer()) return std::nullopt;
    ResumeData data;
    data.bytesReceived = bytes->get<std::int64_t>();
    if (const auto tag = json.find("entityTag"); tag != json.end() && tag->is_string()) data.entityTag = *tag;
    if (const auto url = json.find("url"); url != json.end() && url->is_string()) data.url = *url;
    return data;
}

}  // namespace kestovy::modelassets
