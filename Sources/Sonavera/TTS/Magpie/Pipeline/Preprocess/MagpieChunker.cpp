/*
 * Breaks text into chunks that fit one synthesis pass, each with an estimated code count and a
 * pause chosen from its final character. Cost is ceil(codesPerCharacter × graphemes), one formula
 * for all languages at per-language rates. chunk trims the input, splits it into sentences with
 * the locale's breaker, greedily merges short neighbours, then passes each sentence to
 * splitIfTooLong. That function escalates from clause punctuation to a single conjunction cut to
 * packing words. It moves to the next stage only while some piece still exceeds maxCodesPerChunk;
 * the limits and pause lengths come from MagpieChunker.
 */
#include "Sonavera/TTS/Magpie/Pipeline/Preprocess/MagpieChunker.hpp"

#include "Host/Text/Text.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <optional>

namespace sonavera {

namespace {

namespace text = host::Text;

// Two non-short neighbours still merge up to this combined estimate.
constexpr int mergeBothUpTo = 165;

// Compared with one whole grapheme, so both full-width and ASCII forms are listed.
constexpr std::array<std::string_view, 6> sentenceMarks = {"。", "？", "！", ".", "?", "!"};
// Unlike clauseDelimiters it has no dashes, so a piece ending in a dash gets the default pause.
constexpr std::array<std::string_view, 6> clausePauseMarks = {",", ";", ":", "，", "；", "："};
constexpr std::array<std::string_view, 8> clauseDelimiters = {",", ";", ":", "—", "–", "，", "；", "："};
// Space-padded so only whole words match: "sandbox" never matches " and ", and a conjunction at
// the very start or end of a piece is never found.
constexpr std::array<std::string_view, 10> phrases = {" and ",   " but ",      " or ", " because ", " however ",
                                                      " therefore ", " so ", " while ", " although ", " though "};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& set, std::string_view value) {
    return std::find(set.begin(), set.end(), value) != set.end();
}

// Rounds up: 10 characters at 2.3 give 23, and 3 characters give ceil(6.9) = 7.
int estimateWith(double factor, std::size_t characters) {
    return static_cast<int>(std::ceil(factor * static_cast<double>(characters)));
}

// With the locale's standard suppressions ("@ss=standard"), so that an abbreviation such
// as "Mr." or "Dr." ends no sentence.
std::string sentenceLocale(MagpieLanguage language) {
    // english gives "en@ss=standard"; mandarin alone uses "zh_Hans" instead of its raw code.
    const std::string_view base = language == MagpieLanguage::mandarin ? "zh_Hans" : MagpieLanguages::rawValue(language);
    return std::string(base) + "@ss=standard";
}

std::vector<std::string> splitSentences(std::string_view input, MagpieLanguage language) {
    std::vector<std::string> result;
    for (const auto& segment : text::sentences(input, sentenceLocale(language))) {
        auto trimmed = text::trimmingWhitespaceAndNewlines(segment.text);
        if (!trimmed.empty()) {
            result.push_back(std::move(trimmed));
        }
    }
    return result;
}

// Greedy: each sentence is compared with the last merged entry, which may already hold several
// sentences; that entry is re-estimated with its joining spaces.
std::vector<std::string> mergeShortSentences(const std::vector<std::string>& sentences, MagpieLanguage language) {
    std::vector<std::string> merged;
    for (const auto& sentence : sentences) {
        const int current = MagpieChunker::estimate(sentence, language);
        if (merged.empty()) {
            merged.push_back(sentence);
            continue;
        }
        const int previous = MagpieChunker::estimate(merged.back(), language);
        const int sum = previous + current;
        const int shortLimit = MagpieChunker::mergeBelowCodes - 1;
        // A pair merges only if it fits maxCodesPerChunk and one side is short (below
        // mergeBelowCodes) or the sum is at most 165: 80 + 80 = 160 merges whenever 160 fits the
        // chunk limit.
        if (sum <= MagpieChunker::maxCodesPerChunk &&
            (previous <= shortLimit || current <= shortLimit || sum <= mergeBothUpTo)) {
            merged.back() += " " + sentence;
        } else {
            merged.push_back(sentence);
        }
    }
    return merged;
}

void appendTrimmed(std::vector<std::string>& pieces, std::string_view piece) {
    auto trimmed = text::trimmingWhitespaceAndNewlines(piece);
    if (!trimmed.empty()) {
        pieces.push_back(std::move(trimmed));
    }
}

std::vector<std::string> splitOnClauses(std::string_view sentence) {
    std::vector<std::string> pieces;
    std::string buffer;
    // Each delimiter stays on the piece it ends: "a, b; c" gives "a,", "b;" and "c".
    for (const auto& character : text::graphemes(sentence)) {
        buffer += character;
        if (contains(clauseDelimiters, character)) {
            appendTrimmed(pieces, buffer);
            buffer.clear();
        }
    }
    appendTrimmed(pieces, buffer);
    return pieces;
}

// Cuts once at the conjunction nearest the middle; the conjunction opens the second part.
std::vector<std::string> splitOnPhrases(const std::string& piece) {
    const auto characters = text::graphemes(piece);
    // The lower-cased text with the start of every character in it.
    std::string lowered;
    std::vector<std::size_t> starts;
    for (const auto& character : characters) {
        starts.push_back(lowered.size());
        lowered += text::lowercased(character);
    }
    // A final boundary, so a match ending at the text's end maps to characters.size().
    starts.push_back(lowered.size());
    // Lower-casing can change byte lengths, so a match offset in lowered is turned back into a
    // character index; an offset inside a character gives nullopt.
    const auto characterAt = [&starts](std::size_t byte) -> std::optional<std::size_t> {
        const auto it = std::lower_bound(starts.begin(), starts.end(), byte);
        if (it == starts.end() || *it != byte) {
            return std::nullopt;
        }
        return static_cast<std::size_t>(it - starts.begin());
    };
    std::optional<std::size_t> bestStart;
    long bestImbalance = 0;
    for (const auto phrase : phrases) {
        std::size_t from = 0;
        while (true) {
            const auto at = lowered.find(phrase, from);
            if (at == std::string::npos) {
                break;
            }
            // Resuming after the match skips overlapping occurrences of the same phrase.
            from = at + phrase.size();
            const auto first = characterAt(at);
            const auto last = characterAt(at + phrase.size());
            if (!first || !last) {
                continue;
            }
            // Compares the characters before the phrase with the characters after it: in 20
            // characters, " and " spanning characters 7 to 12 gives |7 − 8| = 1. The strict <
            // keeps the earliest candidate on ties, in phrase-list order.
            const long imbalance = std::labs(static_cast<long>(*first) -
                                             static_cast<long>(characters.size() - *last));
            if (!bestStart || imbalance < bestImbalance) {
                bestStart = *first;
                bestImbalance = imbalance;
            }
        }
    }
    if (!bestStart) {
        // No conjunction found: the piece comes back whole, still over the limit.
        return {piece};
    }
    std::string before;
    std::string after;
    // The phrase's leading space lands at the start of after and is trimmed away.
    for (std::size_t i = 0; i < characters.size(); ++i) {
        (i < *bestStart ? before : after) += characters[i];
    }
    std::vector<std::string> parts;
    appendTrimmed(parts, before);
    appendTrimmed(parts, after);
    return parts;
}

std::vector<std::string> splitOnWhitespace(const std::string& piece, double ratio) {
    std::vector<std::string> words;
    std::string word;
    for (const char32_t scalar : text::scalars(piece)) {
        if (text::isWhitespaceOrNewline(scalar)) {
            if (!word.empty()) {
                words.push_back(std::move(word));
                word.clear();
            }
        } else {
            text::appendUTF8(word, scalar);
        }
    }
    if (!word.empty()) {
        words.push_back(std::move(word));
    }
    if (words.empty()) {
        return {piece};
    }
    std::vector<std::string> pieces;
    std::string current;
    int sum = 0;
    for (const auto& w : words) {
        // Each word costs one extra character for its joining space: a 4-grapheme word at 2.3
        // costs ceil(11.5) = 12.
        const int cost = estimateWith(ratio, text::graphemeCount(w) + 1);
        // The non-empty test keeps a word that alone exceeds the limit as its own piece, still
        // over it.
        if (sum + cost > MagpieChunker::maxCodesPerChunk && !current.empty()) {
            appendTrimmed(pieces, current);
            current.clear();
            sum = 0;
        }
        if (!current.empty()) {
            current += ' ';
        }
        current += w;
        sum += cost;
    }
    appendTrimmed(pieces, current);
    // A short last piece folds back into the one before when both fit; this check counts graphemes
    // without the per-word space charge.
    if (pieces.size() >= 2) {
        const int last = estimateWith(ratio, text::graphemeCount(pieces.back()));
        const int before = estimateWith(ratio, text::graphemeCount(pieces[pieces.size() - 2]));
        if (last <= MagpieChunker::mergeBelowCodes - 1 && last + before <= MagpieChunker::maxCodesPerChunk) {
            pieces[pieces.size() - 2] += " " + pieces.back();
            pieces.pop_back();
        }
    }
    return pieces;
}

MagpieTextChunk makeChunk(const std::string& piece, int codes) {
    std::size_t lastStart = 0;
    text::graphemeCount(piece, lastStart);
    const std::string_view last = std::string_view(piece).substr(lastStart);
    int pause = MagpieChunker::pauseDefaultMs;
    if (contains(sentenceMarks, last)) {
        pause = MagpieChunker::pauseSentenceMs;
    } else if (contains(clausePauseMarks, last)) {
        pause = MagpieChunker::pauseClauseMs;
    }
    return {piece, codes, pause};
}

std::vector<MagpieTextChunk> chunksOf(const std::vector<std::string>& pieces, MagpieLanguage language) {
    std::vector<MagpieTextChunk> chunks;
    for (const auto& piece : pieces) {
        chunks.push_back(makeChunk(piece, MagpieChunker::estimate(piece, language)));
    }
    return chunks;
}

bool anyTooLong(const std::vector<std::string>& pieces, MagpieLanguage language) {
    return std::any_of(pieces.begin(), pieces.end(), [language](const std::string& piece) {
        return MagpieChunker::estimate(piece, language) > MagpieChunker::maxCodesPerChunk;
    });
}

// Pieces within the limit stay as they are; each oversized one is replaced in place by its split
// parts, keeping order.
template <typename Split>
std::vector<std::string> replaceTooLong(const std::vector<std::string>& pieces, MagpieLanguage language, Split split) {
    std::vector<std::string> result;
    for (const auto& piece : pieces) {
        if (MagpieChunker::estimate(piece, language) > MagpieChunker::maxCodesPerChunk) {
            const auto parts = split(piece);
            result.insert(result.end(), parts.begin(), parts.end());
        } else {
            result.push_back(piece);
        }
    }
    return result;
}

std::vector<MagpieTextChunk> splitIfTooLong(const std::string& sentence, MagpieLanguage language) {
    const int codes = MagpieChunker::estimate(sentence, language);
    if (codes <= MagpieChunker::maxCodesPerChunk) {
        return {makeChunk(sentence, codes)};
    }
    auto pieces = splitOnClauses(sentence);
    if (!anyTooLong(pieces, language)) {
        return chunksOf(pieces, language);
    }
    pieces = replaceTooLong(pieces, language, [](const std::string& piece) { return splitOnPhrases(piece); });
    if (!anyTooLong(pieces, language)) {
        return chunksOf(pieces, language);
    }
    // The same rate as estimate uses, so word costs and piece estimates agree.
    const double ratio = MagpieChunker::codesPerCharacter(language);
    pieces = replaceTooLong(pieces, language,
                            [ratio](const std::string& piece) { return splitOnWhitespace(piece, ratio); });
    // Returned as is, even if a lone word still exceeds maxCodesPerChunk.
    return chunksOf(pieces, language);
}

}  // namespace

