#pragma once

#include "KestovyCore/Recording.hpp"

#include <filesystem>
#include <vector>

namespace kestovy::fixture {

// A small library for the views, every date fixed, newest first as the store lists
// it: one session of each status, with and without titles, durations and results,
// including the cases the views must not trip on (a markup-like title, a blank
// custom title, no duration, a summary without a transcript).
struct UILibrary {
    static constexpr host::Date newestCreatedAt{1741510800};  // 2025-03-09T09:00:00Z

    static std::vector<Recording> recordings();

    // Writes the records into `root` (made when missing) as the store does, so the
    // application can be tried on them.
    static void write(const std::filesystem::path& root);
};

}  // namespace kestovy::fixture
