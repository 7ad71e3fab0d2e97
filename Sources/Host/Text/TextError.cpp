/*
 * Gives each TextError a message made once, at construction, from a fixed phrase for its kind and
 * the caller's detail.
 */
#include "Host/Text/TextError.hpp"

#include <utility>

namespace host {

namespace {

const char* prefix(TextError::Kind kind) {
    switch (kind) {
        case TextError::Kind::invalidPattern: return "Invalid regular expression";
        case TextError::Kind::invalidArgument: return "Invalid argument";
        case TextError::Kind::textTooLong: return "Text too long";
        case TextError::Kind::backendFailure: return "Unicode library failure";
        case TextError::Kind::recognizerUnavailable: return "Language recognition is not available";
    }
    return "Text error";
}

}  // namespace

// message_ reads detail_ after the move, which works because detail_ is declared, and so
// initialised, before message_.
TextError::TextError(Kind kind, std::string detail)
    : kind_(kind), detail_(std::move(detail)), message_(std::string(prefix(kind)) + ": " + detail_) {}

}  // namespace host
