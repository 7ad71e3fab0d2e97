#pragma once

// Private to the Text layer: the only header that brings ICU in; public headers
// never include it.

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/utext.h>
#include <unicode/utypes.h>

#include <cstddef>
#include <cstdint>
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

}  // namespace host::icutext
