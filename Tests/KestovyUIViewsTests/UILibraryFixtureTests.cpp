#include "KestovyRecordingStore/RecordingStore.hpp"
#include "Support/TempDirectory.hpp"
#include "UIFixture/UILibraryFixture.hpp"

#include <gtest/gtest.h>

namespace kestovy {
namespace {
namespace KESTOVY_UNITY_ID {

// The library the view tests show is one the store itself reads back unchanged, so
// trying the application on it shows the same sessions.
TEST(UILibraryFixture, WrittenLibraryListsBackAsGiven) {
    test::TempDirectory folder;
    fixture::UILibrary::write(folder / "Recordings");
    RecordingStore store(folder / "Recordings");
    const auto listed = store.list();
    EXPECT_TRUE(listed.diagnostics.empty());
    EXPECT_EQ(listed.sessions, fixture::UILibrary::recordings());
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy
