/*
 * Checks that RecordingList keeps its records behind shared pointers: a copy points at the same
 * records, replace swaps one entry in that copy only, and equality compares record values in order
 * rather than addresses.
 */
#include "KestovyCore/RecordingList.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace kestovy {
namespace {
namespace KESTOVY_UNITY_ID {

Recording named(const char* id, const char* title) {
    Recording recording;
    recording.sessionID = id;
    recording.customTitle = title;
    return recording;
}

TEST(RecordingListTest, CopiesShareRecordsAndAReplacementLeavesOtherCopiesAlone) {
    const RecordingList original({named("a", "A"), named("b", "B"), named("c", "C")});
    RecordingList copy = original;
    // Address equality shows the copy holds the same record object, not a duplicate.
    EXPECT_EQ(&copy[1], &original[1]) << "a copy shares the records";

    // Only index 1 changes in copy; the other entries still point at original's records.
    copy.replace(1, named("b", "B renamed"));
    EXPECT_EQ(original[1].customTitle, "B");
    EXPECT_EQ(copy[1].customTitle, "B renamed");
    EXPECT_EQ(&copy[0], &original[0]);
    EXPECT_FALSE(copy == original);

    const auto found = std::find_if(copy.begin(), copy.end(), [](const Recording& r) { return r.sessionID == "c"; });
    EXPECT_EQ(found - copy.begin(), 2);
    EXPECT_EQ(found->customTitle, "C");
}

TEST(RecordingListTest, EqualityComparesRecordsWhetherSharedOrNot) {
    const std::vector<Recording> records{named("a", "A"), named("b", "B")};
    const RecordingList first(records);
    const RecordingList second(records);  // equal records, none shared
    EXPECT_NE(&first[0], &second[0]);
    EXPECT_TRUE(first == second);
    EXPECT_FALSE(first == RecordingList(std::vector<Recording>{records[0]}));
    EXPECT_FALSE(first == RecordingList({records[1], records[0]}));
    // A default list equals one built from an empty vector of pointers.
    EXPECT_TRUE(RecordingList() == RecordingList(std::vector<std::shared_ptr<const Recording>>{}));
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy
