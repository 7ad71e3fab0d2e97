/*
 * Maps each error kind to a fixed message.
 */
#include "KestovyCLIWire/KestovyCLIWireError.hpp"

namespace kestovy::cli {

KestovyCLIWireError::KestovyCLIWireError(Kind kind) : kind_(kind) {}

const char* KestovyCLIWireError::what() const noexcept {
    switch (kind_) {
        case Kind::requestLineTooLong:
            return "JSON-RPC request exceeded size limit.";
        case Kind::responseLineTooLong:
            return "JSON-RPC response exceeded size limit.";
    }
    // Reached only for a kind value outside the two enumerators. It also keeps every path of the
    // function returning a string.
    return "JSON-RPC line exceeded size limit.";
}

}  // namespace kestovy::cli
