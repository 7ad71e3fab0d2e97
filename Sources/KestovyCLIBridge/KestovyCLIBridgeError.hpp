#pragma once

#include <exception>
#include <string>

namespace kestovy {

// The request bridge's own failures. what() is the user-facing text;
// diagnosticDescription() the case with its payload, as an escaped error is
// reported on the wire.
class KestovyCLIBridgeError : public std::exception {
public:
    enum class Case {
        notFound,        // the identifier of a session that does not exist
        invalidRequest,  // a complete message (a refused path, ...)
    };

    static KestovyCLIBridgeError notFound(std::string sessionID);
    static KestovyCLIBridgeError invalidRequest(std::string message);

    Case errorCase() const noexcept { return case_; }
    const std::string& payload() const noexcept { return payload_; }
    const char* what() const noexcept override { return description_.c_str(); }
    // `notFound("S1")`, `invalidRequest("Output path must be absolute.")`.
    std::string diagnosticDescription() const;

    friend bool operator==(const KestovyCLIBridgeError& a, const KestovyCLIBridgeError& b) {
        return a.case_ == b.case_ && a.payload_ == b.payload_;
    }

private:
    KestovyCLIBridgeError(Case errorCase, std::string payload, std::string description);

    Case case_;
    std::string payload_;
    std::string description_;
};

}  // namespace kestovy
