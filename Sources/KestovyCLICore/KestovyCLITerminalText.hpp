#pragma once

#include <string>
#include <string_view>

namespace kestovy::cli {

// Text from the application (error messages, diagnostics, progress phases, which quote
// titles, file names and transcript text) made safe to print on a terminal: each C0
// control character but tab and line feed, DEL, each C1 control character
// (U+0080-U+009F) and each ill-formed UTF-8 sequence becomes U+FFFD, so no escape
// sequence of the server's reaches the terminal.
std::string terminalSafeText(std::string_view text);

}  // namespace kestovy::cli
