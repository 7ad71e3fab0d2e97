#pragma once

// Private to the hub's cache route (model loading, the offline diarizer's fallback): the
// files of a repository folder held aside while a fresh copy is fetched, and the putting
// back of what a load that ended meanwhile (killed, crashed) left held.
//
// A hold is a hidden folder ".recovery-XXXXXX" inside the repository folder, holding
// each file at its own name (the name's path inside the repository folder). Its owner
// keeps an flock on it for as long as it lives, so another process's load tells a live
// hold from a leftover. Nothing is ever moved through a symbolic link, and nothing that
// is not held is moved or removed: the folder may be a developer's own.

#include "Sonavera/Shared/AppLogger.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace sonavera {

class HeldBundles {
public:
    // Moves those of `names` that exist in `folder` into a new hold. A name that cannot be
    // held (a symbolic link, a failed move) stays where it is, with a warning.
    HeldBundles(std::filesystem::path folder, const std::vector<std::string>& names, const AppLogger& logger);
    // Puts back whatever is still held: the originals go back unless dropped.
    ~HeldBundles();
    HeldBundles(const HeldBundles&) = delete;
    HeldBundles& operator=(const HeldBundles&) = delete;

    const std::vector<std::string>& names() const { return names_; }

    // Back at their names, over anything a fetch left there. What cannot go back stays in
    // the hold, named in a warning, and the next load puts it back.
    void putBack() noexcept;
    // Removes the held files (the fresh copy has loaded).
    void drop() noexcept;

private:
    void close() noexcept;

    std::filesystem::path folder_;
    std::filesystem::path holder_;
    const AppLogger& logger_;
    int lock_ = -1;
    std::vector<std::string> names_;
};

// Puts back each of `names` that is missing from `folder` and held by a leftover hold (one
// whose owner has ended), and removes a leftover once nothing is left in it. A leftover
// that still holds something afterwards is named in a warning. Never fails.
void putBackLeftovers(const std::filesystem::path& folder, const std::vector<std::string>& names,
                      const AppLogger& logger) noexcept;

}  // namespace sonavera
