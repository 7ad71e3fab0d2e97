/*
 * Tests the mock summary generator and the recording title service. The mock builds an overview
 * and key points by joining the opening segment texts, with no model involved. The title service
 * loads a recording from a RecordingStore in a temporary folder and turns the transcript's first
 * segment into a title. It stores that title as the generated title only when no custom title is
 * set and the transcript has more than one segment. The fixture creates one transcribed recording
 * per test and can write its transcript artifact, which lets the tests cover missing, non-regular,
 * malformed and concurrent cases.
 */
#include "Host/FileSystem/FileSystem.hpp"
#include "KestovyCore/KestovyJSON.hpp"
#include "KestovyCore/Recording.hpp"
#include "KestovyRecordingStore/RecordingStore.hpp"
#include "KestovyRecordingSummary/MockMeetingSummaryGenerator.hpp"
#include "KestovyRecordingSummary/RecordingTitleService.hpp"
#include "KestovyRecordingSummary/TranscriptSummaryText.hpp"
#include "Support/TempDirectory.hpp"
#include "SummaryTestSupport.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <thread>

namespace kestovy {
namespace {
namespace KESTOVY_UNITY_ID {

using testing::segment;
using testing::transcript;
using Strings = std::vector<std::string>;

TEST(MockGenerator, CopiesTheOpeningSegments) {
    std::vector<TranscriptSegment> seven;
    for (int i = 1; i <= 7; ++i) seven.push_back(segment(i, i + 1.0, "s" + std::to_string(i)));
    // The second chunk holds only blank and empty text, to show such a chunk yields no key points.
    const std::vector<TranscriptSummaryChunk> chunks{{"chunk-1", 1, 4, {seven[0], seven[1], seven[2], seven[3]}},
                                                     {"chunk-2", 5, 6, {segment(5, 6, "  "), segment(6, 7, "")}}};
    auto retry = std::make_shared<MockMeetingSummaryGenerator>();
    const MockMeetingSummaryGenerator generator(retry, testing::fixedLanguage("ja"));
    // The retry generator is handed back as given, compared by pointer.
    EXPECT_EQ(generator.qualityRetryGenerator(), retry);

    const auto meeting = transcript(seven);
    const auto d = generator.generateSummary(meeting, chunks, host::Date::fromSecondsSince1970(10));
    const std::string note = "Mock summary output; citations are not validated yet.";
    // The overview joins the first six segment texts, so s7 is left out; the source line counts
    // the chunks passed in, not the segments.
    EXPECT_EQ(d.final.markdown, "## Overview\ns1 s2 s3 s4 s5 s6\n\n## Source\nMock summary scaffold from 2 transcript chunk(s).");
    // A chunk's key point joins at most its first three texts, so s4 is left out.
    EXPECT_EQ(d.chunks[0].keyPoints, Strings{"s1 s2 s3"});
    EXPECT_TRUE(d.chunks[1].keyPoints.empty());
    EXPECT_EQ(d.chunks[1].uncertainItems, Strings{note});
    EXPECT_EQ(d.sections, (std::vector<RecordingSummarySection>{
                              {"overview", "Overview", "s1 s2 s3 s4 s5 s6"},
                              {"source", "Source", "Mock summary scaffold from 2 transcript chunk(s)."}}));
    EXPECT_FALSE(d.title);
    EXPECT_EQ(d.metadata, (RecordingSummaryMetadata{meeting.sessionID,
                                                    TranscriptSummaryTextUtilities::transcriptFingerprint(meeting), "mock",
                                                    "ja"}));
    EXPECT_EQ(d.diagnostics, Strings{"Mock summary output. Foundation Models is not connected yet."});
    // A repeat call with the same inputs gives an equal document.
    EXPECT_EQ(generator.generateSummary(meeting, chunks, host::Date::fromSecondsSince1970(10)), d);

    const auto empty = generator.generateSummary(transcript({}), {}, host::Date{});
    EXPECT_EQ(empty.final.markdown, "## Overview\nNo usable transcript text.\n\n## Source\nMock summary scaffold from 0 transcript chunk(s).");
    EXPECT_TRUE(empty.chunks.empty());
}

// Members are initialized in declaration order, so the folder exists before the store is rooted in
// it and the store before the service that uses it.
class TitleServiceTest : public ::testing::Test {
protected:
    const host::Date created = host::Date::fromSecondsSince1970(1735787045);
    const host::Date later = host::Date::fromSecondsSince1970(1735787100);
    test::TempDirectory folder;
    RecordingStore store{folder.path()};
    RecordingTitleService service{store};
    const std::string id = "20250102-030405-1A2B3C4D";
    const TranscriptDocument meeting = transcript({segment(0, 5, "Quarterly budget planning with the design team."),
                                                   segment(10, 15, "Hiring starts in March.")});

    // Each test starts with a transcribed recording that has no transcript artifact yet.
    void SetUp() override { store.create(id, RecordingStatus::transcribed, RecordingStorageLocation::local, created); }

    // Writes the transcript JSON, then records it in the recording's artifacts; the service finds
    // the file only through that entry.
    void storeTranscript() {
        host::writeFileAtomically(store.artifactURL(id, "transcript.json"),
                                  KestovyJSON::makeEncoder(true).encode(meeting));
        store.update(id, created, [&](Recording& r) { r.artifacts.transcript = RecordingTranscriptArtifacts{"transcript.json", created}; });
    }
};

TEST_F(TitleServiceTest, OneSegmentChangesNothing) {
    const auto before = store.load(id);
    // A single segment is not enough for a title: the call returns false and the stored record is
    // left exactly as it was.
    EXPECT_FALSE(service.generateTitleIfNeeded(id, transcript({meeting.segments[0]}), later));
    EXPECT_EQ(store.load(id), before);
}

TEST_F(TitleServiceTest, FillsABlankGeneratedTitleFromTheStoredTranscript) {
    EXPECT_FALSE(service.generateTitleIfNeeded(id, later));  // no transcript entry yet
    storeTranscript();
    // A generated title of white space only counts as blank and is replaced.
    store.update(id, created, [](Recording& r) { r.generatedTitle = "   "; });
    EXPECT_TRUE(service.generateTitleIfNeeded(id, later));
    EXPECT_EQ(store.load(id).generatedTitle, "Quarterly budget planning with the design team");
    // The call still returns true when the stored title already equals the candidate, even though
    // nothing changes.
    EXPECT_TRUE(service.generateTitleIfNeeded(id, meeting, later));  // already exactly the candidate
    // An unknown recording id gives false.
    EXPECT_FALSE(service.generateTitleIfNeeded("20250102-030405-FFFFFFFF", later));
}

TEST_F(TitleServiceTest, KeepsACustomTitle) {
    storeTranscript();
    store.update(id, created, [](Recording& r) { r.customTitle = "Mine"; });
    EXPECT_FALSE(service.generateTitleIfNeeded(id, meeting, later));
    const auto record = store.load(id);
    EXPECT_EQ(record.customTitle, "Mine");
    // The custom title stays, and no generated title is added beside it.
    EXPECT_FALSE(record.generatedTitle);
}

// The artifact path is made a symbolic link and then a FIFO; each is refused, and only a regular
// file at the path is read.
TEST_F(TitleServiceTest, ATranscriptThatIsNotAPlainFileIsNotRead) {
    storeTranscript();
    const std::filesystem::path path = store.artifactURL(id, "transcript.json");
    const std::filesystem::path elsewhere = folder.path() / "elsewhere.json";
    std::filesystem::rename(path, elsewhere);
    // Replaces whatever is at the path, then checks that titling fails and that no title is
    // stored.
    const auto place = [&](const std::function<void()>& make) {
        std::filesystem::remove(path);
        make();
        EXPECT_FALSE(service.generateTitleIfNeeded(id, later));
        EXPECT_FALSE(store.load(id).generatedTitle);
    };
    place([&] { std::filesystem::create_symlink(elsewhere, path); });
    place([&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); });  // would block a plain read

    std::filesystem::remove(path);
    std::filesystem::copy_file(elsewhere, path);  // the same transcript as a plain file titles
    EXPECT_TRUE(service.generateTitleIfNeeded(id, later));
}

TEST_F(TitleServiceTest, UnreadableTranscriptGivesFalse) {
    storeTranscript();
    // The file exists and is listed, but it does not parse, so no title is stored.
    host::writeFileAtomically(store.artifactURL(id, "transcript.json"), "{not json");
    EXPECT_FALSE(service.generateTitleIfNeeded(id, later));
    EXPECT_FALSE(store.load(id).generatedTitle);
}

TEST_F(TitleServiceTest, ConcurrentCallsStoreOneTitle) {
    const auto other = transcript({segment(0, 5, "Completely different opening sentence here."), segment(6, 7, "More.")});
    bool first = false, second = false;
    std::thread a([&] { first = service.generateTitleIfNeeded(id, meeting, later); });
    std::thread b([&] { second = service.generateTitleIfNeeded(id, other, later); });
    a.join();
    b.join();
    // Exactly one of the two racing calls reports a stored title, and the stored value comes from
    // that call's transcript.
    EXPECT_NE(first, second);
    EXPECT_EQ(store.load(id).generatedTitle,
              first ? "Quarterly budget planning with the design team" : "Completely different opening sentence here");
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy
