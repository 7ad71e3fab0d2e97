#pragma once

// Unicode text operations on UTF-8 strings, backed by ICU (kept out of this header).
//
// Ill-formed UTF-8: every function reads each maximal ill-formed subsequence as one
// U+FFFD and never fails because of it. Returned texts are always well-formed (the
// replacement character stands where the bad bytes were); byte offsets in returned
// ranges refer to the bytes of the text that was passed in.
//
// "Character" means extended grapheme cluster (a user-perceived character), as in
// Swift's String: "👨‍👩‍👧" and "🇯🇵" and "e\u0301" are each one character.
//
// All functions are thread-safe; ICU break iterators are cached per thread.

#include "Host/Text/TextError.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host {

// Byte offsets [begin, end) into a UTF-8 text.
struct TextRange {
    std::size_t begin = 0;
    std::size_t end = 0;

    friend bool operator==(const TextRange&, const TextRange&) = default;
};

struct TextSegment {
    TextRange range;
    std::string text;

    friend bool operator==(const TextSegment&, const TextSegment&) = default;
};

namespace Text {

// --- UTF-8 and scalars -------------------------------------------------------------

bool isValidUTF8(std::string_view text);
// The text with each maximal ill-formed subsequence replaced by U+FFFD.
std::string repairedUTF8(std::string_view text);
std::u32string scalars(std::string_view text);
std::optional<char32_t> firstScalar(std::string_view text);
std::optional<char32_t> lastScalar(std::string_view text);
// Appends the UTF-8 of a scalar; a surrogate or a value above U+10FFFF appends U+FFFD.
void appendUTF8(std::string& out, char32_t scalar);

// --- Characters (grapheme clusters) -------------------------------------------------

std::size_t graphemeCount(std::string_view text);
// The same, and the byte offset where the last character starts (0 for an empty text),
// for callers that extend a text and recount only its end.
std::size_t graphemeCount(std::string_view text, std::size_t& lastCharacterStart);
// Byte offsets of every character boundary, 0 and text.size() included
// (just {0} for an empty text).
std::vector<std::size_t> graphemeBoundaries(std::string_view text);
std::vector<std::string> graphemes(std::string_view text);
// Characters [begin, end); indices past the end are clamped, begin >= end gives "".
std::string graphemeSlice(std::string_view text, std::size_t begin, std::size_t end);
// The first `count` characters (the whole text when it has fewer).
std::string graphemePrefix(std::string_view text, std::size_t count);

// --- Normalisation ------------------------------------------------------------------

std::string normalizedNFC(std::string_view text);
std::string normalizedNFKC(std::string_view text);
// Compatibility decomposition without recomposition: "\uAC01" becomes three jamo,
// "\u2026" three full stops.
std::string normalizedNFKD(std::string_view text);
// Canonical equivalence: equal NFC forms.
bool isCanonicallyEquivalent(std::string_view a, std::string_view b);

// --- White space --------------------------------------------------------------------

// Unicode White_Space: TAB, LF, VT, FF, CR, SPACE, U+0085, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool isWhitespaceOrNewline(char32_t scalar);
// The line breaks among them: U+000A-U+000D, U+0085, U+2028, U+2029.
bool isNewline(char32_t scalar);
// White_Space without the line breaks (TAB and the Zs spaces).
bool isWhitespace(char32_t scalar);

// Removes White_Space scalars from both ends.
std::string trimmingWhitespaceAndNewlines(std::string_view text);
// Removes only non-line-break white space from both ends; newlines stay.
std::string trimmingWhitespace(std::string_view text);
// True when the text is empty or all White_Space.
bool isBlank(std::string_view text);

// --- Case ---------------------------------------------------------------------------

// Full, locale-independent mappings ("ß" upper-cases to "SS").
std::string lowercased(std::string_view text);
std::string uppercased(std::string_view text);
// Full default case folding ("ß" and "SS" both fold to "ss").
std::string caseFolded(std::string_view text);

// Whether `text` contains `other` ignoring letter case only, as Foundation's
// localizedCaseInsensitiveContains: accents, width and kana still count, canonically
// equivalent spellings match, and a match never ends inside a character ("e" is not
// found in "é"). Turkish and Azerbaijani locales fold I/ı and İ/i as those languages
// do. Like Foundation, an empty `other` is never contained.
// `locale`: an ICU or BCP-47 identifier ("tr", "ja-JP"); empty means the process's
// default locale.
bool localizedCaseInsensitiveContains(std::string_view text, std::string_view other,
                                      std::string_view locale = {});

// --- General categories -------------------------------------------------------------

bool isLetter(char32_t scalar);       // L*
bool isUppercaseLetter(char32_t scalar);  // Lu, Lt
bool isMark(char32_t scalar);         // M*
bool isNumber(char32_t scalar);       // N*
bool isDecimalDigit(char32_t scalar); // Nd
bool isPunctuation(char32_t scalar);  // P*
bool isSymbol(char32_t scalar);       // S*
bool isControlOrFormat(char32_t scalar);  // Cc, Cf
// Letters, marks and numbers of any script (Foundation's alphanumerics set).
bool isAlphanumeric(char32_t scalar);

// --- Character properties -----------------------------------------------------------

bool isAlphabetic(char32_t scalar);       // the Alphabetic property
bool hasNumericType(char32_t scalar);     // Numeric_Type other than None
// The Emoji or Emoji_Presentation property (so "#" and "*" count, as in the Unicode data).
bool isEmoji(char32_t scalar);
// The scalar's numeric value (Numeric_Value), e.g. 5 for "5", "５" or "五"; nullopt
// when it has none.
std::optional<double> numericValue(char32_t scalar);

// --- Word and sentence breaks -------------------------------------------------------

// The words of the text in order, as a word tokenizer gives them: white space and
// punctuation between words are not returned. Japanese and Chinese are split with
// the dictionary. `locale` as for localizedCaseInsensitiveContains.
std::vector<TextSegment> words(std::string_view text, std::string_view locale = {});
// The sentences in order, covering the whole text; each keeps its trailing white space.
std::vector<TextSegment> sentences(std::string_view text, std::string_view locale = {});

}  // namespace Text
}  // namespace host
