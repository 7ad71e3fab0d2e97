#include "KestovyRecordingSummary/ExtractiveMeetingSummaryGenerator.hpp"

#include "Host/Text/Text.hpp"
#include "KestovyRecordingSummary/RecordingSummaryMarkdown.hpp"
#include "KestovyRecordingSummary/SummaryTranscriptMemo.hpp"
#include "KestovyRecordingSummary/TranscriptSummaryText.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <memory_resource>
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
        bool hasAsciiLetter = false;
    };

    static std::vector<Needle> needles(const std::vector<std::string_view>& list) {
        std::vector<Needle> out;
        for (const std::string_view text : list) {
            Needle needle{text, {}, std::any_of(text.begin(), text.end(), [](char c) {
                              return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
                          })};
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
// letters once answers every case-insensitive test with a plain search. A keyword
// without ASCII letters is found in the text as it is: folding changes no other byte.
std::size_t scoringKeywordCount(std::string_view text, const PairSketch& sketch) {
    thread_local std::string folded;  // keeps its capacity from text to text
    bool ready = false;
    const auto& keywords = scoringKeywords();
    return static_cast<std::size_t>(std::count_if(keywords.begin(), keywords.end(), [&](const PairSketch::Needle& n) {
        if (!sketch.mayContain(n)) return false;
        const std::string_view k = n.text;
        if (!n.hasAsciiLetter) return text.find(k) != std::string_view::npos;
        if (!ready) {
            folded.assign(text);
            for (char& c : folded)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            ready = true;
        }
        return folded.find(k) != std::string::npos;
    }));
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Collapsed white space, "。。" → "。" in one pass, trimmed; written into `out`.
void cleanInto(std::string_view text, std::string& out) {
    tu::collapseWhitespace(text, out);  // already trimmed
    if (out.find("。。") == std::string::npos) return;
    out = st::trimmed(st::replacingAll(out, "。。", "。"));
}

std::string cleaned(std::string_view text) {
    std::string out;
    cleanInto(text, out);
    return out;
}

// The width of the sentence terminator ("。", ".", "!", "！", "?" or "？") at byte `i`, or 0.
std::size_t terminatorWidthAt(std::string_view text, std::size_t i) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    switch (bytes[i]) {
    case '.':
    case '!':
    case '?':
        return 1;
    case 0xE3:  // "。" is E3 80 82
        return i + 2 < text.size() && bytes[i + 1] == 0x80 && bytes[i + 2] == 0x82 ? 3 : 0;
    case 0xEF:  // "！" is EF BC 81, "？" EF BC 9F
        return i + 2 < text.size() && bytes[i + 1] == 0xBC && (bytes[i + 2] == 0x81 || bytes[i + 2] == 0x9F) ? 3 : 0;
    default:
        return 0;
    }
}

// Each ASCII byte's contribution to a dedupe key: its lower-case letter or digit, or 0.
constexpr std::array<char, 128> asciiKeyBytes = [] {
    std::array<char, 128> bytes{};
    for (int c = 0; c < 128; ++c) {
        if (c >= 'A' && c <= 'Z') bytes[c] = static_cast<char>(c - 'A' + 'a');
        else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) bytes[c] = static_cast<char>(c);
    }
    return bytes;
}();

// normalizeForDedupe, written into `key`. `plain` tells whether every scalar kept besides
// ASCII letters and digits is a lone character, so that each is a character of its own;
// `lone` whether every scalar of the text besides ASCII is.
void dedupeKey(std::string_view text, std::string& key, bool& plain, bool& lone) {
    // In ASCII and caseless Japanese only ASCII letters change case, so one pass keeps
    // the letters and digits lower-cased.
    plain = true;
    lone = true;
    key.resize(text.size());
    char* out = key.data();
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    for (std::size_t i = 0; i < size;) {
        const unsigned char c = bytes[i];
        if (c < 0x80) {
            // Written always, kept only for a letter or digit: never past the bytes read.
            *out = asciiKeyBytes[c];
            out += *out != 0;
            ++i;
            continue;
        }
        // Kana and ideographs: three bytes that cannot be ill-formed (no overlong form or
        // surrogate starts so), copied as they are.
        if (c >= 0xE3 && c <= 0xE9 && i + 2 < size && (bytes[i + 1] & 0xC0) == 0x80 && (bytes[i + 2] & 0xC0) == 0x80) {
            const auto scalar =
                static_cast<char32_t>((c & 0x0F) << 12 | (bytes[i + 1] & 0x3F) << 6 | (bytes[i + 2] & 0x3F));
            if (st::isPlainCharacter(scalar)) {
                out[0] = static_cast<char>(bytes[i]);
                out[1] = static_cast<char>(bytes[i + 1]);
                out[2] = static_cast<char>(bytes[i + 2]);
                out += 3;
                i += 3;
                continue;
            }
        }
        char32_t scalar = 0;
        std::size_t length = 3;
        bool valid = true;
        if (c >= 0xE1 && c <= 0xEF && c != 0xED && i + 2 < size && (bytes[i + 1] & 0xC0) == 0x80 &&
            (bytes[i + 2] & 0xC0) == 0x80) {
            scalar = static_cast<char32_t>((c & 0x0F) << 12 | (bytes[i + 1] & 0x3F) << 6 | (bytes[i + 2] & 0x3F));
        } else {
            const auto decoded = host::utf8::decode(text, i);
            valid = decoded.valid;
            scalar = decoded.scalar;
            length = decoded.length;
        }
        if (!valid || !st::isCaseless(scalar)) {
            plain = false;
            lone = false;
            key = st::filteredScalars(st::lowercased(text), [](char32_t s) {
                return host::Text::isLetter(s) || host::Text::isNumber(s);
            });
            return;
        }
        lone = lone && st::isLoneCharacter(scalar);
        // Kana and unified ideographs are all letters; "、" and "。" are punctuation.
        if (st::isPlainCharacter(scalar) ||
            (scalar != U'、' && scalar != U'。' && (host::Text::isLetter(scalar) || host::Text::isNumber(scalar)))) {
            plain = plain && st::isLoneCharacter(scalar);
            std::memcpy(out, bytes + i, length);
            out += length;
        }
        i += length;
    }
    key.resize(static_cast<std::size_t>(out - key.data()));
}

std::size_t scalarCount(std::string_view text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// isInformative for a text of `length` characters whose normalised form has `keyLength`.
bool isInformativeText(std::string_view text, std::size_t length, std::size_t keyLength, const PairSketch& sketch) {
    if (length < 10) return false;
    if (keyLength < 8) return false;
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

ExtractiveMeetingSummaryGenerator::ExtractiveMeetingSummaryGenerator(std::optional<std::string> reason,
                                                                     TranscriptPrimaryLanguageDetector languageDetector)
    : reason_(std::move(reason)), languageDetector_(std::move(languageDetector)) {}

std::string ExtractiveMeetingSummaryGenerator::normalizeForDedupe(std::string_view text) {
    std::string key;
    bool plain = false;
    bool lone = false;
    dedupeKey(text, key, plain, lone);
    return key;
}

bool ExtractiveMeetingSummaryGenerator::isInformative(std::string_view text) {
    const std::size_t length = st::length(text);
    return length >= 10 && isInformativeText(text, length, st::length(normalizeForDedupe(text)), PairSketch(text));
}

double ExtractiveMeetingSummaryGenerator::candidateScore(std::string_view text) {
    return candidateScoreOf(text, st::length(text), PairSketch(text));
}

namespace {

// What the cleaned text of an utterance gives as a candidate, and what the lists drawn
// from candidates later work out from it, remembered per text for one summary.
struct Scored {
    bool informative = false;
    double score = 0;
    std::string_view cut;  // the text itself or `ownCut`; set once stored
    bool cutIsText = true;
    std::string ownCut;
    // The pass that last took this text's dedupe key, shared by all texts with that key.
    unsigned* keyTakenIn = nullptr;
    std::optional<std::string> bullet;
    std::int8_t longBullet = -1;  // whether the bullet is long enough for the overview, once known
};

// Texts to values for one summary: open addressing with each text's hash kept, the
// texts and values in one arena. A summary only adds, and looks up tens of thousands
// of long texts, most of them once.
template <class Value>
class TextTable {
public:
    explicit TextTable(std::pmr::memory_resource* arena) : arena_(arena), values_(arena) { rehash(16); }

    void reserve(std::size_t count) {
        std::size_t capacity = slots_.size();
        while (capacity < 2 * count) capacity *= 2;
        if (capacity > slots_.size()) rehash(capacity);
    }

    struct Entry {
        Value* value;
        std::string_view text;  // the table's own copy
    };

    Value* find(std::string_view text, std::uint64_t hash) const {
        for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
            const Slot& slot = slots_[i];
            if (!slot.value) return nullptr;
            if (slot.hash == hash && slot.text == text) return slot.value;
        }
    }

    // `text`, which must not be present yet, with `value`.
    Entry add(std::string_view text, std::uint64_t hash, Value&& value) {
        if (2 * (count_ + 1) > slots_.size()) rehash(2 * slots_.size());
        char* copy = static_cast<char*>(arena_->allocate(std::max<std::size_t>(text.size(), 1), 1));
        if (!text.empty()) std::memcpy(copy, text.data(), text.size());
        Value& stored = values_.emplace_back(std::move(value));
        std::size_t i = hash & mask_;
        while (slots_[i].value) i = (i + 1) & mask_;
        slots_[i] = {hash, &stored, std::string_view(copy, text.size())};
        ++count_;
        return {&stored, slots_[i].text};
    }

    static std::uint64_t hash(std::string_view text) {
        // Eight bytes a step.
        constexpr std::uint64_t k = 0x9E3779B97F4A7C15ULL;
        std::uint64_t h = text.size() * k;
        std::size_t i = 0;
        for (; i + 8 <= text.size(); i += 8) {
            std::uint64_t word;
            std::memcpy(&word, text.data() + i, 8);
            h = (h ^ word) * k;
            h ^= h >> 29;
        }
        std::uint64_t tail = 0;
        if (i < text.size()) std::memcpy(&tail, text.data() + i, text.size() - i);
        h = (h ^ tail) * k;
        return h ^ (h >> 32);
    }

private:
    struct Slot {
        std::uint64_t hash = 0;
        Value* value = nullptr;
        std::string_view text;
    };

    void rehash(std::size_t capacity) {
        std::vector<Slot> slots(capacity);
        const std::size_t mask = capacity - 1;
        for (const Slot& slot : slots_) {
            if (!slot.value) continue;
            std::size_t i = slot.hash & mask;
            while (slots[i].value) i = (i + 1) & mask;
            slots[i] = slot;
        }
        slots_ = std::move(slots);
        mask_ = mask;
    }

    std::pmr::memory_resource* arena_;
    std::pmr::deque<Value> values_;  // stay in place as the table grows
    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
    std::size_t count_ = 0;
};

// Every text scored in one summary. The chunks and the whole transcript offer mostly
// the same utterances, and each list is drawn from the candidates of one pass.
struct TextScores {
    std::pmr::monotonic_buffer_resource arena;
    TextTable<Scored> byText{&arena};
    TextTable<unsigned> takenKeys{&arena};  // the pass that last took each dedupe key
    unsigned passes = 0;
    std::string cleaned;  // the text being looked up
    std::string key;      // the dedupe key being worked out
};

// An informative candidate: its text's score, and the utterance's start.
struct Pick {
    Scored* scored;
    double startTime;

    std::string_view text() const { return scored->cut; }
    double score() const { return scored->score; }
};

Scored scoredText(std::string_view text, TextScores& scores) {
    Scored s;
    bool plain = false;
    bool lone = false;
    std::string& key = scores.key;
    dedupeKey(text, key, plain, lone);
    // Well-formed when lone, so the scalars are the bytes that start one.
    const std::size_t length =
        lone && text.find('\r') == std::string_view::npos ? scalarCount(text) : st::length(text);
    if (length < 10) return s;
    const PairSketch sketch(text);
    if (!isInformativeText(text, length, plain ? scalarCount(key) : st::length(key), sketch)) return s;
    if (text.size() > 140) {
        // At most 140 characters, which for well-formed text of no more is all of it.
        s.ownCut = length <= 140 && host::Text::isValidUTF8(text) ? st::trimmed(text)
                                                                   : st::trimmed(st::prefix(text, 140));
        s.cutIsText = s.ownCut == text;
        if (s.cutIsText) {
            s.ownCut.clear();
        } else {
            dedupeKey(s.ownCut, key, plain, lone);
            s.score = G::candidateScore(s.ownCut);
        }
    }
    if (s.cutIsText) s.score = candidateScoreOf(text, length, sketch);
    if (key.empty()) return s;
    s.informative = true;
    const auto keyHash = TextTable<unsigned>::hash(key);
    s.keyTakenIn = scores.takenKeys.find(key, keyHash);
    if (!s.keyTakenIn) s.keyTakenIn = scores.takenKeys.add(key, keyHash, 0u).value;
    return s;
}

// Best first (score descending, then start ascending); equal utterances once.
std::vector<Pick> informativeOf(const TranscriptSegmentList& segments, TextScores& scores) {
    std::vector<const TranscriptSegment*> ordered;
    ordered.reserve(segments.size());
    for (const auto& s : segments) ordered.push_back(&s);
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const TranscriptSegment* a, const TranscriptSegment* b) { return a->startTime < b->startTime; });
    const unsigned pass = ++scores.passes;
    std::vector<Pick> picks;
    for (const auto* segment : ordered) {
        cleanInto(segment->text, scores.cleaned);
        const std::string_view text = scores.cleaned;
        const auto hash = TextTable<Scored>::hash(text);
        Scored* s = scores.byText.find(text, hash);
        if (!s) {
            const auto added = scores.byText.add(text, hash, scoredText(text, scores));
            s = added.value;
            s->cut = s->cutIsText ? added.text : std::string_view(s->ownCut);
        }
        if (!s->informative || *s->keyTakenIn == pass) continue;
        *s->keyTakenIn = pass;
        picks.push_back({s, segment->startTime});
    }
    std::stable_sort(picks.begin(), picks.end(), [](const Pick& a, const Pick& b) {
        if (a.score() != b.score()) return a.score() > b.score();
        return a.startTime < b.startTime;
    });
    return picks;
}

std::vector<Candidate> candidatesOf(const std::vector<Pick>& picks) {
    std::vector<Candidate> out;
    out.reserve(picks.size());
    for (const auto& p : picks) out.push_back({std::string(p.text()), p.startTime, p.score()});
    return out;
}

const std::string& bulletOf(Scored& s) {
    if (!s.bullet) s.bullet = G::summaryBullet(s.cut);
    return *s.bullet;
}

template <class Item>
void sortByStart(std::vector<Item>& items) {
    std::stable_sort(items.begin(), items.end(),
                     [](const Item& a, const Item& b) { return a.startTime < b.startTime; });
}

template <class Item>
std::vector<Item> firstSortedByStart(const std::vector<Item>& items, std::size_t limit) {
    std::vector<Item> first(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(std::min(limit, items.size())));
    sortByStart(first);
    return first;
}

// The first `count` overview candidates. `informative` is best first, so the walk ends
// at the first score below 1.55 and bullets are made only for what is taken.
std::vector<Pick> overviewOf(const std::vector<Pick>& informative,
                             std::size_t count = std::numeric_limits<std::size_t>::max()) {
    std::vector<Pick> selected;
    for (const auto& p : informative) {
        if (p.score() < 1.55 || selected.size() >= count) break;
        Scored& s = *p.scored;
        if (s.longBullet < 0) s.longBullet = st::length(G::normalizeForDedupe(bulletOf(s))) >= 12;
        if (s.longBullet) selected.push_back(p);
    }
    if (!selected.empty()) return selected;
    return {informative.begin(), informative.begin() + static_cast<std::ptrdiff_t>(std::min(count, informative.size()))};
}

template <class Test>
std::vector<std::string> matchesOf(const std::vector<Pick>& informative, std::size_t limit, Test test) {
    std::vector<Pick> picked;
    for (const auto& p : informative) {
        if (picked.size() >= limit) break;
        if (test(p.text())) picked.push_back(p);
    }
    sortByStart(picked);
    std::vector<std::string> texts;
    texts.reserve(picked.size());
    for (const auto& p : picked) texts.emplace_back(p.text());
    return texts;
}

std::vector<std::string> keywordMatchesOf(const std::vector<Pick>& informative,
                                          const std::vector<std::string_view>& keywords, std::size_t limit) {
    thread_local std::string lower;  // keeps its capacity from text to text
    return matchesOf(informative, limit, [&](std::string_view text) {
        st::lowercase(text, lower);
        return st::containsAny(lower, keywords);
    });
}

std::vector<std::string> openQuestionsOf(const std::vector<Pick>& informative, std::size_t limit) {
    return matchesOf(informative, limit, [](std::string_view text) { return G::isOpenQuestionCandidate(text); });
}

std::optional<std::string> titleOf(const std::vector<Pick>& informative) {
    for (const auto& p : firstSortedByStart(informative, 3))
        if (auto title = TranscriptTitleCandidateExtractor::titleCandidate(p.text())) return title;
    return std::nullopt;
}

// `chunkBest`: the best overview candidate of each chunk that has one, in chunk order.
std::vector<std::string> keyPointsOf(const std::vector<Pick>& chunkBest, const std::vector<Pick>& fallbackOverview,
                                     std::size_t limit) {
    std::vector<Pick> picked;
    // Texts with equal dedupe keys share the key's mark.
    std::unordered_set<const unsigned*> keys;
    for (const auto& best : chunkBest) {
        if (keys.insert(best.scored->keyTakenIn).second) picked.push_back(best);
    }
    if (picked.empty()) {
        picked = firstSortedByStart(fallbackOverview, limit);
    } else {
        for (const auto& p : fallbackOverview) {
            if (picked.size() >= limit) break;
            if (keys.insert(p.scored->keyTakenIn).second) picked.push_back(p);
        }
    }
    sortByStart(picked);
    if (picked.size() > limit) picked.resize(limit);
    std::vector<std::string> bullets;
    for (const auto& p : picked) {
        const auto& bullet = bulletOf(*p.scored);
        if (!bullet.empty()) bullets.push_back(bullet);
    }
    return bullets;
}

}  // namespace

