#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace host {

// `text` (built from what a server sent back) with every secret taken out, for error
// texts and logs: each non-empty entry of `secrets` wherever it appears (also with "/"
// escaped as JSON may write it), and whatever follows "Bearer " or a credential header
// name ("Authorization", "Proxy-Authorization", "X-Api-Key", "X-Goog-Api-Key",
// "Api-Key", any letter case) up to the end of its value. Each is replaced by
// "<redacted>". Redact before cutting a text short, so that no prefix of a secret
// survives a cut through it.
std::string redactingSecrets(std::string_view text, const std::vector<std::string>& secrets = {});

}  // namespace host
