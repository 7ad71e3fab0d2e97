#pragma once

#include "Host/Time/TimeZone.hpp"
#include "KestovyCore/RecordingList.hpp"
#include "KestovyPlatform/AppPermission.hpp"
#include "KestovyUI/Model/PermissionBannerViewState.hpp"
#include "KestovyUI/Model/RecentRecordingViewState.hpp"
#include "KestovyUI/Model/RecordingControlReasons.hpp"
#include "KestovyUI/Model/RecordingOperationStatus.hpp"
#include "KestovyUI/Model/RecordingSource.hpp"
#include "KestovyUI/Model/ViewColor.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestovy {

// The capture's life as the popover header tells it. The tray's MenuBarStatus reads
// the same flags and adds attention; the popover has no attention state.
enum class MenuRecordingState { idle, starting, recording, saving };

// saving when stopping, else starting, else recording, else idle.
MenuRecordingState menuRecordingState(bool isStartingRecording, bool isRecording, bool isStoppingRecording);

// What the popover reads of the application model, copied at one rebuild.
struct MenuBarInputs {
    bool isRecording = false;
    bool isStartingRecording = false;
    bool isStoppingRecording = false;
    bool canStartRecording = false;
    bool hasBlockingPermissionIssue = false;
    AppPermissionSnapshot permissionSnapshot{};
    bool isRequestingPermissions = false;
    std::optional<std::string> speechTranscriptionUnavailableMessage{};
    std::optional<RecordingOperationStatus> activeOperationStatus{};
    RecordingSource selectedRecordingSource = RecordingSource::microphone;
    std::string statusMessage{};
    const RecordingList* recordings = nullptr;  // none: an empty library
};

struct MenuHeaderState {
    MenuRecordingState state = MenuRecordingState::idle;
    std::string title;
    std::string symbol;
    ColorRole symbolColor = ColorRole::secondary;
    std::string detailText;

    friend bool operator==(const MenuHeaderState&, const MenuHeaderState&) = default;
};

// The header's second row: the level strip while recording, else an operation
// line (the model's, or the stand-by saving line while stopping), else nothing.
enum class MenuSecondRow { none, levelStrip, operation };

struct MenuOperationLine {
    std::string text;                 // detail, or "detail stepText"
    std::optional<double> progress{};  // a bar only when present; 0…1
    // A failed operation (step text "失敗") runs no more: the failure symbol in red
    // takes the spinner's place.
    bool failed = false;
    static constexpr std::string_view failureSymbol = "xmark.octagon";

    friend bool operator==(const MenuOperationLine&, const MenuOperationLine&) = default;
};

MenuOperationLine menuOperationLine(const RecordingOperationStatus& status);

enum class MenuPrimaryAction { start, stop };

struct MenuPrimaryButtonState {
    std::string title;
    std::string symbol;
    bool showsSpinner = false;  // the label's isProcessing
    bool isEnabled = false;
    MenuPrimaryAction action = MenuPrimaryAction::start;
    ColorRole fill = ColorRole::recordBlue;
    double fillOpacity = 1;    // 0.45 when disabled
    double shadowOpacity = 0;  // 0.22 when enabled
    std::string disabledReason{};  // why it is off (tooltip, accessible description); empty while enabled

    friend bool operator==(const MenuPrimaryButtonState&, const MenuPrimaryButtonState&) = default;
};

MenuPrimaryButtonState menuPrimaryButtonState(bool isRecording, bool isStartingRecording,
                                              bool isStoppingRecording, bool canStartRecording,
                                              const RecordingStartContext& startContext);

struct MenuBarViewState {
    MenuHeaderState header;
    MenuSecondRow secondRow = MenuSecondRow::none;
    MenuOperationLine operation;  // meaningful when secondRow is operation
    std::optional<PermissionBannerState> permissionBanner;
    std::optional<std::string> capabilityMessage;  // the transcription notice's message
    MenuPrimaryButtonState primaryButton;
    RecordingSource selectedSource = RecordingSource::microphone;
    bool isPickerLocked = false;
    std::string pickerDisabledReason{};
    std::optional<RecentRecordingCard> latestRecording;  // none: "まだ録音はありません"

    friend bool operator==(const MenuBarViewState&, const MenuBarViewState&) = default;
};

// Everything the popover shows, from the model's state at one moment. Dates use
// `localeID` (empty: the user's) and `zone`.
MenuBarViewState menuBarViewState(const MenuBarInputs& inputs, std::string_view localeID = {},
                                  const host::TimeZone& zone = host::TimeZone::current());

// The popover's fixed texts.
namespace menu_text {
inline constexpr const char* sourceSectionTitle = "録音する音";
inline constexpr const char* latestSectionTitle = "直近の録音";
inline constexpr const char* noRecordings = "まだ録音はありません";
inline constexpr const char* openLibrary = "録音一覧を開く";
inline constexpr const char* settings = "設定";
inline constexpr const char* quit = "終了";
inline constexpr const char* levelStripLabel = "録音レベル";
inline constexpr const char* standBySavingDetail = "音声ファイルと波形を確定しています";
}  // namespace menu_text

// The operations the popover starts; the host implements them over the application
// model and its windows. Main thread only.
class MenuBarActions {
public:
    virtual ~MenuBarActions() = default;
    virtual void startRecording() = 0;
    virtual void stopRecording() = 0;
    virtual void selectRecordingSource(RecordingSource source) = 0;
    virtual void requestPermissions() = 0;
    virtual void openLibrary() = 0;
    virtual void openSettings() = 0;
    // The application's own quit path (termination handling included).
    virtual void quit() = 0;
};

}  // namespace kestovy
