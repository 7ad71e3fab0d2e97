/*
 * Tests the local topic-outline builder from tokens up. Runs of tokens become topic phrases,
 * phrases are filtered and scored, and overlapping ones merge into a distinct selection. Snippets
 * of text stand in when no phrase qualifies. makeDocument turns the chunks into a partial summary
 * document. The expected strings show the English and Japanese wording the builder emits, chosen
 * by the language the given detector returns.
 */
#include "KestovyRecordingSummary/RecordingSummaryPartialTopicBuilder.hpp"
#include "SummaryTestSupport.hpp"

#include <gtest/gtest.h>

namespace kestovy {
namespace {
namespace KESTOVY_UNITY_ID {

using testing::segment;
using testing::transcript;
using namespace RecordingSummaryPartialTopicBuilder;
using Strings = std::vector<std::string>;

TEST(TopicOutline, TokenRunsCloseAtStopTokensAndLoseEdgeTokens) {
    // えっと and の close runs, and edge words such as 今回 and 説明 are trimmed, which leaves 新機能 as a
    // one-token phrase.
    EXPECT_EQ(topicPhrases(Strings{"えっと", "今回", "の", "新機能", "の", "説明"}, "ja"),
              (std::vector<TopicPhrase>{{"新機能", 1}}));
    // Edge tokens go from both ends: 説明 before, 内容 and 今回 after. When none remain, the result is
    // empty.
    EXPECT_EQ(trimmedTopicTokens({"説明", "新機能", "内容", "今回"}), Strings{"新機能"});
    EXPECT_TRUE(trimmedTopicTokens({"説明", "予定"}).empty());
    // A run closes at 5 tokens; punctuation-only tokens close it too.
    EXPECT_EQ(topicPhrases(Strings{"API", "migration", "plan", "needs", "review", "Budget", "Q3", "!!", "Cloud", "cost"},
                           "en"),
              (std::vector<TopicPhrase>{{"API migration plan needs review", 5}, {"Budget Q3", 2}, {"Cloud cost", 2}}));
    // Under a Japanese language code, whatever its case or separator, の is dropped and the tokens
    // join without spaces. Otherwise they join with spaces, with "the" dropped. A phrase of stop
    // words alone gives nothing.
    EXPECT_EQ(makeTopicPhrase({"予算", "の", "会議"}, "JA_jp"), (TopicPhrase{"予算会議", 2}));
    EXPECT_EQ(makeTopicPhrase({"Budget", "the", "Review"}, std::nullopt), (TopicPhrase{"Budget Review", 2}));
    EXPECT_EQ(makeTopicPhrase({"the", "of"}, "en"), std::nullopt);
}

TEST(TopicOutline, UsableAndWeakPhrases) {
    struct Case {
        std::string phrase;
        std::int64_t tokens;
        bool usable;
    };
    // Pins the filter case by case. Case matters for a single Latin token, the one-token and
    // two-token forms of 効率的 differ, and of the single Japanese words only カメラ passes.
    const std::vector<Case> table{
        {"AI", 1, true},         {"ai", 1, false},         {"効率的", 1, false},  {"効率的", 2, true},
        {"x", 2, false},         {"ですよね", 2, false},   {"そうそう", 2, false}, {"資料", 2, false},
        {"アカウント", 1, false}, {"カメラ", 1, true},      {"Budget", 1, true},   {"予算", 1, false},
    };
    for (const auto& c : table) EXPECT_EQ(isUsableTopicPhrase(c.phrase, c.tokens), c.usable) << c.phrase;
    // Empty text is weak, while Latin letters alone make a phrase strong.
    EXPECT_TRUE(isWeakJapaneseTopicPhrase(""));
    EXPECT_TRUE(isWeakJapaneseTopicPhrase("ですね"));
    EXPECT_TRUE(isWeakJapaneseTopicPhrase("、。"));  // no katakana, kanji or other alphanumeric
    EXPECT_FALSE(isWeakJapaneseTopicPhrase("abc"));
}

TEST(TopicOutline, RankingAndDistinctSelection) {
    const TopicOccurrence frequent{"新機能名", 1, 3, 50};   // 9 + 1 = 10
    const TopicOccurrence longer{"予算計画の見直し", 2, 1, 0};  // 2 + 3 + 2 = 7
    EXPECT_DOUBLE_EQ(rankScore(frequent), 10);
    EXPECT_DOUBLE_EQ(rankScore(longer), 7);
    // Ties in score go to the earlier start: efgh starts at 2 and abcd at 5, and both score 4.
    std::vector<TopicOccurrence> ranked{longer, frequent, {"同点の話題", 1, 1, 5}, {"同点の話題ア", 1, 1, 2}};
    ranked[2].text = "abcd";  // 3 + 1 = 4
    ranked[3].text = "efgh";  // 4, earlier start
    sortByRank(ranked);
    EXPECT_EQ(ranked[0].text, "新機能名");
    EXPECT_EQ(ranked[2].text, "efgh");
    EXPECT_EQ(ranked[3].text, "abcd");

    // A longer phrase holding a chosen one replaces it in place when its count is at
    // least half; otherwise it is dropped, also when the selection is full.
    const std::vector<TopicOccurrence> occurrences{
        {"API", 1, 4, 0}, {"Cloud", 1, 4, 0}, {"API gateway", 2, 2, 0}, {"Cloud costs", 2, 1, 0}, {"Zone", 1, 1, 0}};
    // Ranked by count, API and Cloud fill the two places. API gateway has 2 against API's 4,
    // enough to replace it. Cloud costs has 1 against 4 and is dropped, and Zone finds no room.
    EXPECT_EQ(selectDistinctTopics(occurrences, 2), (Strings{"API gateway", "Cloud"}));
    EXPECT_EQ(selectDistinctTopics({{"AI", 1, 5, 0}, {"AI chips", 2, 1, 0}}, 5), (Strings{"AI", "AI chips"}));
}

TEST(TopicOutline, Snippets) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> table{
        {"- はい、来週の予算会議について相談します。次の話", "来週の予算会議について相談します"},
        {"あの、はいはい、はい、そうですか", std::nullopt},  // three はい after the opening word
        {"はいはい、はい、そうですか", "はい、はい、そうですか"},
        {"予算会議、来週の金曜日に実施します", "予算会議、来週の金曜日に実施します"},  // "、" only 4 characters in
        {"来週の予算会議について、金曜日に実施します", "来週の予算会議について"},
        {"。来週の予算会議について", std::nullopt},
        {"short", std::nullopt},
    };
    // The cases cover the main snippet rules. A leading bullet and an opening はい are removed. The
    // text is cut at 。 or at a 、 far enough in. There is no snippet for text starting with
    // punctuation, text too short, or several はい after an opening word.
    for (const auto& [text, snippet] : table) EXPECT_EQ(topicSnippet(text), snippet) << text;
}

TEST(TopicOutline, TopicsCountSegmentsNotRepeats) {
    // Makes one-second segments starting at the given time.
    const auto once = [](double t, std::string text) { return segment(t, t + 1, std::move(text)); };
    // A phrase repeated inside one segment counts once there: "budget plan" is no
    // candidate, "cloud pricing" (two segments) is, and so are capitals met once.
    EXPECT_EQ(topics({once(0, "budget plan and budget plan"), once(2, "cloud pricing"), once(4, "and cloud pricing"),
                      once(6, "the API")},
                     "en", 5),
              (Strings{"cloud pricing", "API"}));
    // No candidate phrase (all-hiragana runs are weak): distinct snippets, at most the limit.
    EXPECT_EQ(topics({once(0, "いろいろとかんがえておきます"), once(2, "いろいろとかんがえておきます。はい"),
                      once(4, "あの、ぜんぶまとめておきましょう"), once(6, "もうひとつのわだいがあります")},
                     "ja", 2),
              (Strings{"いろいろとかんがえておきます", "ぜんぶまとめておきましょう"}));
}

// Six chunks ten seconds apart. Only the last two say "Zebra crossing project", so its absence
// shows that chunks five and six were not read.
std::vector<TranscriptSummaryChunk> sixChunks() {
    std::vector<TranscriptSummaryChunk> chunks;
    for (int i = 0; i < 6; ++i) {
        const std::string text = i < 4 ? "the Budget API review" : "Zebra crossing project";
        chunks.push_back({"chunk-" + std::to_string(i + 1), i * 10.0, i * 10.0 + 5,
                          {segment(i * 10.0, i * 10.0 + 5, text)}});
    }
    return chunks;
}

TEST(TopicOutline, DocumentUsesOnlyTheFirstFourChunks) {
    const auto chunks = sixChunks();
    std::vector<TranscriptSegment> all;
    for (const auto& c : chunks) all.push_back(c.segments[0]);
    // A default date and a detector fixed to "en" keep the output fixed. The rejection reason
    // follows the fixed diagnostic line.
    const auto d = makeDocument(transcript(all), chunks, host::Date{}, "Summary rejected: x", testing::fixedLanguage("en"));
    const std::string notice = "This is a partial summary of a long transcript, intended only as a rough topic overview.";
    EXPECT_EQ(d.title, "Recording topic overview");
    EXPECT_EQ(d.final.markdown, "# Recording topic overview\n\n## Overview\n" + notice +
                                    " From the available portion, the main topics include Budget API review.\n\n"
                                    "## Uncertain\n- " + notice);
    ASSERT_EQ(d.chunks.size(), 4u);
    // Each chunk carries its own key points and has the partial-summary notice as its uncertain
    // item.
    EXPECT_EQ(d.chunks[3].keyPoints, Strings{"Budget API review"});
    EXPECT_EQ(d.chunks[3].uncertainItems, Strings{notice});
    EXPECT_EQ(d.metadata.generatorName, "local-topic-outline");
    EXPECT_EQ(d.diagnostics,
              (Strings{"Partial topic outline generated from the beginning of a long transcript.", "Summary rejected: x"}));
    EXPECT_EQ(d.sections.size(), 1u);
}

TEST(TopicOutline, JapaneseDocumentWithoutTopics) {
    const std::vector<TranscriptSummaryChunk> chunks{{"chunk-1", 0, 2, {segment(0, 1, "はいはい"), segment(1, 2, "うん")}}};
    // The detector's "ja-JP" selects the Japanese wording. Filler-only segments give no topic, so
    // the overview uses the fixed sentence in place of a topic list.
    const auto d = makeDocument(transcript(chunks[0].segments.copied()), chunks, host::Date{}, "r", testing::fixedLanguage("ja-JP"));
    const std::string notice = "長いテキストにつき途中までの要約です。全文の精密な要約ではなく、大まかな話題確認用です。";
    EXPECT_EQ(d.title, "録音内容の概略");
    EXPECT_EQ(d.final.markdown, "# 録音内容の概略\n\n## 概要\n" + notice + " 確認できた範囲から、大まかな話題だけを抽出しました。"
                                "\n\n## 不確かな点\n- " + notice);
    EXPECT_TRUE(d.chunks[0].keyPoints.empty());
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy
