#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace host {

// The user's home: $HOME when absolute, else the password database; nullopt when neither.
std::optional<std::filesystem::path> homeDirectory();

// XDG base folders. A relative or empty variable is ignored, as the XDG base-directory rules ask.
std::optional<std::filesystem::path> dataHomeDirectory();    // $XDG_DATA_HOME, ~/.local/share
std::optional<std::filesystem::path> configHomeDirectory();  // $XDG_CONFIG_HOME, ~/.config
std::optional<std::filesystem::path> cacheHomeDirectory();   // $XDG_CACHE_HOME, ~/.cache

// The private temporary folder: $XDG_CACHE_HOME/kestovy/tmp (default
// ~/.cache/kestovy/tmp), on disk because audio copies of long recordings run to
// gigabytes. Made on demand with mode 0700; when it exists it must be a real folder
// owned by the effective user and is set back to 0700. Throws FileSystemError when no
// cache folder is known (no $XDG_CACHE_HOME and no home) or the folder is unusable;
// never falls back to a shared, predictable path.
std::filesystem::path privateTemporaryDirectory();

// Removes the entries of the private temporary folder last changed more than
// `maximumAge` before `now`: leftovers of runs that ended without cleaning up. Meant
// for application start. Sockets are left alone (a running instance may own one);
// symlinks are removed themselves, never followed. An entry that cannot be removed
// is skipped. Returns how many entries were removed; throws FileSystemError only
// when the folder itself cannot be made or read.
std::size_t removeStaleTemporaryItems(
    std::chrono::seconds maximumAge = std::chrono::hours(24),
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The product's folders. Nothing is created here. Where the base folder is unknown (no
// home and no XDG variable), the getters throw FileSystemError: a folder that stood in
// for it would leave the user's data somewhere that vanishes.
class AppFolders {
public:
    static constexpr const char* releaseProductName = "Kestovy";
    static constexpr const char* debugProductName = "Kestovy-Debug";

    explicit AppFolders(std::string productName = releaseProductName);

    const std::string& productName() const { return productName_; }

    std::filesystem::path applicationSupport() const;  // <data>/<product>
    std::filesystem::path recordings() const;          // <data>/<product>/Recordings
    std::filesystem::path models() const;              // <data>/<product>/Models
    std::filesystem::path dictionaries() const;        // <data>/<product>/Dictionaries
    std::filesystem::path proofreading() const;        // <data>/<product>/Proofreading
    std::filesystem::path cli() const;                 // <data>/<product>/CLI
    std::filesystem::path userDefaultsFile() const;    // <config>/<product>/defaults.json
    std::filesystem::path caches() const;              // <cache>/<product>: what can be made again

    static std::filesystem::path sonaveraModels();  // <data>/Sonavera/Models
    static std::filesystem::path sonaveraCache();   // <cache>/sonavera

private:
    std::string productName_;
};

}  // namespace host
