#pragma once

#include <exception>
#include <string>

namespace host {

// Failures of the Text layer. Ill-formed UTF-8 is not one of them: it is read as
// U+FFFD (see Text.hpp).
class TextError : public std::exception {
public:
    enum class Kind {
        invalidPattern,   // a regular expression that does not compile
        invalidArgument,  // an argument outside its domain (e.g. negative decimals)
        textTooLong,      // beyond the 2 GiB the Unicode library can index
        backendFailure,   // the Unicode library failed for another reason
        recognizerUnavailable,  // the language recogniser's library cannot be loaded
    };

    TextError(Kind kind, std::string detail);

    Kind kind() const noexcept { return kind_; }
    const std::string& detail() const noexcept { return detail_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    Kind kind_;
    std::string detail_;
    std::string message_;
};

}  // namespace host
