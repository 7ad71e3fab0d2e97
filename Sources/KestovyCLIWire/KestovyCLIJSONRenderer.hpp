#pragma once

// Turns any record of the protocol into JSON with the system's one encoder
// configuration: keys in byte order, "/" unescaped, UTF-8 unescaped; one line
// unless pretty-printed. A fresh encoder serves each call.

#include "KestovyCore/KestovyJSON.hpp"

#include <string>
#include <utility>

namespace kestovy::cli {

struct KestovyCLIJSONRenderer {
    KestovyCLIJSONRenderer() = delete;

    // Throws JSONEncodingError unchanged (a NaN or infinite number, text that is not UTF-8).
    template <JSONEncodableRecord T>
    static std::string encode(const T& record, bool prettyPrinted) {
        return KestovyJSON::makeEncoder(prettyPrinted).encode(record);
    }

    // The same JSON as text; no line feed is appended.
    template <JSONEncodableRecord T>
    static std::string encodeToString(const T& record, bool prettyPrinted) {
        return textFromBytes(encode(record, prettyPrinted));
    }

private:
    // Invalid UTF-8 becomes U+FFFD (the encoder never writes any).
    static std::string textFromBytes(std::string bytes);
};

}  // namespace kestovy::cli
