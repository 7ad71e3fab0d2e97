/*
 * Encodes the bridge's JSON-RPC error lines and turns caught exceptions into text.
 * diagnosticDescription rethrows a stored exception so it can dispatch on the exception's type.
 * catchAll wraps the result in an internal error with id 0. If that encoding throws, catchAll
 * falls back to a fixed text, and then to an empty string.
 */
#include "KestovyCLIBridge/KestovyCLIBridgeResponses.hpp"

#include "Host/Log/Logger.hpp"
#include "KestovyCLIBridge/KestovyCLIBridgeError.hpp"
#include "KestovyCLIWire/KestovyCLIWireCodec.hpp"
#include "KestovyRecordingStore/RecordingStoreError.hpp"

namespace kestovy::bridgeresponse {

const host::Logger& bridgeLogger() {
    // A function-local static, so the logger is built on the first call and then shared.
    static const host::Logger logger("Kestovy", "CLI");
    return logger;
}

namespace {

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// Store errors are spelled as the case name with its quoted fields, for example notFound("S1") or
// writeFailed(sessionID: "S1", reason: "…"). quoted adds no escaping.
std::string storeDiagnostic(const RecordingStoreError& error) {
    using Case = RecordingStoreError::Case;
    switch (error.errorCase()) {
        case Case::invalidSessionID:
            return "invalidSessionID(" + quoted(error.sessionID()) + ")";
        case Case::notFound:
            return "notFound(" + quoted(error.sessionID()) + ")";
        case Case::alreadyExists:
            return "alreadyExists(" + quoted(error.sessionID()) + ")";
        case Case::unreadableMetadata:
            return "unreadableMetadata(sessionID: " + quoted(error.sessionID()) + ", reason: " + quoted(error.reason()) +
                   ")";
        case Case::writeFailed:
            return "writeFailed(sessionID: " + quoted(error.sessionID()) + ", reason: " + quoted(error.reason()) + ")";
        case Case::invalidRelativePath:
            return "invalidRelativePath(" + quoted(error.relativePath()) + ")";
        case Case::operationAlreadyActive:
            return "operationAlreadyActive(sessionID: " + quoted(error.sessionID()) +
                   ", operation: " + quoted(error.operation()) + ")";
    }
    // This is reached only for a case value outside the listed enumerators.
    return error.what();
}

}  // namespace

// Each call builds its own encoder. The reason is copied into an owned string for the error
// object.
std::string failure(std::int64_t id, std::int64_t code, std::string message, std::string_view reason) {
    return KestovyJSON::makeEncoder(false).encode(
        cli::KestovyCLIWireCodec::makeErrorResponse(id, code, std::move(message), std::string(reason)));
}

std::string operationFailure(std::int64_t id, const std::exception& error) {
    return failure(id, cli::KestovyCLIErrorCode::operationFailed, error.what(), cli::KestovyCLIErrorReason::operation);
}

std::string diagnosticDescription(const std::exception_ptr& error) {
    // The bridge's error derives from std::exception, so its catch clause must come before the
    // general one, or it would lose its case-and-payload form.
    try {
        std::rethrow_exception(error);
    } catch (const KestovyCLIBridgeError& failure) {
        return failure.diagnosticDescription();
    } catch (const RecordingStoreError& failure) {
        return storeDiagnostic(failure);
    } catch (const std::exception& failure) {
        return failure.what();
    } catch (...) {
        return "Unknown error";
    }
}

// These are three fallbacks in turn: the encoded error, then the fixed text, then an empty string.
// This way even an allocation failure does not escape the noexcept.
std::string catchAll(const std::exception_ptr& error) noexcept {
    try {
        return failure(0, cli::KestovyCLIErrorCode::internalError, diagnosticDescription(error),
                       cli::KestovyCLIErrorReason::protocol);
    } catch (...) {
        try {
            return std::string(cli::KestovyCLIFixedErrorText::internalError);
        } catch (...) {
            return {};
        }
    }
}

}  // namespace kestovy::bridgeresponse
