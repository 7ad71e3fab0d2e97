#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kestovy {

// Where paths named by command-line requests may lead. Output paths (an export's
// destination, an ephemeral transcript file) and source paths (the audio of an
// ephemeral transcription or an import) must be absolute, lie inside an allowed
// folder once "." and ".." are resolved, and pass through no symbolic link
// between that folder and the file (the allowed folder itself may be one).
//
// Paths are compared byte for byte: on Linux two Unicode spellings of a name are
// two different folders. A refused path throws KestovyCLIBridgeError
// (invalidRequest) with the rule's message; a failing file-system query throws
// host::FileSystemError. The checks read the file system and change nothing; they
// are a snapshot, and the operation that follows opens the path later.
// Immutable after construction, so any thread may use one instance.
class KestovyCLIPathRules {
public:
    // Absent lists get defaultAllowedCLIDirectories() (computed once for both);
    // each list is normalised.
    KestovyCLIPathRules(std::optional<std::vector<std::filesystem::path>> allowedOutputDirectories,
                        std::optional<std::vector<std::filesystem::path>> allowedSourceDirectories);

    // The user's download folder: XDG_DOWNLOAD_DIR of user-dirs.dirs in the config
    // folder, else ~/Downloads; empty when no home is known.
    static std::vector<std::filesystem::path> defaultAllowedCLIDirectories();
    // Standardised, without "/" and without repeats (the first wins), order kept.
    static std::vector<std::filesystem::path> normalizedAllowedCLIDirectories(
        const std::vector<std::filesystem::path>& directories);

    const std::vector<std::filesystem::path>& allowedCLIOutputDirectories() const { return outputDirectories_; }
    const std::vector<std::filesystem::path>& allowedCLISourceAudioDirectories() const { return sourceDirectories_; }

    // A ".wav" file (any letter case) inside an allowed source folder.
    std::filesystem::path validatedCLISourceAudioURL(std::string_view path) const;
    // The file an import reads: the same rules without the extension, which the
    // import judges itself.
    std::filesystem::path validatedCLIImportSourceURL(std::string_view path) const;
    // `allowedFileExtensions` are lower case, without the dot. An existing regular
    // file passes: whether it may be replaced is the caller's decision. The result is
    // standardised; a folder named with a final "/" that does not exist yet keeps it.
    std::filesystem::path validatedCLIOutputURL(std::string_view outPath,
                                                const std::set<std::string>& allowedFileExtensions,
                                                bool allowsDirectory) const;
    // No text, or only blanks: no file (the transcript is returned inline).
    std::optional<std::filesystem::path> validatedCLIEphemeralOutputURL(
        const std::optional<std::string>& outPath) const;

    std::filesystem::path matchingAllowedCLIOutputDirectory(const std::filesystem::path& location) const;

private:
    struct SourceMessages;
    std::filesystem::path validatedSource(std::string_view path, const SourceMessages& messages,
                                          std::optional<std::string_view> requiredExtension) const;

    std::vector<std::filesystem::path> outputDirectories_;
    std::vector<std::filesystem::path> sourceDirectories_;
};

}  // namespace kestovy
