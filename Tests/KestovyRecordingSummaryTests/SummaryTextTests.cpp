/*
 * Checks the summary text rules against fixed tables and against plain scalar-by-scalar versions
 * written inside the tests: token estimates, the transcript fingerprint, time formatting,
 * lower-casing, white-space collapsing, the filler test, bullet stripping, eligibility and
 * chunking. The randomized tests use fixed seeds, so every run sees the same inputs, and they
 * compare the fast paths with host::Text on the same text. The chunking tests go through a helper
 * that fixes the limits the expectations rely on. The last test checks that chunks point into the
 * transcript's own segments.
 */
#include "KestovyRecordingSummary/TranscriptSummaryText.hpp"
#include "SummaryTestSupport.hpp"

#include "Host/Text/NumberText.hpp"
#include "Host/Text/Text.hpp"
#include "Host/Text/Utf8.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace kestovy {
namespace {
namespace KESTOVY_UNITY_ID {

using testing::segment;
using testing::transcript;
namespace tu = TranscriptSummaryTextUtilities;

// Worked by the plain rule below: "hello world" is two ASCII runs of five, each ceil(5/4) = 2
// tokens, and the space adds none, so 4. "AI会議" is one run (1) plus one per ideograph, so 3. Text
// with no tokens at all, as "" or "   ", still counts 1.
TEST(SummaryText, TokenEstimates) {
    const std::vector<std::pair<std::string, std::int64_t>> table{
        {"", 1},   {"   ", 1},   {"abcd", 1},   {"abcde", 2},  {"hello world", 4}, {"会議", 2},
        {"会議です", 4}, {"AI会議", 3}, {"GPT-4o", 3}, {"café", 2},
    };
    for (const auto& [text, tokens] : table)
        EXPECT_EQ(TranscriptSummaryTokenBudgeting::estimatedTokenCount(text), tokens) << text;
}

// Swapping the two segments changes the hash, so the fingerprint reads segments in stored order
// and does not sort them by time or channel.
TEST(SummaryText, FingerprintHashesStoredOrderExactly) {
    EXPECT_EQ(tu::transcriptFingerprint(transcript({})), "cbf29ce484222325");
    const auto mic = segment(0.0, 1.5, "hello", "mic");
    const auto speaker = segment(3.0, 61.04, "会議", "speaker");
    EXPECT_EQ(tu::transcriptFingerprint(transcript({mic, speaker})), "1a058cc9f8817e58");
    EXPECT_EQ(tu::transcriptFingerprint(transcript({speaker, mic})), "54a41d607b4e78e6");
}

// The fingerprint writes times without the general number formatter; every kind of
// double must still read as that formatter writes it.
TEST(SummaryText, TimeDescriptionsMatchTheNumberFormatter) {
    // The fixed seed keeps the 60,000 random values the same on every run.
    std::mt19937_64 random(7);
    std::vector<double> values{0.0, -0.0, 1.0, 61.04, 1e-4, 0.99999e-4, 1e15, 0x1.0p53, 0x1.0p53 - 1, -0x1.0p53,
                               std::numeric_limits<double>::infinity(), std::nan(""), 1e300, 5e-324, 0.1, 7200.36};
    for (int i = 0; i < 20000; ++i) {
        // Raw bit patterns reach NaN payloads, infinities, subnormals and negative values.
        values.push_back(std::bit_cast<double>(random()));                              // any bits
        // A 53-bit integer scaled down by as much as 2^-79 gives values with long binary fractions
        // that need many digits to print exactly.
        values.push_back(std::ldexp(static_cast<double>(random() >> 11), -static_cast<int>(random() % 80)));
        values.push_back(static_cast<double>(random() % 1000000) / 100.0);              // centiseconds
    }
    // timeDescription writes into a buffer the caller provides; its size is the largest
    // description the formatter declares.
    char buffer[summary_text::maxTimeDescriptionLength];
    for (const double value : values)
        ASSERT_EQ(summary_text::timeDescription(value, buffer), host::Text::swiftDescription(value)) << value;
}

// Lower-casing skips the case mapping for text of ASCII, kana, CJK punctuation and
// ideographs: none of those scalars may change, alone or beside a capital.
TEST(SummaryText, LowercasingKeepsJapaneseScalars) {
    // Only scalars the summary code treats as caseless are checked, and each must map to itself
    // through the host lower-casing too.
    for (char32_t c = 0x3000; c <= 0xFFFF; ++c) {
        if (!summary_text::isCaseless(c)) continue;
        std::string scalar;
        host::Text::appendUTF8(scalar, c);
        ASSERT_EQ(host::Text::lowercased(scalar), scalar) << std::hex << static_cast<std::uint32_t>(c);
        // Ω is outside the caseless set, so this text takes the full mapping and must match the
        // host result exactly.
        ASSERT_EQ(summary_text::lowercased("A" + scalar + "Ω"), host::Text::lowercased("A" + scalar + "Ω"));
        // With only ASCII capitals around it, lower-casing may change nothing but those two
        // letters.
        ASSERT_EQ(summary_text::lowercased("A" + scalar + "B"), "a" + scalar + "b");
    }
}

// The summary's text rules test white space inline; it must agree with the text layer
// on every scalar.
TEST(SummaryText, InlineScalarRulesMatchTheTextLayer) {
    // Surrogates are skipped because they are not scalars and cannot be encoded in UTF-8.
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        ASSERT_EQ(summary_text::isWhiteSpace(c), host::Text::isWhitespaceOrNewline(c))
            << std::hex << static_cast<std::uint32_t>(c);
    }
    // Ideographic space, no-break space and paragraph separator all count as white space. The
    // leading run is dropped, the run between a and b becomes one space and the trailing one is
    // dropped. The stray byte \xe3 is kept as a non-space.
    EXPECT_EQ(tu::collapsedWhitespace("\u3000a\u00a0\u2029 b\xe3\u3000"), "a b\xe3");
    // Plain characters neither join what precedes nor what follows them.
    for (char32_t c = 0x3000; c <= 0x9FFF; ++c) {
        if (!summary_text::isPlainCharacter(c)) continue;
        std::string scalar;
        host::Text::appendUTF8(scalar, c);
        // "a", the scalar twice and "0" make four characters only if the scalar joins neither
        // neighbour nor its own repeat.
        ASSERT_EQ(host::Text::graphemeCount("a" + scalar + scalar + "0"), 4u) << std::hex << static_cast<std::uint32_t>(c);
        ASSERT_TRUE(host::Text::isLetter(c)) << std::hex << static_cast<std::uint32_t>(c);
    }
    // So do lone characters, among one another and ASCII.
    for (char32_t c = 0x3000; c <= 0xFFFF; ++c) {
        if (!summary_text::isLoneCharacter(c)) continue;
        std::string scalar;
        host::Text::appendUTF8(scalar, c);
        // Eight characters means each piece stands alone: a, the scalar twice, the newline, 0, 。,
        // ー and the scalar again.
        ASSERT_EQ(host::Text::graphemeCount("a" + scalar + scalar + "\n0。ー" + scalar), 8u)
            << std::hex << static_cast<std::uint32_t>(c);
    }
    // Characters are counted, not scalars: the marks fold into e, which leaves two characters,
    // under the four-character minimum the filler test applies.
    EXPECT_FALSE(tu::isMeaningfulForSummary("e\u0301\u0301\u0301\u0301x"));  // six scalars, two characters
}

// White-space collapsing and lower-casing into a buffer reused from text to text give
// what the plain rules give on random text of both scripts, stray bytes and every kind
// of white space.
TEST(SummaryText, CollapsingAndLowercasingFollowThePlainRules) {
    const std::vector<std::string> pieces{"Budget", "review", "ABCDEFGHIJ", "abc.def,ghi!", "予算会議", "。", "、",
                                          " ", "  ", "\t", "\n", "\r\n", "\x0b", "\x01", "\u3000", "\u00a0",
                                          "\u2029", "\u0085", "\xff", "\xe3\x81", "Ω", "ｘＹ", "㐀", "K", "42"};
    // Reference collapse: split at each validly decoded white-space scalar, keep every other byte
    // sequence inside its word (ill-formed ones included), and join the non-empty words with
    // single spaces.
    auto plainCollapsed = [](std::string_view text) {
        std::vector<std::string> words(1);
        for (std::size_t i = 0; i < text.size();) {
            const auto decoded = host::utf8::decode(text, i);
            if (decoded.valid && host::Text::isWhitespaceOrNewline(decoded.scalar)) words.emplace_back();
            else words.back().append(text.substr(i, decoded.length));
            i += decoded.length;
        }
        std::string out;
        for (const auto& w : words) {
            if (w.empty()) continue;
            if (!out.empty()) out.push_back(' ');
            out += w;
        }
        return out;
    };
    std::mt19937 random(7);
    // The output buffers live across rounds, so any content left over from the previous text would
    // show up as a mismatch.
    std::string collapsed;
    std::string lower;
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        // Up to 15 pieces, so empty text is tested too.
        for (std::size_t k = random() % 16; k > 0; --k) text += pieces[random() % pieces.size()];
        tu::collapseWhitespace(text, collapsed);
        ASSERT_EQ(collapsed, plainCollapsed(text)) << text;
        summary_text::lowercase(text, lower);
        // Host lower-casing is the reference only for valid UTF-8. For ill-formed text, the buffer
        // form must match the allocating summary_text::lowercased.
        ASSERT_EQ(lower, host::Text::isValidUTF8(text) ? host::Text::lowercased(text) : summary_text::lowercased(text))
            << text;
    }
}

