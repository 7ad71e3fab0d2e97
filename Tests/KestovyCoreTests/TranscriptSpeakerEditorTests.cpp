/*
 * Checks the two edits of TranscriptSpeakerEditor, each of which takes a document and returns an
 * edited one. renamingSpeaker sets or clears the display name for a speaker identifier.
 * mergingSpeaker moves one diarized speaker's segments onto another speaker of the same channel.
 * sampleDocument gives five segments on two channels, two named mic speakers, an undiarized
 * segment and a warning, so each test can compare against a fresh copy.
 */
#include "KestovyCore/TranscriptSpeakerEditor.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {
namespace KESTOVY_UNITY_ID {

using kestovy::TranscriptDiagnostic;
using kestovy::TranscriptDiagnosticSeverity;
using kestovy::TranscriptDocument;
using kestovy::TranscriptSegment;
namespace Editor = kestovy::TranscriptSpeakerEditor;
using Names = std::map<std::string, std::string>;

TranscriptSegment segment(std::string id, std::string channel, std::optional<std::string> speaker) {
    TranscriptSegment segment;
    segment.id = std::move(id);
    segment.channelID = std::move(channel);
    segment.speakerID = std::move(speaker);
    segment.endTime = 1.0;
    segment.text = "text";
    return segment;
}

TranscriptDocument sampleDocument() {
    TranscriptDocument doc;
    doc.sessionID = "20250101-120000-ABCDEF01";
    doc.hasFullTimeline = true;
    doc.segments = {segment("a", "mic", "spk:mic:1"), segment("b", "mic", "spk:mic:2"),
                    segment("c", "mic", std::nullopt), segment("d", "speaker", "spk:speaker:1"),
                    segment("e", "mic", "spk:mic:2")};
    doc.diagnostics.warnings = {"w1"};
    doc.speakerNames = Names{{"spk:mic:1", "佐藤"}, {"spk:mic:2", "鈴木"}};
    return doc;
}

TEST(TranscriptSpeakerEditorTest, RenamingStoresTrimmedNamesAndDropsEmptyMaps) {
    TranscriptDocument doc = sampleDocument();
    doc.speakerNames.reset();

    // Names are stored trimmed, and a second name for the same identifier replaces the first.
    doc = Editor::renamingSpeaker(doc, "spk:mic:1", "  田中 \n");
    EXPECT_EQ(doc.speakerNames, (Names{{"spk:mic:1", "田中"}}));
    doc = Editor::renamingSpeaker(doc, "spk:mic:1", "Tanaka");
    EXPECT_EQ(doc.speakerNames, (Names{{"spk:mic:1", "Tanaka"}}));
    // Used as given, even when it names no speaker of the document.
    doc = Editor::renamingSpeaker(doc, " ghost ", "Casper");
    EXPECT_EQ(doc.speakerNames, (Names{{"spk:mic:1", "Tanaka"}, {" ghost ", "Casper"}}));

    // Blank names, an ideographic space included, remove the entry. Once the last one is gone the
    // map becomes absent, not empty, and segments are never touched.
    doc = Editor::renamingSpeaker(doc, " ghost ", "\u3000 ");
    doc = Editor::renamingSpeaker(doc, "spk:mic:1", "");
    EXPECT_FALSE(doc.speakerNames.has_value());
    EXPECT_EQ(doc.segments, sampleDocument().segments);
}

TEST(TranscriptSpeakerEditorTest, MergingMovesSegmentsAndRecordsTheMerge) {
    // Segments b and e move from spk:mic:2 to spk:mic:1. The source's name is dropped and the
    // target keeps its own, the existing warning stays, and one info entry with no segment records
    // the merge.
    const auto [doc, merged] = Editor::mergingSpeaker(sampleDocument(), "spk:mic:2", "spk:mic:1");
    EXPECT_TRUE(merged);
    std::vector<std::optional<std::string>> speakers;
    for (const auto& s : doc.segments) speakers.push_back(s.speakerID);
    EXPECT_EQ(speakers, (std::vector<std::optional<std::string>>{"spk:mic:1", "spk:mic:1", std::nullopt,
                                                                 "spk:speaker:1", "spk:mic:1"}));
    EXPECT_EQ(doc.speakerNames, (Names{{"spk:mic:1", "佐藤"}}));
    EXPECT_EQ(doc.diagnostics.warnings, std::vector<std::string>{"w1"});
    const TranscriptDiagnostic expected{std::nullopt, TranscriptDiagnosticSeverity::info,
                                        "Speaker spk:mic:2 merged into spk:mic:1 by user"};
    EXPECT_EQ(doc.diagnostics.entries, std::vector<TranscriptDiagnostic>{expected});

    // A target without segments is allowed; dropping the last name leaves no map.
    TranscriptDocument single = sampleDocument();
    single.speakerNames = Names{{"spk:mic:2", "鈴木"}};
    // The source's name is dropped rather than handed to the new target spk:mic:9.
    const auto [intoNew, mergedIntoNew] = Editor::mergingSpeaker(single, "spk:mic:2", "spk:mic:9");
    EXPECT_TRUE(mergedIntoNew);
    EXPECT_EQ(intoNew.segments[1].speakerID, "spk:mic:9");
    EXPECT_FALSE(intoNew.speakerNames.has_value());
}

TEST(TranscriptSpeakerEditorTest, MergingRefusesOtherChannelsSelfAndUndiarizedSpeakers) {
    const struct {
        std::string source, target;
    } cases[] = {
        {"spk:mic:1", "spk:speaker:1"}, {"spk:mic:1", "spk:mic:1"},  {"mic", "spk:mic:1"},
        {"spk:mic:1", "mic"},           {" spk:mic:2", "spk:mic:1"},  // not trimmed: not a diarized identifier here
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source + " -> " + c.target);
        // A refused merge reports merged as false and returns a document equal to the input, with
        // no diagnostic added.
        const auto result = Editor::mergingSpeaker(sampleDocument(), c.source, c.target);
        EXPECT_FALSE(result.merged);
        EXPECT_EQ(result.document, sampleDocument());
    }
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
