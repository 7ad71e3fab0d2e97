/*
 * Builds a small summary document for the beginning of a long transcript, made only from repeated
 * phrases found in the text. Each segment's words are filtered, then split into runs of at most
 * five at stop tokens. Each run is trimmed at its edges, joined and kept only if it is a usable
 * phrase. topics counts how many segments yield each phrase, ranks the phrases that recur or
 * contain capitals or digits, and drops overlapping ones; when none qualifies it uses cleaned-up
 * opening snippets instead. makeDocument turns these into a notice-led overview, per-chunk key
 * points and sections labelled "local-topic-outline".
 */
#include "KestovyRecordingSummary/RecordingSummaryPartialTopicBuilder.hpp"

#include "Host/Text/Text.hpp"
#include "KestovyRecordingSummary/RecordingSummaryMarkdown.hpp"
#include "KestovyRecordingSummary/SummaryTranscriptMemo.hpp"
#include "KestovyRecordingSummary/TranscriptSummaryText.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace kestovy::RecordingSummaryPartialTopicBuilder {

namespace st = summary_text;
namespace tu = TranscriptSummaryTextUtilities;

namespace {

using TokenSet = std::set<std::string, std::less<>>;

// Matches the token as given or in lower case, so "The" is caught by "the" even though the sets
// hold only lower-case Latin words.
bool inSet(const TokenSet& set, const std::string& token) {
    return set.count(token) != 0 || set.count(st::lowercased(token)) != 0;
}

// Ranges are the Unicode Hiragana and Katakana blocks, and the CJK Unified Ideographs (with
// Extension A) plus the CJK Compatibility Ideographs blocks.
bool isHiragana(char32_t s) { return s >= 0x3040 && s <= 0x309F; }
bool isKatakana(char32_t s) { return s >= 0x30A0 && s <= 0x30FF; }
bool isKanji(char32_t s) { return (s >= 0x3400 && s <= 0x9FFF) || (s >= 0xF900 && s <= 0xFAFF); }

// The characters a meaningful-text filter keeps: letters, marks, numbers and CJK.
std::string keptScalars(std::string_view token) {
    // Drops punctuation and symbols inside a token; a token made only of such characters becomes
    // empty and then ends the current run.
    return st::filteredScalars(token,
                               [](char32_t s) { return host::Text::isAlphanumeric(s) || st::isJapaneseScript(s); });
}

// Always clears the run, even when trimming or the usability checks produce no phrase, so the next
// run starts fresh.
void flushTokens(std::vector<std::string>& run, const std::optional<std::string>& languageCode,
                 std::vector<TopicPhrase>& phrases) {
    auto trimmed = trimmedTopicTokens(run);
    run.clear();
    if (trimmed.empty()) return;
    if (auto phrase = makeTopicPhrase(trimmed, languageCode)) phrases.push_back(std::move(*phrase));
}

}  // namespace

// A token in this set ends the current run in topicPhrases and is skipped when joining in
// makeTopicPhrase, so it never appears inside a phrase.
const TokenSet& topicStopTokens() {
    static const TokenSet tokens{
        "a", "an", "and", "are", "as", "at", "be", "by", "for", "from", "in", "is", "it", "of", "on", "or", "that",
        "the", "to", "with", "はい", "うん", "ええ", "ああ", "そう", "ですね", "なるほど", "なんか", "まあ", "あの",
        "えっと", "これ", "それ", "あれ", "ここ", "そこ", "どう", "どこ", "どれ", "何", "って", "っていう", "いう",
        "もの", "こと", "ところ", "感じ", "みたい", "よう", "ため", "とか", "など", "さん", "僕", "自分", "我々",
        "お前", "人", "側", "方", "話", "部分", "状態", "一旦", "確か", "多分", "ちょっと", "ごめんなさい", "に", "を",
        "は", "が", "で", "と", "の", "も", "から", "まで", "より", "や", "か", "な", "ね", "よ", "た", "時", "的",
        "上", "下", "中", "つい", "て", "し", "する", "した", "して", "ます", "です", "いる", "ある", "ない", "なる",
        "なっ", "思い", "思う", "見る", "見", "入る", "入っ", "できる", "でき", "わかる", "わかん", "難しい", "っす",
        "考慮", "確認"};
    return tokens;
}

// These may sit inside a phrase but are stripped from both ends by trimmedTopicTokens.
const TokenSet& topicEdgeStopTokens() {
    static const TokenSet tokens{"説明", "整理", "対応", "必要", "可能", "予定", "検討",
                                 "内容", "全体", "今回", "現在", "最初", "最後"};
    return tokens;
}

// Checked against the whole joined phrase with an exact, case-sensitive match, so "資料" alone is
// rejected but "会議資料" is not.
const TokenSet& weakStandaloneTopicTokens() {
    static const TokenSet tokens{"構成", "資料", "目次", "表現", "実務", "理論",
                                 "市場", "戦略", "標準", "基本", "アカウント"};
    return tokens;
}

// Only leading and trailing edge tokens go; interior ones stay. Example: ["今回", "予算", "整理"] gives
// ["予算"], and a run made only of edge tokens gives an empty vector.
std::vector<std::string> trimmedTopicTokens(std::vector<std::string> tokens) {
    const auto& edge = topicEdgeStopTokens();
    auto first = tokens.begin();
    while (first != tokens.end() && inSet(edge, *first)) ++first;
    tokens.erase(tokens.begin(), first);
    while (!tokens.empty() && inSet(edge, tokens.back())) tokens.pop_back();
    return tokens;
}

// Weak when the phrase is empty, all hiragana, or has no katakana, kanji or non-hiragana
// alphanumeric. Hiragana is excluded from the alphanumeric test, so "いいね" counts as weak while
// "予算" and "API" do not.
bool isWeakJapaneseTopicPhrase(std::string_view phrase) {
    bool any = false, allHiragana = true, strong = false;
    st::forEachScalar(phrase, [&](char32_t s, std::size_t, std::size_t) {
        any = true;
        allHiragana = allHiragana && isHiragana(s);
        strong = strong || isKatakana(s) || isKanji(s) || (host::Text::isAlphanumeric(s) && !isHiragana(s));
    });
    if (!any || allHiragana || !strong) return true;
    for (std::string_view word : {"そう", "はい", "うん", "ええ", "ああ"})
        if (st::replacingAll(phrase, word, "").empty()) return true;
    return false;
}

// Length is counted in characters. A single-token phrase of two characters needs an upper-case
// letter, so "AI" passes and "予算" fails. A single token ending in "的" (its three UTF-8 bytes) also
// fails.
bool isUsableTopicPhrase(std::string_view phrase, std::int64_t tokenCount) {
    const std::size_t length = st::length(phrase);
    if (length < 2) return false;
    if (tokenCount == 1) {
        if (length <= 2) {
            bool upper = false;
            st::forEachScalar(phrase, [&](char32_t s, std::size_t, std::size_t) {
                upper = upper || host::Text::isUppercaseLetter(s);
            });
            if (!upper) return false;
        }
        if (phrase.size() >= 3 && phrase.substr(phrase.size() - 3) == "的") return false;
    }
    if (weakStandaloneTopicTokens().count(phrase) != 0) return false;
    return !isWeakJapaneseTopicPhrase(phrase);
}

// Japanese tokens are joined with no separator, others with a space. Example: English ["budget",
// "the", "review"] gives "budget review" with a tokenCount of 2, and that count feeds the
// single-token rules.
std::optional<TopicPhrase> makeTopicPhrase(const std::vector<std::string>& tokens,
                                           const std::optional<std::string>& languageCode) {
    const auto& stops = topicStopTokens();
    const std::string separator = st::isJapaneseLanguageCode(languageCode) ? "" : " ";
    std::string joined;
    std::int64_t count = 0;
    for (const auto& token : tokens) {
        if (inSet(stops, token)) continue;
        if (count++ != 0) joined += separator;
        joined += token;
    }
    if (count == 0) return std::nullopt;
    auto text = st::trimmed(joined);
    if (!isUsableTopicPhrase(text, count)) return std::nullopt;
    return TopicPhrase{std::move(text), count};
}

// A run is flushed at an empty or stop token and as soon as it reaches five tokens. Example:
// "budget review for Q3 launch" flushes "budget review" at "for", then "Q3 launch" at the end.
std::vector<TopicPhrase> topicPhrases(const std::vector<std::string>& tokens,
                                      const std::optional<std::string>& languageCode) {
    std::vector<TopicPhrase> phrases;
    std::vector<std::string> run;
    const auto& stops = topicStopTokens();
    for (const auto& raw : tokens) {
        auto token = keptScalars(raw);
        if (token.empty() || inSet(stops, token)) {
            flushTokens(run, languageCode, phrases);
            continue;
        }
        run.push_back(std::move(token));
        if (run.size() == 5) flushTokens(run, languageCode, phrases);
    }
    flushTokens(run, languageCode, phrases);
    return phrases;
}

std::vector<TopicPhrase> topicPhrases(std::string_view text, const std::optional<std::string>& languageCode) {
    std::vector<std::string> tokens;
    for (auto& word : host::Text::words(text)) tokens.push_back(std::move(word.text));
    return topicPhrases(tokens, languageCode);
}

