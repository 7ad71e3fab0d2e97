/*
 * Checks the plain-text renderers in RecordingTextExport. formatTime turns seconds into a clock
 * string. transcriptText and summaryText build a title line, a recording-ID line and a body from a
 * decoded document and a Recording, and their output is matched against golden files and against
 * hand-written edge cases.
 */
#include "KestovyRecordingImport/RecordingTextExport.hpp"

#include "KestovyCore/KestovyJSON.hpp"
#include "KestovyCore/Recording.hpp"
#include "KestovyCore/RecordingSummaryDocument.hpp"
#include "KestovyCore/TranscriptDocument.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestovy {
namespace {
namespace KESTOVY_UNITY_ID {

using RecordingTextExport::formatTime;
using RecordingTextExport::summaryText;
using RecordingTextExport::transcriptText;

const std::string fixtures = std::string(KESTOVY_FIXTURES_DIR) + "/RecordingExport/";

TEST(RecordingTextExport, ClockTexts) {
    const struct {
        double seconds;
        const char* text;
    } cases[] = {
        {0, "0:00"},       {59.4, "0:59"},       {59.5, "1:00"},       {545, "9:05"},
        {3599.4, "59:59"}, {3599.5, "1:00:00"},  {3725, "1:02:05"},    {36000, "10:00:00"},
        {-3, "0:00"},      {-0.4, "0:00"},
    };
    // Seconds are rounded to the nearest whole second, with .5 going up. 59.5 becomes 60 and shows
    // as 1:00, and 3599.5 becomes 3600, which switches to the h:mm:ss form as 1:00:00. Minutes are
    // not padded below an hour, and negative inputs show as 0:00.
    for (const auto& c : cases) EXPECT_EQ(formatTime(c.seconds), c.text) << c.seconds;
}

// Builds a record that carries only a custom title. Its session ID appears in no expected text,
// which shows that the ID line comes from the document.
Recording titled(std::optional<std::string> custom) {
    Recording recording;
    recording.sessionID = "record-id-is-not-used";
    recording.customTitle = std::move(custom);
    return recording;
}

TEST(RecordingTextExport, TranscriptMatchesGoldenFiles) {
    const auto document =
        KestovyJSON::makeDecoder().decode<TranscriptDocument>(test::readFile(fixtures + "transcript.json"));
    const Recording recording = titled(" 定例ミーティング\n");
    // The last argument selects speaker labels, so one document yields both golden texts.
    EXPECT_EQ(transcriptText(document, recording, false), test::readFile(fixtures + "transcript.txt"));
    EXPECT_EQ(transcriptText(document, recording, true), test::readFile(fixtures + "transcript-speakers.txt"));
}

TEST(RecordingTextExport, TranscriptWithoutTextOrSegments) {
    TranscriptDocument document;
    // Only the ID is set. In the first check the record's title is an ordinary space followed by
    // an ideographic space, and that counts as blank.
    document.sessionID = "S1";
    // No title anywhere: the fallback; nothing to merge: the empty-transcript line.
    EXPECT_EQ(transcriptText(document, titled(" \u3000"), true), "文字起こし\n録音ID: S1\n\n文字起こしはありません。\n");

    TranscriptSegment blank;
    blank.id = "a";
    blank.channelID = "mic";
    blank.startTime = 1;
    blank.endTime = 2;
    blank.text = " \n ";
    // With every segment blank, nothing follows the header: no blank line and no empty-transcript
    // line, unlike the empty document above.
    document.segments = {blank};
    // Segments whose texts are all blank leave only the header.
    EXPECT_EQ(transcriptText(document, titled("T"), false), "T\n録音ID: S1\n");
}

TEST(RecordingTextExport, SummaryMatchesGoldenFileAndFallbacks) {
    auto document = KestovyJSON::makeDecoder().decode<RecordingSummaryDocument>(test::readFile(fixtures + "summary.json"));
    EXPECT_EQ(summaryText(document, titled("record title")), test::readFile(fixtures + "summary.txt"));

    // Markdown wins over sections and keeps exactly one final line feed.
    document.final.markdown = "# 要点\n\n- 一\n\n\n";
    // The three trailing line feeds collapse to one. The title and the ID come from the document,
    // not from the record titled x.
    EXPECT_EQ(summaryText(document, titled("x")), "定例ミーティングの要約\n録音ID: 20250304-090512-1A2B3C4D\n\n# 要点\n\n- 一\n");

    // A blank document title gives the fallback, not the record's title.
    document.title = "  ";
    document.final.markdown = " ";
    document.sections.clear();
    // A blank document title together with blank markdown and no sections gives both fallbacks.
    EXPECT_EQ(summaryText(document, titled("record title")), "要約\n録音ID: 20250304-090512-1A2B3C4D\n\n要約はありません。\n");

    // Without a document title the record's title is used.
    document.title.reset();
    // The 13 characters are the 12 of record title plus its line feed.
    EXPECT_EQ(summaryText(document, titled("record title")).substr(0, 13), "record title\n");
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy
