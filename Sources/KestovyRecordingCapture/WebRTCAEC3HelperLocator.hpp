#pragma once

#include <filesystem>
#include <optional>

namespace kestovy {

// Where the echo-cancellation program is installed: <prefix>/libexec/kestovy/
// webrtc-aec3-helper, the prefix being the folder above this executable's own folder
// (from /proc/self/exe, never PATH or the working directory).
namespace WebRTCAEC3HelperLocator {

// The installed program when it is a trusted executable; absent otherwise.
std::optional<std::filesystem::path> defaultHelperURL();
std::filesystem::path helperURL(const std::filesystem::path& installPrefix);
// An absolute path to a regular file we may execute that neither group nor others may
// write (a program anyone could replace is never run).
bool isTrustedExecutable(const std::filesystem::path& path);

}  // namespace WebRTCAEC3HelperLocator

}  // namespace kestovy
