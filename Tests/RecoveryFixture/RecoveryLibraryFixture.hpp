#pragma once

#include "Host/Time/Date.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace kestovy::fixture {

// The sessions of the library a crash left behind (all dates fixed):
//   wavSession      recording    mic.wav: header never finished, 3 trailing bytes
//   cafSession      recording    speaker.caf readable (size unknown), mic.caf not audio
//   m4aSession      processing   speaker.m4a cut before its index; recovery segments
//                                1, 2 (empty), 3, 9, 10 and a stray notes.txt
//   micCleanSession ready        cleaning job still running; ".mic-clean.tmp-<UUID>"
//                                folder, ".mic-clean.*.partial*" files and a symlink
//                                ".mic-clean.tmp-link" to `outsideFolder`
//   failedSession   transcribing mic.caf not audio
struct RecoveryLibrary {
    static constexpr const char* wavSession = "20250301-100000-0000000A";
    static constexpr const char* cafSession = "20250301-110000-0000000B";
    static constexpr const char* m4aSession = "20250301-120000-0000000C";
    static constexpr const char* micCleanSession = "20250301-130000-0000000D";
    static constexpr const char* failedSession = "20250301-140000-0000000E";

    static constexpr host::Date createdAt{1740819600};  // 2025-03-01T09:00:00Z
    static constexpr host::Date recoveredAt{1740906000};  // 2025-03-02T09:00:00Z

    static std::vector<std::string> sessionIDs();

    // Writes the library into `root` (made when missing; must not hold these sessions).
    // `outsideFolder` gets one file, "keep.txt", that the symlink leads to.
    static void build(const std::filesystem::path& root, const std::filesystem::path& outsideFolder);
};

// A library of `sessionCount` sessions, each with speaker.m4a and mic.m4a, of which the
// first `interruptedCount` are still `recording` with an interrupted speaker.caf.
void buildLargeLibrary(const std::filesystem::path& root, int sessionCount, int interruptedCount);

}  // namespace kestovy::fixture
