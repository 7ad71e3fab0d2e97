#pragma once

// Whether a library can be mapped without ending the process. The loader maps each
// segment its program headers ask for and touches it; a file cut short (an interrupted
// upgrade keeps its first pages) passes the loader's own checks and then ends the
// process with SIGBUS on the first touch of a page past its end. Judged before dlopen.

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace host::lazy {

// Why dlopen(`name`) from the program would map a file that does not hold every
// segment its headers ask to map, naming that file ("/usr/lib/…/libcurl.so.4 is cut
// short: it holds 4096 bytes of the 702152 its segments need"); none otherwise.
//
// `name` is a path, or a soname found as the loader finds it: already loaded, else the
// program's RPATH, LD_LIBRARY_PATH and RUNPATH, then the loader's cache, then its own
// directories; CPU-specific copies (glibc-hwcaps subfolders) are not looked for. The
// loader lists its own directories after the program's without saying where they
// start: any of the trailing ones under /lib and /usr/lib may be either
// (LD_LIBRARY_PATH=/usr/lib32), so the file each possible split finds is judged, and
// any of them damaged is the answer.
// The libraries it needs that are not loaded yet are mapped by the same dlopen, so
// they are judged the same way, each found with its needer's RPATH or RUNPATH too.
// A file the loader would refuse by itself (missing, not ELF, another machine's) is
// left to dlopen's own error. Reads headers only; never maps, never throws.
std::optional<std::string> libraryFileDamage(const std::string& name) noexcept;

// Where a soname is looked for: the directories in the loader's order (as dlinfo's
// RTLD_DI_SERINFO lists them), the cache's entries (soname, file) in its order, and the
// roots under which the trailing directories may be the loader's own ("/lib",
// "/usr/lib" for the program's).
struct LibrarySearchPath {
    std::vector<std::string> directories;
    std::vector<std::pair<std::string, std::string>> cache;
    std::vector<std::string> systemRoots;
};

// libraryFileDamage over `search` in place of the program's. Tests only.
std::optional<std::string> libraryFileDamage(const std::string& name, LibrarySearchPath search) noexcept;

}  // namespace host::lazy
