/*
 * Splits text into speakable chunks at four levels. `chunk` trims the text, splits it at blank
 * lines, and keeps each paragraph whole if it fits maxLen; otherwise `packSentences` takes over. A
 * sentence that is too long falls to `packCommas`, and a comma part that is too long falls to
 * `packWords`. Each level has its own Packer writing into the same chunks vector, and a Packer
 * flushes its pending text before handing a long piece down, so output follows text order. Regex
 * matches that do not start and end on grapheme boundaries are ignored, and if a pattern fails to
 * compile its level returns the text unsplit.
 */
#include "Sonavera/TTS/Supertonic3/Pipeline/Preprocess/Supertonic3TextChunker.hpp"

#include "Host/Text/Regex.hpp"
#include "Host/Text/Text.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>

namespace sonavera::Supertonic3TextChunker {

namespace {

using host::Text::graphemeCount;

// Matched case-sensitively as suffixes, so "devs." counts as "vs.".
constexpr std::array<std::string_view, 21> abbreviations{
    "Dr.", "Mr.",   "Mrs.", "Ms.",  "Prof.", "Sr.", "Jr.",   "St.",  "Ave.", "Rd.", "Blvd.",
    "Dept.", "Inc.", "Ltd.", "Co.", "Corp.", "etc.", "vs.", "i.e.", "e.g.", "Ph.D."};

// A pattern that fails to compile gives nullopt, and the split functions then return their input
// as one piece instead of throwing.
std::optional<host::Regex> compiled(const char* pattern) {
    try {
        return host::Regex(pattern);
    } catch (...) {
        return std::nullopt;
    }
}

// Compiled once; a compiled pattern serves every thread.
const std::optional<host::Regex>& paragraphBreak() {
    // Because \s* also matches newlines, a run of several blank lines is one match and yields no
    // empty paragraphs.
    static const std::optional<host::Regex> regex = compiled("\n\\s*\n");
    return regex;
}

const std::optional<host::Regex>& sentenceEnd() {
    // The mark is group 1 and whitespace must follow it, so a mark at the very end of the text
    // does not match. For example, "Hi! Yes." matches only "! ".
    static const std::optional<host::Regex> regex = compiled("([.!?])\\s+");
    return regex;
}

// Matches whose ends fall inside a character cannot be cut at; they are skipped.
struct Boundaries {
    explicit Boundaries(std::string_view text) : offsets(host::Text::graphemeBoundaries(text)) {}
    // binary_search needs the offsets in ascending order.
    bool contains(std::size_t offset) const { return std::binary_search(offsets.begin(), offsets.end(), offset); }
    bool contains(const host::TextRange& range) const { return contains(range.begin) && contains(range.end); }
    std::vector<std::size_t> offsets;
};

std::string trimmed(std::string_view text) { return host::Text::trimmingWhitespaceAndNewlines(text); }

std::vector<std::string> splitParagraphs(std::string_view text) {
    const auto& regex = paragraphBreak();
    if (!regex) return {std::string(text)};
    std::vector<std::string> paragraphs;
    const Boundaries boundaries(text);
    std::size_t last = 0;
    for (const host::RegexMatch& match : regex->allMatches(text)) {
        // When a match is skipped, its text stays inside the following paragraph.
        if (!boundaries.contains(match.range())) continue;
        paragraphs.emplace_back(text.substr(last, match.range().begin - last));
        last = match.range().end;
    }
    // Adds the text after the last accepted cut; nothing is added if a match ends exactly at the
    // end.
    if (last < text.size()) paragraphs.emplace_back(text.substr(last));
    if (paragraphs.empty()) return {std::string(text)};
    return paragraphs;
}

bool endsWithAbbreviation(const std::string& candidate) {
    for (const std::string_view abbreviation : abbreviations) {
        if (!candidate.ends_with(abbreviation)) continue;
        // A suffix compares whole characters: it must start on a character boundary.
        // A few scalars before it settle that, so a long candidate is not segmented whole.
        const std::size_t at = candidate.size() - abbreviation.size();
        // Starts at most 16 bytes before the suffix, then steps back over UTF-8 continuation bytes
        // (10xxxxxx) so the slice begins on a scalar. For example, with candidate size 20 and
        // "vs." at = 17, so from = 1. The offset of the suffix is then tested within that slice.
        std::size_t from = at >= 16 ? at - 16 : 0;
        while (from > 0 && (static_cast<unsigned char>(candidate[from]) & 0xC0) == 0x80) --from;
        const Boundaries boundaries(std::string_view(candidate).substr(from));
        if (boundaries.contains(at - from)) return true;
    }
    return false;
}

std::vector<std::string> splitSentences(std::string_view text) {
    const auto& regex = sentenceEnd();
    if (!regex) return {std::string(text)};
    const std::vector<host::RegexMatch> matches = regex->allMatches(text);
    if (matches.empty()) return {std::string(text)};
    const Boundaries boundaries(text);
    std::vector<std::string> sentences;
    std::size_t start = 0;
    for (const host::RegexMatch& match : matches) {
        const host::TextRange range = match.range();
        if (!boundaries.contains(range)) continue;
        // The text since the last cut, trimmed, plus the matched mark (the whitespace excluded),
        // so "see Dr" + "." becomes "see Dr.", which ends with an abbreviation.
        const std::string candidate =
            host::Text::trimmingWhitespace(text.substr(start, range.begin - start)) + match.groups[1]->text;
        // On an abbreviation, `start` stays put, so this text and the next sentence are cut out
        // together.
        if (endsWithAbbreviation(candidate)) continue;
        // The sentence keeps its trailing whitespace up to the match end; `packSentences` trims
        // it.
        sentences.emplace_back(text.substr(start, range.end - start));
        start = range.end;
    }
    if (start < text.size()) sentences.emplace_back(text.substr(start));
    if (sentences.empty()) return {std::string(text)};
    return sentences;
}

// The greedy packing every level shares: pieces join with `separator` while the summed
// lengths stay within maxLen; a piece too long on its own goes to `tooLong`.
class Packer {
public:
    // A negative maxLen clamps to 0, making every piece too long for the levels above words.
    Packer(int maxLen, std::string_view separator, std::vector<std::string>& chunks)
        : maxLen_(static_cast<std::size_t>(std::max(maxLen, 0))),
          separator_(separator),
          separatorLength_(graphemeCount(separator)),
          chunks_(chunks) {}

