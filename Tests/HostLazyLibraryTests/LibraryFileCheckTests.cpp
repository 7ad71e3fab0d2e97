#include "Host/LazyLibrary/LibraryFileCheck.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {
namespace KESTOVY_UNITY_ID {

namespace fs = std::filesystem;
using host::lazy::LibrarySearchPath;
using host::lazy::libraryFileDamage;

void placeCutShort(const fs::path& from, const fs::path& to) {
    std::ifstream in(from, std::ios::binary);
    std::string head(4096, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    ASSERT_EQ(in.gcount(), 4096) << from;
    fs::create_directories(to.parent_path());
    std::ofstream(to, std::ios::binary) << head;
}

void placeWhole(const fs::path& from, const fs::path& to) {
    fs::create_directories(to.parent_path());
    fs::copy_file(from, to);
}

// A soname is looked for as the loader looks for it: the program's directories, the
// cache, then the loader's own directories, which it lists last without saying where
// they start. A directory of LD_LIBRARY_PATH that looks like one of the loader's own
// (/usr/lib32) may hold the file the loader maps before the cache is read: every file
// the loader may choose is judged.
TEST(LibraryFileCheck, JudgesEveryFileTheLoaderMayFindForASoname) {
    const kestovy::test::TempDirectory folder;
    const fs::path root = folder.path() / "usr" / "lib";
    const std::string name = "libkestovy-search.so.1";
    const fs::path lib32 = folder.path() / "usr" / "lib32";
    const fs::path system = root / "arch";
    const fs::path program = folder.path() / "program";
    const fs::path empty = folder.path() / "empty";
    const fs::path cached = folder.path() / "cache" / name;
    placeCutShort(KESTOVY_LAZY_NEEDER, lib32 / name);
    placeCutShort(KESTOVY_LAZY_NEEDER, program / name);
    placeWhole(KESTOVY_LAZY_NEEDED, system / name);
    placeWhole(KESTOVY_LAZY_NEEDED, cached);
    fs::create_directories(empty);

    struct Case {
        const char* what;
        std::vector<fs::path> directories;
        bool cacheNamesIt;
        std::optional<fs::path> damaged;
    };
    const Case cases[] = {
        {"a directory of LD_LIBRARY_PATH that looks like the loader's own", {lib32, system}, true, lib32 / name},
        {"a program directory, searched before the cache", {program, system}, true, program / name},
        {"whole in the cache, nothing before it", {empty, system}, true, std::nullopt},
        {"whole in the loader's own directory", {empty, system}, false, std::nullopt},
        {"cut short in the loader's own directory, not cached", {empty, lib32}, false, lib32 / name},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LibrarySearchPath search;
        for (const fs::path& directory : c.directories) search.directories.push_back(directory.string());
        if (c.cacheNamesIt) search.cache.emplace_back(name, cached.string());
        search.systemRoots = {root.string()};
        const std::optional<std::string> damage = libraryFileDamage(name, search);
        if (!c.damaged) {
            EXPECT_EQ(damage, std::nullopt);
            continue;
        }
        ASSERT_TRUE(damage.has_value());
        EXPECT_EQ(damage->rfind(c.damaged->string() + " is cut short: it holds 4096 bytes of the ", 0), 0u) << *damage;
    }
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
