#pragma once

#include <string>
#include <vector>

namespace kestovy {

// One card of the licence notices: the component, its licence's name, the notice text
// and the files of the notices folder the text names (each must be installed there).
struct AcknowledgmentEntry {
    std::string title;
    std::string license;
    std::string body;
    std::vector<std::string> files;
    friend bool operator==(const AcknowledgmentEntry&, const AcknowledgmentEntry&) = default;
};

// The folder beside Info.json (share/kestovy/) holding the full notice texts.
inline constexpr const char* thirdPartyNoticesFolder = "ThirdPartyNotices";
inline constexpr const char* acknowledgmentsIntroduction =
    "本アプリは以下のオープンソースソフトウェアおよびモデルを利用しています。";

// The notices in display order: the diarization engine and its components, the
// model, the echo-cancellation library, then one card per library the application
// links whose licence asks for its notice. `hubBaseURL`: the model hub's address from
// the bundle's settings; without an https one the model's source line names the
// repository only.
std::vector<AcknowledgmentEntry> acknowledgmentEntries(const std::string& hubBaseURL);

}  // namespace kestovy
