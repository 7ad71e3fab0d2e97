/*
 * Gives each test a unique temporary folder made by mkdtemp under TMPDIR, or /tmp when TMPDIR is
 * unset or empty, and removes it with its contents on destruction. readFile and writeFile move
 * whole files and report failure through GoogleTest.
 */
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace kestovy::test {

TempDirectory::TempDirectory() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/kestovy-test-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so pattern then holds the created folder's path.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed for " + pattern);
    }
    path_ = pattern;
}

TempDirectory::~TempDirectory() {
    // Only error_code overloads are used, so the destructor never throws; the walk stops at the
    // first error.
    std::error_code ec;
    // Tests may leave read-only folders behind; make them writable before removal.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // Symlinked folders are skipped so permissions change only inside the tree.
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
        }
    }
    std::filesystem::remove_all(path_, ec);
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A non-fatal check: the test goes on and gets whatever was read, empty when the file could
    // not be opened.
    EXPECT_TRUE(in.good()) << "cannot read " << path;
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeFile(const std::filesystem::path& path, const std::string& contents) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // ASSERT_TRUE returns only from this function; the calling test keeps running.
    ASSERT_TRUE(out.good()) << "cannot write " << path;
    out << contents;
}

}  // namespace kestovy::test
