/*
 * Implements normalisation, white-space tests and trimming, case mapping and general-category
 * tests on UTF-8 through ICU's UTF-8 interfaces. Every transformation goes through transformed,
 * which repairs ill-formed input first, so ICU only sees well-formed UTF-8 and the output is
 * well-formed. Normalisation skips rebuilding for ASCII text and for text the quick check already
 * finds normalised. Category tests read a table of Basic Multilingual Plane categories built from
 * ICU on first use, and ask ICU directly for scalars above U+FFFF.
 */
#include "Host/Text/Text.hpp"

#include "Host/Text/IcuText.hpp"
#include "Host/Text/Utf8.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/normalizer2.h>
#include <unicode/stringpiece.h>
#include <unicode/uchar.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace host::Text {

namespace {

// ICU takes an int32_t length, so checkedLength converts the size_t first.
icu::StringPiece piece(std::string_view text) {
    return {text.data(), icutext::checkedLength(text.size())};
}

// Runs an ICU UTF-8 transformation on well-formed input.
template <typename Transform>
std::string transformed(std::string_view text, const char* operation, Transform&& transform) {
    // repaired owns the fixed bytes and must live until the transform has run, because text is
    // re-pointed at it.
    std::string repaired;
    if (!isValidUTF8(text)) {
        repaired = repairedUTF8(text);
        text = repaired;
    }
    std::string out;
    // Input size is only a first guess: mappings such as ß to SS can make the output longer, and
    // the sink just appends.
    out.reserve(text.size());
    icu::StringByteSink<std::string> sink(&out);
    UErrorCode status = U_ZERO_ERROR;
    transform(piece(text), sink, status);
    icutext::check(status, operation);
    return out;
}

// A null package selects ICU's built-in data. ICU owns the returned instance, which is never
// deleted here, so a reference is handed out.
const icu::Normalizer2& normalizer(UNormalization2Mode mode, const char* name) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* instance = icu::Normalizer2::getInstance(nullptr, name, mode, status);
    icutext::check(status, "normalizer");
    return *instance;
}

bool isASCII(std::string_view text) {
    std::size_t i = 0;
    // Eight bytes are tested per step. memcpy reads them without needing alignment, and the mask
    // keeps each byte's top bit, which only non-ASCII bytes set: the 0xC3 of "é" makes the result
    // nonzero. The tail loop checks the last size % 8 bytes.
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + i, 8);
        if ((word & 0x8080808080808080ULL) != 0) return false;
    }
    for (; i < text.size(); ++i) {
        if (static_cast<unsigned char>(text[i]) >= 0x80) return false;
    }
    return true;
}

std::string normalized(std::string_view text, const char* name, UNormalization2Mode mode = UNORM2_COMPOSE) {
    // Most text is already in the form asked for, so checking is cheaper than rebuilding:
    // ASCII is in every form, and the quick check settles well-formed text without a copy.
    if (isASCII(text)) return std::string(text);
    const icu::Normalizer2& n = normalizer(mode, name);
    // isNormalizedUTF8 is only given well-formed text. Ill-formed text always takes the rebuilding
    // path, where transformed repairs it.
    if (isValidUTF8(text)) {
        UErrorCode status = U_ZERO_ERROR;
        if (n.isNormalizedUTF8(piece(text), status) && U_SUCCESS(status)) return std::string(text);
    }
    return transformed(text, "normalize", [&](icu::StringPiece src, icu::ByteSink& sink, UErrorCode& status) {
        n.normalizeUTF8(0, src, sink, nullptr, status);
    });
}

// Both paths give the same slice. Well-formed text is scanned forward from the start and backward
// from the end only as far as trimmed scalars reach. Ill-formed text is decoded whole, recording
// where the first kept scalar starts and the last one ends.
template <typename IsTrimmed>
std::string trimmed(std::string_view text, IsTrimmed&& isTrimmed) {
    // Well-formed text (nearly all) is trimmed looking at its ends only.
    if (isValidUTF8(text)) {
        std::size_t begin = 0;
        while (begin < text.size()) {
            const utf8::Decoded d = utf8::decode(text, begin);
            if (!isTrimmed(d.scalar)) break;
            begin += d.length;
        }
        std::size_t end = text.size();
        while (end > begin) {
            std::size_t start = end - 1;
            while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
            if (!isTrimmed(utf8::decode(text, start).scalar)) break;
            end = start;
        }
        return std::string(text.substr(begin, end - begin));
    }
    // begin starts at text.size() to mean "no kept scalar yet". If nothing is kept, begin >= end
    // and the result is empty.
    std::size_t begin = text.size();
    std::size_t end = 0;
    bool valid = true;
    for (std::size_t i = 0; i < text.size();) {
        const utf8::Decoded d = utf8::decode(text, i);
        valid = valid && d.valid;
        if (!isTrimmed(d.scalar)) {
            if (begin == text.size()) begin = i;
            end = i + d.length;
        }
        i += d.length;
    }
    if (begin >= end) return {};
    const std::string_view kept = text.substr(begin, end - begin);
    // valid covers the whole text, so a bad byte anywhere, even in a trimmed part, sends the kept
    // slice through repairedUTF8.
    return valid ? std::string(kept) : repairedUTF8(kept);
}

// The general category of every scalar of the Basic Multilingual Plane, read from ICU
// once: the category tests run per scalar over whole texts.
class BmpCategories {
public:
    // Fills 65,536 one-byte entries with one ICU call per scalar, once. The instance is a
    // function-local static in hasCategory, whose initialisation C++ makes thread-safe.
    BmpCategories() {
        for (UChar32 c = 0; c < 0x10000; ++c)
            categories_[static_cast<std::size_t>(c)] = static_cast<uint8_t>(u_charType(c));
    }

    // U_MASK turns the stored category number into the single bit that the U_GC_*_MASK constants
    // combine, so one AND tests a whole group such as L*.
    uint32_t mask(char32_t scalar) const { return U_MASK(categories_[scalar]); }  // scalar < U+10000

private:
    std::array<uint8_t, 0x10000> categories_{};
};

bool hasCategory(char32_t scalar, uint32_t mask) {
    if (scalar < 0x10000) {
        static const BmpCategories categories;
        return (categories.mask(scalar) & mask) != 0;
    }
    // Scalars above U+FFFF are outside the table and go to ICU on each call.
    return (U_GET_GC_MASK(static_cast<UChar32>(scalar)) & mask) != 0;
}

}  // namespace

// --- Normalisation ------------------------------------------------------------------

std::string normalizedNFC(std::string_view text) { return normalized(text, "nfc"); }

std::string normalizedNFKC(std::string_view text) { return normalized(text, "nfkc"); }

// ICU has no separate NFKD data name: the nfkc data in UNORM2_DECOMPOSE mode gives the
// compatibility decomposition.
std::string normalizedNFKD(std::string_view text) { return normalized(text, "nfkc", UNORM2_DECOMPOSE); }

bool isCanonicallyEquivalent(std::string_view a, std::string_view b) {
    // Byte-equal texts are equivalent without normalising either one.
    return a == b || normalizedNFC(a) == normalizedNFC(b);
}

// --- White space --------------------------------------------------------------------

bool isWhitespaceOrNewline(char32_t scalar) {
    // ASCII white space is SPACE and TAB through CR (0x09-0x0D), answered without a lookup.
    if (scalar < 0x80) return scalar == ' ' || (scalar >= 0x09 && scalar <= 0x0D);
    static const icutext::BmpScalarSet whiteSpace = icutext::BmpScalarSet::having(UCHAR_WHITE_SPACE);
    if (scalar < 0x10000) return whiteSpace.contains(scalar);
    return u_hasBinaryProperty(static_cast<UChar32>(scalar), UCHAR_WHITE_SPACE) != 0;
}

bool isNewline(char32_t scalar) {
    return (scalar >= 0x0A && scalar <= 0x0D) || scalar == 0x85 || scalar == 0x2028 || scalar == 0x2029;
}

// U+0085 and U+2028, for example, are White_Space but also newlines, so they are left out here.
bool isWhitespace(char32_t scalar) { return isWhitespaceOrNewline(scalar) && !isNewline(scalar); }

std::string trimmingWhitespaceAndNewlines(std::string_view text) {
    return trimmed(text, [](char32_t c) { return isWhitespaceOrNewline(c); });
}

std::string trimmingWhitespace(std::string_view text) {
    return trimmed(text, [](char32_t c) { return isWhitespace(c); });
}

// An empty text never enters the loop and counts as blank.
bool isBlank(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const utf8::Decoded d = utf8::decode(text, i);
        if (!isWhitespaceOrNewline(d.scalar)) return false;
        i += d.length;
    }
    return true;
}

// --- Case ---------------------------------------------------------------------------

std::string lowercased(std::string_view text) {
    return transformed(text, "lowercase", [](icu::StringPiece src, icu::ByteSink& sink, UErrorCode& status) {
        // The empty locale ID with options 0 selects root, locale-independent mappings, and no
        // Edits record is kept.
        icu::CaseMap::utf8ToLower("", 0, src, sink, nullptr, status);
    });
}

std::string uppercased(std::string_view text) {
    return transformed(text, "uppercase", [](icu::StringPiece src, icu::ByteSink& sink, UErrorCode& status) {
        icu::CaseMap::utf8ToUpper("", 0, src, sink, nullptr, status);
    });
}

std::string caseFolded(std::string_view text) {
    return transformed(text, "case fold", [](icu::StringPiece src, icu::ByteSink& sink, UErrorCode& status) {
        icu::CaseMap::utf8Fold(U_FOLD_CASE_DEFAULT, src, sink, nullptr, status);
    });
}

// --- General categories -------------------------------------------------------------

bool isLetter(char32_t scalar) { return hasCategory(scalar, U_GC_L_MASK); }
// Titlecase letters (Lt), such as U+01C5, count as uppercase here.
bool isUppercaseLetter(char32_t scalar) { return hasCategory(scalar, U_GC_LU_MASK | U_GC_LT_MASK); }
bool isMark(char32_t scalar) { return hasCategory(scalar, U_GC_M_MASK); }
bool isNumber(char32_t scalar) { return hasCategory(scalar, U_GC_N_MASK); }
bool isDecimalDigit(char32_t scalar) { return hasCategory(scalar, U_GC_ND_MASK); }
bool isPunctuation(char32_t scalar) { return hasCategory(scalar, U_GC_P_MASK); }
bool isSymbol(char32_t scalar) { return hasCategory(scalar, U_GC_S_MASK); }
// Alphabetic is a property, not a category, so it bypasses the table and asks ICU for every
// scalar.
bool isAlphabetic(char32_t scalar) { return u_hasBinaryProperty(static_cast<UChar32>(scalar), UCHAR_ALPHABETIC); }

bool hasNumericType(char32_t scalar) {
    return u_getIntPropertyValue(static_cast<UChar32>(scalar), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool isEmoji(char32_t scalar) {
    const auto c = static_cast<UChar32>(scalar);
    return u_hasBinaryProperty(c, UCHAR_EMOJI) || u_hasBinaryProperty(c, UCHAR_EMOJI_PRESENTATION);
}

std::optional<double> numericValue(char32_t scalar) {
    const double value = u_getNumericValue(static_cast<UChar32>(scalar));
    // ICU returns the U_NO_NUMERIC_VALUE sentinel for scalars without a value. It becomes nullopt
    // instead of being passed on as a number.
    if (value == U_NO_NUMERIC_VALUE) return std::nullopt;
    return value;
}

bool isControlOrFormat(char32_t scalar) { return hasCategory(scalar, U_GC_CC_MASK | U_GC_CF_MASK); }
// Letters, marks and numbers of every script. A combining acute accent (M) counts even though it
// is not a letter.
bool isAlphanumeric(char32_t scalar) { return hasCategory(scalar, U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK); }

}  // namespace host::Text
