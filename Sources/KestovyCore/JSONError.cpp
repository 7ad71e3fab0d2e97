/*
 * Constructors for the two JSON error types; each keeps its kind, its coding path and the message
 * that what() later returns.
 */
#include "KestovyCore/JSONError.hpp"

#include <utility>

namespace kestovy {

// Both strings are moved into the members, so temporaries passed in are not copied.
JSONDecodingError::JSONDecodingError(Kind kind, std::string codingPath, std::string message)
    : kind_(kind), codingPath_(std::move(codingPath)), message_(std::move(message)) {}

JSONEncodingError::JSONEncodingError(Kind kind, std::string codingPath, std::string message)
    : kind_(kind), codingPath_(std::move(codingPath)), message_(std::move(message)) {}

}  // namespace kestovy
