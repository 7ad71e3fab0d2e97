/*
 * Tests of ProofreadingSummaryTranscriptSourceProvider, which looks at the newest proofreading
 * revision saved for a session and, when that revision fits the current transcript, builds a
 * corrected transcript for summaries. The fixture writes revisions through
 * ProofreadingArtifactStore and sets their file times, since the newest revision is judged by
 * modification time. It then asks for a substitute against a four-segment transcript. Tests cover
 * merged corrections, unchanged or unknown entries, fingerprint mismatch and unreadable files.
 */
#include "KestovyProofreading/ProofreadingArtifactStore.hpp"
#include "KestovyProofreading/ProofreadingSummaryTranscriptSourceProvider.hpp"
#include "KestovyRecordingStore/RecordingStore.hpp"
#include "Host/FileSystem/FileSystem.hpp"
#include "Host/Log/LogSink.hpp"
#include "ProofreadingTestSupport.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace kestovy {
namespace {
namespace KESTOVY_UNITY_ID {

using testing::segment;

// Builds a revision segment with confidence 0.8 and speaker spk-r, values that differ from the
// transcript's, so tests can see which fields the substitute takes from the revision. members
// lists the IDs of merged segments.
ProofreadingRevisionSegment revised(std::string id, std::string corrected, ProofreadingChangeType type,
                                    std::optional<std::vector<std::string>> members = std::nullopt, double end = 9) {
    ProofreadingRevisionSegment s;
    s.segmentID = std::move(id);
    s.segmentIDs = std::move(members);
    s.correctedText = std::move(corrected);
    s.changeType = type;
    s.endTime = end;
    s.confidence = 0.8;
    s.speakerID = "spk-r";
    return s;
}

struct SummarySourceTest : ::testing::Test {
    test::TempDirectory temp;
    RecordingStore store{temp.path() / "Recordings"};
    std::string session = "S1";
    TranscriptDocument transcript = testing::transcript(
        {segment("A", 0, 1, "あ"), segment("B", 1, 2, "い"), segment("C", 2, 3, "う"), segment("D", 3, 4, "え")});

    void SetUp() override { std::filesystem::create_directories(store.sessionDirectory(session)); }

    // Writes the revision with source revision original, then moves its file time secondsAgo into
    // the past so tests control which revision is newest.
    void writeRevision(std::string id, std::vector<ProofreadingRevisionSegment> segments,
                       std::optional<std::string> fingerprint, int secondsAgo = 0) {
        ProofreadingRevisionDocument revision;
        revision.revisionID = std::move(id);
        revision.sourceRevisionID = "original";
        revision.transcriptFingerprint = std::move(fingerprint);
        revision.segments = std::move(segments);
        const auto url = ProofreadingArtifactStore::writeRevision(revision, session, store);
        std::filesystem::last_write_time(url, std::filesystem::file_time_type::clock::now() - std::chrono::seconds(secondsAgo));
    }
    std::optional<ProofreadingSummaryTranscriptSubstitute> substitute() {
        return ProofreadingSummaryTranscriptSourceProvider().transcriptForSummary(session, transcript, store);
    }
};

// The merged correction replaces A with its trimmed text, taking end time, speaker and confidence
// from the revision and keeping A's start; B and C are dropped. D's none entry is ignored even
// though its text differs, and X, blank and unknown, is ignored too. D therefore stays as in the
// transcript, and the diagnostic counts one corrected segment.
TEST_F(SummarySourceTest, AMergedCorrectionReplacesItsFirstMemberAndDropsTheOthers) {
    writeRevision("r1",
                  {revised("A", " 直した\n", ProofreadingChangeType::grammar, std::vector<std::string>{"A", "B", "C"}),
                   revised("D", "ちがう", ProofreadingChangeType::none), revised("X", "   ", ProofreadingChangeType::other)},
                  ProofreadingTranscriptFingerprint::make(transcript));
    const auto result = substitute();
    ASSERT_TRUE(result);
    ASSERT_EQ(result->document.segments.size(), 2u);
    const TranscriptSegment& a = result->document.segments[0];
    EXPECT_EQ(a.text, "直した");
    EXPECT_EQ(a.endTime, 9);
    EXPECT_EQ(a.startTime, 0);
    EXPECT_EQ(a.speakerID, "spk-r");
    EXPECT_EQ(a.confidence, 0.8);
    EXPECT_EQ(result->document.segments[1], transcript.segments[3]);
    EXPECT_EQ(result->diagnostics,
              std::vector<std::string>{"AI校正済みテキストを要約入力に使用しました。revision=r1, corrected_segments=1"});
}

TEST_F(SummarySourceTest, NoSubstituteWithoutUsableMatchingCorrections) {
    // Only unchanged entries.
    writeRevision("r1", {revised("A", "別", ProofreadingChangeType::none)}, std::nullopt);
    EXPECT_EQ(substitute(), std::nullopt);
    // A correction of an unknown segment, though its further member is dropped.
    writeRevision("r2", {revised("Z", "x", ProofreadingChangeType::other, std::vector<std::string>{"Z", "B"})}, std::nullopt);
    EXPECT_EQ(substitute(), std::nullopt);
    // A revision without a fingerprint applies to whatever transcript is current.
    writeRevision("r3", {revised("B", "新", ProofreadingChangeType::other)}, std::nullopt);
    ASSERT_TRUE(substitute());
    EXPECT_EQ(substitute()->document.segments[1].text, "新");

    // Captures log records so the messages written when a revision is passed over can be checked.
    host::LogCapture log;
    // The newest revision belongs to another transcript: nothing, even though an older one would match.
    writeRevision("r0", {revised("A", "古", ProofreadingChangeType::other)}, ProofreadingTranscriptFingerprint::make(transcript), 500);
    writeRevision("r4", {revised("A", "新", ProofreadingChangeType::other)}, std::string(64, '0'));
    EXPECT_EQ(substitute(), std::nullopt);
    ASSERT_FALSE(log.records().empty());
    EXPECT_EQ(log.records().back().message,
              "Proofreading revision r4 does not match the current transcript; the summary uses the uncorrected transcript.");

    // An unreadable newest revision is logged and ignored.
    const auto broken = store.sessionDirectory(session) / "transcript-proofread-r5.json";
    host::writeFileAtomically(broken, "{");
    // Dated 5 seconds ahead so the broken file is the newest. The log message only has to start
    // with the fixed prefix; the error text after it may vary.
    std::filesystem::last_write_time(broken, std::filesystem::file_time_type::clock::now() + std::chrono::seconds(5));
    EXPECT_EQ(substitute(), std::nullopt);
    EXPECT_EQ(log.records().back().message.rfind("Proofreading revision read failed for S1; the summary uses the "
                                                 "uncorrected transcript: ", 0),
              0u) << log.records().back().message;
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy
