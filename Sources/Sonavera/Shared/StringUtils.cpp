#include "Sonavera/Shared/StringUtils.hpp"

#include "Host/Text/Text.hpp"

#include <string>

namespace sonavera::StringUtils {

namespace {

// Printable ASCII and tabs: every byte is a character of its own and already in
// canonical form. (CR LF is one character, so line breaks take the general path.)
bool isSimpleASCII(std::string_view text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80 || byte == '\r' || byte == '\n') return false;
    }
    return true;
}

}  // namespace

std::size_t levenshteinDistance(std::string_view a, std::string_view b) {
    if (isSimpleASCII(a) && isSimpleASCII(b)) return detail::editDistance(a, b);
    const std::vector<std::string> first = host::Text::graphemes(host::Text::normalizedNFC(a));
    const std::vector<std::string> second = host::Text::graphemes(host::Text::normalizedNFC(b));
    return detail::editDistance(first, second);
}

}  // namespace sonavera::StringUtils
