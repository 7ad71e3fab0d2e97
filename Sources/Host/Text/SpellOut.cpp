#include "Host/Text/NumberText.hpp"

#include <unicode/locid.h>
#include <unicode/rbnf.h>
#include <unicode/unistr.h>

#include <memory>
#include <mutex>

namespace host::Text {

std::optional<std::string> spellOut(std::int64_t value) {
    // ICU formatters are not safe for concurrent use: one shared formatter, one caller
    // at a time (formatting a number takes microseconds).
    static std::mutex mutex;
    static std::unique_ptr<icu::RuleBasedNumberFormat> formatter = [] {
        UErrorCode status = U_ZERO_ERROR;
        auto made = std::make_unique<icu::RuleBasedNumberFormat>(icu::URBNF_SPELLOUT, icu::Locale("en_US_POSIX"),
                                                                 status);
        if (U_FAILURE(status)) made.reset();
        return made;
    }();
    if (!formatter) return std::nullopt;
    icu::UnicodeString text;
    {
        const std::lock_guard lock(mutex);
        formatter->format(static_cast<int64_t>(value), text);
    }
    std::string out;
    text.toUTF8String(out);
    if (out.empty()) return std::nullopt;
    return out;
}

}  // namespace host::Text
