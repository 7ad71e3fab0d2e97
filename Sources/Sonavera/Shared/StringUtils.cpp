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

// The characters of a text as views into it.
std::vector<std::string_view> characters(const std::string& text) {
    const std::vector<std::size_t> boundaries = host::Text::graphemeBoundaries(text);
    std::vector<std::string_view> result;
    result.reserve(boundaries.size() - 1);
    for (std::size_t i = 0; i + 1 < boundaries.size(); ++i) {
        result.emplace_back(text.data() + boundaries[i], boundaries[i + 1] - boundaries[i]);
    }
    return result;
}

}  // namespace

std::size_t levenshteinDistance(std::string_view a, std::string_view b) {
    if (isSimpleASCII(a) && isSimpleASCII(b)) return detail::editDistance(a, b);
    const std::string first = host::Text::normalizedNFC(a);
    const std::string second = host::Text::normalizedNFC(b);
    return detail::editDistance(characters(first), characters(second));
}

}  // namespace sonavera::StringUtils
