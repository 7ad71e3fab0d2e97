#include "Host/Text/CaselessSearch.hpp"
#include "Host/Text/IcuText.hpp"
#include "Host/Text/Text.hpp"
#include "Host/Text/Utf8.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/normalizer2.h>
#include <unicode/stringpiece.h>
#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstring>
#include <optional>

namespace host::Text {

namespace {

using icutext::BreakKind;

// A slice of the caller's bytes as well-formed text.
std::string sliceText(std::string_view text, std::size_t begin, std::size_t end) {
    const std::string_view bytes = text.substr(begin, end - begin);
    return isValidUTF8(bytes) ? std::string(bytes) : repairedUTF8(bytes);
}

// Most text (Japanese, plain English) holds only scalars that never join a neighbour
// into one character: then every scalar is a character and the break iterator, which
// dominates the cost of counting, is not needed. Writes the boundaries after 0 to
// `out` (room for one per byte) when `WithBoundaries`, and returns their count, or
// nothing for any other text or ill-formed UTF-8. `lastStart` is where the last
// character starts.
template <bool WithBoundaries>
std::optional<std::size_t> simpleScalarBoundaries(std::string_view text, std::size_t* out,
                                                  std::size_t* lastStart = nullptr) {
    static const icutext::BmpScalarSet standsAlone = icutext::BmpScalarSet::withValueIn(
        UCHAR_GRAPHEME_CLUSTER_BREAK, {U_GCB_OTHER, U_GCB_CONTROL, U_GCB_LF});
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    std::size_t scalars = 0;
    std::size_t i = 0;
    std::size_t start = 0;
    while (i < size) {
        start = i;
        const unsigned char lead = bytes[i];
        if (lead < 0x80) {
            // Eight ASCII bytes, none a CR, are eight characters.
            if (i + 8 <= size) {
                std::uint64_t word;
                std::memcpy(&word, bytes + i, 8);
                const std::uint64_t cr = word ^ 0x0D0D0D0D0D0D0D0DULL;
                if (((word | ((cr - 0x0101010101010101ULL) & ~cr)) & 0x8080808080808080ULL) == 0) {
                    if constexpr (WithBoundaries)
                        for (std::size_t k = 1; k <= 8; ++k) out[scalars + k - 1] = i + k;
                    scalars += 8;
                    i += 8;
                    start = i - 1;
                    continue;
                }
            }
            // CR may join the LF after it; every other ASCII scalar stands alone.
            if (lead == '\r') return std::nullopt;
            ++i;
        } else {
            char32_t c;
            if (lead >= 0xE1 && lead <= 0xEC && i + 2 < size && (bytes[i + 1] & 0xC0) == 0x80 &&
                (bytes[i + 2] & 0xC0) == 0x80) {
                c = static_cast<char32_t>((lead & 0x0F) << 12 | (bytes[i + 1] & 0x3F) << 6 | (bytes[i + 2] & 0x3F));
                i += 3;
            } else {
                const utf8::Decoded decoded = utf8::decodeMultiByte(text, i);
                if (!decoded.valid) return std::nullopt;
                c = decoded.scalar;
                i += decoded.length;
            }
            if (c < 0x10000) {
                if (!standsAlone.contains(c)) return std::nullopt;
            } else {
                const auto kind = u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_GRAPHEME_CLUSTER_BREAK);
                if (kind != U_GCB_OTHER && kind != U_GCB_CONTROL && kind != U_GCB_LF) return std::nullopt;
            }
        }
        if constexpr (WithBoundaries) out[scalars] = i;
        ++scalars;
    }
    if (lastStart) *lastStart = start;
    return scalars;
}

// The byte offset where character `index` starts (text.size() when past the end).
std::size_t graphemeOffset(icu::BreakIterator& iterator, std::size_t textSize, std::size_t index) {
    int32_t position = iterator.first();
    for (std::size_t i = 0; i < index; ++i) {
        position = iterator.next();
        if (position == icu::BreakIterator::DONE) return textSize;
    }
    return static_cast<std::size_t>(position);
}

std::vector<TextSegment> segments(std::string_view text, BreakKind kind, std::string_view locale,
                                  bool wordsOnly) {
    std::vector<TextSegment> out;
    icutext::Utf8Text utext(text);
    icu::BreakIterator& iterator = icutext::breakIterator(kind, locale, utext);
    int32_t begin = iterator.first();
    for (int32_t end = iterator.next(); end != icu::BreakIterator::DONE; begin = end, end = iterator.next()) {
        // The rule status of the boundary that ends a segment classifies it; white
        // space and punctuation have the "none" status.
        if (wordsOnly && iterator.getRuleStatus() < UBRK_WORD_NONE_LIMIT) continue;
        const auto b = static_cast<std::size_t>(begin);
        const auto e = static_cast<std::size_t>(end);
        out.push_back({{b, e}, sliceText(text, b, e)});
    }
    return out;
}

std::string runICU(const std::string& text, const char* operation,
                   void (*transform)(icu::StringPiece, icu::ByteSink&, UErrorCode&, uint32_t), uint32_t options) {
    std::string out;
    icu::StringByteSink<std::string> sink(&out);
    UErrorCode status = U_ZERO_ERROR;
    transform({text.data(), icutext::checkedLength(text.size())}, sink, status, options);
    icutext::check(status, operation);
    return out;
}

void compose(icu::StringPiece src, icu::ByteSink& sink, UErrorCode& status, uint32_t) {
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_SUCCESS(status)) nfc->normalizeUTF8(0, src, sink, nullptr, status);
}

void decompose(icu::StringPiece src, icu::ByteSink& sink, UErrorCode& status, uint32_t) {
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    if (U_SUCCESS(status)) nfd->normalizeUTF8(0, src, sink, nullptr, status);
}

void fold(icu::StringPiece src, icu::ByteSink& sink, UErrorCode& status, uint32_t options) {
    icu::CaseMap::utf8Fold(options, src, sink, nullptr, status);
}

// NFD(fold(NFC(x))): two texts that differ only in case and canonical spelling become
// byte-equal, and accents end up as separate marks, so a match ending before a mark is
// visible as one that ends inside a character. Folding the composed form keeps "İ"
// whole for the Turkic rules, which fold it to "i" but a bare "I" to "ı".
std::string caselessKey(std::string_view text, uint32_t foldOptions) {
    const std::string repaired = repairedUTF8(text);
    const std::string composed = runICU(repaired, "normalize", compose, 0);
    const std::string folded = runICU(composed, "case fold", fold, foldOptions);
    return runICU(folded, "normalize", decompose, 0);
}

}  // namespace

std::size_t graphemeCount(std::string_view text) {
    if (text.empty()) return 0;
    if (const auto count = simpleScalarBoundaries<false>(text, nullptr)) return *count;
    // Without offsets to report, converting to UTF-16 and iterating that is faster
    // than iterating UTF-8 in place.
    const icu::UnicodeString utf16 =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), icutext::checkedLength(text.size())));
    icu::BreakIterator& iterator = icutext::breakIterator(BreakKind::character, {});
    iterator.setText(utf16);
    std::size_t count = 0;
    iterator.first();
    while (iterator.next() != icu::BreakIterator::DONE) ++count;
    return count;
}

std::size_t graphemeCount(std::string_view text, std::size_t& lastCharacterStart) {
    lastCharacterStart = 0;
    if (text.empty()) return 0;
    if (const auto count = simpleScalarBoundaries<false>(text, nullptr, &lastCharacterStart)) return *count;
    icutext::Utf8Text utext(text);
    icu::BreakIterator& iterator = icutext::breakIterator(BreakKind::character, {}, utext);
    std::size_t count = 0;
    int32_t previous = iterator.first();
    for (int32_t p = iterator.next(); p != icu::BreakIterator::DONE; p = iterator.next()) {
        lastCharacterStart = static_cast<std::size_t>(previous);
        previous = p;
        ++count;
    }
    return count;
}

std::vector<std::size_t> graphemeBoundaries(std::string_view text) {
    if (text.empty()) return {0};
    std::vector<std::size_t> out(text.size() + 1);  // at most one boundary per byte
    if (const auto count = simpleScalarBoundaries<true>(text, out.data() + 1)) {
        out.resize(*count + 1);
        return out;
    }
    out.assign(1, 0);
    icutext::Utf8Text utext(text);
    icu::BreakIterator& iterator = icutext::breakIterator(BreakKind::character, {}, utext);
    iterator.first();
    for (int32_t p = iterator.next(); p != icu::BreakIterator::DONE; p = iterator.next()) {
        out.push_back(static_cast<std::size_t>(p));
    }
    return out;
}

std::vector<std::string> graphemes(std::string_view text) {
    const std::vector<std::size_t> boundaries = graphemeBoundaries(text);
    // Characters of well-formed text are well-formed: checked once, not per character.
    const bool wellFormed = isValidUTF8(text);
    std::vector<std::string> out;
    out.reserve(boundaries.size() - 1);
    for (std::size_t i = 1; i < boundaries.size(); ++i) {
        out.push_back(wellFormed ? std::string(text.substr(boundaries[i - 1], boundaries[i] - boundaries[i - 1]))
                                 : sliceText(text, boundaries[i - 1], boundaries[i]));
    }
    return out;
}

std::string graphemeSlice(std::string_view text, std::size_t begin, std::size_t end) {
    if (begin >= end || text.empty()) return {};
    icutext::Utf8Text utext(text);
    icu::BreakIterator& iterator = icutext::breakIterator(BreakKind::character, {}, utext);
    const std::size_t from = graphemeOffset(iterator, text.size(), begin);
    std::size_t to = from;
    // Continue from `from` rather than walking again from the start.
    for (std::size_t i = begin; i < end && to < text.size(); ++i) {
        const int32_t next = iterator.next();
        to = next == icu::BreakIterator::DONE ? text.size() : static_cast<std::size_t>(next);
    }
    return sliceText(text, from, to);
}

std::string graphemePrefix(std::string_view text, std::size_t count) { return graphemeSlice(text, 0, count); }

std::vector<TextSegment> words(std::string_view text, std::string_view locale) {
    return segments(text, BreakKind::word, locale, true);
}

std::vector<TextSegment> sentences(std::string_view text, std::string_view locale) {
    return segments(text, BreakKind::sentence, locale, false);
}

std::string localizedCaseInsensitiveKey(std::string_view text, std::string_view locale) {
    const icu::Locale icuLocale = icutext::makeLocale(locale);
    const char* language = icuLocale.getLanguage();
    const uint32_t foldOptions = std::strcmp(language, "tr") == 0 || std::strcmp(language, "az") == 0
                                     ? U_FOLD_CASE_EXCLUDE_SPECIAL_I
                                     : U_FOLD_CASE_DEFAULT;
    return caselessKey(text, foldOptions);
}

bool localizedCaseInsensitiveKeyContains(std::string_view haystack, std::string_view needle) {
    if (needle.empty() || needle.size() > haystack.size()) return false;
    std::size_t position = haystack.find(needle);
    if (position == std::string_view::npos) return false;
    icutext::Utf8Text utext(haystack);
    icu::BreakIterator& iterator = icutext::breakIterator(BreakKind::character, {}, utext);
    for (; position != std::string_view::npos; position = haystack.find(needle, position + 1)) {
        if (iterator.isBoundary(static_cast<int32_t>(position)) &&
            iterator.isBoundary(static_cast<int32_t>(position + needle.size()))) {
            return true;
        }
    }
    return false;
}

bool localizedCaseInsensitiveContains(std::string_view text, std::string_view other, std::string_view locale) {
    if (other.empty()) return false;
    return localizedCaseInsensitiveKeyContains(localizedCaseInsensitiveKey(text, locale),
                                               localizedCaseInsensitiveKey(other, locale));
}

}  // namespace host::Text
