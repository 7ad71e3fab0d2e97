/*
 * Builds the socket path from standard folders: the data home when known, else a private temporary
 * folder, followed by the channel's folder, CLI and the socket file name.
 */
#include "KestovyCLICore/KestovyCLISocketLocator.hpp"

#include "Host/FileSystem/AppFolders.hpp"

#include <string>

namespace kestovy::cli {

KestovyCLIStandardFolders KestovyCLIStandardFolders::current() {
    // The temporary folder is a callback, so it is made only when supportDirectoryURL has no data
    // home to use.
    return {host::dataHomeDirectory(), [] { return host::privateTemporaryDirectory(); }};
}

std::filesystem::path KestovyCLISocketLocator::supportDirectoryURL(KestovyCLIBuildChannel channel,
                                                                   const KestovyCLIStandardFolders& folders) {
    const std::filesystem::path base =
        folders.applicationSupport ? *folders.applicationSupport : folders.temporaryDirectory();
    return base / std::string(supportDirectoryName(channel));
}

std::filesystem::path KestovyCLISocketLocator::socketURL(KestovyCLIBuildChannel channel,
                                                         const KestovyCLIStandardFolders& folders) {
    return supportDirectoryURL(channel, folders) / "CLI" / std::string(socketFileName(channel));
}

}  // namespace kestovy::cli
