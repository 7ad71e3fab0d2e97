// The UTF-8 functions of host::Text, apart from the rest: they need no ICU, so a
// program that uses only these (the command-line client) does not load it.

#include "Host/Text/Text.hpp"

#include "Host/Text/Utf8.hpp"

#include <cstdint>
#include <cstring>

namespace host::Text {

// --- UTF-8 and scalars -------------------------------------------------------------

std::string repairedUTF8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const utf8::Decoded d = utf8::decode(text, i);
        if (d.valid) {
            out.append(text.substr(i, d.length));
        } else {
            appendUTF8(out, utf8::replacementCharacter);
        }
        i += d.length;
    }
    return out;
}

std::u32string scalars(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const utf8::Decoded d = utf8::decode(text, i);
        out.push_back(d.scalar);
        i += d.length;
    }
    return out;
}

std::optional<char32_t> firstScalar(std::string_view text) {
    if (text.empty()) return std::nullopt;
    return utf8::decode(text, 0).scalar;
}

std::optional<char32_t> lastScalar(std::string_view text) {
    if (text.empty()) return std::nullopt;
    // The last scalar starts at most three bytes before the end; if the sequence found
    // there does not end exactly at the end, the final bytes are ill-formed.
    std::size_t start = text.size() - 1;
    for (int back = 0; back < 3 && start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80;
         ++back) {
        --start;
    }
    const utf8::Decoded d = utf8::decode(text, start);
    if (d.valid && start + d.length == text.size()) return d.scalar;
    return utf8::replacementCharacter;
}

void appendUTF8(std::string& out, char32_t scalar) {
    if ((scalar >= 0xD800 && scalar <= 0xDFFF) || scalar > 0x10FFFF) scalar = utf8::replacementCharacter;
    if (scalar < 0x80) {
        out.push_back(static_cast<char>(scalar));
    } else if (scalar < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (scalar >> 6)));
        out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
    } else if (scalar < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (scalar >> 12)));
        out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (scalar >> 18)));
        out.push_back(static_cast<char>(0x80 | ((scalar >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
    }
}

}  // namespace host::Text
