/*
 * Encodes bytes as standard padded Base64 for JSON fixtures; an empty input gives an empty string.
 */
#pragma once

// Standard Base64 with padding, for fixtures that embed binary values in JSON.

#include <cstddef>
#include <string>

namespace kestovy::test {

inline std::string base64(const void* data, std::size_t size) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::string text;
    for (std::size_t i = 0; i < size; i += 3) {
        // Packs up to three bytes into 24 bits; missing bytes count as zero and their output
        // characters become '='. For example, the one byte "M" gives "TQ==".
        const unsigned v = bytes[i] << 16 | (i + 1 < size ? bytes[i + 1] << 8 : 0) | (i + 2 < size ? bytes[i + 2] : 0);
        text += alphabet[(v >> 18) & 63];
        text += alphabet[(v >> 12) & 63];
        text += i + 1 < size ? alphabet[(v >> 6) & 63] : '=';
        text += i + 2 < size ? alphabet[v & 63] : '=';
    }
    return text;
}

}  // namespace kestovy::test
