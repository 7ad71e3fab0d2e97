#pragma once

#include "Host/Time/TimeZone.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace kestovy {

class AppUpdaterModel;

// What the update pane shows: the version, the service's state in a title and an
// optional detail, when it last checked, and which controls may be used.
struct UpdaterSettingsViewState {
    std::string versionText;
    std::string statusTitle;
    std::optional<std::string> statusDetail;
    std::optional<std::string> lastCheckText;
    bool canCheckNow = false;
    bool automaticChecks = false;
    bool automaticChecksEditable = false;
    bool automaticDownloads = false;
    bool automaticDownloadsEditable = false;
    // Why each control is off (tooltip, accessible description); empty while enabled.
    std::string checkNowDisabledReason{};
    std::string automaticChecksDisabledReason{};
    std::string automaticDownloadsDisabledReason{};

    friend bool operator==(const UpdaterSettingsViewState&, const UpdaterSettingsViewState&) = default;
};

inline constexpr std::string_view updateCheckRunningReason = "アップデート情報を確認しています";
inline constexpr std::string_view automaticChecksOffReason = "「自動でアップデートを確認」がオフです";
inline constexpr std::string_view automaticUpdatesNotAllowedReason =
    "アップデートはパッケージマネージャーで行うため、自動ダウンロードはありません";

inline constexpr const char* updateAvailableDetail = "新しいバージョンがあります。パッケージマネージャーから更新してください。";

// Dates in the given locale ("" = the user's) and zone, abbreviated date then short time.
UpdaterSettingsViewState updaterSettingsViewState(const AppUpdaterModel& model, std::string_view localeID,
                                                  const host::TimeZone& zone);

}  // namespace kestovy
