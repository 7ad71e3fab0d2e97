#pragma once

// The manager's own files: the installed marker and the resume data of an archive
// download. Internal to the module.

#include "KestovyModelAssets/ModelAssetManifest.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace kestovy::modelassets {

inline constexpr const char* markerFileName = ".installed.json";
inline constexpr const char* partialFolderName = ".partial";

// ".installed.json": {"version", "sha256", "source", "fileSetHash", "installedAt"}, the
// last in seconds since 2001-01-01 UTC.
struct InstalledMarker {
    std::string version;
    std::optional<std::string> sha256;
    std::optional<std::string> source;
    std::optional<std::string> fileSetHash;
    double installedAt = 0;

    static InstalledMarker forManifest(const ModelAssetManifest& manifest, double installedAt);
    // Compact, keys in the order above, every "/" written "\/".
    std::string encoded() const;
    // Throws JSONDecodingError when "version" or "installedAt" is missing or of the wrong
    // type, or an optional key holds something other than text.
    static InstalledMarker decode(const std::string& text);
    bool matches(const ModelAssetManifest& manifest) const;
};

// Where an interrupted archive download stopped: {"bytesReceived", "entityTag", "url"}.
struct ResumeData {
    std::int64_t bytesReceived = 0;
    std::string entityTag;
    std::string url;

    std::string encoded() const;
    // nullopt for a missing or unreadable file or one without an integer "bytesReceived".
    static std::optional<ResumeData> read(const std::filesystem::path& path);
};

// Seconds between 1970-01-01 and 2001-01-01, both UTC.
inline constexpr double secondsFrom1970To2001 = 978307200;

}  // namespace kestovy::modelassets