    template <typename TooLong>
    void add(std::string piece, TooLong&& tooLong) {
        const std::size_t length = graphemeCount(piece);
        if (length > maxLen_) {
            flush();
            // The pending text is flushed before the long piece is handed down, so the chunks keep
            // the text's order.
            tooLong(piece);
            return;
        }
        add(std::move(piece), length);
    }

    void add(std::string piece, std::size_t length) {
        // For example, with maxLen 10, pending "Hello" (5), piece "world" (5) and separator 1: 11
        // > 10, so "Hello" is emitted and "world" starts the next chunk.
        if (!current_.empty() && currentLength_ + length + separatorLength_ > maxLen_) {
            chunks_.push_back(std::move(current_));
            current_ = std::move(piece);
        } else if (!current_.empty()) {
            current_ += separator_;
            current_ += piece;
        } else {
            current_ = std::move(piece);
        }
        currentLength_ = graphemeCount(current_);
    }

    void flush() {
        // Only `flush` trims; chunks pushed by `add` are pieces the callers already trimmed, or
        // words without spaces.
        std::string last = trimmed(current_);
        if (!last.empty()) chunks_.push_back(std::move(last));
        current_.clear();
        currentLength_ = 0;
    }

private:
    std::size_t maxLen_;
    std::string_view separator_;
    std::size_t separatorLength_;
    std::vector<std::string>& chunks_;
    std::string current_;
    std::size_t currentLength_ = 0;
};

void packWords(std::string_view text, int maxLen, std::vector<std::string>& chunks) {
    Packer packer(maxLen, " ", chunks);
    std::string word;
    // A grapheme counts as whitespace when its first scalar is whitespace or a newline. Words go
    // through the length overload, which has no too-long branch, so a word longer than maxLen is
    // simply emitted alone.
    for (const std::string& character : host::Text::graphemes(text)) {
        const auto first = host::Text::firstScalar(character);
        if (first && host::Text::isWhitespaceOrNewline(*first)) {
            if (!word.empty()) {
                const std::size_t length = graphemeCount(word);
                packer.add(std::move(word), length);
            }
            word.clear();
        } else {
            word += character;
        }
    }
    if (!word.empty()) {
        const std::size_t length = graphemeCount(word);
        packer.add(std::move(word), length);
    }
    packer.flush();
}

void packCommas(std::string_view text, int maxLen, std::vector<std::string>& chunks) {
    Packer packer(maxLen, ", ", chunks);
    std::size_t start = 0;
    // The `<=` makes the text after the last comma (or the whole text when there is none) one more
    // part. `find` returns npos there, min clamps it to size, and start becomes size + 1, ending
    // the loop.
    while (start <= text.size()) {
        const std::size_t comma = std::min(text.find(',', start), text.size());
        std::string part = trimmed(text.substr(start, comma - start));
        // Empty parts, as between ",,", are dropped; the commas themselves are dropped and ", "
        // rejoins the parts.
        if (!part.empty()) {
            packer.add(std::move(part), [&](const std::string& long_) { packWords(long_, maxLen, chunks); });
        }
        start = comma + 1;
    }
    packer.flush();
}

void packSentences(std::string_view text, int maxLen, std::vector<std::string>& chunks) {
    Packer packer(maxLen, " ", chunks);
    for (const std::string& sentence : splitSentences(text)) {
        std::string t = trimmed(sentence);
        if (t.empty()) continue;
        packer.add(std::move(t), [&](const std::string& long_) { packCommas(long_, maxLen, chunks); });
    }
    packer.flush();
}

}  // namespace

std::vector<std::string> chunk(std::string_view text, int maxLen) {
    const std::string whole = trimmed(text);
    std::vector<std::string> chunks;
    if (whole.empty()) return chunks;
    for (const std::string& paragraph : splitParagraphs(whole)) {
        std::string p = trimmed(paragraph);
        if (p.empty()) continue;
        // A negative maxLen never takes this shortcut, and with the limit clamped to 0 each word
        // ends up as its own chunk.
        if (maxLen >= 0 && graphemeCount(p) <= static_cast<std::size_t>(maxLen)) {
            chunks.push_back(std::move(p));
        } else {
            packSentences(p, maxLen, chunks);
        }
    }
    return chunks;
}

}  // namespace sonavera::Supertonic3TextChunker
