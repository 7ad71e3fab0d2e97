/*
 * Checks the two ways of spelling an artifact channel and the texts of the import/export errors.
 * The canonical raw values must round-trip through enumRawValue and enumFromRawValue in
 * declaration order. recordingArtifactChannelFromCLIValue also accepts underscore and short
 * aliases, but it is exact about letter case and surrounding spaces. The error test pins the
 * what() text of each factory and shows that equality compares the error case together with every
 * payload field.
 */
#include "KestovyRecordingImport/RecordingArtifactChannel.hpp"
#include "KestovyRecordingImport/RecordingImportExportError.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kestovy {
namespace {
namespace KESTOVY_UNITY_ID {

using enum RecordingArtifactChannel;

TEST(RecordingArtifactChannel, RawValuesInDeclarationOrder) {
    // Each raw value is appended with a trailing comma, so the expected string ends in a comma and
    // also fixes the number of cases at seven.
    std::string joined;
    for (RecordingArtifactChannel channel : enumAllCases<RecordingArtifactChannel>()) {
        joined += std::string(enumRawValue(channel)) + ",";
        // Every raw value must parse back to its own case, which shows that no two cases share a
        // spelling.
        EXPECT_EQ(enumFromRawValue<RecordingArtifactChannel>(enumRawValue(channel)), channel);
    }
    EXPECT_EQ(joined, "mic,speaker,mic-clean,playback-mix,transcript,transcript-speakers,summary,");
    // Spellings only the command line accepts.
    for (const char* text : {"mic_clean", "mix", "transcript_speakers"}) {
        EXPECT_EQ(enumFromRawValue<RecordingArtifactChannel>(text), std::nullopt) << text;
    }
}

TEST(RecordingArtifactChannel, CommandLineValues) {
    // Each row pairs an input with its expected parse; a nullopt row is a spelling that must be
    // refused.
    const struct {
        const char* text;
        std::optional<RecordingArtifactChannel> channel;
    } cases[] = {
        {"mic", mic},
        {"speaker", speaker},
        {"mic-clean", micClean},
        {"mic_clean", micClean},
        {"playback-mix", playbackMix},
        {"playback_mix", playbackMix},
        {"mix", playbackMix},
        {"mixed", playbackMix},
        {"transcript", transcript},
        {"transcript-speakers", transcriptSpeakers},
        {"transcript_speakers", transcriptSpeakers},
        {"transcript-speaker-labels", transcriptSpeakers},
        {"transcript_speaker_labels", transcriptSpeakers},
        {"summary", summary},
        {"MIC", std::nullopt},
        {"Mic", std::nullopt},
        {" mic", std::nullopt},
        {"mic ", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        // The input is printed inside quotes, so a failure on the empty row or the space-padded
        // rows is readable.
        EXPECT_EQ(recordingArtifactChannelFromCLIValue(c.text), c.channel) << '"' << c.text << '"';
    }
}

TEST(RecordingImportExportError, DescriptionsAndEquality) {
    using Error = RecordingImportExportError;
    // Each factory places its payload at the end of a fixed sentence, or inside it in the case of
    // missingArtifact.
    EXPECT_STREQ(Error::sourceNotFound("/a.wav").what(), "Import source was not found: /a.wav");
    EXPECT_STREQ(Error::sourceIsDirectory("/a").what(), "Import source is a directory: /a");
    EXPECT_STREQ(Error::unsupportedFormat("wave").what(), "Unsupported import format: wave");
    EXPECT_STREQ(Error::invalidChannel("playback-mix").what(), "Invalid recording artifact channel: playback-mix");
    EXPECT_STREQ(Error::missingArtifact("S", "summary").what(), "Recording S does not have a summary artifact.");
    EXPECT_STREQ(Error::destinationIsSource("/x").what(), "Export destination matches the source artifact: /x");
    EXPECT_STREQ(Error::writeFailed("disk full").what(), "Recording import/export write failed: disk full");

    // Equality looks at the case and at each payload. The same case with other text differs, two
    // cases with the same path differ, and missingArtifact differs on the session alone.
    EXPECT_EQ(Error::writeFailed("a"), Error::writeFailed("a"));
    EXPECT_NE(Error::writeFailed("a"), Error::writeFailed("b"));
    EXPECT_NE(Error::sourceNotFound("/p"), Error::sourceIsDirectory("/p"));
    EXPECT_NE(Error::missingArtifact("S", "mic"), Error::missingArtifact("T", "mic"));
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy
