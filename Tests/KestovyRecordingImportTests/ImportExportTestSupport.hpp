/*
 * Helpers shared by the import and export tests: tone writing taken from the audio fixtures, a
 * sorted listing of a folder, and capture of a thrown error.
 */
#pragma once

#include "RecoveryFixture/AudioFixtures.hpp"
#include "KestovyRecordingStore/RecordingStore.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kestovy::test {

using fixture::writeTone;

// Sorted so that comparisons do not depend on directory order. A missing folder gives an empty
// list instead of throwing.
inline std::vector<std::string> entryNames(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    if (!std::filesystem::exists(folder)) return names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// The error of type E that `call` throws; a test failure when it throws none.
template <class E, class Call>
E thrownError(Call&& call, E otherwise) {
    // Exceptions of other types pass through. When nothing is thrown, the test is marked failed
    // but goes on with `otherwise`.
    try {
        call();
    } catch (const E& error) {
        return error;
    }
    ADD_FAILURE() << "nothing was thrown";
    return otherwise;
}

}  // namespace kestovy::test
