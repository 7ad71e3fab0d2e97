/*
 * Tests for the text side of the PocketTTS pipeline: sentence, clause and word splitting, chunking
 * with continuation flags, normalizing a chunk for speech, and mapping token ids to rows of an
 * embedding table. Most tests are tables of input and expected output checked in a loop. The word
 * and chunk tests measure length in tokens with a character tokenizer, so every limit can be
 * worked out by hand. The embedding test builds its constants in memory and captures the log to
 * check warnings.
 */
#include "Sonavera/TTS/PocketTTS/Pipeline/PocketTtsTextChunking.hpp"

#include "PocketTtsFixtures.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

namespace {
namespace KESTOVY_UNITY_ID {

using namespace sonavera;
using namespace sonavera::PocketTtsSynthesizer;
using Strings = std::vector<std::string>;

// One token per character plus the leading word mark: "abc" costs 4.
const SentencePieceTokenizer& characters() {
    // The function-local static builds the tokenizer on first use, and every test then shares that
    // one instance.
    static const SentencePieceTokenizer tokenizer(pockettts::test::characterModel());
    return tokenizer;
}

// The cases show that abbreviations match regardless of case ("Dr." and "DR."), that "Mme." counts
// as one only for French, that uppercase initials stay joined while "a." ends a sentence, and that
// "!" and "?" split with no space after them.
TEST(PocketTtsChunking, SplitsSentencesAtEndsButNotAfterAbbreviationsInitialsOrDecimals) {
    struct Case {
        std::string text;
        PocketTtsLanguage language;
        Strings expected;
    };
    const std::vector<Case> cases = {
        {"Dr. Smith left. DR. Who stayed.", PocketTtsLanguage::english, {"Dr. Smith left.", "DR. Who stayed."}},
        {"Mme. Curie vient. Oui.", PocketTtsLanguage::french24L, {"Mme. Curie vient.", "Oui."}},
        {"Mme. Curie vient. Oui.", PocketTtsLanguage::english, {"Mme.", "Curie vient.", "Oui."}},
        {"J. R. wrote it. see a. b", PocketTtsLanguage::german, {"J. R. wrote it.", "see a.", "b"}},
        {"Pi is 3.14 today. Yes", PocketTtsLanguage::english, {"Pi is 3.14 today.", "Yes"}},
        {"Wait... what", PocketTtsLanguage::english, {"Wait.", ".", ".", "what"}},
        {"Hi!There?No", PocketTtsLanguage::english, {"Hi!", "There?", "No"}},
        {"  \t ", PocketTtsLanguage::english, {}},
    };
    // Streaming the text into the assertion names the failing case.
    for (const Case& c : cases) EXPECT_EQ(splitSentences(c.text, c.language), c.expected) << c.text;
}

// A comma between digits ("1,000") is kept, but a space on either side ("a1, 2" or "3 ,4") makes
// it a cut; ";" and ":" also cut, and a leading comma becomes its own piece.
TEST(PocketTtsChunking, CutsClausesButKeepsThousandsSeparators) {
    struct Case {
        std::string text;
        Strings expected;
    };
    const std::vector<Case> cases = {
        {"We sold 1,000 apples, then left; done: yes", {"We sold 1,000 apples,", "then left;", "done:", "yes"}},
        {"a1, 2 and 3 ,4", {"a1,", "2 and 3 ,", "4"}},
        {",start and end,", {",", "start and end,"}},
    };
    for (const Case& c : cases) EXPECT_EQ(splitAtClauseBoundaries(c.text), c.expected) << c.text;
}

// Greedy packing of "aaa bbb ccc ddd" fills 12 tokens with three words and strands "ddd", so the
// split moves back one word to give two pairs.
TEST(PocketTtsChunking, PacksWordsGreedilyAndNeverLeavesAnOrphanLastWord) {
    // "aaa bbb ccc" costs 12 tokens; all four words cost 16.
    EXPECT_EQ(splitAtWordBoundaries("aaa bbb ccc ddd", characters(), 12), (Strings{"aaa bbb", "ccc ddd"}));
    // With five words, the greedy cut leaves "ddd eee" (8 tokens), so no adjustment is needed.
    EXPECT_EQ(splitAtWordBoundaries("aaa bbb ccc ddd eee", characters(), 12), (Strings{"aaa bbb ccc", "ddd eee"}));
    // A word alone over the limit stays whole; a single word comes back unchanged.
    EXPECT_EQ(splitAtWordBoundaries("a enormousword b", characters(), 5), (Strings{"a", "enormousword", "b"}));
    EXPECT_EQ(splitAtWordBoundaries("  lonely  ", characters(), 2), (Strings{"  lonely  "}));
}

// Whole-text chunks get false as their flag, meaning they do not continue an earlier sentence.
TEST(PocketTtsChunking, ChunksFittingTextWholeAndCutTextIntoFlaggedMergedPieces) {
    // A text within the limit is one chunk, trimmed and with its quotation marks folded.
    EXPECT_EQ(chunkTextWithMetadata("  \u201CHi.\u201D Bye. \n", characters(), 50, PocketTtsLanguage::english),
              (std::vector<TextChunk>{{"\"Hi.\" Bye.", false}}));
    // Empty input still yields one empty chunk rather than none.
    EXPECT_EQ(chunkTextWithMetadata("", characters(), 50, PocketTtsLanguage::english),
              (std::vector<TextChunk>{{"", false}}));

    // Sentences that fit are merged back while the merge fits; a sentence over the limit
    // is cut at clauses and its later pieces are flagged; flags never merge.
    const std::string text = "Go. Now. One two three, four five six, seven eight. Ok.";
    // "Go." (4) and "Now." (5) merge at 9 tokens, but the middle sentence is far over 20, so it is
    // cut at its commas.
    const auto chunks = chunkTextWithMetadata(text, characters(), 20, PocketTtsLanguage::english);
    // "seven eight." (13) and "Ok." (4) would fit together in 20, but they stay apart because the
    // first piece is flagged.
    EXPECT_EQ(chunks, (std::vector<TextChunk>{{"Go. Now.", false},
                                              {"One two three,", false},
                                              {"four five six,", true},
                                              {"seven eight.", true},
                                              {"Ok.", false}}));

    // Three dots: the lone dots become sentences and merge again with their neighbours.
    EXPECT_EQ(chunkTextWithMetadata("Wait... what now", characters(), 12, PocketTtsLanguage::english),
              (std::vector<TextChunk>{{"Wait. . .", false}, {"what now", false}}));
}

// Short texts come back with eight leading spaces and a count of 3, while the five-word line gets
// neither and a count of 1. A trailing comma or ";:" becomes a period but "!" is kept. Guillemets
// and non-breaking spaces are rewritten only for French. A mid-sentence chunk is only trimmed and
// collapsed, with no capital, period or padding.
TEST(PocketTtsChunking, NormalizesChunksForSpeaking) {
    struct Case {
        std::string text;
        bool midSentence;
        PocketTtsLanguage language;
        NormalizedText expected;
    };
    const std::vector<Case> cases = {
        {"hello world,", false, PocketTtsLanguage::english, {"        Hello world.", 3}},
        {"  one\ttwo\n\nthree four five;:", false, PocketTtsLanguage::english, {"One two three four five.", 1}},
        {"wow, really!", false, PocketTtsLanguage::english, {"        Wow, really!", 3}},
        {"\u00E9t\u00E9 \u00ABchaud\u00BB\u00A0ici", false, PocketTtsLanguage::french24L,
         {"        \u00C9t\u00E9 \"chaud\" ici.", 3}},
        {"\u00ABchaud\u00BB", false, PocketTtsLanguage::english, {"        \u00ABchaud\u00BB.", 3}},
        {"\u2018quoted\u2019", false, PocketTtsLanguage::english, {"        'quoted'.", 3}},
        {"  and then,\n more,  ", true, PocketTtsLanguage::english, {"and then, more,", 1}},
        {"", false, PocketTtsLanguage::english, {"        ", 3}},
        {"stra\u00DFe", false, PocketTtsLanguage::german, {"        Stra\u00DFe.", 3}},
    };
    // Each case compares both parts of the result at once.
    for (const Case& c : cases) {
        EXPECT_EQ(normalizeText(c.text, c.midSentence, c.language), c.expected) << c.text;
    }
}

// The table has 4001 rows of 1024 floats. Out-of-range ids clamp to the nearest valid row.
TEST(PocketTtsChunking, EmbedsTokensWithClampingAndOneWarningPerId) {
    PocketTtsConstantsBundle constants{std::vector<float>(32), {}, SentencePieceTokenizer(""), std::nullopt};
    // Every element of row i holds i, so an embedded row shows which id was actually used.
    for (int row = 0; row < 4001; ++row) constants.textEmbedTable.insert(constants.textEmbedTable.end(), 1024, float(row));
    AppLogger::Capture capture;
    // -3 clamps to row 0 and 4001 to the last row, 4000; 7 is in range and logs nothing.
    const auto rows = embedTokens({-3, 4001, 7}, constants);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], std::vector<float>(1024, 0.0f));
    EXPECT_EQ(rows[1], std::vector<float>(1024, 4000.0f));
    EXPECT_EQ(rows[2], std::vector<float>(1024, 7.0f));
    // Each clamped id logs one warning that names the half-open range of valid ids.
    EXPECT_EQ(capture.messages("PocketTtsSynthesizer"),
              (Strings{"Token ID -3 out of range [0, 4001), clamping", "Token ID 4001 out of range [0, 4001), clamping"}));
    // An empty id list gives an empty result.
    EXPECT_TRUE(embedTokens({}, constants).empty());

    // 1023 floats is less than one full 1024-float row, so even id 0 must fail with
    // processingFailed.
    constants.textEmbedTable.assign(1023, 1.0f);
    try {
        embedTokens({0}, constants);
        ADD_FAILURE() << "a table without a full row embedded";
    } catch (const PocketTTSError& error) {
        EXPECT_EQ(error.code(), PocketTTSError::Code::processingFailed);
    }
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
