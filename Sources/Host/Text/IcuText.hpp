#pragma once

// Private to the Text layer: the only header that brings ICU in; public headers
// never include it.

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/utext.h>
#include <unicode/utypes.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

namespace host::icutext {

// Throws TextError(backendFailure) naming the operation when `status` is a failure.
void check(UErrorCode status, const char* operation);

// A byte count as ICU's int32_t; TextError(textTooLong) beyond 2 GiB.
int32_t checkedLength(std::size_t length);

icu::Locale makeLocale(std::string_view localeID);

// A UTF-8 UText over borrowed bytes; native indexes are byte offsets.
class Utf8Text {
public:
    explicit Utf8Text(std::string_view text);
    ~Utf8Text();
    Utf8Text(const Utf8Text&) = delete;
    Utf8Text& operator=(const Utf8Text&) = delete;

    UText* get() { return &text_; }

private:
    UText text_ = UTEXT_INITIALIZER;
};

enum class BreakKind { character, word, sentence };

// A break iterator of this thread, for the caller to set its text and use before it
// asks for another. Creating one costs far more than a use, so they are kept per
// thread and per locale.
icu::BreakIterator& breakIterator(BreakKind kind, std::string_view localeID);
// The same, set to `text`.
icu::BreakIterator& breakIterator(BreakKind kind, std::string_view localeID, Utf8Text& text);

// Which scalars of the Basic Multilingual Plane have a property, read from ICU once so
// that loops over text test a bit instead of calling into ICU for every scalar.
class BmpScalarSet {
public:
    // The scalars with the binary property `property`.
    static BmpScalarSet having(UProperty property);
    // The scalars whose value of the enumerated property `property` is in `values`.
    static BmpScalarSet withValueIn(UProperty property, std::initializer_list<int32_t> values);

    bool contains(char32_t scalar) const { return (words_[scalar >> 6] >> (scalar & 63)) & 1; }  // scalar < U+10000

private:
    void add(char32_t first, char32_t last);

    std::array<std::uint64_t, 0x10000 / 64> words_{};
};

}  // namespace host::icutext