// Recurrence dominates: 3 points per segment, plus length/4 capped at 4 (reached at 16
// characters), plus 2 for multi-token phrases and 0.8 for capitals or digits. Example: "budget
// review" found in 3 segments scores 9 + 3.25 + 2 = 14.25.
double rankScore(const TopicOccurrence& o) {
    double score = 3.0 * static_cast<double>(o.count) +
                   std::min(static_cast<double>(st::length(o.text)) / 4.0, 4.0);
    if (o.tokenCount > 1) score += 2;
    if (st::containsUppercaseOrDigit(o.text)) score += 0.8;
    return score;
}

void sortByRank(std::vector<TopicOccurrence>& occurrences) {
    std::vector<std::pair<double, TopicOccurrence>> scored;
    scored.reserve(occurrences.size());
    for (auto& o : occurrences) scored.emplace_back(rankScore(o), std::move(o));
    // Scores are computed once, in the pairs. Equal scores put the earlier start time first, and
    // full ties keep the input order.
    std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first > b.first;
        return a.second.firstStartTime < b.second.firstStartTime;
    });
    for (std::size_t i = 0; i < scored.size(); ++i) occurrences[i] = std::move(scored[i].second);
}

// Two texts overlap when both have at least 3 characters and one contains the other. An
// overlapping, longer candidate takes over the slot if its count is at least half of the held
// one's (minimum 1). For example, "budget review" seen twice replaces "budget" seen four times,
// but seen once it does not. After the limit is reached, overlapping replacements still happen.
std::vector<std::string> selectDistinctTopics(const std::vector<TopicOccurrence>& ranked, std::size_t limit) {
    std::vector<const TopicOccurrence*> selected;
    for (const auto& o : ranked) {
        const std::size_t length = st::length(o.text);
        // Pointers refer into `ranked`; the texts are copied out before returning.
        auto overlapping = std::find_if(selected.begin(), selected.end(), [&](const TopicOccurrence* s) {
            return length >= 3 && st::length(s->text) >= 3 && (st::contains(s->text, o.text) || st::contains(o.text, s->text));
        });
        if (overlapping != selected.end()) {
            const auto* s = *overlapping;
            if (length > st::length(s->text) && o.count >= std::max<std::int64_t>(1, s->count / 2)) *overlapping = &o;
        } else if (selected.size() < limit) {
            selected.push_back(&o);
        }
    }
    std::vector<std::string> texts;
    for (const auto* s : selected) texts.push_back(s->text);
    return texts;
}

// Fallback text taken from one utterance. One leading filler opening is removed, checked in list
// order, along with any punctuation or spaces right after it. Returns nullopt when there are more
// than 2 filler hits or fewer than 8 characters.
std::optional<std::string> topicSnippet(std::string_view raw) {
    auto text = st::trimmed(tu::collapsedWhitespace(tu::stripBulletPrefix(raw)));
    if (text.empty()) return std::nullopt;
    for (std::string_view opening : {"はい", "うん", "なんか", "まあ", "あの", "えっと", "そうですね"}) {
        if (text.compare(0, opening.size(), opening) == 0) {
            text = st::trimmingCharacters(std::string_view(text).substr(opening.size()), {"、", "。", " ", "\t"});
            break;
        }
    }
    std::size_t fillers = 0;
    for (std::string_view word : {"はい", "うん", "わかんない", "どうなんでしょう"}) fillers += st::occurrences(text, word);
    if (fillers > 2 || st::length(text) < 8) return std::nullopt;
    auto firstOf = [&](std::initializer_list<std::string_view> marks) {
        std::size_t at = std::string::npos;
        for (auto m : marks) at = std::min(at, text.find(m));
        return at;
    };
    // Cuts at the earliest sentence mark, then at the earliest comma only if at least 8 characters
    // precede it. The earlier length check is made before cutting, so the result is checked again
    // for at least 4 characters before being limited to 44.
    if (auto at = firstOf({"。", ".", "!", "！", "?", "？"}); at != std::string::npos) text.resize(at);
    if (auto at = firstOf({"、", ","}); at != std::string::npos && st::length(std::string_view(text).substr(0, at)) >= 8)
        text.resize(at);
    text = st::trimmed(text);
    if (st::length(text) < 4) return std::nullopt;
    return st::trimmed(st::prefix(text, 44));
}

std::vector<std::string> topics(const TranscriptSegmentList& segments,
                                const std::optional<std::string>& languageCode, std::size_t limit) {
    std::vector<TopicOccurrence> occurrences;
    std::unordered_map<std::string, std::size_t> index;
    for (const auto& segment : segments) {
        const auto text = tu::collapsedWhitespace(segment.text);
        if (text.empty() || !tu::isMeaningfulForSummary(text)) continue;
        // Counts each phrase once per segment, so `count` is the number of segments that contain
        // it.
        std::unordered_set<std::string> seenHere;
        for (auto& phrase : topicPhrases(std::string_view(text), languageCode)) {
            if (!seenHere.insert(phrase.text).second) continue;
            if (auto found = index.find(phrase.text); found != index.end()) {
                auto& o = occurrences[found->second];
                ++o.count;
                // Takes the minimum rather than the first-seen time, so segment order does not
                // affect the tie-break.
                o.firstStartTime = std::min(o.firstStartTime, segment.startTime);
            } else {
                index.emplace(phrase.text, occurrences.size());
                occurrences.push_back({std::move(phrase.text), phrase.tokenCount, 1, segment.startTime});
            }
        }
    }
    std::vector<TopicOccurrence> candidates;
    for (auto& o : occurrences)
        if (o.count >= 2 || st::containsUppercaseOrDigit(o.text)) candidates.push_back(std::move(o));
    if (!candidates.empty()) {
        sortByRank(candidates);
        return selectDistinctTopics(candidates, limit);
    }
    // Snippets are taken from every segment's raw text, without the meaningful-text filter used
    // above.
    std::vector<std::string> snippets;
    for (const auto& segment : segments)
        if (auto snippet = topicSnippet(segment.text)) snippets.push_back(std::move(*snippet));
    return st::uniqueItems(snippets, limit);
}

RecordingSummaryDocument makeDocument(const TranscriptDocument& transcript,
                                      const std::vector<TranscriptSummaryChunk>& chunks, host::Date now,
                                      const std::string& reason,
                                      const TranscriptPrimaryLanguageDetector& languageDetector) {
    // With no detector or no detected code, the language stays unknown and the English texts are
    // used.
    const auto language = languageDetector ? languageDetector(transcript) : std::nullopt;
    const bool japanese = st::isJapaneseLanguageCode(language);
    // Only the first four chunks are read, both for the overall topics and for the chunk
    // summaries.
    const std::size_t used = std::min<std::size_t>(chunks.size(), 4);
    std::vector<const TranscriptSegment*> segments;  // the chunks hold them while this runs
    for (std::size_t i = 0; i < used; ++i)
        for (const TranscriptSegment& segment : chunks[i].segments) segments.push_back(&segment);
    // Limited to 5 topics overall, while each chunk below gets up to 4 key points.
    const auto found = topics(TranscriptSegmentList(std::move(segments), nullptr), language, 5);

    const std::string notice(summary_text::partialSummaryNotice(japanese));
    auto joined = [&](std::string_view separator) {
        std::string out;
        for (std::size_t i = 0; i < found.size(); ++i) out += (i == 0 ? "" : std::string(separator)) + found[i];
        return out;
    };
    std::string overviewText = notice;
    if (!found.empty()) {
        overviewText += japanese ? "\n確認できた範囲では、" + joined("、") + " などが主な話題です。"
                                 : "\nFrom the available portion, the main topics include " + joined(", ") + ".";
    } else {
        overviewText += japanese ? "\n確認できた範囲から、大まかな話題だけを抽出しました。"
                                 : "\nA rough topic overview was generated from the available portion.";
    }
    const std::string title = japanese ? "録音内容の概略" : "Recording topic overview";
    // Written in the labelled TITLE/OVERVIEW form so that overviewText can pull the overview
    // paragraph back out before rendering.
    const std::string labelled = "TITLE:\n" + title + "\n\nOVERVIEW:\n" + overviewText;

    TranscriptFinalSummary final;
    final.markdown = labelled;
    // The partial-summary notice also becomes the only uncertain item, so the rendered Markdown
    // repeats it.
    final.uncertainItems = {notice};
    const auto overview = RecordingSummaryMarkdownBuilder::overviewText(labelled);
    final.markdown = RecordingSummaryMarkdownBuilder::renderMarkdown(title, overview, final, language);

    std::vector<TranscriptChunkSummary> chunkSummaries;
    for (std::size_t i = 0; i < used; ++i) {
        TranscriptChunkSummary summary;
        summary.id = chunks[i].id;
        summary.startTime = chunks[i].startTime;
        summary.endTime = chunks[i].endTime;
        summary.keyPoints = topics(chunks[i].segments, language, 4);
        summary.uncertainItems = {notice};
        chunkSummaries.push_back(std::move(summary));
    }
    auto sections = RecordingSummaryMarkdownBuilder::sections(final, language);
    // The "local-topic-outline" generator name lets the service recognise this document as locally
    // built, so it is never kept as an existing summary.
    RecordingSummaryMetadata metadata{transcript.sessionID, SummaryTranscriptMemo::fingerprint(transcript),
                                      "local-topic-outline", language};
    // The fixed diagnostics line comes first and the caller's reason second.
    return RecordingSummaryDocument(1, transcript.sessionID, now, std::move(metadata), title, std::move(chunkSummaries),
                                    std::move(sections), std::move(final),
                                    {"Partial topic outline generated from the beginning of a long transcript.", reason});
}

}  // namespace kestovy::RecordingSummaryPartialTopicBuilder
