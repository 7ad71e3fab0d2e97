#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string_view>

namespace kestovy {

// What a process killed in the middle of an export or an import leaves behind, removed
// by the next start. Only files of our own naming are touched: the hidden siblings of a
// replacing write ("." + name + "." + UUID + ".tmp", ".tmp.m4a") and the temporary files
// of an atomic write (". + name + ".tmp-" + 16 hex digits). Only regular files last
// changed before `startedAt` (the start of this process) go; a symlink is never
// followed, removed or looked through. Each removal is logged in one line. A folder or
// entry that cannot be read or removed is skipped (the next start tries again); nothing
// here throws.

// Whether `name` is a replacing write's sibling (or an atomic write's temporary of one).
bool isReplacingWriteLeftoverName(std::string_view name);
// Whether `name` is an atomic write's temporary file.
bool isAtomicWriteLeftoverName(std::string_view name);

// Removes replacing-write siblings from `folder` itself (an export destination such as
// Downloads), not from folders beneath it. Returns how many.
std::size_t removeInterruptedExportLeftovers(const std::filesystem::path& folder,
                                             std::chrono::system_clock::time_point startedAt);

// Removes both kinds from each session folder of the library at `libraryRoot`, then
// each session folder without a record ("metadata.json") that held nothing but such
// files, or nothing at all since before `startedAt` (a kill right after it was made).
// Session folders that are symlinks are left alone. Returns how many files and folders
// were removed.
std::size_t removeInterruptedImportLeftovers(const std::filesystem::path& libraryRoot,
                                             std::chrono::system_clock::time_point startedAt);

}  // namespace kestovy
