/*
 * Checks command-line paths against allowed folders before anything is read or written. The
 * constructor fixes the allowed output and source folder lists, falling back to the user's
 * download folder. Each validation trims the input, requires an absolute path, normalises it
 * lexically and picks the allowed folder that contains it. It then walks from the target's parent
 * up to that folder, refusing symbolic links and non-folders, and finally checks the target
 * itself. Refusals throw KestovyCLIBridgeError::invalidRequest with a user-facing message. A stat
 * failure on a target that must exist throws host::FileSystemError instead.
 */
#include "KestovyCLIBridge/KestovyCLIPathRules.hpp"

#include "Host/FileSystem/AppFolders.hpp"
#include "Host/FileSystem/FileSystem.hpp"
#include "Host/Text/Text.hpp"
#include "KestovyCLIBridge/KestovyCLIBridgeError.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

namespace kestovy {

namespace fs = std::filesystem;

namespace {

// "." and ".." removed, links not resolved, no final "/" (except for the root).
fs::path standardized(const fs::path& path) {
    // lexically_normal keeps a trailing slash, so the loop removes it. For example,
    // "/home/u/Downloads/./x/../" becomes "/home/u/Downloads".
    std::string text = path.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

// The prefix must end at a path separator: "/a/b/c" is inside "/a/b", but "/a/bc" is not. The root
// must have no trailing slash, which standardized ensures.
bool isInside(const std::string& path, const std::string& root) {
    return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                            path[root.size()] == '/');
}

struct Entry {
    bool exists = false;     // something is there, links followed
    bool directory = false;  // ... and it is a folder
    bool link = false;       // the path itself is a symbolic link (dangling ones too)
};

// lstat sees the link itself and stat follows it. A dangling link therefore reports link true and
// exists false.
Entry examine(const fs::path& path) {
    Entry entry;
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) entry.link = true;
    if (::stat(path.c_str(), &info) == 0) {
        entry.exists = true;
        entry.directory = S_ISDIR(info.st_mode);
    }
    return entry;
}

[[noreturn]] void refuse(std::string message) { throw KestovyCLIBridgeError::invalidRequest(std::move(message)); }

// Returns the extension without its dot, lowercased. "take.WAV" gives "wav", and a name with no
// extension gives "".
std::string lowercasedExtension(const fs::path& path) {
    std::string extension = path.extension().string();
    if (!extension.empty()) extension.erase(0, 1);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension;
}

struct WalkMessages {
    std::string_view outside;
    std::string_view link;
    std::string_view notFolder;
};

// From `start` up to the allowed folder `root`: every level that exists must be a
// real folder. A level that does not exist yet is fine; the root is not examined.
void walkParents(const fs::path& root, fs::path start, const WalkMessages& messages) {
    // The loop ends on exact string equality with the root, so the root must already be in
    // standardized form, as the allowed lists are.
    const std::string rootText = root.string();
    fs::path current = standardized(start);
    while (current.string() != rootText) {
        if (!isInside(current.string(), rootText)) refuse(std::string(messages.outside));
        const Entry entry = examine(current);
        // A dangling link counts too: what is created through it would land elsewhere.
        if (entry.link) refuse(std::string(messages.link));
        if (entry.exists && !entry.directory) refuse(std::string(messages.notFolder));
        fs::path parent = standardized(current.parent_path());
        // The parent of "/" is "/" itself, so this stops the walk when the root is never reached.
        if (parent == current) refuse(std::string(messages.outside));
        current = std::move(parent);
    }
}

// The link check comes first because stat follows links. A missing file then surfaces as a
// FileSystemError carrying errno, not as a refusal.
void validateExistingCLIFileURL(const fs::path& location, std::string_view label) {
    if (examine(location).link) refuse(std::string(label) + " cannot be a symbolic link.");
    struct stat info {};
    if (::stat(location.c_str(), &info) != 0) throw host::FileSystemError("examine", location, errno);
    if (!S_ISREG(info.st_mode)) refuse(std::string(label) + " must be a regular file.");
}

void validateExistingCLIDirectoryURL(const fs::path& location) {
    if (examine(location).link) refuse("Output directory cannot be a symbolic link.");
    struct stat info {};
    if (::stat(location.c_str(), &info) != 0) throw host::FileSystemError("examine", location, errno);
    if (!S_ISDIR(info.st_mode)) refuse("Output directory must be a directory.");
}

void validateCLIOutputFileURL(const fs::path& location, const std::set<std::string>& allowedFileExtensions) {
    const std::string name = location.filename().string();
    // Names starting with "." are refused, which also covers hidden files.
    if (name.empty() || name == "." || name == ".." || name.front() == '.') refuse("Output file name is not allowed.");
    // The extension is compared lowercased, so "Out.WAV" matches "wav".
    if (allowedFileExtensions.count(lowercasedExtension(location)) != 0) return;
    std::string list;
    for (const std::string& extension : allowedFileExtensions) {  // a std::set is sorted
        if (!list.empty()) list += ", ";
        list += extension;
    }
    refuse("Output file extension must be one of: " + list + ".");
}

// XDG_DOWNLOAD_DIR from user-dirs.dirs: "$HOME/Downloads" or an absolute path.
std::optional<fs::path> configuredDownloadDirectory(const fs::path& home) {
    // With no config home, or an unreadable file (getline then fails at once), the result is no
    // configured folder.
    const std::optional<fs::path> config = host::configHomeDirectory();
    if (!config) return std::nullopt;
    std::ifstream in(*config / "user-dirs.dirs");
    std::string line;
    while (std::getline(in, line)) {
        const std::string key = "XDG_DOWNLOAD_DIR=\"";
        // A line must start with the key and end with a quote. For example,
        // XDG_DOWNLOAD_DIR="$HOME/Downloads" with home /home/u gives "/home/u/Downloads". An empty
        // or relative value is skipped, and later lines are still tried.
        if (line.rfind(key, 0) != 0 || line.size() < key.size() + 1 || line.back() != '"') continue;
        std::string value = line.substr(key.size(), line.size() - key.size() - 1);
        if (value.rfind("$HOME", 0) == 0) value = home.string() + value.substr(5);
        if (!value.empty() && value.front() == '/') return fs::path(value);
    }
    return std::nullopt;
}

}  // namespace