TEST(SummaryText, FillerTest) {
    // Each one fails. "abc" has under four characters, and "そうですね" is a listed filler. "はい、はい。"
    // reduces to the listed filler はいはい once punctuation is dropped. The longer ones are whole
    // repeats of one word.
    for (const char* filler : {"はい", "はいはい。", "はい、はい。", "うんうんうん", "うんうんうんうん", "そうですね", "abc",
                               "はいはい、はいはい、はいはい、はい", "ええ ええ ええ ええ ええ ええ"})
        EXPECT_FALSE(tu::isMeaningfulForSummary(filler)) << filler;
    // "はいはいはいはいはいはいは" ends mid-repeat and "ok" breaks the ええ repeat, so both count as meaningful.
    for (const char* meaningful : {"はい、そうです", "会議を始めます", "hello", "はいはいはいはいはいはいは", "ええ ええ ええ ok"})
        EXPECT_TRUE(tu::isMeaningfulForSummary(meaningful)) << meaningful;
}

// Token estimates, the filler test and white-space collapsing read text through fast
// paths; on random mixes of scripts, marks, white space and ill-formed bytes they must
// answer as the rules read scalar by scalar do.
TEST(SummaryText, TextRulesMatchTheirPlainForms) {
    const auto plainCollapsed = [](std::string_view text) {
        std::vector<std::string> words(1);
        for (std::size_t i = 0; i < text.size();) {
            const auto decoded = host::utf8::decode(text, i);
            if (summary_text::isWhiteSpace(decoded.scalar)) words.emplace_back();
            else words.back().append(text.substr(i, decoded.length));
            i += decoded.length;
        }
        std::string out;
        for (const auto& word : words) {
            if (word.empty()) continue;
            if (!out.empty()) out += ' ';
            out += word;
        }
        return out;
    };
    // Reference token count: a run of ASCII letters and digits costs ceil(run/4), and every other
    // scalar costs one unless it is white space. A total of zero is raised to one.
    const auto plainTokens = [](std::string_view text) -> std::int64_t {
        if (text.empty()) return 1;
        std::int64_t total = 0;
        std::int64_t run = 0;
        for (char32_t s : host::Text::scalars(text)) {
            const bool asciiLetterOrDigit = s < 0x80 && (host::Text::isLetter(s) || host::Text::isDecimalDigit(s));
            if (asciiLetterOrDigit) {
                ++run;
                continue;
            }
            // (run + 3) / 4 rounds up, so a run of 5 gives 2.
            total += (run + 3) / 4 + (summary_text::isWhiteSpace(s) ? 0 : 1);
            run = 0;
        }
        total += (run + 3) / 4;
        return total == 0 ? 1 : total;
    };
    // Reference filler test: keep only Japanese-script and alphanumeric scalars. Then reject text
    // under four characters, text equal to a listed filler, or a whole repeat of one short word.
    const auto plainMeaningful = [](std::string_view text) {
        std::string letters;
        for (char32_t s : host::Text::scalars(text))
            if (summary_text::isJapaneseScript(s) || host::Text::isAlphanumeric(s)) host::Text::appendUTF8(letters, s);
        if (host::Text::graphemeCount(letters) < 4) return false;
        for (std::string_view filler : {"はいはい", "うんうん", "そうですね", "なるほど"})
            if (letters == filler) return false;
        for (std::string_view word : {"はい", "うん", "ええ", "ああ"}) {
            std::string repeated;
            while (repeated.size() < letters.size()) repeated += word;
            if (repeated == letters) return false;
        }
        return true;
    };
    // The pieces mix kana, ideographs, ASCII, combining marks, joiners, fullwidth and other-script
    // digits, emoji and ill-formed byte sequences, so every rule meets them in random mixes.
    const std::vector<std::string> pieces{
        "は", "い", "う", "ん", "え", "あ", "そうですね", "なるほど", "a", "Zq", "7", " ", "\t", "、", "。", "会", "議",
        "\u0301", "e", "\xff", "\xe3\x81", "\xed\xa0\x80", "\u3000", "\u2028", "\u200d", "!", "\U0001F600", "ー", "々",
        "\uff1f", "\ufeff", "\u00e9", "\u0660", "ｱ"};
    std::mt19937 random(19);
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        for (std::size_t n = random() % 12; n > 0; --n) text += pieces[random() % pieces.size()];
        ASSERT_EQ(TranscriptSummaryTokenBudgeting::estimatedTokenCount(text), plainTokens(text)) << text;
        ASSERT_EQ(tu::isMeaningfulForSummary(text), plainMeaningful(text)) << text;
        ASSERT_EQ(tu::collapsedWhitespace(text), plainCollapsed(text)) << text;
    }
}

TEST(SummaryText, LinesBulletsAndWhitespace) {
    // CRLF and LF both end a line, and U+2028 splits lines too. Blank lines are dropped and each
    // line is trimmed.
    EXPECT_EQ(tu::trimmedLines("a\r\n\n  b  "), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(tu::trimmedLines("x\u2028y"), (std::vector<std::string>{"x", "y"}));
    // A marker is stripped only when a space and text follow it. So "10." and "-x" stay, "1.5
    // million" is not read as a list number, and "* * x" loses one marker only.
    const std::vector<std::pair<std::string, std::string>> bullets{
        {"- item", "item"}, {"1. foo", "foo"}, {"2) bar", "bar"}, {"・項目", "項目"}, {"  • x  ", "x"},
        {"10.", "10."},     {"* * x", "* x"},  {"-x", "-x"},      {"1.5 million", "1.5 million"},
        // Digits of other scripts are digits too; other non-ASCII leads stay as they are.
        {"１. 全角", "全角"}, {"٣) x", "x"},     {"１２. y", "y"},   {"一. 漢数字", "一. 漢数字"},
        {"１.５ 倍", "１.５ 倍"},
    };
    for (const auto& [line, stripped] : bullets) EXPECT_EQ(tu::stripBulletPrefix(line), stripped) << line;
    EXPECT_EQ(tu::collapsedWhitespace("  a \t\n b\u3000c  "), "a b c");
    // Items are compared after white-space collapsing and are case-sensitive. Empty items are
    // dropped and the first form is kept, collapsed, so "A B" survives beside "a b". The second
    // argument caps the count, as the limit of 2 shows.
    EXPECT_EQ(summary_text::uniqueItems({" a  b ", "a b", "", "A B"}, 6), (std::vector<std::string>{"a b", "A B"}));
    EXPECT_EQ(summary_text::uniqueItems({"x", "y", "z"}, 2), (std::vector<std::string>{"x", "y"}));
}

TEST(SummaryText, Eligibility) {
    using Status = TranscriptSummaryEligibility::Status;
    struct Case {
        std::vector<TranscriptSegment> segments;
        std::int64_t count;
        double duration;
        Status status;
    };
    // The cases bound the rules. Two segments totalling 8.0 seconds pass but 7.99 does not, and
    // one segment of 60 seconds is not enough. In the reversed case only the first segment's 7
    // seconds count toward the duration. "first" (0 to 4) and "half" (4.1 to 9) merge into one
    // 9-second span, so the count is 2 and the duration is 9 + 1 = 10.
    const std::vector<Case> cases{
        {{segment(0, 3, "one"), segment(10, 15, "two")}, 2, 8.0, Status::eligible},
        {{segment(0, 3, "one"), segment(10, 14.99, "two")}, 2, 7.99, Status::ineligible},
        {{segment(0, 60, "one")}, 1, 60, Status::ineligible},
        {{segment(0, 7, "one"), segment(20, 10, "backwards"), segment(30, 31, "  ")}, 2, 7, Status::ineligible},
        // the filler test does not apply here
        {{segment(0, 5, "はい"), segment(10, 15, "はい")}, 2, 10, Status::eligible},
        // fragments of one utterance count once
        {{segment(0, 4, "first"), segment(4.1, 9, "half"), segment(20, 21, "x")}, 2, 10, Status::eligible},
    };
    for (const auto& c : cases) {
        const auto result = TranscriptSummaryEligibility::evaluate(transcript(c.segments));
        EXPECT_EQ(result.meaningfulSegmentCount, c.count);
        EXPECT_NEAR(result.meaningfulDuration, c.duration, 1e-9);
        EXPECT_EQ(result.status, c.status);
    }
}

// Fixes the limits the chunking tests rely on: 80 segments, 600 seconds from a chunk's start, and
// 2000 estimated tokens.
std::vector<TranscriptSummaryChunk> chunk(std::vector<TranscriptSegment> segments) {
    return TranscriptSummaryChunker::chunk(transcript(std::move(segments)), 80, 600, 2000);
}

TEST(SummaryText, ChunkingBySegmentCountAndDuration) {
    std::vector<TranscriptSegment> many;
    // 81 segments, one more than the segment limit, force a second chunk, numbered from 1 as
    // chunk-2.
    for (int i = 0; i < 81; ++i) many.push_back(segment(i * 2.0, i * 2.0 + 1, "topic " + std::to_string(i)));
    auto chunks = chunk(many);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].segments.size(), 80u);
    EXPECT_EQ(chunks[1].id, "chunk-2");
    EXPECT_EQ(chunks[1].segments.size(), 1u);

    // The chunk starts at 10, so the segment ending at 610 spans exactly 600 seconds and stays.
    // The one ending at 612 opens a new chunk starting at 611.
    chunks = chunk({segment(10, 20, "opening words"), segment(500, 610, "exactly at the span"),
                    segment(611, 612, "one beyond it")});
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].segments.size(), 2u);
    EXPECT_EQ(chunks[0].endTime, 610);
    EXPECT_EQ(chunks[1].startTime, 611);
}

