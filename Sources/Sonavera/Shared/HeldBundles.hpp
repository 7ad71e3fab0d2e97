#pragma once

// Private to the hub's cache route (model loading, the offline diarizer's fallback): the
// files of a repository folder held aside while a fresh copy is fetched, and the putting
// back of what a load that ended meanwhile (killed, crashed) left held.
//
// A hold is a hidden folder ".recovery-XXXXXX" inside the repository folder, holding
// each file at its own name (the name's path inside the repository folder). Its owner
// keeps an flock on it for as long as it lives, so another process's load tells a live
// hold from a leftover. A name holds a fresh copy only once that copy has loaded: the
// hold is then renamed ".recovery-XXXXXX.loaded" before its files are removed, and a
// leftover without that mark goes back over whatever the interrupted fetch left at its
// names. Nothing is ever moved through a symbolic link, and nothing that is not held
// (or left at a held name by a fetch) is moved or removed: the folder may be a
// developer's own.

#include "Sonavera/Shared/AppLogger.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sonavera {

class HeldBundles {
public:
    // Moves those of `names` that exist in `folder` into a new hold. A name that cannot be
    // held (a symbolic link, a failed move, a folder where nothing can be created) stays
    // where it is, listed by refused() with the reason and named in a warning.
    HeldBundles(std::filesystem::path folder, const std::vector<std::string>& names, const AppLogger& logger);
    // Puts back whatever is still held: the originals go back unless dropped.
    ~HeldBundles();
    HeldBundles(const HeldBundles&) = delete;
    HeldBundles& operator=(const HeldBundles&) = delete;

    // The names held; after putBack, those that could not go back.
    const std::vector<std::string>& names() const { return names_; }
    // Names that exist but could not be held, each with why.
    const std::vector<std::pair<std::string, std::string>>& refused() const { return refused_; }
    // The hold's folder (empty when nothing was held); kept after putBack for the text
    // that says where the names that could not go back are.
    const std::filesystem::path& location() const { return location_; }

    // Back at their names, over anything a fetch left there. What cannot go back stays in
    // the hold, named in a warning and by names(), and the next load puts it back.
    void putBack() noexcept;
    // Removes the held files (the fresh copy has loaded).
    void drop() noexcept;

private:
    void close() noexcept;

    std::filesystem::path folder_;
    std::filesystem::path holder_;
    std::filesystem::path location_;
    const AppLogger& logger_;
    int lock_ = -1;
    std::vector<std::string> names_;
    std::vector<std::pair<std::string, std::string>> refused_;
};

// Puts back each of `names` held by a leftover hold (one whose owner has ended) over
// whatever an interrupted fetch left at that name, oldest hold first, and removes a
// leftover once nothing is left in it; a leftover marked loaded is removed. A leftover
// that still holds something afterwards is named in a warning. Never fails.
void putBackLeftovers(const std::filesystem::path& folder, const std::vector<std::string>& names,
                      const AppLogger& logger) noexcept;

// A name whose files another hold has: a live one of another process's load (what
// stands at the name meanwhile is that load's fetch in progress), or a leftover that
// could not be put back. This process's own holds are its loads' business (they run one
// at a time per folder) and are not counted.
struct HeldElsewhere {
    std::string name;
    std::filesystem::path hold;
    bool live = false;
    // "<name> is held in <hold> by another load that is fetching a fresh copy from the
    // model hub; load again once that load has ended" or, for a leftover, "<name> is held
    // in <hold>, left by an interrupted load, and could not be put back; move it back by
    // hand".
    std::string text() const;
};

// The first of `names` that a hold in `folder` other than this process's own has. Never
// fails (nothing when the folder cannot be read).
std::optional<HeldElsewhere> heldElsewhere(const std::filesystem::path& folder,
                                           const std::vector<std::string>& names) noexcept;

}  // namespace sonavera
