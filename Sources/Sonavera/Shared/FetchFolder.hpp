#pragma once

// Private to the hub's cache route (model loading, the offline diarizer's fallback): the
// folder of a fetch's own, beside the bundles of a repository folder, into which fresh
// copies are fetched and where they are loaded before anything at a bundle's name
// changes. Nothing that stands at a name is ever the fetch's, and nothing of a
// developer's is removed: a bundle that gives way to a fresh copy that loaded is kept in
// the fetch folder, which is then never removed by the library.
//
// A fetch folder is a hidden folder ".sonavera-recovery-XXXXXX" holding the mark file
// ".sonavera-recovery.json", which records its own name, the names it was made for and
// its state: "fetching" (everything in it is the hub's; a folder left so by an ended
// load is removed by the next load that holds the repository folder's CacheLock) or
// "kept" (it keeps what stood at those names). A folder is the library's only by its
// mark: one that merely looks like one is never touched. Callers hold the CacheLock.

#include "Sonavera/Shared/AppLogger.hpp"

#include <array>
#include <filesystem>
#include <string>
#include <vector>

namespace sonavera {

class FetchFolder {
public:
    // Makes a new, marked fetch folder in `folder` for `names`, noting what stands at each
    // name now. Throws host::FileSystemError.
    FetchFolder(std::filesystem::path folder, std::vector<std::string> names, const AppLogger& logger);
    // Removes the folder unless it keeps something (everything else in it is the hub's).
    ~FetchFolder();
    FetchFolder(const FetchFolder&) = delete;
    FetchFolder& operator=(const FetchFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // Swaps each name's fresh copy in: it takes the name, and what stood there is kept
    // at path() / name, named in a warning. A name where something else stands than when
    // the folder was made (a bundle put there meanwhile) keeps it, and its fresh copy is
    // not used. Throws host::FileSystemError; whatever was not swapped stays where it
    // was, and the folder is kept.
    void swapIn();
    // Moves each of `entries` (paths inside the fetch folder) to the same path in the
    // repository folder where nothing stands there; a fetched entry whose path is taken
    // meanwhile gives way. Throws host::FileSystemError.
    void moveInWhereAbsent(const std::vector<std::string>& entries);

private:
    void writeMark(const std::string& state) const;

    std::filesystem::path folder_;
    std::filesystem::path path_;
    std::vector<std::string> names_;
    std::vector<std::array<long long, 4>> standing_;  // what stood at each name when the folder was made
    const AppLogger& logger_;
    bool keeps_ = false;
};

// What earlier loads left in `folder` (never fails, never touches a name that stands):
// - a fetch folder in state "fetching" (nothing in it but the hub's files) is removed
//   when `removeEndedFetches` (the caller holds the CacheLock: its load has ended); one
//   that keeps something is left alone;
// - a hold ".recovery-XXXXXX" (mode 0700) of an older version of this library whose owner has ended
//   gives each of `names` it holds back to its name where nothing stands there; where
//   something does, both are kept and a warning says where.
void tendLeftovers(const std::filesystem::path& folder, const std::vector<std::string>& names,
                   bool removeEndedFetches, const AppLogger& logger) noexcept;

}  // namespace sonavera