std::vector<Candidate> ExtractiveMeetingSummaryGenerator::informativeCandidates(
    const TranscriptSegmentList& segments) {
    TextScores scores;
    return candidatesOf(informativeOf(segments, scores));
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
    TextScores scores;
    return candidatesOf(overviewOf(informativeOf(segments, scores)));
}

std::vector<Candidate> ExtractiveMeetingSummaryGenerator::selectInformativeCandidates(
    const TranscriptSegmentList& segments, std::size_t limit) {
    TextScores scores;
    return candidatesOf(firstSortedByStart(informativeOf(segments, scores), limit));
}

std::vector<Candidate> ExtractiveMeetingSummaryGenerator::selectOverviewCandidates(
    const TranscriptSegmentList& segments, std::size_t limit) {
    TextScores scores;
    return candidatesOf(firstSortedByStart(overviewOf(informativeOf(segments, scores)), limit));
}

std::vector<std::string> ExtractiveMeetingSummaryGenerator::keyPointsByTimeline(
    const std::vector<TranscriptSummaryChunk>& chunks, const TranscriptSegmentList& fallbackSegments,
    std::size_t limit) {
    TextScores scores;
    std::vector<Pick> chunkBest;
    for (const auto& chunk : chunks) {
        const auto candidates = overviewOf(informativeOf(chunk.segments, scores));
        if (!candidates.empty()) chunkBest.push_back(candidates.front());
    }
    return keyPointsOf(chunkBest, overviewOf(informativeOf(fallbackSegments, scores)), limit);
}