double MagpieChunker::codesPerCharacter(MagpieLanguage language) {
    // Two Mandarin characters estimate ceil(7.0 × 2) = 14; Vietnamese and the default 2.3 rate
    // apply per grapheme the same way.
    switch (language) {
    case MagpieLanguage::vietnamese:
        return 3.0;
    case MagpieLanguage::mandarin:
    case MagpieLanguage::hindi:
        return 7.0;
    default:
        return 2.3;
    }
}

int MagpieChunker::estimate(std::string_view input, MagpieLanguage language) {
    return estimateWith(codesPerCharacter(language), text::graphemeCount(input));
}

std::vector<MagpieTextChunk> MagpieChunker::chunk(std::string_view input, MagpieLanguage language) {
    // Empty or whitespace-only input gives no chunks, before any sentence splitting.
    const auto trimmed = text::trimmingWhitespaceAndNewlines(input);
    if (trimmed.empty()) {
        return {};
    }
    std::vector<MagpieTextChunk> chunks;
    // Merging runs before splitting. A merged pair within the limit can still re-estimate above it
    // once the joining space is counted, and is then split.
    for (const auto& sentence : mergeShortSentences(splitSentences(trimmed, language), language)) {
        auto parts = splitIfTooLong(sentence, language);
        chunks.insert(chunks.end(), std::make_move_iterator(parts.begin()), std::make_move_iterator(parts.end()));
    }
    return chunks;
}

}  // namespace sonavera
