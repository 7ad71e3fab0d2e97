#include "KestovyRecordingSummary/ExtractiveMeetingSummaryGenerator.hpp"

#include "Host/Text/Text.hpp"
#include "KestovyRecordingSummary/RecordingSummaryMarkdown.hpp"
#include "KestovyRecordingSummary/TranscriptSummaryText.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <unordered_map>
#include <unordered_set>

namespace kestovy {

namespace st = summary_text;
namespace tu = TranscriptSummaryTextUtilities;
using Candidate = ExtractiveMeetingSummaryGenerator::Candidate;

const std::vector<std::string_view> ExtractiveMeetingSummaryGenerator::decisionKeywords{
    "決定", "決める", "決めた", "で進め", "進めること", "合意", "decided", "decision", "agreed"};
const std::vector<std::string_view> ExtractiveMeetingSummaryGenerator::actionKeywords{
    "todo", "対応します", "対応する", "実装します", "修正します", "確認します",
    "次回", "担当",       "期限",     "宿題",       "action",     "follow up"};
const std::vector<std::string_view> ExtractiveMeetingSummaryGenerator::questionKeywords{"?",  "？",       "課題",
                                                                                         "未定", "question", "open"};
const std::vector<std::string_view> ExtractiveMeetingSummaryGenerator::riskKeywords{
    "リスク", "懸念", "問題", "失敗", "risk", "issue", "blocked"};
const std::vector<std::string_view> ExtractiveMeetingSummaryGenerator::weakQuestionPhrases{
    "わかんない", "わからない", "分からない", "どうなんでしょう", "どんな部分"};
const std::vector<std::string_view> ExtractiveMeetingSummaryGenerator::weakOpeningPhrases{"はい", "うん", "そうですね",
                                                                                           "なんか", "まあ"};
const std::vector<std::string_view> ExtractiveMeetingSummaryGenerator::fillerPhrases{
    "はい", "はいはい", "はいはいはい", "うん", "うんうん", "そうですね", "なるほど", "ええ"};

namespace {

using G = ExtractiveMeetingSummaryGenerator;

// Which byte pairs a text holds, ASCII letters folded, hashed into 1024 bits. A needle
// with a pair the text lacks cannot occur in it, in any ASCII case: most keywords are
// absent from most utterances, and this answers them without a search.
class PairSketch {
public:
    explicit PairSketch(std::string_view text) {
        for (std::size_t i = 1; i < text.size(); ++i) {
            const unsigned h = hash(text[i - 1], text[i]);
            bits_[h >> 6] |= std::uint64_t{1} << (h & 63);
        }
    }

    // A needle with the hashes of its pairs worked out once.
    struct Needle {
        std::string_view text;
        std::vector<std::uint16_t> pairs;
    };

    static std::vector<Needle> needles(const std::vector<std::string_view>& list) {
        std::vector<Needle> out;
        for (const std::string_view text : list) {
            Needle needle{text, {}};
            for (std::size_t i = 1; i < text.size(); ++i)
                needle.pairs.push_back(static_cast<std::uint16_t>(hash(text[i - 1], text[i])));
            out.push_back(std::move(needle));
        }
        return out;
    }

    bool mayContain(const Needle& needle) const {
        return std::all_of(needle.pairs.begin(), needle.pairs.end(),
                           [&](std::uint16_t h) { return (bits_[h >> 6] >> (h & 63)) & 1; });
    }

    bool mayContain(std::string_view needle) const {
        for (std::size_t i = 1; i < needle.size(); ++i) {
            const unsigned h = hash(needle[i - 1], needle[i]);
            if (!((bits_[h >> 6] >> (h & 63)) & 1)) return false;
        }
        return true;
    }

    bool contains(std::string_view text, std::string_view needle) const {
        return mayContain(needle) && st::contains(text, needle);
    }

    bool containsAny(std::string_view text, const std::vector<Needle>& needles) const {
        return std::any_of(needles.begin(), needles.end(),
                           [&](const Needle& n) { return mayContain(n) && st::contains(text, n.text); });
    }

private:
    static unsigned fold(char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<unsigned>(c - 'A' + 'a') : static_cast<unsigned char>(c);
    }
    static unsigned hash(char a, char b) { return ((fold(a) << 8 | fold(b)) * 0x9E3779B1u) >> 22; }

    std::array<std::uint64_t, 16> bits_{};
};

using Needles = std::vector<PairSketch::Needle>;

const Needles& scoringKeywords() {
    static const Needles all = [] {
        std::vector<std::string_view> k;
        for (const auto* list : {&G::decisionKeywords, &G::actionKeywords, &G::questionKeywords, &G::riskKeywords})
            k.insert(k.end(), list->begin(), list->end());
        return PairSketch::needles(k);
    }();
    return all;
}

const Needles& fillerNeedles() {
    static const Needles all = PairSketch::needles(G::fillerPhrases);
    return all;
}

// The keywords are lower-case ASCII or caseless Japanese, so folding the text's ASCII
// letters once answers every case-insensitive test with a plain search.
std::size_t scoringKeywordCount(std::string_view text, const PairSketch& sketch) {
    std::string folded;
    bool ascii = true;
    bool ready = false;
    const auto& keywords = scoringKeywords();
    return static_cast<std::size_t>(std::count_if(keywords.begin(), keywords.end(), [&](const PairSketch::Needle& n) {
        if (!sketch.mayContain(n)) return false;
        const std::string_view k = n.text;
        if (!ready) {
            folded = text;
            for (char& c : folded) {
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
                ascii = ascii && static_cast<unsigned char>(c) < 0x80;
            }
            ready = true;
        }
        if (ascii && static_cast<unsigned char>(k[0]) >= 0x80) return false;  // a Japanese keyword in ASCII text
        return folded.find(k) != std::string::npos;
    }));
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

const std::vector<std::string_view> sentenceTerminators{"。", ".", "!", "！", "?", "？"};

// Collapsed white space, "。。" → "。" in one pass, trimmed.
std::string cleaned(std::string_view text) {
    auto collapsed = tu::collapsedWhitespace(text);  // already trimmed
    if (collapsed.find("。。") == std::string::npos) return collapsed;
    return st::trimmed(st::replacingAll(collapsed, "。。", "。"));
}

std::size_t terminatorWidthAt(std::string_view text, std::size_t i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead != '.' && lead != '!' && lead != '?' && lead != 0xE3 && lead != 0xEF) return 0;
    for (auto t : sentenceTerminators)
        if (text.compare(i, t.size(), t) == 0) return t.size();
    return 0;
}

void sortByStart(std::vector<Candidate>& candidates) {
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.startTime < b.startTime; });
}

std::vector<Candidate> firstSortedByStart(std::vector<Candidate> candidates, std::size_t limit) {
    if (candidates.size() > limit) candidates.resize(limit);
    sortByStart(candidates);
    return candidates;
}

// Whether a candidate text's bullet is long enough for the overview, remembered per
// text: the chunks and the whole transcript offer mostly the same utterances.
using BulletCache = std::unordered_map<std::string, bool>;

// The first `count` overview candidates. `informative` is best first, so the walk ends
// at the first score below 1.55 and bullets are made only for what is taken.
std::vector<Candidate> overviewOf(const std::vector<Candidate>& informative, BulletCache* cache = nullptr,
                                  std::size_t count = std::numeric_limits<std::size_t>::max()) {
    auto qualifies = [](const std::string& text) {
        return st::length(G::normalizeForDedupe(G::summaryBullet(text))) >= 12;
    };
    std::vector<Candidate> selected;
    for (const auto& c : informative) {
        if (c.score < 1.55 || selected.size() >= count) break;
        bool ok = false;
        if (cache) {
            auto found = cache->find(c.text);
            ok = found != cache->end() ? found->second : cache->emplace(c.text, qualifies(c.text)).first->second;
        } else {
            ok = qualifies(c.text);
        }
        if (ok) selected.push_back(c);
    }
    if (!selected.empty()) return selected;
    return {informative.begin(), informative.begin() + static_cast<std::ptrdiff_t>(std::min(count, informative.size()))};
}

template <class Test>
std::vector<std::string> matchesOf(const std::vector<Candidate>& informative, std::size_t limit, Test test) {
    std::vector<Candidate> picked;
    for (const auto& c : informative) {
        if (picked.size() >= limit) break;
        if (test(c.text)) picked.push_back(c);
    }
    sortByStart(picked);
    std::vector<std::string> texts;
    for (auto& c : picked) texts.push_back(std::move(c.text));
    return texts;
}

std::vector<std::string> keywordMatchesOf(const std::vector<Candidate>& informative,
                                          const std::vector<std::string_view>& keywords, std::size_t limit) {
    return matchesOf(informative, limit, [&](const std::string& text) {
        const auto lower = st::lowercased(text);
        return st::containsAny(lower, keywords);
    });
}

std::optional<std::string> titleOf(const std::vector<Candidate>& informative) {
    for (const auto& c : firstSortedByStart(informative, 3))
        if (auto title = TranscriptTitleCandidateExtractor::titleCandidate(c.text)) return title;
    return std::nullopt;
}

// `chunkBest`: the best overview candidate of each chunk that has one, in chunk order.
std::vector<std::string> keyPointsOf(const std::vector<Candidate>& chunkBest,
                                     const std::vector<Candidate>& fallbackOverview, std::size_t limit) {
    std::vector<Candidate> picked;
    std::unordered_set<std::string> keys;
    for (const auto& best : chunkBest) {
        if (keys.insert(G::normalizeForDedupe(best.text)).second) picked.push_back(best);
    }
    if (picked.empty()) {
        picked = firstSortedByStart(fallbackOverview, limit);
    } else {
        for (const auto& c : fallbackOverview) {
            if (picked.size() >= limit) break;
            if (keys.insert(G::normalizeForDedupe(c.text)).second) picked.push_back(c);
        }
    }
    sortByStart(picked);
    if (picked.size() > limit) picked.resize(limit);
    std::vector<std::string> bullets;
    for (const auto& c : picked) {
        auto bullet = G::summaryBullet(c.text);
        if (!bullet.empty()) bullets.push_back(std::move(bullet));
    }
    return bullets;
}

}  // namespace

ExtractiveMeetingSummaryGenerator::ExtractiveMeetingSummaryGenerator(std::optional<std::string> reason,
                                                                     TranscriptPrimaryLanguageDetector languageDetector)
    : reason_(std::move(reason)), languageDetector_(std::move(languageDetector)) {}

std::string ExtractiveMeetingSummaryGenerator::normalizeForDedupe(std::string_view text) {
    // In ASCII and caseless Japanese only ASCII letters change case, so one pass keeps
    // the letters and digits lower-cased.
    std::string key(text.size(), '\0');
    std::size_t written = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if (c >= 'A' && c <= 'Z') key[written++] = static_cast<char>(c - 'A' + 'a');
            else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) key[written++] = static_cast<char>(c);
            ++i;
            continue;
        }
        const auto decoded = host::utf8::decode(text, i);
        if (!decoded.valid || !st::isCaseless(decoded.scalar)) {
            return st::filteredScalars(st::lowercased(text), [](char32_t s) {
                return host::Text::isLetter(s) || host::Text::isNumber(s);
            });
        }
        // Kana and unified ideographs are all letters.
        if (st::isPlainCharacter(decoded.scalar) || host::Text::isLetter(decoded.scalar) ||
            host::Text::isNumber(decoded.scalar)) {
            text.copy(key.data() + written, decoded.length, i);
            written += decoded.length;
        }
        i += decoded.length;
    }
    key.resize(written);
    return key;
}

namespace {

// isInformative for a text of `length` characters whose normalised form is `key`.
bool isInformativeText(std::string_view text, std::size_t length, std::string_view key, const PairSketch& sketch) {
    if (length < 10) return false;
    if (st::length(key) < 8) return false;
    static const Needles weakQuestions = PairSketch::needles(G::weakQuestionPhrases);
    static const Needles fillerWords = PairSketch::needles({"はい", "うん", "ええ", "そう", "ですね"});
    // The phrases are caseless Japanese: found ignoring case only where found as they are.
    for (const auto& phrase : weakQuestions)
        if (sketch.mayContain(phrase) && st::containsIgnoringCase(text, phrase.text)) return false;
    // Japanese script is counted only where the length leaves it to decide, and only
    // until there is enough of it.
    if (length < 18) {
        std::size_t japanese = 0;
        for (std::size_t i = 0; i < text.size() && japanese <= 5;) {
            const auto decoded = host::utf8::decode(text, i);
            japanese += st::isJapaneseScript(decoded.scalar) ? 1 : 0;
            i += decoded.length;
        }
        if (japanese <= 5) return false;
    }
    std::size_t f = 0;
    for (const auto& word : fillerWords)
        if (sketch.mayContain(word)) f += st::occurrences(text, word.text);
    return length <= 11 ? 2 * f < 7 : 2 * f <= length / 2;
}

// candidateScore for a text of `length` characters.
double candidateScoreOf(std::string_view text, std::size_t length, const PairSketch& sketch) {
    double score = std::min(static_cast<double>(length) / 45.0, 4.0);
    score += 0.8 * static_cast<double>(scoringKeywordCount(text, sketch));
    if (sketch.contains(text, "。") || sketch.contains(text, "、")) score += 0.8;
    if (std::any_of(G::weakOpeningPhrases.begin(), G::weakOpeningPhrases.end(),
                    [&](std::string_view p) { return startsWith(text, p); }))
        score -= 2.4;
    if (sketch.containsAny(text, fillerNeedles())) score -= 1.2;
    return score;
}

}  // namespace

bool ExtractiveMeetingSummaryGenerator::isInformative(std::string_view text) {
    const std::size_t length = st::length(text);
    return length >= 10 && isInformativeText(text, length, normalizeForDedupe(text), PairSketch(text));
}

double ExtractiveMeetingSummaryGenerator::candidateScore(std::string_view text) {
    return candidateScoreOf(text, st::length(text), PairSketch(text));
}

std::vector<Candidate> ExtractiveMeetingSummaryGenerator::informativeCandidates(
    const TranscriptSegmentList& segments) {
    return informativeOf(segments, nullptr);
}

namespace {

// What the cleaned text of an utterance gives as a candidate, remembered per text.
struct Scored {
    bool informative = false;
    std::string cut;
    std::string key;
    double score = 0;
};

}  // namespace

struct ExtractiveMeetingSummaryGenerator::ScoreCache {
    std::unordered_map<std::string, Scored> byText;
};

std::vector<Candidate> ExtractiveMeetingSummaryGenerator::informativeOf(const TranscriptSegmentList& segments,
                                                                         ScoreCache* cache) {
    auto score = [](std::string text) {
        Scored s;
        const std::size_t length = st::length(text);
        if (length < 10) return s;
        std::string key = normalizeForDedupe(text);
        const PairSketch sketch(text);
        if (!isInformativeText(text, length, key, sketch)) return s;
        s.informative = true;
        if (text.size() <= 140) {
            s.key = std::move(key);
            s.score = candidateScoreOf(text, length, sketch);
            s.cut = std::move(text);
        } else {
            s.cut = st::trimmed(st::prefix(text, 140));
            s.key = normalizeForDedupe(s.cut);
            s.score = candidateScore(s.cut);
        }
        return s;
    };
    std::vector<const TranscriptSegment*> ordered;
    ordered.reserve(segments.size());
    for (const auto& s : segments) ordered.push_back(&s);
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const TranscriptSegment* a, const TranscriptSegment* b) { return a->startTime < b->startTime; });
    std::vector<Candidate> candidates;
    std::unordered_set<std::string> seen;
    for (const auto* segment : ordered) {
        auto text = cleaned(segment->text);
        Scored fresh;
        const Scored* s = &fresh;
        if (cache) {
            auto found = cache->byText.find(text);
            if (found == cache->byText.end()) found = cache->byText.emplace(text, score(text)).first;
            s = &found->second;
        } else {
            fresh = score(std::move(text));
        }
        if (!s->informative || s->key.empty() || !seen.insert(s->key).second) continue;
        candidates.push_back({s->cut, segment->startTime, s->score});
    }
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        if (a.score != b.score) return a.score > b.score;
        return a.startTime < b.startTime;
    });
    return candidates;
}

std::string ExtractiveMeetingSummaryGenerator::trimmingWeakOpening(std::string_view text) {
    auto t = st::trimmed(text);
    for (auto phrase : weakOpeningPhrases) {
        if (startsWith(t, phrase))
            return st::trimmingCharacters(std::string_view(t).substr(phrase.size()), {"、", "。", " ", "\t"});
    }
    return t;
}

std::vector<std::string> ExtractiveMeetingSummaryGenerator::summarySentenceCandidates(std::string_view text) {
    std::vector<std::string> sentences;
    auto add = [&](std::string_view sentence) {
        auto s = trimmingWeakOpening(sentence);
        if (!s.empty()) sentences.push_back(std::move(s));
    };
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (const auto width = terminatorWidthAt(text, i)) {
            add(text.substr(start, i + width - start));
            i += width;
            start = i;
        } else {
            ++i;
        }
    }
    if (start < text.size()) add(text.substr(start));
    std::vector<std::string> long_;
    for (const auto& s : sentences)
        if (st::length(normalizeForDedupe(s)) > 11) long_.push_back(s);
    return long_.empty() ? sentences : long_;
}

double ExtractiveMeetingSummaryGenerator::summarySentenceScore(std::string_view sentence) {
    const auto n = static_cast<double>(st::length(normalizeForDedupe(sentence)));
    const PairSketch sketch(sentence);
    double score = std::min(n / 24.0, 3.0) + static_cast<double>(scoringKeywordCount(sentence, sketch));
    if (sketch.contains(sentence, "、") || st::contains(sentence, ",")) score += 0.4;
    if (n < 12) score -= 2;
    if (sketch.containsAny(sentence, fillerNeedles())) score -= 0.8;
    return score;
}

std::string ExtractiveMeetingSummaryGenerator::summaryBullet(std::string_view text) {
    const auto clean = cleaned(text);
    const auto sentences = summarySentenceCandidates(clean);
    std::string chosen = clean;
    if (!sentences.empty()) {
        double best = summarySentenceScore(sentences.front());
        chosen = sentences.front();
        for (std::size_t i = 1; i < sentences.size(); ++i) {
            const double score = summarySentenceScore(sentences[i]);
            if (score > best) {
                best = score;
                chosen = sentences[i];
            }
        }
    }
    auto result = trimmingWeakOpening(chosen);
    for (std::size_t i = 0; i < result.size(); ++i) {
        if (const auto width = terminatorWidthAt(result, i)) {
            result.resize(i + width);
            break;
        }
    }
    return st::trimmed(st::prefix(result, 110));
}

std::vector<Candidate> ExtractiveMeetingSummaryGenerator::overviewCandidates(
    const TranscriptSegmentList& segments) {
    return overviewOf(informativeCandidates(segments));
}

std::vector<Candidate> ExtractiveMeetingSummaryGenerator::selectInformativeCandidates(
    const TranscriptSegmentList& segments, std::size_t limit) {
    return firstSortedByStart(informativeCandidates(segments), limit);
}

std::vector<Candidate> ExtractiveMeetingSummaryGenerator::selectOverviewCandidates(
    const TranscriptSegmentList& segments, std::size_t limit) {
    return firstSortedByStart(overviewCandidates(segments), limit);
}

std::vector<std::string> ExtractiveMeetingSummaryGenerator::keyPointsByTimeline(
    const std::vector<TranscriptSummaryChunk>& chunks, const TranscriptSegmentList& fallbackSegments,
    std::size_t limit) {
    std::vector<Candidate> chunkBest;
    for (const auto& chunk : chunks) {
        auto candidates = overviewCandidates(chunk.segments);
        if (!candidates.empty()) chunkBest.push_back(std::move(candidates.front()));
    }
    return keyPointsOf(chunkBest, overviewCandidates(fallbackSegments), limit);
}

std::vector<std::string> ExtractiveMeetingSummaryGenerator::matches(const TranscriptSegmentList& segments,
                                                                    const std::vector<std::string_view>& keywords,
                                                                    std::size_t limit) {
    return keywordMatchesOf(informativeCandidates(segments), keywords, limit);
}

bool ExtractiveMeetingSummaryGenerator::isOpenQuestionCandidate(std::string_view text) {
    const auto lower = st::lowercased(text);
    const bool marker = st::contains(text, "?") || st::contains(text, "？") || st::contains(lower, "question") ||
                        st::contains(lower, "open") || st::contains(text, "課題") || st::contains(text, "未定");
    if (!marker) return false;
    return std::none_of(weakQuestionPhrases.begin(), weakQuestionPhrases.end(),
                        [&](std::string_view p) { return st::containsIgnoringCase(text, p); });
}

std::vector<std::string> ExtractiveMeetingSummaryGenerator::openQuestionMatches(
    const TranscriptSegmentList& segments, std::size_t limit) {
    return matchesOf(informativeCandidates(segments), limit,
                     [](const std::string& text) { return isOpenQuestionCandidate(text); });
}

std::optional<std::string> ExtractiveMeetingSummaryGenerator::makeTitle(const TranscriptSegmentList& segments) {
    return titleOf(informativeCandidates(segments));
}

std::string ExtractiveMeetingSummaryGenerator::overviewBody(const std::vector<std::string>& sentences,
                                                            const std::optional<std::string>& languageCode) {
    if (sentences.empty()) {
        return st::isJapaneseLanguageCode(languageCode) ? "要約できる文字起こし内容がありませんでした。"
                                                         : "No usable transcript details were available.";
    }
    std::string body;
    for (std::size_t i = 0; i < sentences.size(); ++i) {
        if (i != 0) body.push_back('\n');
        body += "- " + sentences[i];
    }
    return body;
}

RecordingSummaryDocument ExtractiveMeetingSummaryGenerator::generateSummary(
    const TranscriptDocument& transcript, const std::vector<TranscriptSummaryChunk>& chunks, host::Date now) const {
    std::vector<TranscriptChunkSummary> chunkSummaries;
    chunkSummaries.reserve(chunks.size());
    std::vector<Candidate> chunkBest;
    BulletCache bullets;
    ScoreCache scores;
    for (const auto& chunk : chunks) {
        const auto informative = informativeOf(chunk.segments, &scores);
        TranscriptChunkSummary summary;
        summary.id = chunk.id;
        summary.startTime = chunk.startTime;
        summary.endTime = chunk.endTime;
        const auto overview = overviewOf(informative, &bullets, 3);
        if (!overview.empty()) chunkBest.push_back(overview.front());
        for (const auto& c : firstSortedByStart(overview, 3)) {
            auto bullet = summaryBullet(c.text);
            if (!bullet.empty()) summary.keyPoints.push_back(std::move(bullet));
        }
        summary.risks = keywordMatchesOf(informative, riskKeywords, 3);
        chunkSummaries.push_back(std::move(summary));
    }

    // The whole transcript's candidates, scored once for every list drawn from them.
    const auto informative = informativeOf(TranscriptSegmentList::borrowing(transcript.segments), &scores);
    // Fallback candidates have distinct keys, so at most one per chunk's pick is skipped.
    const auto keyPoints = keyPointsOf(chunkBest, overviewOf(informative, &bullets, 6 + chunkBest.size()), 6);
    TranscriptFinalSummary final;
    final.decisions = keywordMatchesOf(informative, decisionKeywords, 4);
    final.actionItems = keywordMatchesOf(informative, actionKeywords, 5);
    final.openQuestions =
        matchesOf(informative, 4, [](const std::string& text) { return isOpenQuestionCandidate(text); });

    const auto language = languageDetector_ ? languageDetector_(transcript) : std::nullopt;
    final.uncertainItems.push_back(st::isJapaneseLanguageCode(language)
                                       ? "ローカル抽出要約です。文字起こしと照合してください。"
                                       : "Local extractive fallback; verify against the transcript.");
    if (reason_ && !reason_->empty())
        final.uncertainItems.push_back(RecordingSummaryFallbackReasonFormatter::userFacing(*reason_, language));

    const auto title = titleOf(informative);
    final.markdown = "## Overview\n" + overviewBody(keyPoints, language);
    const auto overview = RecordingSummaryMarkdownBuilder::overviewText(final.markdown);
    final.markdown = RecordingSummaryMarkdownBuilder::renderMarkdown(title, overview, final, language);
    auto sections = RecordingSummaryMarkdownBuilder::sections(final, language);

    RecordingSummaryMetadata metadata{transcript.sessionID, tu::transcriptFingerprint(transcript),
                                      "local-extractive-fallback", language};
    return RecordingSummaryDocument(1, transcript.sessionID, now, std::move(metadata), title, std::move(chunkSummaries),
                                    std::move(sections), std::move(final),
                                    {"Local extractive fallback summary generated from transcript text."});
}

namespace RecordingSummaryFallbackReasonFormatter {

std::string userFacing(std::string_view reason, const std::optional<std::string>& languageCode) {
    if (!st::isJapaneseLanguageCode(languageCode)) return std::string(reason);
    static const std::vector<std::pair<std::string_view, std::string_view>> table{
        {"summary rejected: summary contains repeated sentences",
         "要約モデルの出力が繰り返しになったため、ローカル要約に切り替えました。"},
        {"summary rejected: summary contains empty placeholder items",
         "要約モデルが空の項目を生成したため、ローカル要約に切り替えました。"},
        {"summary model unavailable", "要約モデルが利用できないため、ローカル要約に切り替えました。"},
        {"summary generation failed", "要約モデルでの生成に失敗したため、ローカル要約に切り替えました。"},
    };
    const auto lower = st::lowercased(reason);
    for (const auto& [trigger, text] : table)
        if (st::contains(lower, trigger)) return std::string(text);
    return "ローカル要約に切り替えました。";
}

}  // namespace RecordingSummaryFallbackReasonFormatter

}  // namespace kestovy
