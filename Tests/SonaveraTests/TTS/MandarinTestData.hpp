/*
 * Builds dictionary records in the assets' little-endian binary layout for Mandarin tests. A
 * single-character record starts with a 32-bit code point and a phrase record with a two-byte key
 * length and the key. Both then carry a one-byte reading count and length-prefixed readings, so
 * counts and reading lengths must stay under 256.
 */
#pragma once

// Small Mandarin dictionaries written in the assets' binary formats.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace sonavera::test {

inline void appendU32(std::string& out, std::uint32_t value) {
    // Writes the low byte first: 0x12345678 is appended as 78 56 34 12.
    for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

inline std::string singlesRecord(std::uint32_t codePoint, const std::vector<std::string>& readings) {
    std::string out;
    appendU32(out, codePoint);
    out += static_cast<char>(readings.size());
    for (const std::string& reading : readings) {
        out += static_cast<char>(reading.size());
        out += reading;
    }
    return out;
}

inline std::string phrasesRecord(const std::string& key, const std::vector<std::string>& readings) {
    std::string out;
    // The key length takes two bytes, low byte first, so keys up to 65535 bytes fit.
    out += static_cast<char>(key.size() & 0xFF);
    out += static_cast<char>((key.size() >> 8) & 0xFF);
    out += key;
    out += static_cast<char>(readings.size());
    for (const std::string& reading : readings) {
        out += static_cast<char>(reading.size());
        out += reading;
    }
    return out;
}

}  // namespace sonavera::test