// One set of messages per source kind, so a single validation routine serves both kinds.
struct KestovyCLIPathRules::SourceMessages {
    std::string_view notAbsolute;
    std::string_view wrongExtension;
    std::string_view outside;
    std::string_view link;
    std::string_view notFolder;
    std::string_view label;
};

KestovyCLIPathRules::KestovyCLIPathRules(std::optional<std::vector<fs::path>> allowedOutputDirectories,
                                         std::optional<std::vector<fs::path>> allowedSourceDirectories) {
    // The defaults are looked up only when a list is missing, and they are dereferenced only in
    // that case.
    std::optional<std::vector<fs::path>> defaults;
    if (!allowedOutputDirectories || !allowedSourceDirectories) defaults = defaultAllowedCLIDirectories();
    // An explicitly empty list leaves no allowed folder, so every path of that kind is refused.
    outputDirectories_ = normalizedAllowedCLIDirectories(allowedOutputDirectories ? *allowedOutputDirectories : *defaults);
    sourceDirectories_ = normalizedAllowedCLIDirectories(allowedSourceDirectories ? *allowedSourceDirectories : *defaults);
}

std::vector<fs::path> KestovyCLIPathRules::defaultAllowedCLIDirectories() {
    const std::optional<fs::path> home = host::homeDirectory();
    if (!home) return {};
    // The configured download folder wins. Otherwise the default is ~/Downloads, and with no home
    // folder the list is empty.
    if (std::optional<fs::path> configured = configuredDownloadDirectory(*home)) return {*configured};
    return {*home / "Downloads"};
}

std::vector<fs::path> KestovyCLIPathRules::normalizedAllowedCLIDirectories(const std::vector<fs::path>& directories) {
    std::vector<fs::path> result;
    for (const fs::path& directory : directories) {
        fs::path location = standardized(directory);
        // "/" is dropped so a root entry cannot allow every path. Duplicates are dropped after
        // standardizing, and the first order is kept.
        if (location == "/" || location.empty()) continue;
        if (std::find(result.begin(), result.end(), location) != result.end()) continue;
        result.push_back(std::move(location));
    }
    return result;
}

fs::path KestovyCLIPathRules::validatedSource(std::string_view path, const SourceMessages& messages,
                                              std::optional<std::string_view> requiredExtension) const {
    const std::string trimmed = host::Text::trimmingWhitespaceAndNewlines(path);
    // Absoluteness is judged on the trimmed text, before normalisation.
    if (trimmed.empty() || trimmed.front() != '/') refuse(std::string(messages.notAbsolute));
    const fs::path location = standardized(trimmed);
    if (requiredExtension && lowercasedExtension(location) != *requiredExtension) {
        refuse(std::string(messages.wrongExtension));
    }
    // The first allowed folder in list order that contains the path is used.
    const auto root = std::find_if(sourceDirectories_.begin(), sourceDirectories_.end(), [&](const fs::path& folder) {
        return isInside(location.string(), folder.string());
    });
    if (root == sourceDirectories_.end()) refuse(std::string(messages.outside));
    // The walk covers only the parents. The file itself must then exist as a regular file and not
    // be a link.
    walkParents(*root, location.parent_path(), {messages.outside, messages.link, messages.notFolder});
    validateExistingCLIFileURL(location, messages.label);
    return location;
}

fs::path KestovyCLIPathRules::validatedCLISourceAudioURL(std::string_view path) const {
    static constexpr SourceMessages messages{
        "Transcription source path must be absolute.",
        "Ephemeral transcription source must be a .wav file.",
        "Transcription source path must be inside an allowed CLI input directory.",
        "Transcription source path cannot pass through a symbolic link.",
        "Transcription source parent path must be a directory.",
        "Transcription source",
    };
    return validatedSource(path, messages, "wav");
}

fs::path KestovyCLIPathRules::validatedCLIImportSourceURL(std::string_view path) const {
    // No extension is required, so the wrong-extension message is never used.
    static constexpr SourceMessages messages{
        "Import source path must be absolute.",
        "",
        "Import source path must be inside an allowed CLI input directory.",
        "Import source path cannot pass through a symbolic link.",
        "Import source parent path must be a directory.",
        "Import source",
    };
    return validatedSource(path, messages, std::nullopt);
}

fs::path KestovyCLIPathRules::matchingAllowedCLIOutputDirectory(const fs::path& location) const {
    const std::string text = standardized(location).string();
    for (const fs::path& folder : outputDirectories_) {
        if (isInside(text, folder.string())) return folder;
    }
    // refuse never returns, so no return statement follows.
    refuse("Output path must be inside an allowed CLI output directory.");
}

fs::path KestovyCLIPathRules::validatedCLIOutputURL(std::string_view outPath,
                                                    const std::set<std::string>& allowedFileExtensions,
                                                    bool allowsDirectory) const {
    const std::string trimmed = host::Text::trimmingWhitespaceAndNewlines(outPath);
    if (trimmed.empty() || trimmed.front() != '/') refuse("Output path must be absolute.");
    const fs::path candidate = standardized(trimmed);
    if (candidate == "/") refuse("Output path cannot be the filesystem root.");

    const Entry entry = examine(candidate);
    // The trailing "/" is read from the trimmed text, because standardized removes it.
    const bool namedFolder = trimmed.back() == '/';
    // An existing path is judged by what it is. A path that does not exist counts as a folder only
    // when named with a final "/", and never when it is a dangling link.
    const bool countsAsFolder = entry.exists ? entry.directory : namedFolder && !entry.link;

    const fs::path root = matchingAllowedCLIOutputDirectory(candidate);
    // For a folder, the walk also examines the candidate itself, unless the candidate is the
    // allowed root.
    walkParents(root, countsAsFolder ? candidate : candidate.parent_path(),
                {"Output path must be inside an allowed CLI output directory.",
                 "Output path cannot pass through a symbolic link.", "Output parent path must be a directory."});

    // An existing folder is allowed only when folders are permitted. An existing file or a
    // dangling link is checked by name, extension and type.
    if (entry.exists && entry.directory) {
        if (!allowsDirectory) refuse("Output path must be a file.");
        validateExistingCLIDirectoryURL(candidate);
    } else if (entry.exists || entry.link) {
        // A dangling link is checked like a file, so nothing is written through it.
        validateCLIOutputFileURL(candidate, allowedFileExtensions);
        validateExistingCLIFileURL(candidate, "Output file");
    } else if (namedFolder) {
        if (!allowsDirectory) refuse("Output path must be a file.");
        // The final "/" is what tells the export to create a folder rather than a file.
        return candidate.string() + "/";
    } else {
        // For a new file, only its name and extension are checked, since its parents were already
        // walked.
        validateCLIOutputFileURL(candidate, allowedFileExtensions);
    }
    return candidate;
}

std::optional<fs::path> KestovyCLIPathRules::validatedCLIEphemeralOutputURL(
    const std::optional<std::string>& outPath) const {
    // An absent or blank path means no output file. Otherwise only a json file, never a folder, is
    // accepted.
    if (!outPath || host::Text::trimmingWhitespaceAndNewlines(*outPath).empty()) return std::nullopt;
    return validatedCLIOutputURL(*outPath, {"json"}, false);
}

}  // namespace kestovy
