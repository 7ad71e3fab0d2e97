/*
 * Checks a finished summary document in three ways. The quality gate returns the first reason, in
 * a fixed order, that makes a summary unusable. The grounding validator normalises the transcript
 * once into a TranscriptSummaryGroundingSource, drops list items whose words cannot be found
 * there, and re-renders the Markdown and sections from what is left. The language policy compares
 * counts of Japanese-script and ASCII letters against a language code. The trigram bitset is
 * written by normalizedSource and read by contains, so both must hash a byte trigram the same way.
 */
#include "KestovyRecordingSummary/RecordingSummaryChecks.hpp"

#include "Host/Text/Regex.hpp"
#include "Host/Text/Text.hpp"
#include "KestovyRecordingSummary/RecordingSummaryMarkdown.hpp"
#include "KestovyRecordingSummary/TranscriptSummaryText.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>

namespace kestovy {

namespace st = summary_text;
namespace tu = TranscriptSummaryTextUtilities;

namespace {

// With 22 bits there are 4,194,304 slots, held as 2^16 64-bit words, which is 512 KiB per source.
constexpr unsigned trigramFilterBits = 22;

// Packs three bytes into a 24-bit key, with p[0] lowest. It multiplies the key and keeps the top
// 22 bits, so the slot lies in 0..2^22-1. The rolling key in normalizedSource must build this same
// key for the same three bytes.
std::uint32_t trigramSlot(const char* p) {
    const std::uint32_t key = static_cast<unsigned char>(p[0]) | (static_cast<unsigned char>(p[1]) << 8) |
                              (static_cast<std::uint32_t>(static_cast<unsigned char>(p[2])) << 16);
    return (key * 0x9E3779B1u) >> (32 - trigramFilterBits);
}

// Matches the bullet markers, where "・" needs no space after it. It also matches numbered markers
// such as "1. " or "2) ". The regex only runs when mayBeginWithDigit passes, because &&
// short-circuits.
bool hasListMarker(const std::string& line) {
    static const host::Regex numbered(R"(^\d+[\.\)]\s+)");
    for (std::string_view marker : {"- ", "* ", "• ", "・"})
        if (line.compare(0, marker.size(), marker) == 0) return true;
    return st::mayBeginWithDigit(line) && numbered.containsMatch(line);
}

}  // namespace

// Parts shorter than three bytes skip the filter. Otherwise, each 3-byte window of the part must
// have its bit set. Every trigram of the text was recorded, so one clear bit proves the part is
// absent. A set bit may come from a hash collision, so a real find still decides. A default source
// with an empty filter goes straight to find.
bool TranscriptSummaryGroundingSource::contains(std::string_view part) const {
    if (part.empty()) return true;
    if (part.size() > text.size()) return false;
    if (!trigramFilter.empty()) {
        for (std::size_t i = 0; i + 3 <= part.size(); ++i) {
            const auto slot = trigramSlot(part.data() + i);
            if ((trigramFilter[slot >> 6] & (std::uint64_t{1} << (slot & 63))) == 0) return false;
        }
    }
    return text.find(part) != std::string::npos;
}

namespace RecordingSummaryQualityGate {

std::optional<std::string> rejectionReason(const RecordingSummaryDocument& document) {
    const auto text = st::trimmed(TranscriptSummaryLanguagePolicy::summaryText(document));
    if (text.empty()) return "summary is empty";
    const auto& generator = document.metadata.generatorName;
    if (generator && *generator == "local-extractive-fallback") return "summary is local extractive fallback";
    if (containsEmptyPlaceholderItem(document)) return "summary contains empty placeholder items";
    // Summaries from the local-topic-outline generator are exempt from the transcript-list check.
    if (!(generator && *generator == "local-topic-outline") && overviewLooksLikeTranscriptList(document))
        return "overview looks like raw transcript excerpts";
    // A partial summary carries its notice in the overview and among the uncertain items,
    // so the notice's own sentences stand four times in the text: they are not the
    // model repeating itself, and counting them rejected every partial summary.
    static const std::vector<std::string> noticeSentences = [] {
        std::vector<std::string> sentences;
        for (const bool japanese : {false, true})
            for (auto& sentence : normalizedSentences(st::partialSummaryNotice(japanese)))
                sentences.push_back(std::move(sentence));
        return sentences;
    }();
    // Only a third copy of the same normalised sentence rejects. The text joins the Markdown with
    // the sections, which can carry the same sentences again, so two copies still pass.
    std::map<std::string, int> counts;
    for (auto& sentence : normalizedSentences(text)) {
        if (std::find(noticeSentences.begin(), noticeSentences.end(), sentence) != noticeSentences.end()) continue;
        if (++counts[std::move(sentence)] >= 3) return "summary contains repeated sentences";
    }
    return std::nullopt;
}

// Phrases match case-insensitively anywhere in the collapsed item. So "No decisions were made yet"
// counts as a placeholder, and so does "具体的な決定は行われませんでした".
bool isEmptyPlaceholderItem(std::string_view raw) {
    static const std::vector<std::string_view> placeholders{"特にありません", "該当なし", "特になし", "not discussed",
                                                            "no decisions", "no action items", "no open questions"};
    static const std::vector<std::string_view> negativeEndings{"行われませんでした", "ありませんでした",
                                                               "示されませんでした"};
    const auto item = tu::collapsedWhitespace(raw);
    if (item.empty()) return true;
    auto ignoringCase = [&](std::string_view p) { return st::containsIgnoringCase(item, p); };
    if (st::contains(item, "具体的な") && std::any_of(negativeEndings.begin(), negativeEndings.end(), ignoringCase))
        return true;
    return std::any_of(placeholders.begin(), placeholders.end(), ignoringCase);
}

bool containsEmptyPlaceholderItem(const RecordingSummaryDocument& document) {
    const auto& f = document.final;
    // Uncertain items are checked here, though validate never filters them.
    for (const auto* list : {&f.decisions, &f.actionItems, &f.openQuestions, &f.uncertainItems}) {
        for (const auto& item : *list) {
            if (isEmptyPlaceholderItem(item)) return true;
        }
    }
    return false;
}

bool overviewLooksLikeTranscriptList(const RecordingSummaryDocument& document) {
    // The "overview" section's body is used when present. Otherwise the overview is extracted from
    // the final Markdown.
    auto section = std::find_if(document.sections.begin(), document.sections.end(),
                                [](const RecordingSummarySection& s) { return s.id == "overview"; });
    const std::string overview = section != document.sections.end()
                                     ? section->body
                                     : RecordingSummaryMarkdownBuilder::overviewText(document.final.markdown);
    int listLines = 0;
    // Two lines with list markers are enough; they need not be adjacent.
    for (const auto& line : tu::trimmedLines(overview))
        if (hasListMarker(line) && ++listLines >= 2) return true;
    const auto collapsed = tu::collapsedWhitespace(overview);
    std::size_t fillers = 0;
    // Filler words are counted by occurrence in the collapsed overview. The overview needs at
    // least 4 of them and a length of 120 or more to be judged transcript-like.
    for (std::string_view filler : {"なんか", "まあ", "っていう", "みたいな", "うん", "はい", "わかん", "どうなんでしょう"})
        fillers += st::occurrences(collapsed, filler);
    return fillers >= 4 && st::length(collapsed) >= 120;
}

// Cuts at "。", ".", "!", "?" and line feeds, so decimals split too. For example, "Version 1.2"
// gives "version1" (8 characters, kept) and "2" (dropped).
std::vector<std::string> normalizedSentences(std::string_view text) {
    std::vector<std::string> sentences;
    auto take = [&](std::string_view piece) {
        auto kept = st::filteredScalars(st::lowercased(tu::collapsedWhitespace(piece)), [](char32_t s) {
            return host::Text::isLetter(s) || host::Text::isNumber(s);
        });
        if (st::length(kept) >= 8) sentences.push_back(std::move(kept));
    };
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t width = 0;
        // "。" is three bytes in UTF-8. Near the end, compare sees a shorter tail, which never
        // equals it.
        if (text.compare(i, 3, "。") == 0) width = 3;
        else if (text[i] == '.' || text[i] == '!' || text[i] == '?' || text[i] == '\n') width = 1;
        if (width == 0) {
            ++i;
            continue;
        }
        take(text.substr(start, i - start));
        i += width;
        start = i;
    }
    // Takes the piece after the last delimiter, which may be the whole text.
    take(text.substr(start));
    return sentences;
}

}  // namespace RecordingSummaryQualityGate

namespace TranscriptSummaryGroundingValidator {

namespace {

bool isASCIIAlphanumeric(unsigned char c) {
    // OR-ing 0x20 folds upper-case letters onto lower-case ones for one range test. 'A' (0x41)
    // becomes 'a' (0x61), while '@' (0x40) becomes 0x60, which is outside the range.
    return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
}

// For each ASCII byte, the lower-cased letter or the digit it is, else 0.
constexpr std::array<char, 128> asciiKeptForms = [] {
    std::array<char, 128> forms{};
    for (int c = '0'; c <= '9'; ++c) forms[static_cast<std::size_t>(c)] = static_cast<char>(c);
    for (int c = 'a'; c <= 'z'; ++c) {
        forms[static_cast<std::size_t>(c)] = static_cast<char>(c);
        forms[static_cast<std::size_t>(c - 0x20)] = static_cast<char>(c);
    }
    return forms;
}();

// Tests 8 bytes per step: any set high bit means a byte of 0x80 or above. memcpy reads the word
// without alignment requirements.
bool isASCII(std::string_view text) {
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + i, 8);
        if ((word & 0x8080808080808080ULL) != 0) return false;
    }
    for (; i < text.size(); ++i)
        if (static_cast<unsigned char>(text[i]) >= 0x80) return false;
    return true;
}

