#pragma once

#include <string>
#include <string_view>

namespace host::Text {

// localizedCaseInsensitiveContains split in two, for a text searched many times: the
// folded key of each text is made once, and
// localizedCaseInsensitiveKeyContains(key(text), key(other)) equals
// localizedCaseInsensitiveContains(text, other) for keys made with the same locale.
std::string localizedCaseInsensitiveKey(std::string_view text, std::string_view locale = {});
bool localizedCaseInsensitiveKeyContains(std::string_view textKey, std::string_view otherKey);

}  // namespace host::Text
