#pragma once

#include "KestovyCLICore/KestovyCLIBuildChannel.hpp"

#include <filesystem>
#include <functional>
#include <optional>

namespace kestovy::cli {

// The standard folders the socket's location is built from. `current()` reads them
// from the process: $XDG_DATA_HOME (or ~/.local/share) and the private temporary
// folder, which is made only when it is asked for.
struct KestovyCLIStandardFolders {
    std::optional<std::filesystem::path> applicationSupport;
    std::function<std::filesystem::path()> temporaryDirectory;

    static KestovyCLIStandardFolders current();
};

// Where the application and the command line meet: <support>/CLI/kestovy.sock.
// Nothing is created and nothing on disk is examined.
struct KestovyCLISocketLocator {
    KestovyCLISocketLocator() = delete;

    // <application support>/<channel folder>, or <temporary>/<channel folder> when
    // there is no application support folder. With the process's folders this throws
    // host::FileSystemError only when it needs, and cannot make, a private
    // temporary folder.
    static std::filesystem::path supportDirectoryURL(
        KestovyCLIBuildChannel channel, const KestovyCLIStandardFolders& folders = KestovyCLIStandardFolders::current());
    static std::filesystem::path socketURL(
        KestovyCLIBuildChannel channel, const KestovyCLIStandardFolders& folders = KestovyCLIStandardFolders::current());
};

}  // namespace kestovy::cli
