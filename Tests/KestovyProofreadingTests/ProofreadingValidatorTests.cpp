/*
 * Tests of ProofreadingResponseValidator, which splits a provider reply into lines, aligns them
 * against the target utterances by a longest-common-subsequence walk and turns them into revision
 * segments. When a reply can't be used, it refuses with an invalidProviderResponse error, and the
 * tests compare its detail text word for word. Small helpers build numbered utterances and capture
 * a refusal's detail. A reference table walk checks the alignment routine on random inputs. The
 * cases cover echoed and fenced replies, length bounds, omitted, inserted and merged lines, output
 * ordering and the size limit on the alignment table.
 */
#include "KestovyProofreading/ProofreadingError.hpp"
#include "KestovyProofreading/ProofreadingResponseValidator.hpp"
#include "ProofreadingTestSupport.hpp"

#include <gtest/gtest.h>

#include <random>

namespace kestovy {
namespace {
namespace KESTOVY_UNITY_ID {

using testing::segment;
using testing::utterance;

// Builds one utterance per text, with IDs u0, u1 and so on and times i to i + 1, so the utterances
// keep input order when sorted by time and tests can refer to them by index.
std::vector<ProofreadingUtterance> utterances(std::initializer_list<std::string> list) {
    std::vector<ProofreadingUtterance> out;
    int i = 0;
    for (const std::string& text : list) {
        out.push_back(utterance(segment("u" + std::to_string(i), i, i + 1, text)));
        ++i;
    }
    return out;
}

// Validates once with no extra options and returns the error detail on refusal, or the word
// accepted when validate returns. A refusal with another error code still returns its detail, but
// the EXPECT records a failure. Exceptions other than ProofreadingError are not caught and fail
// the test.
std::string failureOf(std::string_view reply, const std::vector<ProofreadingUtterance>& targets) {
    try {
        ProofreadingResponseValidator().validate(reply, targets, {});
    } catch (const ProofreadingError& e) {
        EXPECT_EQ(e.code(), ProofreadingError::Code::invalidProviderResponse);
        return e.detail();
    }
    return "accepted";
}

// An exact echo and a fenced reply with blank lines and padded spaces both count as unchanged:
// every segment gets change type none, the fixed no-change reason, confidence 1.0 and no review
// flag.
TEST(ProofreadingResponseValidatorTest, EchoAndFencesGiveUnchangedSegments) {
    const auto targets = utterances({"今日は晴れです。", "明日は雨です。"});
    for (const char* reply : {"今日は晴れです。\n明日は雨です。", "```text\n今日は晴れです。\n\n  明日は雨です。  \n```"}) {
        const auto result = ProofreadingResponseValidator().validate(reply, targets, {});
        ASSERT_EQ(result.segments.size(), 2u) << reply;
        for (const auto& s : result.segments) {
            EXPECT_EQ(s.changeType, ProofreadingChangeType::none);
            EXPECT_EQ(s.reason, "変更なし");
            EXPECT_EQ(s.confidence, 1.0);
            EXPECT_FALSE(s.requiresReview);
        }
    }
}

// Length bounds traced from the cases. With 60 input chars, 19 reply chars is refused as
// summarized and 20 is the least accepted. With 59 input chars even a single char passes, so the
// short-reply check does not apply below 60. With 100 input chars, 360 passes and 361 is refused
// as too long. A lone fence or only whitespace counts as empty.
TEST(ProofreadingResponseValidatorTest, RefusesRepliesThatCannotBeUsed) {
    const auto sixty = utterances({std::string(60, 'a')});
    const auto fiftyNine = utterances({std::string(59, 'a')});
    const auto hundred = utterances({std::string(100, 'a')});
    struct Case {
        std::string reply;
        const std::vector<ProofreadingUtterance>* targets;
        std::string detail;
    } const cases[] = {
        {"```", &sixty, "empty provider response"},
        {"  \n ", &sixty, "empty provider response"},
        {std::string(19, 'b'), &sixty, "provider response too short (19 chars for 60 input chars); looks summarized"},
        {std::string(20, 'b'), &sixty, "accepted"},
        {"b", &fiftyNine, "accepted"},
        {std::string(360, 'b'), &hundred, "accepted"},
        {std::string(361, 'b'), &hundred, "provider response too long (361 chars for 100 input chars)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(failureOf(c.reply, *c.targets), c.detail) << c.reply.substr(0, 10);
    }
    // An empty target list is refused even though the reply is not empty.
    EXPECT_EQ(failureOf("x", {}), "no target utterances");
}

// Reply B then A against targets A then B aligns only B. Utterance u0 is reported as omitted and
// keeps its original text. The trailing A, which matches nothing after B, is dropped and noted on
// the last matched segment, and that segment is flagged for review.
TEST(ProofreadingResponseValidatorTest, AlignsOmittedInsertedAndMergedLines) {
    auto result = ProofreadingResponseValidator().validate("B\nA", utterances({"A", "B"}), {});
    ASSERT_EQ(result.segments.size(), 2u);
    EXPECT_EQ(result.segments[0].reviewNotes, (std::vector<std::string>{"provider omitted these lines; original text kept"}));
    EXPECT_EQ(result.segments[1].reviewNotes,
              (std::vector<std::string>{"provider inserted unmatched lines (dropped): A"}));
    EXPECT_TRUE(result.segments[1].requiresReview);

    // An extra line first lands on the first anchor.
    result = ProofreadingResponseValidator().validate("X\nA\nB", utterances({"A", "B"}), {});
    EXPECT_EQ(result.segments[0].reviewNotes.front(), "provider inserted unmatched lines (dropped): X");

    // Two utterances of one speaker merged into one line: one segment over both.
    result = ProofreadingResponseValidator().validate("今日は晴れ明日は雨", utterances({"今日は晴れ", "明日は雨"}), {});
    ASSERT_EQ(result.segments.size(), 1u);
    // The merged segment lists both member IDs, and its original text joins the two utterances
    // with a newline.
    EXPECT_EQ(result.segments[0].segmentIDs, (std::vector<std::string>{"u0", "u1"}));
    EXPECT_EQ(result.segments[0].originalText, "今日は晴れ\n明日は雨");

    // Two speakers and one line: the line is cut after the sentence end.
    std::vector<ProofreadingUtterance> two{
        utterance(segment("a", 0, 1, "今日は晴れです", "mic", "spk:mic:1")),
        utterance(segment("b", 1, 2, "明日は雨ですね", "mic", "spk:mic:2")),
    };
    result = ProofreadingResponseValidator().validate("今日は晴れです。明日は雨ですね。", two, {});
    ASSERT_EQ(result.segments.size(), 2u);
    // Each piece keeps its own utterance's speaker, as the speaker ID of the second segment shows.
    EXPECT_EQ(result.segments[0].correctedText, "今日は晴れです。");
    EXPECT_EQ(result.segments[1].correctedText, "明日は雨ですね。");
    EXPECT_EQ(result.segments[1].speakerID, "spk:mic:2");
}

// Segments a and b share start time 5, so only the identifier orders them; c starts at 1 and comes
// first, whatever the reply or target order.
TEST(ProofreadingResponseValidatorTest, SegmentsAreOrderedByTimeThenIdentifier) {
    std::vector<ProofreadingUtterance> targets{utterance(segment("b", 5, 6, "後")), utterance(segment("a", 5, 6, "先")),
                                               utterance(segment("c", 1, 2, "初"))};
    const auto result = ProofreadingResponseValidator().validate("後\n先\n初", targets, {});
    std::vector<std::string> ids;
    for (const auto& s : result.segments) ids.push_back(s.segmentID);
    EXPECT_EQ(ids, (std::vector<std::string>{"c", "a", "b"}));
}

// The plain table walk, as the alignment is defined.
std::vector<std::pair<std::size_t, std::size_t>> plainWalk(const std::vector<std::string>& a,
                                                           const std::vector<std::string>& b) {
    // L[i][j] holds the LCS length of the suffixes a[i..] and b[j..] and is filled from the end
    // backwards, so every cell the walk reads is ready.
    const std::size_t n = a.size(), m = b.size();
    std::vector<std::vector<int>> L(n + 1, std::vector<int>(m + 1, 0));
    for (std::size_t i = n; i-- > 0;)
        for (std::size_t j = m; j-- > 0;)
            L[i][j] = a[i] == b[j] ? L[i + 1][j + 1] + 1 : std::max(L[i + 1][j], L[i][j + 1]);
    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    std::size_t i = 0, j = 0;
    while (i < n && j < m) {
        // Equal items are paired at once; on a mismatch the walk skips in b only when that keeps
        // strictly more matches, so a tie skips in a. The validator must make the same tie choices
        // to produce identical pairs.
        if (a[i] == b[j]) {
            pairs.emplace_back(i++, j++);
        } else if (L[i + 1][j] < L[i][j + 1]) {
            ++j;
        } else {
            ++i;
        }
    }
    return pairs;
}

TEST(ProofreadingResponseValidatorTest, AlignmentEqualsThePlainTableWalk) {
    // The fixed seed makes the 10000 rounds repeatable. Sequences of 0 to 8 items over 1 to 5
    // letters give many repeats and ties, which is where tie-breaking shows.
    std::mt19937 random(7);
    const std::vector<std::string> alphabet{"a", "b", "c", "d", "e"};
    for (int round = 0; round < 10000; ++round) {
        std::vector<std::string> a(random() % 9), b(random() % 9);
        const std::size_t letters = 1 + random() % alphabet.size();
        for (auto& x : a) x = alphabet[random() % letters];
        for (auto& x : b) x = alphabet[random() % letters];
        ASSERT_EQ(ProofreadingResponseValidator::longestCommonSubsequence(a, b), plainWalk(a, b)) << round;
    }
    // Canonically equivalent texts match.
    EXPECT_EQ(ProofreadingResponseValidator::longestCommonSubsequence({"e\xCC\x81"}, {"\xC3\xA9"}).size(), 1u);
}

// With 100000 utterances and 600060 lines, a full table would hold about 6 times ten to the ten
// cells. The call must throw, with a detail naming both counts, rather than return; ADD_FAILURE
// catches a return.
TEST(ProofreadingResponseValidatorTest, RefusesATableTooLargeToAlign) {
    std::vector<std::string> many(100000);
    for (std::size_t i = 0; i < many.size(); ++i) many[i] = "u" + std::to_string(i % 50000);
    std::vector<std::string> lines(600060);
    for (std::size_t i = 0; i < lines.size(); ++i) lines[i] = "u" + std::to_string((i * 7) % 50000);
    try {
        ProofreadingResponseValidator::longestCommonSubsequence(many, lines);
        ADD_FAILURE();
    } catch (const ProofreadingError& e) {
        EXPECT_EQ(e.detail(), "provider response too large to align (600060 lines for 100000 utterances)");
    }
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy
