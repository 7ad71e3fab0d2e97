#pragma once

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

// The process's private temporary folder, made on first use and kept for the process:
// $XDG_RUNTIME_DIR/kestovy when that variable names a folder of ours closed to others,
// else a fresh mkdtemp folder under $TMPDIR (or /tmp). Mode 0700, owner checked.
// Throws FileSystemError when no private folder can be made; never falls back to a
// shared, predictable path.
std::filesystem::path privateTemporaryDirectory();
// The same choice made afresh on every call (no caching); privateTemporaryDirectory()
// uses it once.
std::filesystem::path createPrivateTemporaryDirectory();

// The product's folders. Nothing is created here. Where the base folder is unknown (no
// home and no XDG variable), the private temporary folder stands in for it.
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

    static std::filesystem::path sonaveraModels();  // <data>/Sonavera/Models
    static std::filesystem::path sonaveraCache();   // <cache>/sonavera

private:
    std::string productName_;
};

}  // namespace host
