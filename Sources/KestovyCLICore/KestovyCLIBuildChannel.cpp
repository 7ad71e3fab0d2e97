/*
 * Maps build channels to their raw names and back, and to the names that locate each channel's
 * socket.
 */
#include "KestovyCLICore/KestovyCLIBuildChannel.hpp"

namespace kestovy::cli {

std::string_view rawValue(KestovyCLIBuildChannel channel) {
    return channel == KestovyCLIBuildChannel::debug ? "debug" : "release";
}

std::optional<KestovyCLIBuildChannel> buildChannelFromRawValue(std::string_view raw) {
    if (raw == "release") return KestovyCLIBuildChannel::release;
    if (raw == "debug") return KestovyCLIBuildChannel::debug;
    return std::nullopt;
}

std::string_view supportDirectoryName(KestovyCLIBuildChannel channel) {
    return channel == KestovyCLIBuildChannel::debug ? "Kestovy-Debug" : "Kestovy";
}

// The channel does not change the file name; the separate support folders keep the sockets apart.
std::string_view socketFileName(KestovyCLIBuildChannel) { return "kestovy.sock"; }

}  // namespace kestovy::cli
