// Writes the library a crash leaves behind, for trying recovery by hand:
//   kestovy-recovery-fixture <library folder> <outside folder>
#include "RecoveryFixture/RecoveryLibraryFixture.hpp"

#include <cstdio>
#include <exception>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <library folder> <outside folder>\n", argv[0]);
        return 64;
    }
    try {
        kestovy::fixture::RecoveryLibrary::build(argv[1], argv[2]);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