// Appends the normalised `text` to `out`; `gap` carries a pending separator from one
// call to the next. Lower-casing one text at a time gives what lower-casing the texts
// joined by spaces gives: no case mapping looks across a space.
void appendNormalized(std::string_view text, std::string& out, bool& gap) {
    if (isASCII(text)) {
        // Among ASCII scalars only letters and digits are letters, marks or numbers. The
        // output is at most a separator and the text.
        const std::size_t start = out.size();
        // The worst case is one separator plus every byte. The string is shrunk to the bytes
        // actually written afterwards.
        out.resize(start + text.size() + 1);
        char* const begin = out.data();
        char* write = begin + start;
        for (const char c : text) {
            const char kept = asciiKeptForms[static_cast<unsigned char>(c)];
            if (kept == 0) {
                gap = true;
                continue;
            }
            // No separator is written at the very start of out, so a leading gap never becomes a
            // leading space.
            if (gap && write != begin) *write++ = ' ';
            gap = false;
            *write++ = kept;
        }
        out.resize(static_cast<std::size_t>(write - begin));
        return;
    }
    // The whole text is lower-cased first, and offsets refer to that lower-cased copy. Each scalar
    // is kept if it is ASCII alphanumeric, Japanese script, or alphanumeric by host::Text.
    const auto lower = st::lowercased(text);
    st::forEachScalar(lower, [&](char32_t s, std::size_t offset, std::size_t length) {
        const bool kept = s < 0x80 ? isASCIIAlphanumeric(static_cast<unsigned char>(s))
                                   : st::isJapaneseScript(s) || host::Text::isAlphanumeric(s);
        if (kept) {
            if (gap && !out.empty()) out.push_back(' ');
            gap = false;
            out.append(lower, offset, length);
        } else {
            gap = true;
        }
    });
}

}  // namespace

// Gaps become a space only before a kept scalar and never at the start. So the output has no
// leading or trailing space; for example, "  Hello, World! " becomes "hello world".
std::string normalize(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 1);
    bool gap = false;
    appendNormalized(text, out, gap);
    return out;
}

// Expects text that is already normalised. The filter is allocated even when the text is under 3
// bytes and stays all zero, but contains then never reaches it, since a part is either longer than
// the text or under 3 bytes.
TranscriptSummaryGroundingSource normalizedSource(std::string normalizedText) {
    TranscriptSummaryGroundingSource source;
    source.text = std::move(normalizedText);
    source.trigramFilter.assign(std::size_t{1} << (trigramFilterBits - 6), 0);
    const auto* bytes = reinterpret_cast<const unsigned char*>(source.text.data());
    const std::size_t size = source.text.size();
    if (size < 3) return source;
    // The key of trigramSlot, rolled on one byte at a time.
    std::uint32_t key = (std::uint32_t{bytes[0]} << 8) | (std::uint32_t{bytes[1]} << 16);
    std::uint64_t* const filter = source.trigramFilter.data();
    for (std::size_t i = 2; i < size; ++i) {
        key = (key >> 8) | (std::uint32_t{bytes[i]} << 16);
        const auto slot = (key * 0x9E3779B1u) >> (32 - trigramFilterBits);
        filter[slot >> 6] |= std::uint64_t{1} << (slot & 63);
    }
    return source;
}

