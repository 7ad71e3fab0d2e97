/*
 * Builds the message shown to the user for a client error once, at construction, from its kind and
 * detail.
 */
#include "KestovyCLICore/KestovyCLIStatusConnectError.hpp"

namespace kestovy::cli {

namespace {

std::string messageFor(KestovyCLIStatusConnectError::Kind kind, const std::string& detail) {
    switch (kind) {
        case KestovyCLIStatusConnectError::Kind::protocolError:
            return "Kestovy app protocol error: " + detail;
        case KestovyCLIStatusConnectError::Kind::resourceNotFound:
            return "Recording was not found: " + detail;
        case KestovyCLIStatusConnectError::Kind::operationFailed:
            return detail;
        case KestovyCLIStatusConnectError::Kind::notConnected:
            return "Kestovy app is not connected.";
        case KestovyCLIStatusConnectError::Kind::timeout:
            // timeout() with no detail gives the fixed text, while timeout("x") gives just "x".
            return detail.empty() ? "Kestovy app connection timed out." : detail;
    }
    return detail;
}

}  // namespace

// message_ is declared after kind_ and detail_, so both are already set when messageFor reads
// them.
KestovyCLIStatusConnectError::KestovyCLIStatusConnectError(Kind kind, std::string detail)
    : kind_(kind), detail_(std::move(detail)), message_(messageFor(kind_, detail_)) {}

}  // namespace kestovy::cli
