/*
 * Normalises text for the models and encodes it as ids. `normalize` applies NFKD, drops pictograph
 * ranges and maps single characters in one scalar pass. It then makes string replacements,
 * collapses whitespace, trims, and appends a full stop when no final mark is present. `encode`
 * checks every pair first, then wraps each normalised text in language tags and maps each scalar
 * through the indexer into rows of fixed width. The mask built from the resulting lengths marks
 * the used positions.
 */
#include "Sonavera/TTS/Supertonic3/Pipeline/Preprocess/Supertonic3UnicodeProcessor.hpp"

#include "Host/Text/Regex.hpp"
#include "Host/Text/Text.hpp"
#include "Sonavera/TTS/Supertonic3/Supertonic3Constants.hpp"
#include "Sonavera/TTS/Supertonic3/Supertonic3Error.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>

namespace sonavera {

namespace {

// The width of every ids row and mask row; longer texts are cut to it.
constexpr std::int64_t rowLength = Supertonic3Constants::textTFixed;

// Tested on scalars after decomposition, so a flag built from two regional indicators
// (0x1F1E6–0x1F1FF) loses both.
bool isRemovedPictograph(char32_t c) {
    return (c >= 0x1F300 && c <= 0x1F64F) || (c >= 0x1F680 && c <= 0x1F6FF) || (c >= 0x1F700 && c <= 0x1F7FF) ||
           (c >= 0x1F800 && c <= 0x1F9FF) || (c >= 0x1FA00 && c <= 0x1FAFF) || (c >= 0x2600 && c <= 0x26FF) ||
           (c >= 0x2700 && c <= 0x27BF) || (c >= 0x1F1E6 && c <= 0x1F1FF);
}

// The single-character replacements and removals. No replacement yields a character
// another one maps, so one pass gives what the table applied in order gives.
std::optional<char32_t> simplified(char32_t c) {
    switch (c) {
        case U'\u2013':
        case U'\u2011':
        case U'\u2014': return U'-';
        case U'_':
        case U'[':
        case U']':
        case U'|':
        case U'/':
        case U'#':
        case U'\u2192':
        case U'\u2190': return U' ';
        case U'\u201C':
        case U'\u201D': return U'"';
        case U'\u2018':
        case U'\u2019':
        case U'\u00B4':
        case U'`': return U'\'';
        case U'\u2665':
        case U'\u2606':
        case U'\u2661':
        case U'\u00A9':
        // nullopt means the scalar is dropped; the caller appends nothing for it.
        case U'\\': return std::nullopt;
        default: return c;
    }
}

// A single left-to-right pass over non-overlapping matches. The inserted text is not searched
// again, so "aaaa" with "aa" → "a" gives "aa"; the pair loop below repeats until none remain.
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
    std::size_t at = text.find(from);
    if (at == std::string::npos) return;
    std::string out;
    out.reserve(text.size());
    std::size_t last = 0;
    for (; at != std::string::npos; at = text.find(from, last)) {
        out.append(text, last, at - last);
        out += to;
        last = at + from.size();
    }
    out.append(text, last);
    text = std::move(out);
}

const std::optional<host::Regex>& whitespaceRun() {
    static const std::optional<host::Regex> regex = []() -> std::optional<host::Regex> {
        try {
            return host::Regex("\\s+");
        } catch (...) {
            return std::nullopt;
        }
    }();
    return regex;
}

// The characters a text may end with and get no full stop.
bool isFinalPunctuation(char32_t c) {
    static constexpr std::u32string_view marks =
        U".!?;:,'\"\u201C\u201D\u2018\u2019)]}\u2026\u3002\u300D\u300F\u3011\u3009\u300B\u203A\u00BB";
    return marks.find(c) != std::u32string_view::npos;
}

}  // namespace

std::string Supertonic3UnicodeProcessor::normalize(std::string_view input) {
    const std::string decomposed = host::Text::normalizedNFKD(input);
    std::string text;
    text.reserve(decomposed.size());
    for (const char32_t scalar : host::Text::scalars(decomposed)) {
        if (isRemovedPictograph(scalar)) continue;
        if (const auto kept = simplified(scalar)) host::Text::appendUTF8(text, *kept);
    }
    // " at " brings its own spaces; extra ones are collapsed later. "e.g." and "i.e." are replaced
    // only when a comma follows directly.
    replaceAll(text, "@", " at ");
    replaceAll(text, "e.g.,", "for example, ");
    replaceAll(text, "i.e.,", "that is, ");
    for (const char* punctuation : {",", ".", "!", "?", ";", ":", "'"}) {
        // This runs before whitespace is collapsed, and each pass removes one space per mark, so
        // "a  ," becomes "a ,".
        replaceAll(text, std::string(" ") + punctuation, punctuation);
    }
    for (const char* pair : {"\"\"", "''", "``"}) {
        while (text.find(pair) != std::string::npos) replaceAll(text, pair, std::string_view(pair, 1));
    }
    // If the pattern did not compile, whitespace runs are left as they are.
    if (const auto& regex = whitespaceRun()) text = regex->replacingMatches(text, " ");
    text = host::Text::trimmingWhitespaceAndNewlines(text);
    // Trimmed text ends in no line break, so "ends with" is what "[...]$" finds.
    if (const auto last = host::Text::lastScalar(text); last && !isFinalPunctuation(*last)) text += '.';
    return text;
}

std::string Supertonic3UnicodeProcessor::preprocess(std::string_view text, std::string_view lang) {
    const std::string tag(lang);
    // The language is not checked here, unlike `encode`.
    return "<" + tag + ">" + normalize(text) + "</" + tag + ">";
}

std::vector<std::vector<std::vector<float>>> Supertonic3UnicodeProcessor::mask(const std::vector<std::int64_t>& lengths,
                                                                                std::int64_t maxLen) {
    std::vector<std::vector<std::vector<float>>> masks;
    masks.reserve(lengths.size());
    // A negative maxLen gives width 0, so every row is empty.
    const auto width = static_cast<std::size_t>(std::max<std::int64_t>(maxLen, 0));
    for (const std::int64_t length : lengths) {
        std::vector<float> row(width, 0.0f);
        // Lengths are clamped to [0, width]: 200 with width 128 gives all ones, and -3 gives all
        // zeros.
        const auto ones = static_cast<std::size_t>(std::clamp<std::int64_t>(length, 0, static_cast<std::int64_t>(width)));
        std::fill_n(row.begin(), ones, 1.0f);
        // Each row is wrapped as a one-row matrix, giving the 1 x width shape.
        masks.push_back({std::move(row)});
    }
    return masks;
}

Supertonic3UnicodeProcessor::Encoded Supertonic3UnicodeProcessor::encode(const std::vector<std::string>& texts,
                                                                          const std::vector<std::string>& languages) const {
    if (texts.size() != languages.size()) {
        throw std::invalid_argument("Supertonic3UnicodeProcessor.encode: " + std::to_string(texts.size()) +
                                    " texts but " + std::to_string(languages.size()) + " languages");
    }
    std::vector<std::u32string> tagged;
    tagged.reserve(texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::string& language = languages[i];
        // All pairs are validated before any row is built. Within a pair, the language is checked
        // before the text is normalised, so a bad language wins over empty text.
        if (!Supertonic3Constants::isAvailableLanguage(language)) throw Supertonic3Error::unsupportedLanguage(language);
        const std::string normalized = normalize(texts[i]);
        if (normalized.empty()) throw Supertonic3Error::emptyText();
        tagged.push_back(host::Text::scalars("<" + language + ">" + normalized + "</" + language + ">"));
    }
    Encoded encoded;
    std::vector<std::int64_t> lengths;
    for (const std::u32string& scalars : tagged) {
        // The cut includes the tags: a tagged text of 140 scalars keeps its first 128, losing the
        // closing tag, and records length 128.
        const std::size_t n = std::min(scalars.size(), static_cast<std::size_t>(rowLength));
        std::vector<std::int64_t> row(static_cast<std::size_t>(rowLength), 0);
        for (std::size_t i = 0; i < n; ++i) {
            const auto value = static_cast<std::size_t>(scalars[i]);
            // Scalars with no table entry get -1, while padding positions keep 0.
            row[i] = value < indexer_.size() ? indexer_[value] : -1;
        }
        encoded.ids.push_back(std::move(row));
        lengths.push_back(static_cast<std::int64_t>(n));
    }
    // The mask uses the cut lengths, so its ones cover exactly the filled positions.
    encoded.mask = mask(lengths, rowLength);
    return encoded;
}

}  // namespace sonavera
