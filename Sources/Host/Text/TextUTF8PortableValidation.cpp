// host::Text::isValidUTF8 without the vectorised validator, for a program that links
// this target (HostTextPortableUTF8Validation) in place of TextUTF8Validation.cpp's.

#include "Host/Text/Text.hpp"
#include "Host/Text/Utf8.hpp"

namespace host::Text {

bool isValidUTF8(std::string_view text) { return utf8::isWellFormed(text); }

}  // namespace host::Text