// The segments' texts as if joined by spaces and normalised, without the joined and
// lower-cased copies of a long transcript.
TranscriptSummaryGroundingSource normalizedSource(const TranscriptDocument& transcript) {
    std::size_t size = 0;
    // Reserves one extra byte per segment for a possible separator.
    for (const auto& segment : transcript.segments) size += segment.text.size() + 1;
    std::string text;
    text.reserve(size);
    bool gap = false;
    for (const auto& segment : transcript.segments) {
        appendNormalized(segment.text, text, gap);
        // Forces a space before the next segment's first kept scalar, so words from adjacent
        // segments never fuse. No trailing space results.
        gap = true;
    }
    return normalizedSource(std::move(text));
}

// Only Japanese-script scalars are collected, so a gram can span across Latin text or punctuation.
// For example, "会議を行う" gives 会議を, 議を行 and を行う. A stop gram matches only when its scalar count
// equals `size`. Duplicates are removed by a linear search.
std::vector<std::string> japaneseCharacterGrams(std::string_view text, std::size_t size) {
    static const std::vector<std::string_view> stopGrams{"ました", "です", "ます", "して", "する", "れる", "ある", "いる"};
    std::vector<std::string> j;
    st::forEachScalar(text, [&](char32_t s, std::size_t offset, std::size_t length) {
        if (st::isJapaneseScript(s)) j.emplace_back(text.substr(offset, length));
    });
    std::vector<std::string> grams;
    if (j.empty()) return grams;
    if (j.size() < size) {
        std::string whole;
        for (const auto& s : j) whole += s;
        grams.push_back(std::move(whole));
        return grams;
    }
    for (std::size_t i = 0; i + size <= j.size(); ++i) {
        std::string gram;
        for (std::size_t k = i; k < i + size; ++k) gram += j[k];
        if (std::find(stopGrams.begin(), stopGrams.end(), gram) != stopGrams.end()) continue;
        if (std::find(grams.begin(), grams.end(), gram) == grams.end()) grams.push_back(std::move(gram));
    }
    return grams;
}

// Splits at whitespace scalars. For example, "the api rollout plan" gives "rollout" and "plan";
// "the" and "api" are under 4 characters and are dropped.
std::vector<std::string> significantTerms(std::string_view text) {
    std::vector<std::string> terms;
    std::size_t start = 0;
    auto take = [&](std::size_t end) {
        auto term = text.substr(start, end - start);
        if (term.empty()) return;
        const std::size_t minimum = st::containsJapaneseScript(term) ? 2 : 4;
        if (st::length(term) >= minimum) terms.emplace_back(term);
    };
    st::forEachScalar(text, [&](char32_t s, std::size_t offset, std::size_t length) {
        if (host::Text::isWhitespaceOrNewline(s)) {
            take(offset);
            start = offset + length;
        }
    });
    take(text.size());
    return terms;
}

namespace {

// Needs at least two grams found and a found share of at least 0.45. With 10 grams, 5 found (0.5)
// passes and 4 found (0.4) fails. An item yielding one gram can never pass here.
bool isJapaneseTextGrounded(std::string_view item, const TranscriptSummaryGroundingSource& source) {
    const auto grams = japaneseCharacterGrams(item, 3);
    if (grams.empty()) return true;
    const auto matched = static_cast<std::size_t>(
        std::count_if(grams.begin(), grams.end(), [&](const std::string& g) { return source.contains(g); }));
    return matched >= 2 && static_cast<double>(matched) / static_cast<double>(grams.size()) >= 0.45;
}

}  // namespace

bool isGrounded(std::string_view item, const TranscriptSummaryGroundingSource& source) {
    const auto n = normalize(item);
    // An exact normalised substring settles the item. Japanese items then use character grams, and
    // others use terms.
    if (n.empty() || source.contains(n)) return true;
    if (st::containsJapaneseScript(n)) return isJapaneseTextGrounded(n, source);
    const auto terms = significantTerms(n);
    if (terms.empty()) return true;
    // With 5 terms this needs ceil(1.75) = 2 found; with 1 term it needs 1. An item whose words
    // are all short has no terms and is kept.
    const auto needed = std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(0.35 * static_cast<double>(terms.size()))));
    std::size_t found = 0;
    for (const auto& term : terms) {
        if (source.contains(term) && ++found >= needed) return true;
    }
    return false;
}

ValidatedItems validatedItems(const std::vector<std::string>& items, const TranscriptSummaryGroundingSource& source) {
    ValidatedItems result;
    // Both lists keep the input order.
    for (const auto& item : items) (isGrounded(item, source) ? result.kept : result.dropped).push_back(item);
    return result;
}

RecordingSummaryDocument validate(RecordingSummaryDocument document, const TranscriptDocument& transcript) {
    return validate(std::move(document), normalizedSource(transcript));
}

RecordingSummaryDocument validate(RecordingSummaryDocument document, const TranscriptSummaryGroundingSource& source) {
    // An empty source returns the document untouched, without re-rendering.
    if (source.empty()) return document;
    auto keep = [&](std::vector<std::string>& list, std::vector<std::string>& dropped) {
        auto v = validatedItems(list, source);
        list = std::move(v.kept);
        dropped.insert(dropped.end(), v.dropped.begin(), v.dropped.end());
    };
    // Each chunk's drops go to that chunk's own dropped citations. The diagnostic below counts
    // only the final summary's drops.
    for (auto& chunk : document.chunks) {
        std::vector<std::string> dropped;
        keep(chunk.keyPoints, dropped);
        keep(chunk.risks, dropped);
        keep(chunk.entities, dropped);
        chunk.droppedCitations.insert(chunk.droppedCitations.end(), dropped.begin(), dropped.end());
    }
    auto& final = document.final;
    std::vector<std::string> dropped;
    // Uncertain items are not filtered.
    keep(final.decisions, dropped);
    keep(final.actionItems, dropped);
    keep(final.openQuestions, dropped);
    final.droppedCitations.insert(final.droppedCitations.end(), dropped.begin(), dropped.end());

    const auto& language = document.metadata.primaryLanguage;
    // The overview must be read from the old Markdown before renderMarkdown replaces it.
    const auto overview = RecordingSummaryMarkdownBuilder::overviewText(final.markdown);
    final.markdown = RecordingSummaryMarkdownBuilder::renderMarkdown(document.title, overview, final, language);
    document.sections = RecordingSummaryMarkdownBuilder::sections(final, language);
    if (!dropped.empty())
        document.diagnostics.push_back("Dropped " + std::to_string(dropped.size()) + " unsupported summary item(s).");
    return document;
}

}  // namespace TranscriptSummaryGroundingValidator

namespace TranscriptSummaryLanguagePolicy {

// Layout: the title line if present, then the Markdown and a line feed, then "title\nbody" for
// each section, separated by line feeds.
std::string summaryText(const RecordingSummaryDocument& document) {
    std::string text;
    if (document.title) text = *document.title + "\n";
    text += document.final.markdown;
    text.push_back('\n');
    for (std::size_t i = 0; i < document.sections.size(); ++i) {
        if (i != 0) text.push_back('\n');
        text += document.sections[i].title + "\n" + document.sections[i].body;
    }
    return text;
}

ScriptCounts scriptCounts(std::string_view text) {
    ScriptCounts counts;
    st::forEachScalar(text, [&](char32_t s, std::size_t, std::size_t) {
        if (st::isJapaneseScript(s)) ++counts.japanese;
        else if ((s >= 'A' && s <= 'Z') || (s >= 'a' && s <= 'z')) ++counts.latin;
    });
    return counts;
}

// Latin-looking means at most 5 Japanese scalars and at least 20 ASCII letters. For a non-Japanese
// code, short text such as "OK" has too few letters and is a mismatch.
bool isLanguageMismatch(std::string_view text, const std::optional<std::string>& languageCode) {
    const auto counts = scriptCounts(text);
    const bool looksLatin = counts.japanese <= 5 && counts.latin >= 20;
    return st::isJapaneseLanguageCode(languageCode) ? looksLatin : !looksLatin;
}

}  // namespace TranscriptSummaryLanguagePolicy

}  // namespace kestovy
