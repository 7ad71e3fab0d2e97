/*
 * Checks the extractive fallback summary generator through its static helpers and through full
 * runs. The helpers cover which utterances count as informative, how candidates are scored,
 * trimmed, split into sentences and deduplicated, and how keyword lists are matched. A randomized
 * test rebuilds the candidate list from those helpers one utterance at a time and requires the
 * generator to agree. It also requires each list in a full summary to equal the helper run alone.
 * Two fixed meetings, one English and one Japanese, pin titles, lists, markdown and the encoded
 * JSON against checked-in fixture files.
 */
#include "KestovyCore/KestovyJSON.hpp"
#include "KestovyRecordingSummary/ExtractiveMeetingSummaryGenerator.hpp"
#include "KestovyRecordingSummary/TranscriptSummaryText.hpp"
#include "Host/FileSystem/FileSystem.hpp"
#include "Host/Text/Text.hpp"
#include "SummaryTestSupport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

namespace kestovy {
namespace {
namespace KESTOVY_UNITY_ID {

using testing::segment;
using testing::transcript;
using G = ExtractiveMeetingSummaryGenerator;
using Strings = std::vector<std::string>;

// Appends the text the given number of times; a count of zero or less gives an empty string.
std::string repeated(std::string_view text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

// The rows sit just either side of the length bar for plain ASCII text (17 against 18 characters),
// and include filler, hedging and punctuation-only text, all of which are rejected.
TEST(ExtractiveSummary, InformativeUtterances) {
    const std::vector<std::pair<std::string, bool>> table{
        {"abcdefghi", false},                    // 9 characters
        {"abcdefgh ijklmnop", false},            // 17 characters, no Japanese
        {"abcdefgh ijklmnopq", true},            // 18
        {repeated("はい", 5), false},            // 2 × 5 = 10 is not below 7
        {"この部分はよくわからないのですが", false},
        {"来週の予算会議を始めます", true},
        {"......!!!!!!??", false},               // no letters for the dedupe key
    };
    // The streamed text names the failing row when an expectation fails.
    for (const auto& [text, informative] : table) EXPECT_EQ(G::isInformative(text), informative) << text;
}

TEST(ExtractiveSummary, ScoresAndBullets) {
    const auto weak = "はい決定。" + repeated("あ", 85);
    // length counts characters, not bytes: the same text is far longer than 90 in UTF-8 bytes.
    ASSERT_EQ(summary_text::length(weak), 90u);
    EXPECT_NEAR(G::candidateScore(weak), 0.0, 1e-9);  // 2 + 0.8 + 0.8 − 2.4 − 1.2

    // Outer white space, one opening filler with its comma, and the closing full stop are all
    // dropped.
    EXPECT_EQ(G::trimmingWeakOpening("  はい、決まりました。 "), "決まりました");
    EXPECT_EQ(G::trimmingWeakOpening("そうですね、はい"), "はい");  // one opening word only
    // A bullet made only of filler comes out empty rather than as the filler.
    EXPECT_EQ(G::summaryBullet("はい"), "");
    const auto plain = repeated("word ", 30);
    // Text with no sentence terminator is cut to its first 110 characters and trimmed.
    EXPECT_EQ(G::summaryBullet(plain), summary_text::trimmed(summary_text::prefix(plain, 110)));
    // With several sentences the bullet is one whole sentence: the short opening sentence and the
    // unterminated tail are both passed over.
    EXPECT_EQ(G::summaryBullet("Short one. The budget decision was agreed, finally! Tail"),
              "The budget decision was agreed, finally!");
    EXPECT_TRUE(G::summarySentenceCandidates("").empty());
    EXPECT_EQ(G::summarySentenceCandidates("Hi. Ok."), (Strings{"Hi.", "Ok."}));  // all short: all kept
    // Every terminator of both scripts ends a sentence; a cut-off one does not (trimming
    // then shows its bytes as one replacement character).
    EXPECT_EQ(G::summarySentenceCandidates("あ。い！う？e.f!g?h"),
              (Strings{"あ。", "い！", "う？", "e.", "f!", "g?", "h"}));
    EXPECT_EQ(G::summarySentenceCandidates("あ\xef\xbc"), Strings{"あ\uFFFD"});
    // Both truncated sequences give the same single sentence, so neither partial sequence is taken
    // for a terminator.
    EXPECT_EQ(G::summarySentenceCandidates("あ\xe3\x80"), Strings{"あ\uFFFD"});
}

TEST(ExtractiveSummary, CandidatesDedupeAndKeywordMatches) {
    const std::vector<TranscriptSegment> segments{
        segment(3, 4, "We decided on the new budget today."),
        segment(1, 2, "we DECIDED on the new budget, today!"),
        segment(5, 6, "TODO: send the revised plan to finance."),
        segment(7, 8, "We should try OpenAI models for the demo"),
        segment(9, 10, "Blocked by the vendor contract again."),
    };
    // Five segments give four candidates, because the two budget sentences share one dedupe key
    // once case and punctuation are dropped.
    const auto candidates = G::informativeCandidates(segments);
    ASSERT_EQ(candidates.size(), 4u);
    // The copy that survives starts at time 1 although it is listed second, so candidates are
    // taken in start-time order, not input order.
    EXPECT_EQ(std::count_if(candidates.begin(), candidates.end(),
                            [](const G::Candidate& c) { return c.startTime == 1; }),
              1);  // the earlier of the two equal utterances
    // The last argument caps the list length; with zero the list is empty even though the first
    // segment holds a decision.
    EXPECT_EQ(G::matches(segments, G::actionKeywords, 5), (Strings{"TODO: send the revised plan to finance."}));
    EXPECT_EQ(G::matches(segments, G::riskKeywords, 3), (Strings{"Blocked by the vendor contract again."}));
    EXPECT_EQ(G::matches(segments, G::decisionKeywords, 0), Strings{});
    const std::vector<TranscriptSegment> fourRisks{
        segment(0, 1, "The first risk is the vendor contract."), segment(2, 3, "A second risk concerns hiring delays."),
        segment(4, 5, "Another issue is the unstable payment service."),
        segment(6, 7, "Deployment is blocked by the missing approval from legal."),
    };
    // The three best by score (longer scores higher), back in time order.
    EXPECT_EQ(G::matches(fourRisks, G::riskKeywords, 3), (Strings{fourRisks[0].text, fourRisks[2].text, fourRisks[3].text}));
    // A proposal counts as an open question without a question mark, while text carrying わからない is
    // rejected despite its question mark.
    EXPECT_TRUE(G::isOpenQuestionCandidate("We should try OpenAI models for the demo"));
    EXPECT_FALSE(G::isOpenQuestionCandidate("Any open point? わからない"));
    // Of the five segments only the proposal qualifies, well inside the limit of four.
    EXPECT_EQ(G::openQuestionMatches(segments, 4), (Strings{"We should try OpenAI models for the demo"}));
}

// Utterances pieced together from words of both scripts, white space of every kind,
// keywords, fillers, letters with case outside ASCII, combining marks and stray bytes:
// texts short and long, some repeated, some starting at the same moment.
std::vector<TranscriptSegment> randomUtterances(std::mt19937& random, std::size_t count) {
    static const std::vector<std::string> pieces{
        "We decided", " on the budget", "TODO", " follow up", "Open question?", " risk", "Issue", " blocked",
        "来週の予算会議", "を決定しました", "。", "、", "。。", "？", "はい", "うん", "そうですね", "なるほど",
        "サーバー", "の負荷", "が懸念です", "担当", "未定", "々", "ｘＹｚ", "１２３", "Ça", "é", "e\u0301",
        "か\u3099", "😀", " ", "  ", "\t", "\u3000", "\u00a0", "\n", "\xff", "わからない", "どんな部分", "ええ",
        "the migration plan is still unclear", "アクション", "Ｑ", "ー", "#", "42", ".", "!"};
    std::vector<TranscriptSegment> segments;
    std::vector<std::string> said;
    for (std::size_t i = 0; i < count; ++i) {
        std::string text;
        // Once any text exists, about one utterance in eight repeats an earlier one exactly, so
        // deduplication is exercised.
        if (!said.empty() && random() % 8 == 0) {
            text = said[random() % said.size()];
        } else {
            // One utterance in four is long, 20 to 79 pieces; the rest have 1 to 14.
            const std::size_t length = random() % 4 == 0 ? 20 + random() % 60 : 1 + random() % 14;
            for (std::size_t k = 0; k < length; ++k) text += pieces[random() % pieces.size()];
        }
        said.push_back(text);
        // Starts are drawn from 0 to count/2; with 60 utterances that is 31 possible values, so
        // many share a start and the tie order is tested.
        const double start = static_cast<double>(random() % (count / 2 + 1));
        segments.push_back(segment(start, start + 1, text));
    }
    return segments;
}

// The candidates by the rules as written, one utterance at a time.
std::vector<G::Candidate> plainCandidates(std::vector<TranscriptSegment> segments) {
    namespace st = summary_text;
    // A stable sort keeps equal start times in input order, so among duplicates with the same
    // start the earlier listed one wins the dedupe.
    std::stable_sort(segments.begin(), segments.end(),
                     [](const TranscriptSegment& a, const TranscriptSegment& b) { return a.startTime < b.startTime; });
    std::vector<G::Candidate> candidates;
    std::set<std::string> seen;
    for (const auto& s : segments) {
        auto text = TranscriptSummaryTextUtilities::collapsedWhitespace(s.text);
        // Only text containing a doubled full stop is rewritten and then trimmed again.
        if (st::contains(text, "。。")) text = st::trimmed(st::replacingAll(text, "。。", "。"));
        if (!G::isInformative(text)) continue;
        // The size check counts bytes, so text of at most 140 bytes is kept whole; longer text is
        // cut and trimmed.
        const auto cut = text.size() <= 140 ? text : st::trimmed(st::prefix(text, 140));
        const auto key = G::normalizeForDedupe(cut);
        // An empty key (no letters or digits) or a key already seen drops the utterance;
        // insert().second is false for a repeat.
        if (key.empty() || !seen.insert(key).second) continue;
        candidates.push_back({cut, s.startTime, G::candidateScore(cut)});
    }
    // Highest score first; equal scores fall back to time order, and then to input order through
    // the stable sort.
    std::stable_sort(candidates.begin(), candidates.end(), [](const G::Candidate& a, const G::Candidate& b) {
        return a.score != b.score ? a.score > b.score : a.startTime < b.startTime;
    });
    return candidates;
}

TEST(ExtractiveSummary, RandomUtterancesFollowThePlainRules) {
    // The fixed seed makes every round repeat exactly, so a failing round number can be rerun.
    std::mt19937 random(20250102);
    for (int round = 0; round < 40; ++round) {
        const auto segments = randomUtterances(random, 60);
        for (const auto& s : segments) {
            // The dedupe key must equal the lowercased text kept to letters and numbers by the
            // host's Unicode tests, stray bytes included.
            const auto general = summary_text::filteredScalars(summary_text::lowercased(s.text), [](char32_t c) {
                return host::Text::isLetter(c) || host::Text::isNumber(c);
            });
            ASSERT_EQ(G::normalizeForDedupe(s.text), general) << s.text;
        }
        ASSERT_EQ(G::informativeCandidates(segments), plainCandidates(segments)) << "round " << round;

        // One summary shares what it works out among its chunks and the whole
        // transcript; each list must still be what it is alone.
        const auto meeting = transcript(segments);
        const auto chunks = TranscriptSummaryChunker::chunk(meeting, 8, 600, 2000);
        // No fallback reason and a fixed language, so the document depends only on the segments
        // and chunks.
        const auto d = G(std::nullopt, testing::fixedLanguage("en")).generateSummary(meeting, chunks, host::Date{});
        ASSERT_EQ(d.chunks.size(), chunks.size());
        // The limits 3, 4, 5 and 4 used below are the ones the generator applies to chunk risks,
        // decisions, action items and open questions.
        for (std::size_t i = 0; i < chunks.size(); ++i)
            EXPECT_EQ(d.chunks[i].risks, G::matches(chunks[i].segments, G::riskKeywords, 3)) << "round " << round;
        EXPECT_EQ(d.final.decisions, G::matches(segments, G::decisionKeywords, 4)) << "round " << round;
        EXPECT_EQ(d.final.actionItems, G::matches(segments, G::actionKeywords, 5)) << "round " << round;
        EXPECT_EQ(d.final.openQuestions, G::openQuestionMatches(segments, 4)) << "round " << round;
        EXPECT_EQ(d.title, G::makeTitle(segments)) << "round " << round;
    }
}

TEST(ExtractiveSummary, KeyPointsFillFromFallbackWhenChunksAgree) {
    const auto a = segment(0, 1, "The budget review covered hiring and travel.");
    const auto b = segment(2, 3, "the budget review covered hiring and travel");
    const auto c = segment(4, 5, "Marketing will prepare the launch material soon.");
    // The second chunk's segment differs from the first only in case and punctuation, so both
    // chunks offer the same key point.
    const std::vector<TranscriptSummaryChunk> chunks{{"chunk-1", 0, 1, {a}}, {"chunk-2", 2, 3, {b}}};
    // After the duplicate is removed, the second slot is filled from the whole transcript's
    // candidates, which brings in the distinct third segment.
    EXPECT_EQ(G::keyPointsByTimeline(chunks, {a, b, c}, 6),
              (Strings{"The budget review covered hiring and travel.", "Marketing will prepare the launch material soon."}));
}

TEST(ExtractiveSummary, FallbackReasonsForJapaneseReaders) {
    const std::vector<std::pair<std::string, std::string>> table{
        {"Summary rejected: summary contains repeated sentences", "要約モデルの出力が繰り返しになったため、ローカル要約に切り替えました。"},
        {"summary rejected: summary contains empty placeholder items", "要約モデルが空の項目を生成したため、ローカル要約に切り替えました。"},
        {"SUMMARY MODEL UNAVAILABLE: x", "要約モデルが利用できないため、ローカル要約に切り替えました。"},
        {"Summary generation failed: y", "要約モデルでの生成に失敗したため、ローカル要約に切り替えました。"},
        {"something else", "ローカル要約に切り替えました。"},
    };
    // Reasons are matched ignoring case and by their leading phrase, so text after the colon does
    // not matter; anything unrecognized gets the generic sentence.
    for (const auto& [reason, text] : table) EXPECT_EQ(RecordingSummaryFallbackReasonFormatter::userFacing(reason, "ja_JP"), text);
    // Outside Japanese, and with no locale at all, the reason is returned unchanged.
    EXPECT_EQ(RecordingSummaryFallbackReasonFormatter::userFacing("SUMMARY MODEL UNAVAILABLE", "en-US"), "SUMMARY MODEL UNAVAILABLE");
    EXPECT_EQ(RecordingSummaryFallbackReasonFormatter::userFacing("x", std::nullopt), "x");
}

// The checked-in meetings: expected lists worked out from the scoring rules.
TranscriptDocument englishMeeting() {
    // The trailing numbers are the expected candidate scores; the closing acknowledgement fails
    // isInformative and never scores.
    return transcript({
        segment(0, 5, "Good morning everyone, let us start the weekly planning meeting."),   // 1.42
        segment(5, 10, "We decided to move the launch to April because testing is blocked."),  // 3.07
        segment(10, 15, "Maria will follow up with the vendor about the contract by Friday."),  // 2.27
        segment(15, 20, "The main risk is that the payment service is still unstable."),  // 2.13
        segment(20, 25, "Who owns the migration plan is still an open question?"),  // 3.60
        segment(25, 27, "Okay."),  // not informative
    });
}

TranscriptDocument japaneseMeeting() {
    return transcript({
        segment(0, 5, "来週のリリース日程を決定しました。"),        // 1.98
        segment(5, 10, "田中さんが次回までに資料を修正します。"),   // 2.82
        segment(10, 15, "サーバーの負荷が高いことが懸念です。"),     // 2.00
        segment(15, 20, "移行の担当者はまだ未定ですか？"),           // 2.73
        segment(20, 22, "はい、そうですね。"),                       // not informative
    });
}

RecordingSummaryDocument generate(const TranscriptDocument& meeting, std::optional<std::string> language,
                                  std::optional<std::string> reason) {
    const auto chunks = TranscriptSummaryChunker::chunk(meeting, 80, 600, 2000);
    const G generator(std::move(reason), testing::fixedLanguage(std::move(language)));
    // A fixed date keeps the encoded output stable against the fixture.
    return generator.generateSummary(meeting, chunks, host::Date::fromSecondsSince1970(1735787045));
}

TEST(ExtractiveSummary, EnglishMeeting) {
    const auto meeting = englishMeeting();
    const auto d = generate(meeting, "en", "Summary rejected: summary contains repeated sentences");
    const auto& s = meeting.segments;
    // The title is cut to 48 characters, mid-word.
    EXPECT_EQ(d.title, "We decided to move the launch to April because t");
    EXPECT_EQ(d.final.decisions, (Strings{s[1].text}));
    EXPECT_EQ(d.final.actionItems, (Strings{s[2].text}));
    EXPECT_EQ(d.final.openQuestions, (Strings{s[4].text}));
    // The fallback note comes first, then the reason as given, untranslated for English readers.
    EXPECT_EQ(d.final.uncertainItems, (Strings{"Local extractive fallback; verify against the transcript.",
                                                "Summary rejected: summary contains repeated sentences"}));
    ASSERT_EQ(d.chunks.size(), 1u);
    // These are the three best scores, 3.60, 3.07 and 2.27, put back in time order; the risk
    // sentence at 2.13 misses out.
    EXPECT_EQ(d.chunks[0].keyPoints, (Strings{s[1].text, s[2].text, s[4].text}));
    // s[1] is a risk as well as a decision because it says testing is blocked.
    EXPECT_EQ(d.chunks[0].risks, (Strings{s[1].text, s[3].text}));
    // The overview takes the four best candidates in time order, leaving out the greeting at 1.42.
    EXPECT_EQ(d.sections[0].body, s[1].text + " " + s[2].text + " " + s[3].text + " " + s[4].text);
    EXPECT_EQ(d.metadata.generatorName, "local-extractive-fallback");
    EXPECT_EQ(d.metadata.transcriptHash, TranscriptSummaryTextUtilities::transcriptFingerprint(meeting));
    EXPECT_EQ(d.diagnostics, (Strings{"Local extractive fallback summary generated from transcript text."}));

    const auto golden = host::readFileContents(KESTOVY_FIXTURES_DIR "/Summary/extractive-english-summary.json");
    // The encoded document must equal the fixture byte for byte, so any change in field order or
    // formatting shows up here.
    EXPECT_EQ(KestovyJSON::makeEncoder(true).encode(d), golden);
}

TEST(ExtractiveSummary, JapaneseMeeting) {
    const auto meeting = japaneseMeeting();
    const auto d = generate(meeting, "ja", "Summary model unavailable: no model");
    const auto& s = meeting.segments;
    // The title drops the closing full stop of s[1].
    EXPECT_EQ(d.title, "田中さんが次回までに資料を修正します");
    EXPECT_EQ(d.final.decisions, (Strings{s[0].text}));
    // One utterance may land in several lists: s[3] is both an action item and an open question.
    EXPECT_EQ(d.final.actionItems, (Strings{s[1].text, s[3].text}));
    EXPECT_EQ(d.final.openQuestions, (Strings{s[3].text}));
    EXPECT_EQ(d.final.uncertainItems, (Strings{"ローカル抽出要約です。文字起こしと照合してください。",
                                                "要約モデルが利用できないため、ローカル要約に切り替えました。"}));
    // The top three scores are 2.82, 2.73 and 2.00, that is s[1], s[3] and s[2]; they appear in
    // time order, and s[0] at 1.98 is left out.
    EXPECT_EQ(d.chunks[0].keyPoints, (Strings{s[1].text, s[2].text, s[3].text}));
    EXPECT_EQ(d.chunks[0].risks, (Strings{s[2].text}));
    // The markdown up to the decisions heading is the title heading, then the overview heading,
    // then the overview text.
    EXPECT_EQ(d.final.markdown.substr(0, d.final.markdown.find("\n\n## 決定事項")),
              "# " + *d.title + "\n\n## 概要\n" + s[0].text + " " + s[1].text + " " + s[2].text + " " + s[3].text);

    const auto golden = host::readFileContents(KESTOVY_FIXTURES_DIR "/Summary/extractive-japanese-summary.json");
    EXPECT_EQ(KestovyJSON::makeEncoder(true).encode(d), golden);
}

TEST(ExtractiveSummary, LanguageComesFromTheTranscriptionDetector) {
    const auto japanese = japaneseMeeting();
    const G generator;
    // A default-built generator takes its language from the transcription detector rather than
    // from a fixed language.
    EXPECT_EQ(generator.generateSummary(japanese, {}, host::Date{}).metadata.primaryLanguage, "ja");
    // The English meeting gets only the English note; with no reason, no second uncertain item is
    // added.
    EXPECT_EQ(generator.generateSummary(englishMeeting(), {}, host::Date{}).final.uncertainItems,
              Strings{"Local extractive fallback; verify against the transcript."});
}

TEST(ExtractiveSummary, EmptyTranscriptAndEmptyReason) {
    // The language tag is matched ignoring case, so JA_jp still gives Japanese text; an empty
    // reason adds nothing.
    const auto d = generate(transcript({}), "JA_jp", "");
    EXPECT_EQ(d.final.uncertainItems, (Strings{"ローカル抽出要約です。文字起こしと照合してください。"}));
    EXPECT_EQ(d.sections[0].body, "要約できる文字起こし内容がありませんでした。");
    EXPECT_FALSE(d.title);
    EXPECT_TRUE(d.final.decisions.empty() && d.final.actionItems.empty() && d.final.openQuestions.empty());
    // With no language and no reason, the empty-transcript body is in English.
    EXPECT_EQ(generate(transcript({}), std::nullopt, std::nullopt).sections[0].body,
              "No usable transcript details were available.");
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy
