// Writes the views' fixture library, to try the application on:
//   kestovy-ui-fixture <library folder>
#include "UIFixture/UILibraryFixture.hpp"

#include <cstdio>
#include <exception>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <library folder>\n", argv[0]);
        return 64;
    }
    try {
        kestovy::fixture::UILibrary::write(argv[1]);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
