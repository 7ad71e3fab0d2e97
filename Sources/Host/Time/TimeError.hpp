#pragma once

#include <exception>
#include <string>

namespace host {

// Failures of the Time layer: inputs the calendar machinery cannot represent or
// does not know. Parsing functions report malformed text as std::nullopt instead.
class TimeError : public std::exception {
public:
    enum class Kind {
        dateNotRepresentable,  // NaN, infinite, or beyond the calendar's range
        unknownTimeZone,       // not an IANA zone identifier nor a GMT offset
        invalidPattern,        // the date pattern or skeleton cannot be used
        backendFailure,        // the calendar library failed for another reason
    };

    TimeError(Kind kind, std::string detail);

    Kind kind() const noexcept { return kind_; }
    const std::string& detail() const noexcept { return detail_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    Kind kind_;
    std::string detail_;
    std::string message_;
};

}  // namespace host
