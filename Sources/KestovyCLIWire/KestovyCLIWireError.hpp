#pragma once

#include <cstddef>
#include <exception>
#include <string>

namespace kestovy::cli {

// A received line longer than the reader takes. Decoding failures of the JSON
// itself are JSONDecodingError; encoding failures JSONEncodingError.
class KestovyCLIWireError : public std::exception {
public:
    enum class Kind {
        requestLineTooLong,   // "JSON-RPC request exceeded size limit."
        responseLineTooLong,  // "JSON-RPC response exceeded size limit."
    };

    explicit KestovyCLIWireError(Kind kind);

    Kind kind() const noexcept { return kind_; }
    const char* what() const noexcept override;

private:
    Kind kind_;
};

}  // namespace kestovy::cli
