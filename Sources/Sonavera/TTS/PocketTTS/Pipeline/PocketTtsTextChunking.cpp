/*
 * Turns raw text into model-ready pieces for PocketTTS. If the whole trimmed, quote-folded text
 * fits the token limit it becomes one chunk. Otherwise it is cut into sentences, and any sentence
 * still too long is cut at clause punctuation and then between words. Neighbouring pieces with the
 * same mid-sentence flag are then merged again while the joined text fits. normalizeText readies
 * one chunk for the model, and embedTokens turns its token ids into rows of the embedding table.
 * All character-level work goes through host::Text graphemes and scalars.
 */
#include "Sonavera/TTS/PocketTTS/Pipeline/PocketTtsTextChunking.hpp"

#include "Host/Text/Text.hpp"

#include <algorithm>

namespace sonavera::PocketTtsSynthesizer {

namespace {

using host::Text::graphemes;

bool isSentenceEnd(std::string_view character) { return character == "." || character == "!" || character == "?"; }
bool isClauseBoundary(std::string_view character) {
    return character == "," || character == ";" || character == ":";
}

// A character whose first scalar has a numeric type, as in a decimal number.
bool isNumberCharacter(std::string_view character) {
    const auto first = host::Text::firstScalar(character);
    return first && host::Text::hasNumericType(*first);
}

bool isLetterCharacter(std::string_view character) {
    const auto first = host::Text::firstScalar(character);
    return first && host::Text::isLetter(*first);
}

// True only when upper-casing leaves the character unchanged and lower-casing changes it, so
// digits and punctuation, which neither call changes, count as not upper-case.
bool isUppercaseCharacter(const std::string& character) {
    return host::Text::uppercased(character) == character && host::Text::lowercased(character) != character;
}

// Pieces between spaces, empty ones dropped.
std::vector<std::string_view> spaceSeparated(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t start = 0;
    // A missing space clamps end to the text size, and start then passes the size, which ends the
    // loop; for "a  b" the pieces are "a" and "b", and the empty piece between the two spaces is
    // skipped because end equals start.
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find(' ', start), text.size());
        if (end > start) words.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return words;
}

std::string joined(const std::vector<std::string_view>& words) {
    std::string text;
    for (const std::string_view word : words) {
        if (!text.empty()) text += ' ';
        text += word;
    }
    return text;
}

// The byte offset where the last character begins.
std::size_t lastCharacterStart(std::string_view text) {
    std::size_t start = 0;
    host::Text::graphemeCount(text, start);
    return start;
}

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
    // The search resumes after the inserted replacement, so a replacement that contains the
    // searched text is not scanned again and the loop ends.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

}  // namespace

const AppLogger& logger() {
    // A function-local static, built once on first use; C++ makes that first initialisation
    // thread-safe.
    static const AppLogger instance("PocketTtsSynthesizer");
    return instance;
}

const std::set<std::string, std::less<>>& abbreviations() {
    // The transparent comparator std::less<> lets lookups take a string_view without building a
    // std::string.
    static const std::set<std::string, std::less<>> set = {
        "dr",  "mr",  "mrs", "ms",  "prof", "sr",  "jr",  "st",  "vs",   "etc", "inc",  "ltd",
        "co",  "corp", "dept", "univ", "govt", "approx", "avg", "est", "gen", "gov", "hon", "sgt",
        "cpl", "pvt", "capt", "lt",  "col",  "maj", "cmdr", "adm", "rev", "sen", "rep"};
    return set;
}

const std::set<std::string, std::less<>>& frenchAbbreviations() {
    static const std::set<std::string, std::less<>> set = {
        "m",  "mm",  "mme", "mmes", "mlle", "mlles", "mtre", "mtres", "dr",   "drs", "pr",   "prs", "me",
        "mes", "st", "ste", "sts",  "stes", "etc",  "cf",   "ibid",  "op",   "cit", "ndlr", "nb",  "p",
        "pp", "vol", "chap", "tome", "fig", "av",   "bd",   "bld",   "rte",  "no",  "nos"};
    return set;
}

