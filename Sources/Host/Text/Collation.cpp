/*
 * Orders, folds and names text through ICU. localizedStandardCompare takes a numeric-collation
 * collator from a per-thread cache keyed by the locale string as given, and creates it on first
 * use. The fold decomposes, drops marks, case-folds and recomposes in UTF-16. Language names come
 * from ICU's locale display data, and ICU failures become TextError through icutext::check.
 */
#include "Host/Text/Collation.hpp"

#include "Host/Text/IcuText.hpp"
#include "Host/Text/TextError.hpp"

#include <unicode/coll.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <map>
#include <memory>

namespace host::Text {
namespace {

icu::Collator& standardCollator(std::string_view localeID) {
    // std::less<> lets find take the string_view without building a std::string; entries are never
    // removed, so each distinct locale string used on a thread keeps its collator.
    thread_local std::map<std::string, std::unique_ptr<icu::Collator>, std::less<>> cache;
    if (const auto found = cache.find(localeID); found != cache.end()) return *found->second;
    icu::Locale locale = icutext::makeLocale(localeID);
    // The C locale's collation is byte order ("Item10" before "item2"); a process
    // started without a language gets the root order instead.
    if (std::string_view(locale.getVariant()) == "POSIX" || std::string_view(locale.getLanguage()) == "c") {
        locale = icu::Locale::getRoot();
    }
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(locale, status));
    icutext::check(status, "Collator::createInstance");
    // Numeric collation compares digit runs by value: "item2" comes before "Item10" because 2 <
    // 10.
    collator->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
    icutext::check(status, "Collator::setAttribute");
    // The reference stays valid after the move, since the map owns the same heap-allocated
    // collator.
    icu::Collator& result = *collator;
    cache.emplace(std::string(localeID), std::move(collator));
    return result;
}

}  // namespace

int localizedStandardCompare(std::string_view a, std::string_view b, std::string_view locale) {
    UErrorCode status = U_ZERO_ERROR;
    const UCollationResult result = standardCollator(locale).compareUTF8(
        icu::StringPiece(a.data(), icutext::checkedLength(a.size())),
        icu::StringPiece(b.data(), icutext::checkedLength(b.size())), status);
    icutext::check(status, "Collator::compareUTF8");
    // UCollationResult is -1, 0 or 1, so callers get exactly those values.
    return static_cast<int>(result);
}

std::string foldedIgnoringCaseAndDiacritics(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    icutext::check(status, "Normalizer2 instances");
    const icu::UnicodeString source =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), icutext::checkedLength(text.size())));
    const icu::UnicodeString decomposed = nfd->normalize(source, status);
    icutext::check(status, "NFD");
    icu::UnicodeString kept;
    // Walks by code point: U16_LENGTH steps over both halves of a surrogate pair.
    for (int32_t i = 0; i < decomposed.length();) {
        const UChar32 c = decomposed.char32At(i);
        i += U16_LENGTH(c);
        const bool isMark = (U_GET_GC_MASK(c) & U_GC_M_MASK) != 0;
        // Example: "É" decomposes to "E" plus U+0301; the mark is dropped, and case folding then
        // gives "e".
        if (!isMark || c == 0x3099 || c == 0x309A) kept.append(c);
    }
    kept.foldCase(U_FOLD_CASE_DEFAULT);
    const icu::UnicodeString composed = nfc->normalize(kept, status);
    icutext::check(status, "NFC");
    std::string out;
    composed.toUTF8String(out);
    return out;
}

std::optional<std::string> languageDisplayName(std::string_view languageCode, std::string_view localeID) {
    if (languageCode.empty()) return std::nullopt;
    const icu::Locale language(std::string(languageCode).c_str());
    // A malformed code yields a bogus locale and no name.
    if (language.isBogus()) return std::nullopt;
    icu::UnicodeString name;
    language.getDisplayLanguage(icutext::makeLocale(localeID), name);
    std::string out;
    name.toUTF8String(out);
    // ICU echoes the code back when its data has no name for it.
    if (out.empty() || out == languageCode) return std::nullopt;
    return out;
}

}  // namespace host::Text
