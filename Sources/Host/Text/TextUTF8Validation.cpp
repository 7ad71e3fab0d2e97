// host::Text::isValidUTF8 with the vectorised validator, in a target of its own
// (HostTextUTF8Validation): a program may link TextUTF8PortableValidation.cpp's in its
// place and then loads no simdjson (the command-line client, whose start is most of
// its time).

#include "Host/Text/Text.hpp"

#include <simdjson.h>

#include <cstdint>
#include <cstring>

namespace host::Text {

bool isValidUTF8(std::string_view text) {
    // Most texts are short and ASCII, for which calling the SIMD validator costs more
    // than looking at eight bytes at a time.
    std::size_t i = 0;
    if (text.size() <= 256) {
        for (; i + 8 <= text.size(); i += 8) {
            std::uint64_t word;
            std::memcpy(&word, text.data() + i, 8);
            if ((word & 0x8080808080808080ULL) != 0) break;
        }
        if (i + 8 > text.size()) {
            while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
            if (i == text.size()) return true;
        }
    }
    // The SIMD validator accepts exactly the well-formed sequences the decoder reads as
    // valid (no overlong forms, surrogates or scalars above U+10FFFF).
    return simdjson::validate_utf8(text.data() + i, text.size() - i);
}

}  // namespace host::Text
