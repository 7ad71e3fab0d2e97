#pragma once

#include <string>
#include <string_view>

namespace kestovy {

// The popover's status line: the capture flags first, then the fixed translations of
// the model's English messages, the "Exported "/"Recovered " prefixes, and otherwise
// the message unchanged (exact match: no trimming, no case folding).
std::string menuStatusText(bool isStoppingRecording, bool isStartingRecording, bool isRecording,
                           std::string_view statusMessage);

}  // namespace kestovy
