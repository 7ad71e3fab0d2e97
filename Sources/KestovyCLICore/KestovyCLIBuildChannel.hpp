#pragma once

#include <optional>
#include <string_view>

namespace kestovy::cli {

// The flavour of a build; each channel has its own support folder and so its own
// socket. The application always serves the release channel.
enum class KestovyCLIBuildChannel { release, debug };

inline constexpr KestovyCLIBuildChannel kestovyCLIDefaultBuildChannel = KestovyCLIBuildChannel::release;

// "release", "debug".
std::string_view rawValue(KestovyCLIBuildChannel channel);
// The channel whose raw value is exactly `raw` (case-sensitive), else nullopt.
std::optional<KestovyCLIBuildChannel> buildChannelFromRawValue(std::string_view raw);

// "Kestovy" for release, "Kestovy-Debug" for debug.
std::string_view supportDirectoryName(KestovyCLIBuildChannel channel);
// "kestovy.sock" for both.
std::string_view socketFileName(KestovyCLIBuildChannel channel);

}  // namespace kestovy::cli
