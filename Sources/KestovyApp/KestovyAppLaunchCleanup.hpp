#pragma once

#include <chrono>
#include <filesystem>
#include <vector>

namespace kestovy {

// The part of the launch pass that clears what runs killed mid-write left behind:
// export siblings in each of `exportFolders` (the user's download folders) and import
// leftovers, with record-less session folders, in the library at `libraryRoot`. Only
// files from before `startedAt` are touched, so it must run after this instance was
// found to be the only one. Never throws.
void removeLeftoversOfInterruptedRuns(std::chrono::system_clock::time_point startedAt,
                                      const std::vector<std::filesystem::path>& exportFolders,
                                      const std::filesystem::path& libraryRoot);

}  // namespace kestovy
