/*
 * Builds the what() text of a TimeError: a fixed phrase for its kind, then ": " and the detail
 * when the detail is not empty.
 */
#include "Host/Time/TimeError.hpp"

#include <utility>

namespace host {

namespace {

const char* describe(TimeError::Kind kind) {
    switch (kind) {
    case TimeError::Kind::dateNotRepresentable: return "Date is not representable";
    case TimeError::Kind::unknownTimeZone: return "Unknown time zone";
    case TimeError::Kind::invalidPattern: return "Invalid date format pattern";
    case TimeError::Kind::backendFailure: return "Date calendar failure";
    }
    // Reached only for a Kind value outside the four enumerators, since each listed case returns.
    return "Time error";
}

}  // namespace

TimeError::TimeError(Kind kind, std::string detail)
    : kind_(kind), detail_(std::move(detail)) {
    message_ = describe(kind_);
    if (!detail_.empty()) {
        message_ += ": ";
        message_ += detail_;
    }
}

}  // namespace host