std::string foldQuotationMarks(std::string_view text, PocketTtsLanguage language) {
    std::string folded(text);
    replaceAll(folded, "\u2018", "'");
    replaceAll(folded, "\u2019", "'");
    replaceAll(folded, "\u201C", "\"");
    replaceAll(folded, "\u201D", "\"");
    // For french24L, no-break spaces become plain spaces because spaceSeparated splits only on '
    // '; without this, words joined by them would count as one word.
    if (language == PocketTtsLanguage::french24L) {
        replaceAll(folded, "\u00AB", "\"");
        replaceAll(folded, "\u00BB", "\"");
        replaceAll(folded, "\u00A0", " ");
        replaceAll(folded, "\u202F", " ");
    }
    return folded;
}

std::int64_t tokenCount(std::string_view text, const SentencePieceTokenizer& tokenizer) {
    // The empty text short-circuits to 0 without calling the tokenizer.
    return text.empty() ? 0 : static_cast<std::int64_t>(tokenizer.encode(text).size());
}

std::vector<TextChunk> chunkTextWithMetadata(std::string_view text, const SentencePieceTokenizer& tokenizer,
                                             std::int64_t maxTokens, PocketTtsLanguage language) {
    const std::string prepared = foldQuotationMarks(host::Text::trimmingWhitespaceAndNewlines(text), language);
    // An input that fits, blank input included, comes back as a single chunk with isMidSentence
    // false.
    if (tokenCount(prepared, tokenizer) <= maxTokens) return {TextChunk{prepared, false}};

    std::vector<TextChunk> pieces;
    for (std::string& sentence : splitSentences(prepared, language)) {
        if (tokenCount(sentence, tokenizer) <= maxTokens) {
            pieces.push_back({std::move(sentence), false});
            continue;
        }
        bool first = true;
        for (std::string& piece : splitOversizedSentence(sentence, tokenizer, maxTokens)) {
            pieces.push_back({std::move(piece), !first});
            first = false;
        }
    }
    // Keeps the result non-empty when splitting yields nothing, for example an empty text with a
    // negative maxTokens.
    if (pieces.empty()) return {TextChunk{prepared, false}};

    std::vector<TextChunk> merged;
    TextChunk current = std::move(pieces.front());
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        TextChunk& next = pieces[i];
        // Only pieces with the same flag merge. For [S1 false, P1 false, P2 true, P3 true, S2
        // false], S1 may join P1 and P2 may join P3, but S2 never joins P3.
        if (next.isMidSentence != current.isMidSentence) {
            merged.push_back(std::move(current));
            current = std::move(next);
            continue;
        }
        // The joined text is counted as a whole, because its token count need not equal the sum of
        // its parts.
        std::string candidate = current.text + " " + next.text;
        if (tokenCount(candidate, tokenizer) > maxTokens) {
            merged.push_back(std::move(current));
            current = std::move(next);
        } else {
            current.text = std::move(candidate);
        }
    }
    merged.push_back(std::move(current));
    return merged;
}

std::vector<std::string> splitSentences(std::string_view text, PocketTtsLanguage language) {
    // Any language other than french24L uses the English list.
    const auto& known = language == PocketTtsLanguage::french24L ? frenchAbbreviations() : abbreviations();
    const std::vector<std::string> characters = graphemes(text);
    std::vector<std::string> sentences;
    std::string buffer;
    for (std::size_t i = 0; i < characters.size(); ++i) {
        const std::string& character = characters[i];
        buffer += character;
        if (!isSentenceEnd(character)) continue;
        // Only a dot has exceptions; "!" and "?" always end a sentence.
        if (character == ".") {
            std::string before = host::Text::trimmingWhitespace(buffer);
            before.resize(lastCharacterStart(before));  // without the dot
            const auto words = spaceSeparated(before);
            const std::string lastWord = words.empty() ? std::string() : std::string(words.back());
            // Cases that do not cut: "Dr. Smith" ends its last word with "dr", which is in the
            // list; "J. Doe" has a single upper-case letter before the dot; "3.5" has a number
            // character right after it. A sentence that really ends in a listed abbreviation
            // therefore runs on into the next one.
            const bool abbreviation = known.contains(host::Text::lowercased(lastWord));
            const bool initial = host::Text::graphemeCount(lastWord) == 1 && isUppercaseCharacter(lastWord);
            const bool decimal = i + 1 < characters.size() && isNumberCharacter(characters[i + 1]);
            if (abbreviation || initial || decimal) continue;
        }
        // The terminator stays with its sentence.
        std::string sentence = host::Text::trimmingWhitespace(buffer);
        if (!sentence.empty()) sentences.push_back(std::move(sentence));
        buffer.clear();
    }
    // Text after the last terminator becomes a final sentence of its own.
    std::string last = host::Text::trimmingWhitespace(buffer);
    if (!last.empty()) sentences.push_back(std::move(last));
    return sentences;
}

std::vector<std::string> splitOversizedSentence(std::string_view sentence, const SentencePieceTokenizer& tokenizer,
                                                std::int64_t maxTokens) {
    std::vector<std::string> result;
    std::string current;
    for (std::string& clause : splitAtClauseBoundaries(sentence)) {
        std::string candidate = current.empty() ? clause : current + " " + clause;
        // Greedy packing: a clause joins the current piece while the joined text fits.
        if (tokenCount(candidate, tokenizer) <= maxTokens) {
            current = std::move(candidate);
            continue;
        }
        if (!current.empty()) result.push_back(std::move(current));
        current.clear();
        // An overlong clause is split at words, and those pieces go straight to the result, so the
        // next clause starts a fresh piece instead of joining them.
        if (tokenCount(clause, tokenizer) <= maxTokens) {
            current = std::move(clause);
        } else {
            for (std::string& piece : splitAtWordBoundaries(clause, tokenizer, maxTokens)) {
                result.push_back(std::move(piece));
            }
        }
    }
    if (!current.empty()) result.push_back(std::move(current));
    // When the sentence has no non-blank clause, it is returned unchanged as one piece.
    if (result.empty()) result.emplace_back(sentence);
    return result;
}

std::vector<std::string> splitAtClauseBoundaries(std::string_view text) {
    const std::vector<std::string> characters = graphemes(text);
    std::vector<std::string> clauses;
    std::string buffer;
    const auto flush = [&] {
        std::string clause = host::Text::trimmingWhitespace(buffer);
        if (!clause.empty()) clauses.push_back(std::move(clause));
        buffer.clear();
    };
    for (std::size_t i = 0; i < characters.size(); ++i) {
        const std::string& character = characters[i];
        buffer += character;
        if (!isClauseBoundary(character)) continue;
        // "1,000" stays whole, but in "a, 1" the comma cuts because the character before it is not
        // a number; ";" and ":" always cut. The i > 0 check keeps characters[i - 1] in range.
        const bool thousands = character == "," && i > 0 && i + 1 < characters.size() &&
                               isNumberCharacter(characters[i - 1]) && isNumberCharacter(characters[i + 1]);
        if (!thousands) flush();
    }
    // Flushes the text after the last boundary.
    flush();
    return clauses;
}

std::vector<std::string> splitAtWordBoundaries(std::string_view text, const SentencePieceTokenizer& tokenizer,
                                               std::int64_t maxTokens) {
    const auto words = spaceSeparated(text);
    // Zero or one word cannot be split, so it comes back whole even when it is over the limit.
    if (words.size() < 2) return {std::string(text)};
    std::vector<std::vector<std::string_view>> pieces;
    std::vector<std::string_view> current;
    for (const std::string_view word : words) {
        std::vector<std::string_view> candidate = current;
        candidate.push_back(word);
        // The !current.empty() test puts a first word that exceeds the limit alone into its own
        // piece instead of leaving an empty one.
        if (tokenCount(joined(candidate), tokenizer) > maxTokens && !current.empty()) {
            pieces.push_back(std::move(current));
            current = {word};
        } else {
            current = std::move(candidate);
        }
    }
    if (!current.empty()) pieces.push_back(std::move(current));
    // A lone last word takes the word before it along, so no chunk is a single orphan.
    if (pieces.size() >= 2 && pieces.back().size() == 1 && pieces[pieces.size() - 2].size() >= 2) {
        auto& before = pieces[pieces.size() - 2];
        pieces.back().insert(pieces.back().begin(), before.back());
        before.pop_back();
    }
    std::vector<std::string> result;
    result.reserve(pieces.size());
    for (const auto& piece : pieces) result.push_back(joined(piece));
    return result;
}

NormalizedText normalizeText(std::string_view text, bool isMidSentence, PocketTtsLanguage language) {
    const std::string folded = foldQuotationMarks(host::Text::trimmingWhitespaceAndNewlines(text), language);
    // Every run of white space, line breaks included, becomes one space.
    std::string collapsed;
    collapsed.reserve(folded.size());
    bool inRun = false;
    // Iterates Unicode scalars, not bytes, so multi-byte spaces such as U+2028 are also found and
    // collapsed.
    for (const char32_t scalar : host::Text::scalars(folded)) {
        if (host::Text::isWhitespaceOrNewline(scalar)) {
            if (!inRun) collapsed += ' ';
            inRun = true;
        } else {
            host::Text::appendUTF8(collapsed, scalar);
            inRun = false;
        }
    }
    if (!isMidSentence) {
        // For a chunk that starts a sentence, trailing clause punctuation is removed repeatedly,
        // so "Hello;" becomes "Hello" before a period is added.
        while (!collapsed.empty()) {
            const std::size_t last = lastCharacterStart(collapsed);
            if (!isClauseBoundary(std::string_view(collapsed).substr(last))) break;
            collapsed.resize(last);
        }
        collapsed = host::Text::trimmingWhitespace(collapsed);
        if (!collapsed.empty()) {
            const std::vector<std::size_t> bounds = host::Text::graphemeBoundaries(collapsed);
            const std::string first = collapsed.substr(0, bounds[1]);
            // Only the first character is upper-cased, and only when it is a letter; "hello there"
            // ends up as "Hello there.".
            if (isLetterCharacter(first)) collapsed = host::Text::uppercased(first) + collapsed.substr(bounds[1]);
            if (!isSentenceEnd(std::string_view(collapsed).substr(lastCharacterStart(collapsed)))) collapsed += '.';
        }
    }
    const auto wordCount = static_cast<std::int64_t>(spaceSeparated(collapsed).size());
    // A short chunk that starts a sentence gets eight leading spaces and shortTextPadFrames;
    // mid-sentence chunks are never padded and always get longTextExtraFrames.
    if (!isMidSentence && wordCount < PocketTtsConstants::shortTextWordThreshold) {
        return {std::string(8, ' ') + collapsed, PocketTtsConstants::shortTextPadFrames};
    }
    return {collapsed, PocketTtsConstants::longTextExtraFrames};
}

std::vector<std::vector<float>> embedTokens(const std::vector<std::int64_t>& ids,
                                            const PocketTtsConstantsBundle& constants) {
    if (ids.empty()) return {};
    constexpr auto width = static_cast<std::size_t>(PocketTtsConstants::embeddingDim);
    const std::vector<float>& table = constants.textEmbedTable;
    // The row count rounds down and a trailing partial row is ignored: a 10-float table with width
    // 4 gives 2 rows.
    const auto rows = static_cast<std::int64_t>(table.size() / width);
    if (rows == 0) throw PocketTTSError::processingFailed("Text embedding table holds no full row");
    std::vector<std::vector<float>> result;
    result.reserve(ids.size());
    for (const std::int64_t id : ids) {
        std::int64_t row = id;
        // An id of -3 maps to row 0, and an id of rows + 5 maps to rows - 1; a warning is logged
        // for each such id.
        if (id < 0 || id >= rows) {
            logger().warning("Token ID " + std::to_string(id) + " out of range [0, " + std::to_string(rows) +
                             "), clamping");
            row = std::clamp<std::int64_t>(id, 0, rows - 1);
        }
        // The row starts at row * width, and each result row is a separate vector holding width
        // floats.
        const auto begin = table.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(row) * width);
        result.emplace_back(begin, begin + static_cast<std::ptrdiff_t>(width));
    }
    return result;
}

}  // namespace sonavera::PocketTtsSynthesizer
