/*
 * Checks that KestovyCLIArgumentParser turns each command line into the expected
 * KestovyCLICommand, and that every malformed line yields a Usage command carrying a specific
 * message. Each case is a word list without the program name. The parse helper prepends one,
 * builds a parser and compares the whole command value, options and defaults included. The table
 * loops use EXPECT and print the offending words, so one failing case does not hide the rest. The
 * last test fixes the exact shape of kestovyCLIUsageText, which other tests compare CLI output
 * against verbatim.
 */
#include "KestovyCLICore/KestovyCLIArgumentParser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestovy::cli {
namespace {
namespace KESTOVY_UNITY_ID {

using Words = std::vector<std::string>;

// Takes the words by value so the program name can be inserted at the front without touching the
// table: {"status"} becomes {"kestovy", "status"} before parsing, as a real argv would hold it.
KestovyCLICommand parse(Words words) {
    words.insert(words.begin(), "kestovy");
    return KestovyCLIArgumentParser(words).parse();
}

// Builds the exact value a failing parse returns, so malformed cases compare the full command and
// not just its message text.
KestovyCLICommand usage(std::string message) { return {KestovyCLICommand::Usage{std::move(message)}}; }

// Defaults are part of each expected value. Import transcribes unless --no-transcribe is given,
// and summarize and export are false without --force or --overwrite. Transcribe has no output path
// without --out. An empty word list and the two-word open library form are covered as well.
TEST(KestovyCLIArgumentParser, AcceptsEveryForm) {
    const struct {
        Words words;
        KestovyCLICommand expected;
    } cases[] = {
        {{}, {KestovyCLICommand::Help{}}},
        {{"help"}, {KestovyCLICommand::Help{}}},
        {{"--help"}, {KestovyCLICommand::Help{}}},
        {{"-h"}, {KestovyCLICommand::Help{}}},
        {{"status"}, {KestovyCLICommand::Status{}}},
        {{"library"}, {KestovyCLICommand::Library{}}},
        {{"open", "library"}, {KestovyCLICommand::Library{}}},
        {{"recordings", "list"}, {KestovyCLICommand::RecordingsList{}}},
        {{"recordings", "show", "S1"}, {RecordingsShowCommandOptions{"S1"}}},
        {{"recordings", "delete", "S1"}, {RecordingsDeleteCommandOptions{"S1"}}},
        {{"recordings", "import", "/a b.wav"}, {RecordingsImportCommandOptions{"/a b.wav", true}}},
        {{"recordings", "import", "a.wav", "--no-transcribe"}, {RecordingsImportCommandOptions{"a.wav", false}}},
        {{"recordings", "repair-mic-clean", "S1"}, {RecordingsRepairMicCleanCommandOptions{"S1"}}},
        {{"recordings", "transcribe", "S1"}, {RecordingsTranscribeCommandOptions{"S1"}}},
        {{"recordings", "summarize", "S1"}, {RecordingsSummarizeCommandOptions{"S1", false}}},
        {{"recordings", "summarize", "S1", "--force"}, {RecordingsSummarizeCommandOptions{"S1", true}}},
        {{"recordings", "export", "S1", "mic", "/o.m4a"}, {RecordingsExportCommandOptions{"S1", "mic", "/o.m4a", false}}},
        {{"recordings", "export", "S1", "mic", "/o.m4a", "--overwrite"},
         {RecordingsExportCommandOptions{"S1", "mic", "/o.m4a", true}}},
        {{"transcribe", "a.wav"}, {TranscribeCommandOptions{"a.wav", std::nullopt}}},
        {{"transcribe", "a.wav", "--out", "t.json"}, {TranscribeCommandOptions{"a.wav", "t.json"}}},
        // Words go to the application as typed: no trimming, and only the channel is
        // checked, against every name the application takes.
        {{"recordings", "show", " "}, {RecordingsShowCommandOptions{" "}}},
        {{"recordings", "export", "S1", "mix", "rel"}, {RecordingsExportCommandOptions{"S1", "mix", "rel", false}}},
        {{"recordings", "export", "S1", "transcript_speaker_labels", "/o"},
         {RecordingsExportCommandOptions{"S1", "transcript_speaker_labels", "/o", false}}},
    };
    for (const auto& c : cases) {
        // PrintToString names the failing words in the report; EXPECT rather than ASSERT lets the
        // remaining cases still run.
        EXPECT_EQ(parse(c.words), c.expected) << ::testing::PrintToString(c.words);
    }
}

// The order of checks is fixed by the paired export cases: an empty required value is reported
// first, then an unknown export option, then an unknown channel. Wrong word counts, wrong letter
// case and unknown flags on commands other than export all collapse into "Unknown command."; only
// export names a bad option. Accepted channels include names such as mix that the channel message
// does not list.
TEST(KestovyCLIArgumentParser, MalformedLinesGiveTheirUsageMessage) {
    const struct {
        Words words;
        std::string message;
    } cases[] = {
        {{"transcribe", "", "--out", "t.json"}, "Missing audio path or output path."},
        {{"transcribe", "a.wav", "--out", ""}, "Missing audio path or output path."},
        {{"transcribe", ""}, "Missing audio path."},
        {{"recordings", "show", ""}, "Missing recording id."},
        {{"recordings", "delete", ""}, "Missing recording id."},
        {{"recordings", "transcribe", ""}, "Missing recording id."},
        {{"recordings", "repair-mic-clean", ""}, "Missing recording id."},
        {{"recordings", "summarize", ""}, "Missing recording id."},
        {{"recordings", "summarize", "", "--force"}, "Missing recording id."},
        {{"recordings", "import", ""}, "Missing import path."},
        {{"recordings", "import", "", "--no-transcribe"}, "Missing import path."},
        {{"recordings", "export", "", "mic", "/o"}, "Missing recording id, channel, or export path."},
        {{"recordings", "export", "S1", "", "/o"}, "Missing recording id, channel, or export path."},
        {{"recordings", "export", "S1", "mic", ""}, "Missing recording id, channel, or export path."},
        // An empty value wins over a wrong option.
        {{"recordings", "export", "S1", "", "/o", "--force"}, "Missing recording id, channel, or export path."},
        {{"recordings", "export", "S1", "mic", "/o", "--force"}, "Unknown export option: --force"},
        {{"recordings", "export", "S1", "mic", "/o", ""}, "Unknown export option: "},
        {{"recordings", "export", "S1", "all", "/o"}, "Unknown export channel: all. The channels are mic, speaker, "
                                                      "mic-clean, playback-mix, transcript, transcript-speakers, summary."},
        {{"recordings", "export", "S1", "MIC", "/o", "--overwrite"},
         "Unknown export channel: MIC. The channels are mic, speaker, mic-clean, playback-mix, transcript, "
         "transcript-speakers, summary."},
        // A wrong option is named before a wrong channel.
        {{"recordings", "export", "S1", "all", "/o", "--force"}, "Unknown export option: --force"},
        {{"recordings", "show"}, "Unknown command."},
        {{"recordings", "show", "S1", "extra"}, "Unknown command."},
        {{"recordings", "import", "--no-transcribe", "a.wav"}, "Unknown command."},
        {{"recordings", "summarize", "S1", "--Force"}, "Unknown command."},
        {{"recordings", "export", "S1", "mic"}, "Unknown command."},
        {{"recordings", "export", "S1", "mic", "/o", "--overwrite", "x"}, "Unknown command."},
        {{"recordings", "unknown", "S1"}, "Unknown command."},
        {{"recordings"}, "Unknown command."},
        {{"transcribe"}, "Unknown command."},
        {{"transcribe", "a.wav", "--output", "t.json"}, "Unknown command."},
        {{"transcribe", "a.wav", "--out"}, "Unknown command."},
        {{"Status"}, "Unknown command."},
        {{"HELP"}, "Unknown command."},
        {{"--Help"}, "Unknown command."},
        {{"open"}, "Unknown command."},
        {{"status", "now"}, "Unknown command."},
        {{"help", "status"}, "Unknown command."},
        {{""}, "Unknown command."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse(c.words), usage(c.message)) << ::testing::PrintToString(c.words);
    }
}

// Here the parser gets no words at all, not even a program name, and still answers Help rather
// than failing.
TEST(KestovyCLIArgumentParser, AnEmptyVectorWithoutProgramNameIsHelp) {
    EXPECT_EQ(KestovyCLIArgumentParser({}).parse(), KestovyCLICommand{KestovyCLICommand::Help{}});
}

// Eleven line feeds and no final one make twelve lines; callers print the text as is, so a
// trailing line feed would change every help and usage output. The exact size pins the content, so
// any edit to the text must update this number too.
TEST(KestovyCLIArgumentParser, UsageTextHasTwelveLinesAndNoFinalLineFeed) {
    EXPECT_EQ(kestovyCLIUsageText.size(), 417u);
    EXPECT_EQ(std::count(kestovyCLIUsageText.begin(), kestovyCLIUsageText.end(), '\n'), 11);
    EXPECT_NE(kestovyCLIUsageText.back(), '\n');
    EXPECT_TRUE(kestovyCLIUsageText.starts_with("Usage:\n  kestovy status\n"));
    EXPECT_TRUE(kestovyCLIUsageText.ends_with("\n  kestovy transcribe <path> [--out <path>]"));
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy::cli