std::vector<std::string> ExtractiveMeetingSummaryGenerator::matches(const TranscriptSegmentList& segments,
                                                                    const std::vector<std::string_view>& keywords,
                                                                    std::size_t limit) {
    TextScores scores;
    return keywordMatchesOf(informativeOf(segments, scores), keywords, limit);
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
    TextScores scores;
    return openQuestionsOf(informativeOf(segments, scores), limit);
}

std::optional<std::string> ExtractiveMeetingSummaryGenerator::makeTitle(const TranscriptSegmentList& segments) {
    TextScores scores;
    return titleOf(informativeOf(segments, scores));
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
    std::vector<Pick> chunkBest;
    TextScores scores;
    std::size_t offered = transcript.segments.size();
    for (const auto& chunk : chunks) offered += chunk.segments.size();
    scores.byText.reserve(offered);
    scores.takenKeys.reserve(offered);
    for (const auto& chunk : chunks) {
        const auto informative = informativeOf(chunk.segments, scores);
        TranscriptChunkSummary summary;
        summary.id = chunk.id;
        summary.startTime = chunk.startTime;
        summary.endTime = chunk.endTime;
        const auto overview = overviewOf(informative, 3);
        if (!overview.empty()) chunkBest.push_back(overview.front());
        for (const auto& p : firstSortedByStart(overview, 3)) {
            const auto& bullet = bulletOf(*p.scored);
            if (!bullet.empty()) summary.keyPoints.push_back(bullet);
        }
        summary.risks = keywordMatchesOf(informative, riskKeywords, 3);
        chunkSummaries.push_back(std::move(summary));
    }

    // The whole transcript's candidates, scored once for every list drawn from them.
    const auto informative = informativeOf(TranscriptSegmentList::borrowing(transcript.segments), scores);
    // Fallback candidates have distinct keys, so at most one per chunk's pick is skipped.
    const auto keyPoints = keyPointsOf(chunkBest, overviewOf(informative, 6 + chunkBest.size()), 6);
    TranscriptFinalSummary final;
    final.decisions = keywordMatchesOf(informative, decisionKeywords, 4);
    final.actionItems = keywordMatchesOf(informative, actionKeywords, 5);
    final.openQuestions = openQuestionsOf(informative, 4);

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

    RecordingSummaryMetadata metadata{transcript.sessionID, SummaryTranscriptMemo::fingerprint(transcript),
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
