/*
 * Tests the summary Markdown builder, the title extractors and the transcript title picker by
 * feeding fixed inputs and comparing exact output strings. `renderMarkdown` and `sections` both
 * work from one `TranscriptFinalSummary` built by `weeklySync`. `overviewText`, `title` and
 * `titleCandidate` are checked as pure functions over raw text, including their length caps and
 * the inputs they reject. Nothing here touches files or a model.
 */
#include "KestovyRecordingSummary/RecordingSummaryMarkdown.hpp"
#include "SummaryTestSupport.hpp"

#include <gtest/gtest.h>

namespace kestovy {
namespace {
namespace KESTOVY_UNITY_ID {

using namespace RecordingSummaryMarkdownBuilder;
namespace titles = RecordingSummaryTitleExtractor;
namespace candidates = TranscriptTitleCandidateExtractor;

// One filled field per list: decisions, open questions and uncertain items are rendered, while
// `droppedCitations` never appears in any expected output below.
TranscriptFinalSummary weeklySync() {
    TranscriptFinalSummary final;
    final.decisions = {"Approve the budget"};
    final.openQuestions = {"When to hire?"};
    final.uncertainItems = {"Date unconfirmed"};
    final.droppedCitations = {"never shown"};
    return final;
}

// Sections follow a fixed order (overview, decisions, open questions, uncertain), and an empty
// title argument or a null one drops the `#` line.
TEST(SummaryMarkdown, RendersHeadingsInOrderAndLanguage) {
    auto final = weeklySync();
    EXPECT_EQ(renderMarkdown("Weekly sync", "Budget and hiring were reviewed.", final, "en-US"),
              "# Weekly sync\n\n## Overview\nBudget and hiring were reviewed.\n\n## Decisions\n- Approve the budget"
              "\n\n## Open Questions\n- When to hire?\n\n## Uncertain\n- Date unconfirmed");
    // "ja_JP" selects Japanese headings, but the bullet text is kept as given and is not
    // translated.
    EXPECT_EQ(renderMarkdown("T", "O", final, "ja_JP"),
              "# T\n\n## 概要\nO\n\n## 決定事項\n- Approve the budget\n\n## 確認事項\n- When to hire?\n\n## 不確かな点\n"
              "- Date unconfirmed");
    final.actionItems = {"Send the plan"};
    // "JA" in upper case also selects Japanese, and action items get their own heading.
    EXPECT_NE(renderMarkdown(std::nullopt, "O", final, "JA").find("## 対応事項\n- Send the plan"), std::string::npos);
    // "jp" is not treated as Japanese, so it falls back to English together with a null language
    // and "en-US". With no fields, only the placeholder overview is rendered.
    for (const std::optional<std::string>& english : std::vector<std::optional<std::string>>{"jp", "en-US", std::nullopt})
        EXPECT_EQ(renderMarkdown("", "", TranscriptFinalSummary{}, english), "## Overview\nNo overview was generated.");
    // Lower-case "ja" gets the Japanese placeholder text.
    EXPECT_EQ(renderMarkdown(std::nullopt, "", TranscriptFinalSummary{}, "ja"), "## 概要\n概要は生成されませんでした。");
}

TEST(SummaryMarkdown, SectionsLeaveOutUncertainItems) {
    auto final = weeklySync();
    final.markdown = renderMarkdown("Weekly sync", "Budget and hiring were reviewed.", final, "en-US");
    // Only three of the four rendered sections come back. Uncertain items are rendered in Markdown
    // but never become a section.
    const auto list = sections(final, "en-US");
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0], (RecordingSummarySection{"overview", "Overview", "Budget and hiring were reviewed."}));
    EXPECT_EQ(list[1], (RecordingSummarySection{"decisions", "Decisions", "- Approve the budget"}));
    EXPECT_EQ(list[2].id, "open-questions");

    // The parsed overview is empty and `decisions` is empty even though the Markdown lists one.
    TranscriptFinalSummary emptyOverview;
    emptyOverview.markdown = "OVERVIEW:\nDECISIONS:\n- x";
    emptyOverview.uncertainItems = {"only this"};
    // The only filled field is uncertain items, so no listed section applies. The single result is
    // an overview section titled in the requested language, and its body is the raw Markdown.
    const auto alone = sections(emptyOverview, "ja");
    ASSERT_EQ(alone.size(), 1u);
    EXPECT_EQ(alone[0].title, "概要");
    EXPECT_EQ(alone[0].body, emptyOverview.markdown);
}

TEST(SummaryMarkdown, OverviewText) {
    // Labels match regardless of case. Bullets are joined by spaces. A label line ends the
    // overview only when nothing follows its ASCII colon, so "Rate: high" stays and "終わり：" with a
    // full-width colon is read as text. Without labels, heading marks, `*` and `_` are stripped.
    const std::vector<std::pair<std::string, std::string>> table{
        {"OVERVIEW:\nThe team met.\nDECISIONS:\n- ship", "The team met."},
        {"## OverView\n- first point\n- second point\n## Decisions\n- x", "first point second point"},
        {"OVERVIEW:\nDECISIONS:\n- ship", ""},
        {"**OVERVIEW:**\n", "OVERVIEW:"},  // emphasis hides the label: read as plain text
        {"OVERVIEW:\nRate: high\n日本語:\nafter", "Rate: high"},
        {"OVERVIEW:\nline one\n終わり：\nline two", "line one 終わり： line two"},
        {"概要:\n本文です。\n", "本文です。"},
        {"# Heading\nplain *bold* text_here", "Heading plain bold texthere"},
        {"", ""},
    };
    for (const auto& [text, overview] : table) EXPECT_EQ(overviewText(text), overview) << text;
    // 800 characters of text with no label are cut to the 700-character cap.
    std::string longText;
    for (int i = 0; i < 800; ++i) longText += "a";
    EXPECT_EQ(overviewText(longText).size(), 700u);
}

TEST(SummaryMarkdown, Titles) {
    // Only the outer heading mark and emphasis are stripped, so the inner "#" survives.
    EXPECT_EQ(titles::title("# *# x*"), "# x");
    EXPECT_EQ(titles::labelledTitle("TITLE:\nQuarterly planning\nOVERVIEW:\nbody"), "Quarterly planning");
    EXPECT_EQ(titles::labelledTitle("**TITLE:** Launch review"), "Launch review");
    // Without a colon, "title" is not a label, so no labelled title is found.
    EXPECT_EQ(titles::labelledTitle("title\nSummary\noverview:\nx"), std::nullopt);
    // "SUMMARY" is rejected as a title. The `## Overview` heading is skipped and the first other
    // heading supplies the title.
    EXPECT_EQ(titles::title("TITLE: SUMMARY\n## Overview\n# Real title"), "Real title");
    // `labelledTitle` does not recognise the Japanese label.
    EXPECT_EQ(titles::labelledTitle("タイトル: 会議"), std::nullopt);
    // Generic headings in either language yield no title at all.
    EXPECT_EQ(titles::title("# 要約\n# Summary"), std::nullopt);
    std::string longTitle = "# ";
    for (int i = 0; i < 80; ++i) longTitle += "t";
    // An 80-character heading is cut to 72 characters.
    EXPECT_EQ(titles::title(longTitle)->size(), 72u);
    EXPECT_EQ(titles::strippedMarkdownDecorations("  ## **Plan**  "), "Plan");
}

TEST(SummaryMarkdown, TranscriptTitleCandidates) {
    // The candidate is the first sentence, ending at the first ". ".
    EXPECT_EQ(candidates::titleCandidate("Budget review for Q3. Then more."), "Budget review for Q3");
    // A first sentence that is too short gives no candidate; the longer text after it is not used
    // instead.
    EXPECT_EQ(candidates::titleCandidate("Short. But the rest is long enough"), std::nullopt);
    EXPECT_EQ(candidates::titleCandidate("aaaaaaaa"), std::nullopt);                     // 1 distinct, 2 needed
    EXPECT_EQ(candidates::titleCandidate("abababababababababab"), std::nullopt);         // 18+ needs 6 distinct
    // A Japanese full stop ends the sentence and is dropped.
    EXPECT_EQ(candidates::titleCandidate("来週の予算会議について話しましょう。"), "来週の予算会議について話しましょう");
    std::string long_;
    for (int i = 0; i < 60; ++i) long_ += static_cast<char>('a' + i % 26);
    // 60 characters with no sentence break are cut to 48.
    EXPECT_EQ(candidates::titleCandidate(long_)->size(), 48u);

    using testing::segment;
    // The segment at 1–2 s yields nothing because its first sentence "Tiny" is too short, so the
    // title comes from the segment at 5–6 s.
    EXPECT_EQ(candidates::makeTitle({segment(5, 6, "Second in time but long enough"), segment(1, 2, "Tiny. Yet this later part")}),
              "Second in time but long enough");
    // Every segment is too short, so no title is made.
    EXPECT_EQ(candidates::makeTitle({segment(1, 2, "no."), segment(3, 4, "ok")}), std::nullopt);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy
