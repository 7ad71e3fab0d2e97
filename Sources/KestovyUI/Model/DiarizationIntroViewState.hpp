#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kestovy {

// The sheet shown before speakers are separated: `download` while the model is not
// installed, `options` once it is.
enum class DiarizationIntroMode { download, options };

struct DiarizationIntroBullet {
    std::string symbol;
    std::string text;
    friend bool operator==(const DiarizationIntroBullet&, const DiarizationIntroBullet&) = default;
};

struct DiarizationIntroViewState {
    std::optional<std::string> description;  // under the title
    std::vector<DiarizationIntroBullet> bullets;
    bool showsMicOption = false;
    bool showsMemoryWarning = false;
    bool showsSource = false;
    bool showsConfirm = true;  // false: nothing can be run from the sheet
    std::string confirmTitle;
    std::string cancelTitle;

    friend bool operator==(const DiarizationIntroViewState&, const DiarizationIntroViewState&) = default;
};

// Without a configured model source the download mode says so and offers only to
// close: no hub is named and nothing is downloaded.
DiarizationIntroViewState diarizationIntroViewState(DiarizationIntroMode mode, bool isLowMemoryMachine,
                                                    bool showsMicSelfOnlyOption, bool modelSourceConfigured = true);

inline constexpr const char* diarizationSourceMissingText =
    "判別モデルのダウンロード元が設定されていないため、話者分離は実行できません。"
    "ダウンロード元はビルド時の設定（KESTOVY_MODEL_HUB_URL、KESTOVY_DIARIZATION_REVISION、"
    "KESTOVY_DIARIZATION_DIGESTS）で指定します。";

// What the confirm button passes: the toggle only where it was offered.
inline bool diarizationMicIsSelfOnly(bool showsMicSelfOnlyOption, bool toggle) {
    return showsMicSelfOnlyOption && toggle;
}

inline constexpr const char* diarizationRepository = "Orlimar/speaker-diarization-coreml";
inline constexpr const char* diarizationLicenceName = "Creative Commons Attribution 4.0";
inline constexpr const char* diarizationLicenceURL = "https://creativecommons.org/licenses/by/4.0/";

// The repository's page on the hub, when the hub's address is an https one; none
// otherwise (the name is then shown as plain text).
std::optional<std::string> diarizationRepositoryURL(const std::string& hubBaseURL);

}  // namespace kestovy