TEST(SummaryText, ChunkingByTokensDropsFillerAndOrdersChannels) {
    std::string sixHundred;
    for (int i = 0; i < 600; ++i) sixHundred += "会";
    // Each segment costs its 600 estimated tokens plus 12 more, 612 in all.
    ASSERT_EQ(TranscriptSummaryTokenBudgeting::estimatedTokenCount(sixHundred) + 12, 612);
    auto chunks = chunk({segment(0, 20, sixHundred), segment(30, 50, sixHundred), segment(60, 80, sixHundred),
                         segment(90, 100, sixHundred)});
    ASSERT_EQ(chunks.size(), 2u);  // 3 × 612 = 1,836 tokens fit, a fourth does not
    EXPECT_EQ(chunks[0].segments.size(), 3u);

    // The filler and blank segments are dropped. The two left are ordered by time, with mic first
    // at the shared start of 9, so the chunk spans 9 to 12.
    chunks = chunk({segment(0, 1, "はい、はい。"), segment(2, 3, "うんうんうん"), segment(4, 5, "   "),
                    segment(9, 12, "from speaker", "speaker"), segment(9, 10, "from mic", "mic")});
    ASSERT_EQ(chunks.size(), 1u);
    ASSERT_EQ(chunks[0].segments.size(), 2u);
    EXPECT_EQ(chunks[0].segments[0].channelID, "mic");
    EXPECT_EQ(chunks[0].startTime, 9);
    EXPECT_EQ(chunks[0].endTime, 12);  // the last segment's end, in sorted order

    // Filler alone leaves nothing to chunk, so there is no chunk at all.
    EXPECT_TRUE(chunk({segment(0, 5, "はい"), segment(10, 15, "はいはい")}).empty());
    // A single segment over the budget still forms its own chunk.
    const auto big = TranscriptSummaryChunker::chunk(transcript({segment(0, 1, sixHundred), segment(2, 3, "after it")}),
                                                     80, 600, 100);
    ASSERT_EQ(big.size(), 2u);
}

// Chunks share the transcript's segments instead of copying a long transcript again;
// what the chunker merged, and a transcript given as a temporary, they hold themselves.
TEST(SummaryText, ChunksShareTheTranscriptsSegments) {
    const auto document = transcript({segment(0, 4, "the budget was reviewed"), segment(4.1, 4.3, "again"),
                                      segment(9, 12, "hiring comes next", "speaker")});
    const auto chunks = TranscriptSummaryChunker::chunk(document, 80, 600, 2000);
    ASSERT_EQ(chunks.size(), 1u);
    ASSERT_EQ(chunks[0].segments.size(), 2u);
    EXPECT_EQ(chunks[0].segments[0].text, "the budget was reviewed again");  // merged
    // The unmerged speaker segment is the document's own element, found by address.
    EXPECT_EQ(&chunks[0].segments[1], &document.segments[2]);

    // A slice keeps what it reads alive after the chunks and their transcript are gone.
    TranscriptSegmentList firstHalf;
    {
        // A temporary transcript yields chunks that hold their segments themselves, yet they
        // compare equal to the shared ones.
        auto owned = TranscriptSummaryChunker::chunk(TranscriptDocument(document), 80, 600, 2000);
        EXPECT_EQ(owned, chunks);
        // The slice is taken inside this scope and read after owned and its transcript are
        // destroyed.
        firstHalf = owned[0].segments.slice(0, 1);
    }
    ASSERT_EQ(firstHalf.size(), 1u);
    EXPECT_EQ(firstHalf.front().text, "the budget was reviewed again");
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy
