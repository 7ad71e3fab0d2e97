/*
 * Repairs the text to well-formed UTF-8, then copies it byte by byte, swapping control characters
 * for U+FFFD.
 */
#include "KestovyCLICore/KestovyCLITerminalText.hpp"

#include "Host/Text/Text.hpp"

namespace kestovy::cli {

std::string terminalSafeText(std::string_view text) {
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    const std::string wellFormed = host::Text::repairedUTF8(text);
    std::string safe;
    safe.reserve(wellFormed.size());
    for (std::size_t i = 0; i < wellFormed.size(); ++i) {
        const auto byte = static_cast<unsigned char>(wellFormed[i]);
        // For example, the ESC byte (0x1B) in "\x1b[31m" becomes U+FFFD, and the remaining "[31m"
        // is kept as plain text.
        if ((byte < 0x20 && byte != '\t' && byte != '\n') || byte == 0x7F) {
            safe.append(replacement);
        } else if (byte == 0xC2 && i + 1 < wellFormed.size() &&
                   static_cast<unsigned char>(wellFormed[i + 1]) <= 0x9F) {
            // U+0080-U+009F: the text is well-formed here, so the next byte is 0x80-0x9F.
            safe.append(replacement);
            // Skips the second byte of the two-byte C1 sequence that was just replaced.
            ++i;
        } else {
            safe.push_back(static_cast<char>(byte));
        }
    }
    return safe;
}

}  // namespace kestovy::cli
