#pragma once

#include "KestovyCLICore/KestovyCLIText.hpp"

#include <cstdint>
#include <string>

namespace kestovy::cli {

// The outcome of one run of the command line. The texts end without a line feed,
// except JSON on standard output, which ends with one.
struct KestovyCLIResult {
    std::int32_t exitCode = 0;
    KestovyCLIText standardOutput;  // may be a long reply, printed from the memory it was received in
    std::string standardError;

    friend bool operator==(const KestovyCLIResult&, const KestovyCLIResult&) = default;
};

namespace KestovyCLIExitCode {
inline constexpr std::int32_t success = 0;
inline constexpr std::int32_t usage = 64;
inline constexpr std::int32_t notInstalled = 69;
inline constexpr std::int32_t inputUnavailable = 71;
inline constexpr std::int32_t transcriptionFailed = 72;
inline constexpr std::int32_t ipcFailure = 73;
inline constexpr std::int32_t unavailable = 75;
inline constexpr std::int32_t resourceNotFound = 76;
inline constexpr std::int32_t sessionStoreFailure = 77;
inline constexpr std::int32_t appLaunchTimeout = 79;
}  // namespace KestovyCLIExitCode

}  // namespace kestovy::cli
