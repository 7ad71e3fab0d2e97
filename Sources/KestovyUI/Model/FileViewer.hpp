#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace kestovy {

// The desktop's file manager, as the library window uses it. Each call throws an error
// whose description the user sees when nothing could be shown; it never fails silently.
class FileViewer {
public:
    virtual ~FileViewer() = default;
    // Shows `folder` selected in its parent folder.
    virtual void revealItem(const std::filesystem::path& folder) = 0;
    // Opens `folder` itself.
    virtual void openFolder(const std::filesystem::path& folder) = 0;
};

// A reveal that showed nothing: the folder it was for (absent when the store refused the
// identifier) and the failure's own description.
struct RevealFailure {
    std::optional<std::filesystem::path> folder;
    std::string description;
};

// Where no desktop is at hand: every call fails with "No file viewer is available".
std::shared_ptr<FileViewer> makeUnavailableFileViewer();

}  // namespace kestovy
