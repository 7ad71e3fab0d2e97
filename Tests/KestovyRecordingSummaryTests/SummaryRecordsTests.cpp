#include "KestovyRecordingSummary/MeetingSummaryRecords.hpp"
#include "KestovyRecordingSummary/SummaryTranscriptMemo.hpp"
#include "KestovyRecordingSummary/TranscriptSummaryText.hpp"
#include "KestovyRecordingTranscribe/TranscriptLanguageDetector.hpp"
#include "SummaryTestSupport.hpp"

#include <gtest/gtest.h>

namespace kestovy {
namespace {
namespace KESTOVY_UNITY_ID {

using Skip = RecordingSummarySkipReason;
using Failure = RecordingSummaryFailureReason;
using Status = RecordingSummaryRunStatus;

// Each status, built by `skipped`, `failed` or `generated` with its reason, maps to a fixed
// user-facing message.
TEST(SummaryRecords, EveryStatusHasItsOwnMessage) {
    const std::vector<std::pair<Status, std::string>> table{
        {Status::skipped(Skip::alreadySummarizing), "Summary is already running"},
        {Status::skipped(Skip::alreadyExists), "Summary already exists"},
        {Status::skipped(Skip::transcriptTooShort), "Transcript is too short for summary"},
        {Status::skipped(Skip::keptExistingAfterRegenerationFailure),
         "Existing summary kept because regenerated summary was lower quality"},
        {Status::failed(Failure::transcriptMissing), "Transcript is missing"},
        {Status::failed(Failure::transcriptUnreadable), "Transcript could not be read"},
        {Status::failed(Failure::modelUnavailable), "Summary model is unavailable"},
        {Status::failed(Failure::summaryGenerationFailed), "Summary could not be generated"},
        {Status::failed(Failure::summaryWriteFailed), "Summary could not be written"},
        {Status::generated(), "Summary saved"},
    };
    // The inner loop compares every pair: a status equals only itself, so no two reasons collapse
    // into one value.
    for (std::size_t i = 0; i < table.size(); ++i) {
        EXPECT_EQ(table[i].first.message(), table[i].second);
        for (std::size_t j = 0; j < table.size(); ++j) EXPECT_EQ(table[i].first == table[j].first, i == j) << i << "," << j;
    }
}

TEST(SummaryRecords, ReasonsReadOnlyTheirRawValues) {
    // Raw values are the enumerator names spelled exactly.
    EXPECT_EQ(enumFromRawValue<Skip>("keptExistingAfterRegenerationFailure"), Skip::keptExistingAfterRegenerationFailure);
    EXPECT_EQ(enumFromRawValue<Failure>("summaryWriteFailed"), Failure::summaryWriteFailed);
    EXPECT_EQ(enumRawValue(Failure::transcriptUnreadable), "transcriptUnreadable");
    // Matching is case-sensitive ("AlreadyExists" is rejected), and an empty or unknown string
    // gives an empty optional instead of a default reason.
    for (const char* raw : {"unknown", "AlreadyExists", ""}) {
        EXPECT_FALSE(enumFromRawValue<Skip>(raw)) << raw;
        EXPECT_FALSE(enumFromRawValue<Failure>(raw)) << raw;
    }
}

TEST(SummaryRecords, EventsCompareTheirPayloads) {
    using E = RecordingSummaryEvent;
    // Chunk events carry their index and total, and equality compares both.
    EXPECT_NE(E::generatingChunks(0, 3), E::generatingChunks(1, 3));
    EXPECT_EQ(E::generatingChunks(1, 3), E::generatingChunks(1, 3));
    // Failed events compare their message text.
    EXPECT_NE(E::failed("a"), E::failed("b"));
    EXPECT_NE(E::of(E::Kind::completed), E::of(E::Kind::writingOutput));
}

TEST(SummaryRecords, GenerationErrorsDescribeThemselves) {
    const auto unavailable = MeetingSummaryGenerationError::modelUnavailable("no model");
    // `what()` is a fixed prefix per kind, followed by ": " and the detail.
    EXPECT_STREQ(unavailable.what(), "Summary model is unavailable: no model");
    EXPECT_STREQ(MeetingSummaryGenerationError::generationFailed("x").what(), "Summary generation failed: x");
    // The same detail under a different kind is a different error.
    EXPECT_FALSE(unavailable == MeetingSummaryGenerationError::generationFailed("no model"));

    // A result built from a status alone carries neither an artifact nor a document.
    const RecordingSummaryRunResult bare(Status::generated());
    EXPECT_FALSE(bare.artifact);
    EXPECT_FALSE(bare.document);
}

TEST(SummaryRecords, UnavailableGeneratorThrowsItsReasonAndOffersNoRetry) {
    const UnavailableMeetingSummaryGenerator generator("Foundation Models requires macOS 26.0 or newer.");
    // The unavailable generator offers no retry generator, so the service has nothing to retry
    // with.
    EXPECT_EQ(generator.qualityRetryGenerator(), nullptr);
    try {
        // Any call to `generateSummary` throws `modelUnavailable` carrying the reason given at
        // construction.
        generator.generateSummary(testing::transcript({}), {}, host::Date{});
        FAIL() << "expected an error";
    } catch (const MeetingSummaryGenerationError& error) {
        EXPECT_EQ(error, MeetingSummaryGenerationError::modelUnavailable("Foundation Models requires macOS 26.0 or newer."));
    }
}

TEST(SummaryRecords, TranscriptMemoAnswersOncePerTranscriptWhileItLives) {
    using testing::segment;
    auto english = testing::transcript({segment(0, 2, "We reviewed the quarterly budget and the hiring plan today.")});
    auto japanese = testing::transcript({segment(0, 2, "来週の予算会議で新機能の説明をします。よろしくお願いします。")});
    // The detector is fetched once and then called repeatedly, so each answer below shows whether
    // a memo was active for that transcript.
    const auto detector = transcriptLanguageDetector();
    const auto englishFingerprint = TranscriptSummaryTextUtilities::transcriptFingerprint(english);
    const auto englishLanguage = TranscriptLanguageDetector::primaryLanguage(english);
    // The English text must detect as "en", so that the later switch to Japanese text is visible.
    ASSERT_EQ(englishLanguage, std::optional<std::string>("en"));
    {
        const SummaryTranscriptMemo memo(english);
        EXPECT_EQ(SummaryTranscriptMemo::fingerprint(english), englishFingerprint);
        EXPECT_EQ(detector(english), englishLanguage);
        // Remembered: a change made while the memo lives is not seen.
        english.segments[0].text = "会議の議題を確認しました。次回は予算について話します。";
        EXPECT_EQ(SummaryTranscriptMemo::fingerprint(english), englishFingerprint);
        EXPECT_EQ(detector(english), englishLanguage);
        // Another transcript is answered for itself, inside a nested memo too.
        const SummaryTranscriptMemo inner(japanese);
        EXPECT_EQ(SummaryTranscriptMemo::fingerprint(japanese), TranscriptSummaryTextUtilities::transcriptFingerprint(japanese));
        EXPECT_EQ(detector(japanese), std::optional<std::string>("ja"));
        EXPECT_EQ(SummaryTranscriptMemo::fingerprint(english), englishFingerprint);
    }
    // Gone with the memo.
    EXPECT_NE(SummaryTranscriptMemo::fingerprint(english), englishFingerprint);
    EXPECT_EQ(detector(english), std::optional<std::string>("ja"));
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy
