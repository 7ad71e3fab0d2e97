/*
 * Tests for the checks run on a finished recording summary: the quality gate's rejection reasons
 * and their order, the grounding validator that drops items unsupported by the transcript, and the
 * language policy that compares script counts with the expected language. Documents are built with
 * the same Markdown builder the generators use, so the gate sees realistic text. A reference
 * normaliser written plainly in this file is compared, over seeded random inputs, with the
 * validator's own normalised source and its trigram lookup.
 */
#include "KestovyRecordingSummary/RecordingSummaryChecks.hpp"
#include "KestovyRecordingSummary/RecordingSummaryMarkdown.hpp"
#include "Host/Text/Text.hpp"
#include "KestovyRecordingSummary/TranscriptSummaryText.hpp"
#include "SummaryTestSupport.hpp"

#include <gtest/gtest.h>

#include <random>

namespace kestovy {
namespace {
namespace KESTOVY_UNITY_ID {

using testing::segment;
using testing::transcript;
namespace gate = RecordingSummaryQualityGate;
namespace grounding = TranscriptSummaryGroundingValidator;
namespace language = TranscriptSummaryLanguagePolicy;

// A small document the way generators build it: Markdown and sections from the lists.
RecordingSummaryDocument document(std::string overview, std::vector<std::string> decisions = {},
                                  std::optional<std::string> generator = std::nullopt,
                                  std::vector<std::string> uncertain = {}) {
    // The overview is passed to the builder as its own argument. Decisions and uncertain items are
    // taken from d.final.
    RecordingSummaryDocument d;
    d.metadata.generatorName = std::move(generator);
    d.final.decisions = std::move(decisions);
    d.final.uncertainItems = std::move(uncertain);
    d.final.markdown = RecordingSummaryMarkdownBuilder::renderMarkdown(std::nullopt, overview, d.final, "en");
    d.sections = RecordingSummaryMarkdownBuilder::sections(d.final, "en");
    // Sections are built from the lists first, so section 0 is assumed to be the overview before
    // its body is replaced.
    d.sections[0].body = overview;  // as a model's own sections keep it, lines and all
    return d;
}

std::string repeated(std::string_view text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

TEST(SummaryChecks, QualityGateReasonsInOrder) {
    const std::string good = "The team reviewed the budget and agreed on hiring.";
    const std::string listOverview = "- first utterance here\n- second utterance here";
    RecordingSummaryDocument blank;
    blank.metadata.generatorName = "local-extractive-fallback";
    struct Case {
        const char* name;
        RecordingSummaryDocument doc;
        std::optional<std::string> reason;
    };
    // The blank case shows the order: an empty document is reported as empty even though its
    // generator is the extractive fallback. Placeholder checks still apply to the outline
    // generator, which is exempt only from the list check.
    const std::vector<Case> cases{
        {"good", document(good, {"Approve the budget"}), std::nullopt},
        {"blank", blank, "summary is empty"},
        {"extractive", document(good, {}, "local-extractive-fallback"), "summary is local extractive fallback"},
        {"placeholder", document(good, {"特になし"}), "summary contains empty placeholder items"},
        {"placeholder in any case", document(good, {"There were NO DECISIONS today"}, "foundation-models"),
         "summary contains empty placeholder items"},
        {"blank item", document(good, {}, std::nullopt, {"   "}), "summary contains empty placeholder items"},
        {"negative ending needs 具体的な", document(good, {"具体的な決定は行われませんでした"}),
         "summary contains empty placeholder items"},
        {"negative ending alone", document(good, {"決定は行われませんでした"}), std::nullopt},
        {"list overview", document(listOverview), "overview looks like raw transcript excerpts"},
        {"numbered overview", document("1. one thing\n2) another"), "overview looks like raw transcript excerpts"},
        {"fullwidth numbered overview", document("１. 一つ目\n２) 二つ目"), "overview looks like raw transcript excerpts"},
        {"ideographic numerals are prose", document("一. 一つ目\n二) 二つ目"), std::nullopt},
        {"one list line", document("- only one line\nand prose"), std::nullopt},
        {"outline exemption", document(listOverview, {}, "local-topic-outline"), std::nullopt},
        {"outline still checks placeholders", document(listOverview, {"該当なし"}, "local-topic-outline"),
         "summary contains empty placeholder items"},
        {"third repetition", document(good + " " + good), "summary contains repeated sentences"},
        {"short sentences never repeat", document("Ok. Ok. Ok. Ok. Ok."), std::nullopt},
    };
    // rejectionReason returns the first failing reason, or nullopt when every check passes.
    for (const auto& c : cases) EXPECT_EQ(gate::rejectionReason(c.doc), c.reason) << c.name;
}

// A partial summary carries its notice in the overview and as an uncertain item, so the
// notice stands in the text more than twice; that alone is no repetition.
TEST(SummaryChecks, PartialNoticeIsNoRepetition) {
    const std::string good = "The team reviewed the budget and agreed on hiring.";
    for (const bool japanese : {false, true}) {
        const std::string notice(summary_text::partialSummaryNotice(japanese));
        // The notice stands in the overview and in the uncertain items, and that alone passes.
        EXPECT_EQ(gate::rejectionReason(document(notice + "\n" + good, {}, "foundation-models", {notice})),
                  std::nullopt)
            << japanese;
        // A real repeated sentence next to the notice is still rejected.
        EXPECT_EQ(gate::rejectionReason(document(notice + "\n" + good + " " + good, {}, "foundation-models", {notice})),
                  "summary contains repeated sentences")
            << japanese;
    }
}

TEST(SummaryChecks, FillerOverviewNeeds120CharactersAndFourFillers) {
    const std::string fillers = "なんかまあはいうん";  // 4 occurrences, 9 characters
    // 9 + 110 = 119 characters fails the length rule. One more character reaches 120 and trips the
    // check.
    EXPECT_FALSE(gate::overviewLooksLikeTranscriptList(document(fillers + repeated("x", 110))));
    EXPECT_TRUE(gate::overviewLooksLikeTranscriptList(document(fillers + repeated("x", 111))));
    // With only three fillers, even 207 characters pass.
    EXPECT_FALSE(gate::overviewLooksLikeTranscriptList(document("なんかまあはい" + repeated("x", 200))));
}

TEST(SummaryChecks, GroundingOfLatinItemsBySignificantTerms) {
    const auto source = grounding::normalizedSource(
        transcript({segment(0, 1, "We reviewed the quarterly budget."), segment(1, 2, "Hiring starts in March!")}));
    // Segments are joined, lower-cased, and each run of punctuation becomes one space. Trailing
    // punctuation leaves no space at the end.
    EXPECT_EQ(source.text, "we reviewed the quarterly budget hiring starts in march");
    const std::vector<std::pair<std::string, bool>> table{
        {"...!", true},                                  // empty after normalising
        {"Quarterly BUDGET", true},                      // a substring of the source
        {"budget planning meeting", false},              // 1 of 3 terms, ⌈1.05⌉ = 2 needed
        {"budget hiring meeting", true},                 // 2 of 3
        {"marketing", false},                            // the one term must be found
        {"quarter", true},                               // inside a longer source word
        {"a big win", true},                             // no term of 4+ characters
    };
    for (const auto& [item, grounded] : table) EXPECT_EQ(grounding::isGrounded(item, source), grounded) << item;
}

TEST(SummaryChecks, GroundingOfJapaneseItemsByTrigrams) {
    const auto source = grounding::normalizedSource(transcript({segment(0, 1, "来週の予算会議で新機能の説明をします。")}));
    const std::vector<std::pair<std::string, bool>> table{
        {"予算会議", true},                  // substring
        {"来週の予算会議と説明", true},      // grams 来週の 週の予 の予算 予算会 算会議 会議と 議と説 と説明: 5 of 8
        {"会議", true},                      // substring, though one gram only
        {"会食", false},                     // one gram, 2 needed
        {"ました", true},                    // the stop gram leaves no gram
        {"来週 abc の予算", true},           // Latin and spaces do not break a gram
        {"まったく別の話題です", false},
    };
    for (const auto& [item, grounded] : table) EXPECT_EQ(grounding::isGrounded(item, source), grounded) << item;
    // Non-Japanese scalars are skipped rather than breaking a gram, so "aあいbう" gives the single
    // gram "あいう".
    EXPECT_EQ(grounding::japaneseCharacterGrams("aあいbう", 3), (std::vector<std::string>{"あいう"}));
    EXPECT_EQ(grounding::japaneseCharacterGrams("xyz", 3), std::vector<std::string>{});
}

// The plain definition: the texts joined by spaces, lower-cased as a whole, scalars that
// are neither Japanese script nor letters, marks or numbers turned into single spaces.
std::string plainNormalizedSource(const std::vector<std::string>& texts) {
    // Segments are joined with single spaces before lower-casing, so case mapping sees the whole
    // text at once.
    std::string joined;
    for (std::size_t i = 0; i < texts.size(); ++i) joined += (i == 0 ? "" : " ") + texts[i];
    const auto lower = host::Text::lowercased(joined);
    std::string out;
    // gap marks that skipped scalars came before this one. The out.empty() check drops leading
    // gaps, and trailing gaps never emit a space.
    bool gap = false;
    summary_text::forEachScalar(lower, [&](char32_t scalar, std::size_t offset, std::size_t length) {
        if (summary_text::isJapaneseScript(scalar) || host::Text::isAlphanumeric(scalar)) {
            if (gap && !out.empty()) out.push_back(' ');
            gap = false;
            out.append(lower, offset, length);
        } else {
            gap = true;
        }
    });
    return out;
}

TEST(SummaryChecks, GroundingSourceMatchesNormalisingTheJoinedText) {
    // Final sigma, dotted capital I, sharp s, combining marks, case-ignorable apostrophes,
    // Japanese, full-width digits, emoji and ill-formed bytes, at segment edges too.
    const std::vector<std::string> pieces{"A", "z", "7", " ", ".", "'", "-", "\t", "ΟΔΟΣ", "Σ", "ς", "İ", "ß",
                                          "e\xCC\x81", "会議", "カタカナ", "ー", "１２", "😀", "\xE3\x81", "\xFF", "Ǆ"};
    // A fixed seed keeps the 400 random rounds the same on every run.
    std::mt19937 random(24);
    for (int round = 0; round < 400; ++round) {
        // Each round uses 0 to 4 segments, each of 0 to 6 random pieces, including empty texts.
        std::vector<std::string> texts(random() % 5);
        std::vector<TranscriptSegment> segments;
        for (auto& text : texts) {
            const auto length = random() % 7;
            for (unsigned k = 0; k < length; ++k) text += pieces[random() % pieces.size()];
            segments.push_back(segment(0, 1, text));
        }
        const auto expected = plainNormalizedSource(texts);
        const auto source = grounding::normalizedSource(transcript(segments));
        ASSERT_EQ(source.text, expected) << ::testing::PrintToString(texts);
        // The trigram index never turns away a part of the text.
        for (std::size_t from = 0; from < expected.size(); from += 3) {
            ASSERT_TRUE(source.contains(std::string_view(expected).substr(from, 1 + random() % 9)));
        }
        // With one text there is no joining, so normalize alone must match the reference.
        if (texts.size() == 1) {
            ASSERT_EQ(grounding::normalize(texts[0]), expected);
        }
    }
}

TEST(SummaryChecks, ValidateMovesUnsupportedItemsAndRerenders) {
    const auto meeting = transcript({segment(0, 5, "We agreed to approve the budget for the design team."),
                                     segment(5, 9, "Hiring for the platform team starts in March.")});
    RecordingSummaryDocument d;
    d.title = "Sync";
    d.metadata.primaryLanguage = "en";
    d.final.decisions = {"Approve the budget", "Cancel the offsite trip", "Relocate headquarters downtown"};
    d.final.actionItems = {"Hiring platform team"};
    d.final.openQuestions = {"Whether quantum computing matters"};
    d.final.droppedCitations = {"earlier"};
    d.final.markdown = "OVERVIEW:\nBudget and hiring.\n";
    TranscriptChunkSummary chunk;
    chunk.keyPoints = {"budget approval", "unrelated satellite launch"};
    chunk.droppedCitations = {"old"};
    d.chunks = {chunk};
    d.diagnostics = {"first"};

    // "Hiring platform team" is kept because all three of its terms occur in the source.
    const auto v = grounding::validate(d, meeting);
    EXPECT_EQ(v.final.decisions, (std::vector<std::string>{"Approve the budget"}));
    EXPECT_EQ(v.final.actionItems, (std::vector<std::string>{"Hiring platform team"}));
    // Unsupported final items are appended to the existing droppedCitations in list order:
    // decisions first, then open questions.
    EXPECT_EQ(v.final.droppedCitations,
              (std::vector<std::string>{"earlier", "Cancel the offsite trip", "Relocate headquarters downtown",
                                        "Whether quantum computing matters"}));
    EXPECT_EQ(v.chunks[0].keyPoints, (std::vector<std::string>{"budget approval"}));
    // Chunk key points are moved the same way, into the chunk's own droppedCitations.
    EXPECT_EQ(v.chunks[0].droppedCitations, (std::vector<std::string>{"old", "unrelated satellite launch"}));
    // The diagnostic counts only the three final items, not the chunk drop.
    EXPECT_EQ(v.diagnostics, (std::vector<std::string>{"first", "Dropped 3 unsupported summary item(s)."}));
    // The Markdown is re-rendered with "# title" and "## " headings, taking the overview from the
    // old OVERVIEW block. Open Questions is left out because it is now empty.
    EXPECT_EQ(v.final.markdown, "# Sync\n\n## Overview\nBudget and hiring.\n\n## Decisions\n- Approve the budget\n\n"
                                "## Action Items\n- Hiring platform team");
    EXPECT_EQ(v.sections.size(), 3u);

    // Chunk drops alone add no diagnostic, and the Markdown is still rebuilt.
    auto onlyChunks = d;
    onlyChunks.final.decisions = {"Approve the budget"};
    onlyChunks.final.actionItems.clear();
    onlyChunks.final.openQuestions.clear();
    const auto w = grounding::validate(onlyChunks, meeting);
    EXPECT_EQ(w.diagnostics, (std::vector<std::string>{"first"}));
    EXPECT_EQ(w.final.markdown.rfind("# Sync", 0), 0u);

    // No usable transcript text: nothing is validated.
    EXPECT_EQ(grounding::validate(d, transcript({segment(0, 1, "…!?")})), d);
}

TEST(SummaryChecks, LanguagePolicy) {
    const std::string english = "The budget was approved today";  // 24 ASCII letters
    // An underscore region code still counts as Japanese, and plain English text for it is a
    // mismatch.
    EXPECT_TRUE(language::isLanguageMismatch(english, "ja_JP"));
    EXPECT_FALSE(language::isLanguageMismatch(english, "en"));
    // For "ja", four Japanese scalars beside 24 letters are a mismatch, while six pass.
    EXPECT_TRUE(language::isLanguageMismatch(english + "会議です", "ja"));  // 4 Japanese scalars
    EXPECT_FALSE(language::isLanguageMismatch(english + "会議です会議", "ja"));
    // For "en", seven Japanese scalars are enough to be a mismatch.
    EXPECT_TRUE(language::isLanguageMismatch(english + "予算会議でした", "en"));  // 7 Japanese scalars
    EXPECT_TRUE(language::isLanguageMismatch("Short text", "en"));                 // under 20 letters
    const auto counts = language::scriptCounts("ｱ会議 abc ・ー");
    // The middle dot and the long-vowel mark count as Japanese. Spaces count as neither script.
    EXPECT_EQ(counts.japanese, 4u);  // the half-width katakana is outside the ranges
    EXPECT_EQ(counts.latin, 3u);

    RecordingSummaryDocument d;
    d.title = "T";
    d.final.markdown = "M";
    d.sections = {{"overview", "Overview", "B"}, {"decisions", "Decisions", "- x"}};
    // summaryText joins, by newlines, the title, the Markdown, then each section's title and body.
    EXPECT_EQ(language::summaryText(d), "T\nM\nOverview\nB\nDecisions\n- x");
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy
