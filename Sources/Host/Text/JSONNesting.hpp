#pragma once

#include <cstddef>
#include <string_view>

namespace host {

/// Whether no array or object in the JSON `text` nests deeper than `limit` levels.
/// nlohmann's parser does not recurse, but copying, comparing and writing a value do, so
/// readers of outside files check this before parsing. Looks only at brackets outside
/// strings; it never validates the text (the parser decides every other error).
inline bool jsonNestingWithin(std::string_view text, std::size_t limit) noexcept {
    std::size_t depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

}  // namespace host
