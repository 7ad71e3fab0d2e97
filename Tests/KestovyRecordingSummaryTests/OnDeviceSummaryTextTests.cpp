/*
 * Tests for the prompt text, the reply parsing and the partial-summary helpers that the on-device
 * generator exposes as static members, called here through the alias G. Each test calls one group
 * of helpers on small inputs and compares the exact strings or lists: plan limits, time labels,
 * instructions in English and Japanese, budgeted transcript and note lines, section headers, chunk
 * and final reply parsing, the partial notice, sections and local topic snippets. The tests share
 * no state. Only the chunkOf helper builds shared input.
 */
#include "KestovyRecordingSummary/FoundationModelsMeetingSummaryGenerator.hpp"
#include "SummaryTestSupport.hpp"

#include "Host/LanguageModel/LanguageModel.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace kestovy {
namespace {
namespace KESTOVY_UNITY_ID {

using G = FoundationModelsMeetingSummaryGenerator;
using testing::segment;

// Builds a chunk whose time span runs from the first segment's start to the last segment's end, so
// the list must not be empty.
TranscriptSummaryChunk chunkOf(std::string id, std::vector<TranscriptSegment> segments) {
    TranscriptSummaryChunk chunk{std::move(id), segments.front().startTime, segments.back().endTime, std::move(segments)};
    return chunk;
}

TEST(OnDeviceSummaryPrompts, PlanKeepsAtMostFourChunks) {
    std::vector<TranscriptSummaryChunk> chunks;
    for (int i = 1; i <= 5; ++i) chunks.push_back(chunkOf("chunk-" + std::to_string(i), {segment(i, i + 1, "x")}));
    // The plan keeps only the first four chunks and sets partialReason only when chunks were
    // dropped, naming both counts.
    auto four = G::generationPlan({chunks.begin(), chunks.begin() + 4});
    EXPECT_EQ(four.chunks.size(), 4U);
    EXPECT_FALSE(four.partialReason);
    auto five = G::generationPlan(chunks);
    EXPECT_EQ(five.chunks.size(), 4U);
    EXPECT_EQ(five.partialReason, "Long transcript limited to the first 4 of 5 chunk(s).");
}

TEST(OnDeviceSummaryPrompts, TimeTextRoundsAndSaturates) {
    // Seconds round to the nearest whole second before the split, so 59.5 becomes 60 and shows as
    // 1:00.
    EXPECT_EQ(G::timeText(5.4), "0:05");
    EXPECT_EQ(G::timeText(59.5), "1:00");
    // Minutes are not carried into hours: 3905 is 65 × 60 + 5.
    EXPECT_EQ(G::timeText(3905), "65:05");
    EXPECT_EQ(G::timeText(-3), "0:00");
    EXPECT_EQ(G::timeText(std::numeric_limits<double>::quiet_NaN()), "0:00");
    // Huge input clamps to the int64 maximum 9223372036854775807, which is 153722867280912930
    // minutes and 7 seconds. Negative values and NaN become zero.
    EXPECT_EQ(G::timeText(1e300), "153722867280912930:07");  // int64 max seconds
}

TEST(OnDeviceSummaryPrompts, InstructionsInBothLanguages) {
    EXPECT_EQ(G::chunkInstructions(std::string("en-US")),
              "You summarize meeting transcript excerpts for a local desktop recording app.\n"
              "Keep output terse, factual, and grounded only in the transcript.\n"
              "Do not paste raw transcript lines. Do not repeat the same point.\n"
              "Prefer the transcript language: en-US.\n"
              "Return exactly these sections:\nKEY POINTS:\nRISKS:\nENTITIES:\nUNCERTAIN:\n"
              "Use 3-6 bullet lines under KEY POINTS. Keep each bullet under 80 characters.\n"
              "Leave a section empty if nothing is supported.");
    // With no language code, the instructions ask for the transcript's own language in place of a
    // named code.
    EXPECT_NE(G::chunkInstructions(std::nullopt).find("Use the same language as the transcript.\nReturn"),
              std::string::npos);
    // Every code here starts with "ja" in some letter case, with "-" or "_" or nothing after it,
    // and each one selects the Japanese text.
    for (const char* code : {"ja", "ja-JP", "JA_jp", "jav"}) {
        const auto text = G::chunkInstructions(std::string(code));
        EXPECT_EQ(text.rfind("あなたは デスクトップ録音アプリのために", 0), 0U) << code;
        EXPECT_EQ(text.substr(text.size() - std::string("根拠がない見出しは空にしてください。").size()),
                  "根拠がない見出しは空にしてください。");
    }
    EXPECT_EQ(G::finalInstructions(std::nullopt),
              "You combine meeting notes into a concise final summary.\nWrite in the transcript language.\n"
              "Do not invent decisions, tasks, people, or deadlines.\nDo not repeat the same point.\n"
              "TITLE must be a short topic label for the whole conversation, not an opening quote.\n"
              "Return exactly these sections:\nTITLE:\nOVERVIEW:\nDECISIONS:\nACTION ITEMS:\nOPEN QUESTIONS:\n"
              "UNCERTAIN:\nOVERVIEW must be a short paragraph, not bullets. Use bullets only for DECISIONS, ACTION "
              "ITEMS, OPEN QUESTIONS, and UNCERTAIN.");
    // In the Japanese final instructions the section labels stay English. Only the bullet rule is
    // in Japanese.
    const auto ja = G::finalInstructions(std::string("ja"));
    EXPECT_EQ(ja.rfind("あなたは会議・作業メモを、短く読みやすい最終要約にまとめます。\n", 0), 0U);
    EXPECT_NE(ja.find("\nUNCERTAIN:\nDECISIONS、ACTION ITEMS、OPEN QUESTIONS、UNCERTAIN は日本語の箇条書きにしてください。"),
              std::string::npos);
}

TEST(OnDeviceSummaryPrompts, TranscriptLinesFitTheLimit) {
    const std::vector<TranscriptSegment> segments{segment(5, 12, "来週までに見積もりを出します"),
                                                  segment(13, 20, "A much longer second line that will not fit"),
                                                  segment(21, 22, "ok")};
    // Each segment renders as "[start-end] mic: text", and lines are joined by single newlines.
    EXPECT_EQ(G::compactTranscriptLines(segments, 1000),
              "[0:05-0:12] mic: 来週までに見積もりを出します\n[0:13-0:20] mic: A much longer second line that will "
              "not fit\n[0:21-0:22] mic: ok");
    // The first line is 17 ASCII characters plus 14 Japanese ones, 31 in all, and fits 40. In
    // UTF-8 it is 59 bytes, so the limit counts characters, not bytes.
    EXPECT_EQ(G::compactTranscriptLines(segments, 40), "[0:05-0:12] mic: 来週までに見積もりを出します");
    EXPECT_EQ(G::compactTranscriptLines(segments, 10), "");
    // The prompt header is kept whole even when the limit leaves no room for transcript lines.
    EXPECT_EQ(G::chunkPrompt(segments, 10),
              "Summarize this transcript excerpt.\nIgnore filler-only utterances and wording noise. Preserve "
              "concrete topics, concerns, decisions, and next steps.\n\n");
}

TEST(OnDeviceSummaryPrompts, ChunkNotesCompactionAndFinalPrompt) {
    // Note a renders as "id start-end: key points joined by ' / '", then " Risks: " and its risks.
    TranscriptChunkSummary a{"chunk-1", 0, 60, {"予算の見直し", "採用計画"}, {"納期遅延"}, {}, {}, {}};
    // The 200-character id makes this note longer than any limit used below.
    TranscriptChunkSummary longNote{std::string(200, 'x'), 60, 120, {"k"}, {}, {}, {}, {}};
    // An end of 1198 seconds shows as 19:58.
    TranscriptChunkSummary c{"chunk-3", 120, 1198, {"b"}, {}, {}, {}, {}};
    EXPECT_EQ(G::compactChunkSummaryLines({a}, 2400), "chunk-1 0:00-1:00: 予算の見直し / 採用計画 Risks: 納期遅延");
    // The long note is skipped, the later short one still fits, the omission line too.
    EXPECT_EQ(G::compactChunkSummaryLines({a, longNote, c}, 150),
              "chunk-1 0:00-1:00: 予算の見直し / 採用計画 Risks: 納期遅延\n\nchunk-3 2:00-19:58: b\n\n"
              "Omitted 1 chunk note(s) due to prompt budget.");
    // Limit 10: nothing fits and the omission line does not either.
    EXPECT_EQ(G::compactChunkSummaryLines({a}, 10), "");
    // An empty note list yields an empty string and no omission line.
    EXPECT_EQ(G::compactChunkSummaryLines({}, 100), "");
    // The English final prompt is its fixed header, a blank line, then the compacted notes.
    EXPECT_EQ(G::finalPrompt({c}, std::nullopt, 2400),
              "Create a final meeting summary from these chunk notes.\nReflect the whole recording, not just the "
              "opening.\nTITLE must be a short topic label for the whole conversation, not an opening quote.\n"
              "OVERVIEW must be a concise paragraph, not a bullet list.\n\nchunk-3 2:00-19:58: b");
    // With no notes, the Japanese prompt ends right after the header's blank line.
    EXPECT_EQ(G::finalPrompt({}, std::string("ja"), 2400),
              "次のチャンク要約から、最終要約を日本語で作成してください。\n"
              "見出し行だけは指定された英字ラベルを使い、本文と箇条書きは日本語で書いてください。\n"
              "先頭だけに偏らず、全体の流れを反映してください。\n"
              "TITLE は会話の冒頭を抜き出さず、全体を表す短い話題名にしてください。\n"
              "OVERVIEW は箇条書きにせず、2〜4文の段落で書いてください。\n\n");
}

TEST(OnDeviceSummaryParsing, SectionHeaders) {
    struct Case {
        const char* line;
        std::optional<std::string> name;
        std::optional<std::string> body;
    };
    // Headers accept "##" and "**" wrappers, any letter case and an optional ASCII colon. Text
    // after the colon becomes inlineBody, and trailing spaces leave no body. A full-width colon, a
    // bullet prefix or extra words keep a line from being a header.
    const Case cases[] = {
        {"## Key Points", "KEY POINTS", std::nullopt},
        {"**DECISIONS:**", "DECISIONS", std::nullopt},
        {"overview", "OVERVIEW", std::nullopt},
        {"TITLE: 週次定例", "TITLE", "週次定例"},
        {"OPEN QUESTIONS:   ", "OPEN QUESTIONS", std::nullopt},
        {"Title of the talk", std::nullopt, std::nullopt},
        {"KEY POINTS：", std::nullopt, std::nullopt},
        {"- RISKS:", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto header = G::sectionHeader(c.line);
        ASSERT_EQ(header.has_value(), c.name.has_value()) << c.line;
        if (header) {
            EXPECT_EQ(header->name, *c.name) << c.line;
            EXPECT_EQ(header->inlineBody, c.body) << c.line;
        }
    }
    // A context-window error is recognised either as the host's own error or as any exception
    // whose message contains "ContextWindowSize".
    EXPECT_TRUE(G::isContextWindowError(host::LanguageModelError::contextWindowExceeded()));
    EXPECT_TRUE(G::isContextWindowError(std::runtime_error("bad ContextWindowSize")));
    EXPECT_FALSE(G::isContextWindowError(std::runtime_error("Rate limited")));
}

TEST(OnDeviceSummaryParsing, ChunkReplies) {
    const auto chunk = chunkOf("chunk-1", {segment(1, 2, "x"), segment(3, 9, "y")});
    // Lines before the first header are dropped, and an inline body counts as the first item.
    // Markers such as "-", "1)" and "*" are stripped, and a bare "-" yields nothing. In RISKS only
    // the item after the ":RISKS" line survives.
    auto parsed = G::parseChunkResponse(
        "intro dropped\nKEY POINTS: 議題の確認\n- 予算\n1) 採用\n-\nRISKS:\n- old\n:RISKS\n- 納期\nENTITIES:\n* Acme", chunk);
    // The id and the times come from the chunk, not from the reply.
    EXPECT_EQ(parsed.id, "chunk-1");
    EXPECT_EQ(parsed.startTime, 1);
    EXPECT_EQ(parsed.endTime, 9);
    EXPECT_EQ(parsed.keyPoints, (std::vector<std::string>{"議題の確認", "予算", "採用"}));
    EXPECT_EQ(parsed.risks, std::vector<std::string>{"納期"});
    EXPECT_EQ(parsed.entities, std::vector<std::string>{"Acme"});
    // With no key point parsed, the first three raw lines become key points verbatim. The fourth
    // line, "more", is dropped.
    auto fallback = G::parseChunkResponse("KEY POINTS:\nRISKS:\n- a\nmore", chunk);
    EXPECT_EQ(fallback.keyPoints, (std::vector<std::string>{"KEY POINTS:", "RISKS:", "- a"}));
    // Items are trimmed and their inner runs of spaces collapsed, and blanks are dropped.
    // Duplicates are found case-sensitively, so "A B" survives next to "a b".
    EXPECT_EQ(G::uniqueItems({" a  b ", "a b", "", "A B"}, 6), (std::vector<std::string>{"a b", "A B"}));
}

TEST(OnDeviceSummaryParsing, FinalReplies) {
    // The inline TITLE moves onto its own line. The empty ACTION ITEMS section is left out of the
    // Markdown, and sections are separated by blank lines.
    auto final = G::parseFinalResponse(
        "TITLE: 週次定例\nOVERVIEW:\n予算を確認した。\nDECISIONS:\n- 予算を承認\n- 次回は来週\nACTION ITEMS:\n"
        "OPEN QUESTIONS:\n- 人員は？");
    EXPECT_EQ(final.markdown,
              "TITLE:\n週次定例\n\nOVERVIEW:\n予算を確認した。\n\nDECISIONS:\n- 予算を承認\n- 次回は来週\n\n"
              "OPEN QUESTIONS:\n- 人員は？");
    EXPECT_EQ(final.decisions, (std::vector<std::string>{"予算を承認", "次回は来週"}));
    EXPECT_TRUE(final.actionItems.empty());
    // Without an OVERVIEW section, the whole raw reply follows the title block.
    auto noOverview = G::parseFinalResponse("Just text\nTITLE: Plan");
    EXPECT_EQ(noOverview.markdown, "TITLE:\nPlan\n\nJust text\nTITLE: Plan");
}

TEST(OnDeviceSummaryPartial, NoticeSectionsAndLocalSummary) {
    TranscriptFinalSummary summary;
    summary.markdown = "TITLE:\nPlan\n\nOVERVIEW:\nWe planned.";
    summary.decisions = {"Ship"};
    summary.openQuestions = {"Who?"};
    const std::string notice =
        "This is a partial summary of a long transcript, intended only as a rough topic overview.";
    summary.uncertainItems = {notice, "u"};
    // The notice goes first in the overview, and the Markdown is rebuilt from the lists. The
    // notice is already an uncertain item, so it is not added a second time.
    auto partial = G::addPartialNotice(summary, std::nullopt);
    EXPECT_EQ(partial.markdown, "TITLE:\nPlan\n\nOVERVIEW:\n" + notice + "\nWe planned.\n\nDECISIONS:\n- Ship\n\n"
                                "OPEN QUESTIONS:\n- Who?\n\nUNCERTAIN:\n- " + notice + "\n- u");
    EXPECT_EQ(partial.uncertainItems, (std::vector<std::string>{notice, "u"}));

    TranscriptFinalSummary bare;
    // Even an empty summary gets an OVERVIEW holding the Japanese notice. With no title, the
    // Markdown starts with it.
    EXPECT_EQ(G::addPartialNotice(bare, std::string("ja")).markdown.rfind(
                  "OVERVIEW:\n長いテキストにつき途中までの要約です。", 0),
              0U);

    // Sections come only from the overview, decisions and open questions here. The uncertain items
    // produce no section.
    const auto sections = G::makeSections(summary, std::nullopt);
    ASSERT_EQ(sections.size(), 3U);
    EXPECT_EQ(sections[0].id, "overview");
    EXPECT_EQ(sections[0].body, "We planned.");
    EXPECT_EQ(sections[1].title, "Decisions");
    EXPECT_EQ(sections[2].id, "open-questions");
    EXPECT_EQ(sections[2].body, "- Who?");
    // Section titles follow the language: Japanese titles for "ja".
    EXPECT_EQ(G::makeSections(summary, std::string("ja"))[1].title, "決定事項");

    // The bullet and the leading filler are removed, and the snippet ends at the first "。".
    EXPECT_EQ(G::topicSnippet("- えっと、予算の見直しについて。来週決めます"), "予算の見直しについて");
    // A filler-only sentence yields no snippet.
    EXPECT_FALSE(G::topicSnippet("はい。"));
    EXPECT_EQ(G::topicSnippet("Budget, schedule and hiring plan for Q3"), "Budget, schedule and hiring plan for Q3");
    // Text longer than the limit is cut to 44 characters, so 60 'a' become 44.
    EXPECT_EQ(G::topicSnippet(std::string(60, 'a')), std::string(44, 'a'));

    TranscriptChunkSummary note{"chunk-1", 0, 1, {"予算の見直し", "採用計画の確認"}, {"納期の遅延"}, {}, {}, {}};
    // The title is the first key point. The overview lists the key points, then the risks, joined
    // by "、" and followed by "など".
    EXPECT_EQ(G::localPartialFinalSummary({note}, std::string("ja")).markdown,
              "TITLE:\n予算の見直し\n\nOVERVIEW:\n確認できた範囲では、予算の見直し、採用計画の確認、納期の遅延 など"
              "が主な話題です。");
    // With no notes, a fixed English title and overview are used.
    EXPECT_EQ(G::localPartialFinalSummary({}, std::nullopt).markdown,
              "TITLE:\nRecording topic overview\n\nOVERVIEW:\nA rough topic overview was generated from the "
              "available portion.");
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy
