/*
 * Wraps the ICU calls the Text layer shares. Status and length checks turn failures into
 * TextError, and locale parsing accepts both language tags and ICU's own identifiers. It also
 * provides a UText over borrowed UTF-8 and per-thread break iterators reused across calls. Bitsets
 * of Basic Multilingual Plane scalars are filled once from ICU properties, so later lookups are a
 * shift and a mask.
 */
#include "Host/Text/IcuText.hpp"

#include "Host/Text/TextError.hpp"

#include <unicode/errorcode.h>
#include <unicode/uchar.h>
#include <unicode/uset.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace host::icutext {

void check(UErrorCode status, const char* operation) {
    if (U_FAILURE(status)) {
        throw TextError(TextError::Kind::backendFailure, std::string(operation) + ": " + u_errorName(status));
    }
}

int32_t checkedLength(std::size_t length) {
    // ICU lengths are int32_t: 2147483647 bytes passes, while 2147483648 throws textTooLong with
    // the byte count in the message.
    if (length > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
        throw TextError(TextError::Kind::textTooLong, std::to_string(length) + " bytes");
    }
    return static_cast<int32_t>(length);
}

icu::Locale makeLocale(std::string_view localeID) {
    if (localeID.empty()) return icu::Locale::getDefault();
    const std::string id(localeID);
    // Only ids with a hyphen are tried as BCP 47 tags ("ja-JP"); other ids, and tags ICU rejects,
    // are read as ICU ids such as "ja_JP".
    if (id.find('-') != std::string::npos) {
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale locale = icu::Locale::forLanguageTag(id, status);
        if (U_SUCCESS(status) && !locale.isBogus()) return locale;
    }
    return icu::Locale(id.c_str());
}

Utf8Text::Utf8Text(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    // A null pointer is refused even with length 0.
    const char* bytes = text.data() != nullptr ? text.data() : "";
    // The UText borrows the bytes, so the viewed string must outlive this object.
    utext_openUTF8(&text_, bytes, checkedLength(text.size()), &status);
    check(status, "open text");
}

Utf8Text::~Utf8Text() { utext_close(&text_); }

namespace {

struct CachedIterator {
    BreakKind kind;
    std::string locale;
    std::unique_ptr<icu::BreakIterator> iterator;
};

// Few locales are used at once; the cap only bounds a caller cycling through many.
constexpr std::size_t maximumCachedIterators = 8;

std::unique_ptr<icu::BreakIterator> createIterator(BreakKind kind, const icu::Locale& locale) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> iterator;
    switch (kind) {
        case BreakKind::character:
            iterator.reset(icu::BreakIterator::createCharacterInstance(locale, status));
            break;
        case BreakKind::word: iterator.reset(icu::BreakIterator::createWordInstance(locale, status)); break;
        case BreakKind::sentence:
            iterator.reset(icu::BreakIterator::createSentenceInstance(locale, status));
            break;
    }
    check(status, "create break iterator");
    return iterator;
}

}  // namespace

icu::BreakIterator& breakIterator(BreakKind kind, std::string_view localeID) {
    // Searched linearly, which stays cheap at eight entries.
    thread_local std::vector<CachedIterator> cache;

    // Grapheme clusters do not depend on the locale.
    const icu::Locale locale = kind == BreakKind::character ? icu::Locale::getRoot() : makeLocale(localeID);
    // Keying by ICU's canonical name lets "ja-JP" and "ja_JP" share one iterator.
    const std::string name = locale.getName();
    auto found = std::find_if(cache.begin(), cache.end(),
                              [&](const CachedIterator& c) { return c.kind == kind && c.locale == name; });
    if (found == cache.end()) {
        // Evicts the oldest-created entry, not the least recently used one; erasing or growing the
        // vector invalidates references returned earlier on this thread.
        if (cache.size() >= maximumCachedIterators) cache.erase(cache.begin());
        cache.push_back({kind, name, createIterator(kind, locale)});
        found = cache.end() - 1;
    }
    return *found->iterator;
}

icu::BreakIterator& breakIterator(BreakKind kind, std::string_view localeID, Utf8Text& text) {
    icu::BreakIterator& iterator = breakIterator(kind, localeID);
    UErrorCode status = U_ZERO_ERROR;
    iterator.setText(text.get(), status);
    check(status, "set break iterator text");
    return iterator;
}

BmpScalarSet BmpScalarSet::having(UProperty property) {
    UErrorCode status = U_ZERO_ERROR;
    const USet* set = u_getBinaryPropertySet(property, &status);
    check(status, "property set");
    BmpScalarSet result;
    // Each item is a range first..last; add keeps only its part below U+10000.
    for (int32_t i = 0, n = uset_getItemCount(set); i < n; ++i) {
        UChar32 first = 0, last = 0;
        // Items without a range (strings) report a positive length and are skipped.
        if (uset_getItem(set, i, &first, &last, nullptr, 0, &status) == 0 && U_SUCCESS(status))
            result.add(static_cast<char32_t>(first), static_cast<char32_t>(last));
    }
    return result;
}

BmpScalarSet BmpScalarSet::withValueIn(UProperty property, std::initializer_list<int32_t> values) {
    // Asking scalar by scalar costs less than having ICU build the property's map.
    BmpScalarSet result;
    // Visits all 65536 BMP scalars once, when the set is built.
    for (char32_t c = 0; c < 0x10000; ++c) {
        const int32_t value = u_getIntPropertyValue(static_cast<UChar32>(c), property);
        if (std::find(values.begin(), values.end(), value) != values.end()) result.add(c, c);
    }
    return result;
}

void BmpScalarSet::add(char32_t first, char32_t last) {
    // Scalar c sets bit c & 63 of word c >> 6, so U+0041 is bit 1 of word 1. Scalars at or above
    // U+10000 are dropped.
    for (char32_t c = first; c <= last && c < 0x10000; ++c) words_[c >> 6] |= std::uint64_t{1} << (c & 63);
}

}  // namespace host::icutext
