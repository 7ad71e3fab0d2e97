#pragma once

// Private to the Text layer: the UTF-8 decoder every operation shares, so that all of
// them read ill-formed input the same way.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace host::utf8 {

inline constexpr char32_t replacementCharacter = 0xFFFD;

struct Decoded {
    char32_t scalar = 0;
    std::size_t length = 0;  // bytes consumed, at least 1
    bool valid = false;
};

// decode() beyond ASCII and the common three-byte sequences.
inline Decoded decodeMultiByte(std::string_view text, std::size_t offset) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(offset);
    if (lead < 0x80) return {lead, 1, true};

    std::size_t needed = 0;
    char32_t scalar = 0;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        needed = 1;
        scalar = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        needed = 2;
        scalar = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;   // no overlong forms
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        needed = 3;
        scalar = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        return {replacementCharacter, 1, false};
    }

    std::size_t length = 1;
    for (std::size_t k = 0; k < needed; ++k) {
        const std::size_t i = offset + length;
        if (i >= text.size()) return {replacementCharacter, length, false};
        const unsigned char next = byte(i);
        const unsigned char min = k == 0 ? low : 0x80;
        const unsigned char max = k == 0 ? high : 0xBF;
        if (next < min || next > max) return {replacementCharacter, length, false};
        scalar = (scalar << 6) | (next & 0x3F);
        ++length;
    }
    return {scalar, length, true};
}

// Decodes the scalar at `offset` (< text.size()). An ill-formed sequence gives U+FFFD
// and consumes its maximal ill-formed subpart, as ICU and the WHATWG decoder do. Kept
// small so that it inlines: ASCII, and kana and most ideographs (a lead whose second
// byte may be any continuation byte), are read here.
inline Decoded decode(std::string_view text, std::size_t offset) {
    const auto lead = static_cast<unsigned char>(text[offset]);
    if (lead < 0x80) return {lead, 1, true};
    if (lead >= 0xE1 && lead <= 0xEC && offset + 2 < text.size()) {
        const auto b1 = static_cast<unsigned char>(text[offset + 1]);
        const auto b2 = static_cast<unsigned char>(text[offset + 2]);
        if ((b1 & 0xC0) == 0x80 && (b2 & 0xC0) == 0x80)
            return {static_cast<char32_t>((lead & 0x0F) << 12 | (b1 & 0x3F) << 6 | (b2 & 0x3F)), 3, true};
    }
    return decodeMultiByte(text, offset);
}

// Whether every sequence of `text` decodes as valid: eight ASCII bytes at a time, the
// rest through decode(). What the vectorised validator accepts, without it.
inline bool isWellFormed(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        if (text.size() - i >= 8) {
            std::uint64_t word;
            std::memcpy(&word, text.data() + i, sizeof word);
            if ((word & 0x8080808080808080ULL) == 0) {
                i += 8;
                continue;
            }
        }
        const Decoded d = decode(text, i);
        if (!d.valid) return false;
        i += d.length;
    }
    return true;
}

}  // namespace host::utf8
