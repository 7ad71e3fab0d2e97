/*
 * Exercises the merger that combines finalized transcript segments with leftover preview segments,
 * and the filter that drops microphone segments repeating the speaker channel. The helpers seg,
 * ids and document build inputs and read back ids, so each check covers both which segments
 * survive and in what order. The merger cases cover ordering, collapsing near-identical finals,
 * text joining, borrowing timed tokens from previews, and which preview remainders return as
 * "-residual-N" segments. The filter cases cover removal, the note written to warnings, pairs kept
 * below policy thresholds, and an info entry appended after existing diagnostics.
 */
#include "KestovyRecordingTranscribe/SpeechTranscriptionSegmentMerger.hpp"
#include "KestovyRecordingTranscribe/TranscriptCrossChannelDuplicateFilter.hpp"

#include <gtest/gtest.h>

namespace kestovy {
namespace {
namespace KESTOVY_UNITY_ID {

using Merger = SpeechTranscriptionSegmentMerger;

// Confidence defaults to absent, so only the containment test sets one.
TranscriptSegment seg(std::string id, std::string channel, double start, double end, std::string text,
                      std::optional<double> confidence = std::nullopt) {
    return {.id = std::move(id), .channelID = std::move(channel), .startTime = start, .endTime = end,
            .text = std::move(text), .confidence = confidence};
}

// Order is preserved, so comparing the returned list checks survivors and their order together.
std::vector<std::string> ids(const std::vector<TranscriptSegment>& segments) {
    std::vector<std::string> out;
    for (const auto& s : segments) out.push_back(s.id);
    return out;
}

TEST(SpeechTranscriptionSegmentMergerTests, RepeatsAndEmptyLists) {
    const std::vector<TranscriptSegment> previews = {seg("p2", "mic", 0, 1, "hello wor"), seg("p1", "mic", 0, 1, "hel")};
    // With no finals, both previews come back, but as p1 then p2 rather than in input order.
    EXPECT_EQ(ids(Merger::mergeFinalizedWithResidualPreviews({}, previews)), (std::vector<std::string>{"p1", "p2"}));
    // Starts differ by only 0.0003 s and texts match once the spaces are trimmed, so the two
    // collapse into one and "a", the earlier start, is kept.
    const std::vector<TranscriptSegment> finals = {seg("b", "mic", 1.0004, 2, " same "), seg("a", "mic", 1.0001, 2, "same")};
    EXPECT_EQ(ids(Merger::mergeFinalizedWithResidualPreviews(finals, {})), (std::vector<std::string>{"a"}));
}

TEST(SpeechTranscriptionSegmentMergerTests, JoinedText) {
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"hello", "world", "hello world"}, {"今日は", "晴れ", "今日は晴れ"},
        {"Done.", "Next", "Done.Next"},    {" ", "x", "x"},
        {"v2", "9", "v2 9"},
    };
    // A space goes between two word-like pieces ("hello"/"world", "v2"/"9"), but not after a full
    // stop or between Japanese pieces, and a whitespace-only left side is dropped.
    for (const auto& [a, b, joined] : cases) EXPECT_EQ(Merger::joinedText(a, b), joined);
}

TEST(SpeechTranscriptionSegmentMergerTests, TimingHintsFromPreviews) {
    const auto merged = Merger::mergeFinalizedWithResidualPreviews(
        {seg("f", "mic", 0, 1, "Hello world")}, {seg("p1", "mic", 0, 0.5, "hello"), seg("p2", "mic", 0.5, 1, "World!")});
    // The final has no tokens of its own, so it gains one per overlapping preview.
    ASSERT_EQ(merged.size(), 1u);
    ASSERT_TRUE(merged[0].timedTokens);
    ASSERT_EQ(merged[0].timedTokens->size(), 2u);
    // The borrowed token keeps the preview's casing and punctuation, not the final's "world".
    EXPECT_EQ((*merged[0].timedTokens)[1].text, "World!");

    TranscriptSegment own = seg("f", "mic", 0, 1, "Hello world");
    own.timedTokens = {{"Hello", 0, 0.4}, {"world", 0.4, 1}};
    const auto kept = Merger::mergeFinalizedWithResidualPreviews(
        {own}, {seg("p1", "mic", 0, 0.5, "hello"), seg("p2", "mic", 0.5, 1, "world")});
    // Existing tokens win: the first still ends at 0.4, not at the preview's 0.5.
    EXPECT_EQ((*kept[0].timedTokens)[0].endTime, 0.4);
}

TEST(SpeechTranscriptionSegmentMergerTests, ResidualPreviews) {
    // Remainders under 0.2 s are not recovered.
    EXPECT_EQ(Merger::mergeFinalizedWithResidualPreviews(
                  {seg("a", "mic", 0, 1, "one"), seg("b", "mic", 1.1, 2.9, "two")}, {seg("p", "mic", 0, 3, "one two")})
                  .size(),
              2u);
    // A preview no final segment overlaps comes back whole with one token.
    auto merged = Merger::mergeFinalizedWithResidualPreviews({seg("a", "mic", 0, 1, "one")},
                                                             {seg("p", "mic", 5, 6, " later words ")});
    ASSERT_EQ(merged.size(), 2u);
    // The id is the preview id plus a counter, and the text is the preview's, trimmed.
    EXPECT_EQ(merged[1].id, "p-residual-1");
    EXPECT_EQ(merged[1].text, "later words");
    ASSERT_TRUE(merged[1].timedTokens);
    EXPECT_EQ(merged[1].timedTokens->front().startTime, 5);
    // The preview's own token overlaps the gap, so the whole text stands for it.
    merged = Merger::mergeFinalizedWithResidualPreviews({seg("a", "mic", 0, 3, "one two")},
                                                        {seg("p", "mic", 0, 4, "one two three")});
    ASSERT_EQ(merged.size(), 2u);
    // The residual starts where the final ends at 3, yet keeps the full text and the preview token
    // starting at 0.
    EXPECT_EQ(merged[1].startTime, 3);
    EXPECT_EQ(merged[1].text, "one two three");
    EXPECT_EQ(merged[1].timedTokens->front().startTime, 0);
    // Boundary echoes: short text found in an adjacent final segment.
    for (const auto& [length, kept] : {std::pair{0.3, false}, std::pair{0.45, true}}) {
        // The preview sits 0.5 s after the final ends; the echo cutoff on its length lies between
        // 0.3 and 0.45 s.
        merged = Merger::mergeFinalizedWithResidualPreviews({seg("a", "mic", 0.5, 1.5, "それでは")},
                                                            {seg("p", "mic", 2.0, 2.0 + length, "では")});
        EXPECT_EQ(merged.size(), kept ? 2u : 1u) << length;
    }
    merged = Merger::mergeFinalizedWithResidualPreviews({seg("a", "mic", 0, 1, "x")},
                                                        {seg("p", "mic", 5, 5.3, "、。")});
    EXPECT_EQ(merged.size(), 1u);
}

// Session id is fixed to "S", so a document built from the same segments compares equal to the
// filter's unchanged output.
TranscriptDocument document(std::vector<TranscriptSegment> segments) {
    TranscriptDocument doc;
    doc.sessionID = "S";
    doc.segments = std::move(segments);
    return doc;
}

// Shared by most filter cases; the loose variant below lowers only the last three values.
const TranscriptCrossChannelDuplicateFilterPolicy servicePolicy{12, 0.8, 0.92, 0.94};

TEST(TranscriptCrossChannelDuplicateFilterTests, RemovesMicrophoneRepeats) {
    for (const std::string sentence : {"The quarterly numbers look good", "来週のリリース予定について確認しました"}) {
        const auto result = TranscriptCrossChannelDuplicateFilter::filter(
            document({seg("m", "mic", 10.0, 12.0, sentence), seg("s", "speaker", 10.2, 12.1, sentence + "。")}),
            servicePolicy);
        EXPECT_EQ(ids(result.document.segments), (std::vector<std::string>{"s"}));
        // The note is emitted in Japanese and copied verbatim into the warnings.
        EXPECT_EQ(result.notes, (std::vector<std::string>{"PC音声と重複したマイク文字起こし 1 件を除外しました。"}));
        EXPECT_EQ(result.document.diagnostics.warnings, result.notes);
        // No entry is added here because the document starts with none; the containment test shows
        // one appended when entries already exist.
        EXPECT_TRUE(result.document.diagnostics.entries.empty());
    }
}

TEST(TranscriptCrossChannelDuplicateFilterTests, KeepsWhatIsNotARepeat) {
    struct Case {
        const char* name;
        std::vector<TranscriptSegment> segments;
        TranscriptCrossChannelDuplicateFilterPolicy policy;
    };
    const Case cases[] = {
        {"11 characters", {seg("m", "mic", 10, 12, "abc def, ghijk!"), seg("s", "speaker", 10.2, 12.1, "abcdefghijk")},
         servicePolicy},
        {"same channel", {seg("a", "mic", 0, 2, "the same long sentence"), seg("b", "mic", 0, 2, "the same long sentence")},
         servicePolicy},
        {"overlap 0.79",
         {seg("m", "mic", 0, 1, "the same long sentence"), seg("s", "speaker", 0.21, 1.21, "the same long sentence")},
         servicePolicy},
        {"zero length",
         {seg("m", "mic", 1, 1, "the same long sentence"), seg("s", "speaker", 1, 1, "the same long sentence")},
         servicePolicy},
    };
    for (const Case& c : cases) {
        const TranscriptDocument doc = document(c.segments);
        const auto result = TranscriptCrossChannelDuplicateFilter::filter(doc, c.policy);
        // Keeping means the whole document, diagnostics included, equals the input.
        EXPECT_EQ(result.document, doc) << c.name;
        EXPECT_TRUE(result.notes.empty()) << c.name;
    }
    // The same 0.79 s pair is removed once the thresholds drop, so the cutoff comes from the
    // policy.
    const auto loose = TranscriptCrossChannelDuplicateFilter::filter(
        document({seg("m", "mic", 0, 1, "the same long sentence"), seg("s", "speaker", 0.21, 1.21, "the same long sentence")}),
        {12, 0.78, 0.78, 0.86});
    EXPECT_EQ(ids(loose.document.segments), (std::vector<std::string>{"s"}));
}

TEST(TranscriptCrossChannelDuplicateFilterTests, ContainmentAndSpeakerPreferenceAndEntries) {
    // The microphone text is a substring of the longer speaker text and lies within its time span.
    TranscriptDocument doc = document({seg("s", "speaker", 0, 10, "we should ship the release next week after review"),
                                       seg("m", "mic", 1, 4, "ship the release next week", 0.99)});
    doc.diagnostics.entries.push_back({std::nullopt, TranscriptDiagnosticSeverity::warning, "earlier"});
    const auto result = TranscriptCrossChannelDuplicateFilter::filter(doc, {12, 0.8, 0.92, 0.94});
    // The speaker segment is kept and the microphone one dropped despite its 0.99 confidence.
    EXPECT_EQ(ids(result.document.segments), (std::vector<std::string>{"s"}));
    ASSERT_EQ(result.document.diagnostics.entries.size(), 2u);
    // The earlier entry stays first and the note is appended after it as info.
    EXPECT_EQ(result.document.diagnostics.entries[1].severity, TranscriptDiagnosticSeverity::info);
    EXPECT_EQ(result.document.diagnostics.entries[1].message, result.notes[0]);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy
