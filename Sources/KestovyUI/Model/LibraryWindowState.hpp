#pragma once

#include "Host/Time/TimeZone.hpp"
#include "KestovyCore/Recording.hpp"
#include "KestovyModelAssets/ModelAssetManifest.hpp"
#include "KestovyUI/Model/DiarizationIntroViewState.hpp"
#include "KestovyUI/Model/FileViewer.hpp"
#include "KestovyUI/Model/RecordingControlReasons.hpp"
#include "KestovyUI/Model/RecordingOperationStatus.hpp"
#include "KestovyUI/Model/ViewColor.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kestovy {

// --- One row of the library list -----------------------------------------------------

struct RecordingRowState {
    std::string title;      // also the row's accessible name
    std::string clockText;  // createdAt, hour and minute in the locale's own form
    ColorRole dotColor = ColorRole::accent;
    RecordingStatus status = RecordingStatus::ready;  // the badge
    std::string durationText;
    std::string audioDescriptor;
    std::optional<RecordingOperationStatus> operationStatus;  // the third line
    bool isSelected = false;

    friend bool operator==(const RecordingRowState&, const RecordingRowState&) = default;
};

// localeID empty: the user's locale.
RecordingRowState recordingRowState(const Recording& recording, bool isSelected,
                                    std::optional<RecordingOperationStatus> operationStatus,
                                    std::string_view localeID = {},
                                    const host::TimeZone& zone = host::TimeZone::current());

// --- Command bar -------------------------------------------------------------------

struct CommandBarInputs {
    bool isRecording = false;
    bool isStartingRecording = false;
    bool isStoppingRecording = false;
    bool isImportingAudio = false;
    bool canStartRecording = false;
    bool canImportAudio = false;
    RecordingStartContext startContext{};
    friend bool operator==(const CommandBarInputs&, const CommandBarInputs&) = default;
};

struct CommandBarState {
    // The record/stop control.
    std::string recordTitle;
    std::string recordSymbol;
    bool recordShowsSpinner = false;
    bool recordEnabled = false;
    ColorRole recordFill = ColorRole::accent;
    bool recordStops = false;  // a click stops (else starts)
    // Why a disabled control is off (tooltip and accessible description); empty while enabled.
    std::string recordDisabledReason{};
    // The brand status.
    bool brandShowsSpinner = false;
    std::string brandSymbol;
    ColorRole brandSymbolColor = ColorRole::accent;
    std::string brandStateText;
    bool showsLiveStrip = false;
    // The rest of the row.
    bool pickerEnabled = true;
    std::string pickerDisabledReason{};
    std::string importTitle;
    bool importEnabled = true;
    std::string importDisabledReason{};

    friend bool operator==(const CommandBarState&, const CommandBarState&) = default;
};

CommandBarState commandBarState(const CommandBarInputs& inputs);

// --- Root view ---------------------------------------------------------------------

inline constexpr const char* deleteConfirmationTitle = "録音を削除しますか？";
inline constexpr const char* deleteConfirmationMessage = "選択した録音の情報と保存済みファイルを削除します。";
inline constexpr const char* deleteConfirmationDelete = "削除";
inline constexpr const char* deleteConfirmationCancel = "キャンセル";

// フォルダ that showed nothing (no file manager answered): where the folder is, so the
// user can go there another way; a refused identifier gives the refusal.
inline constexpr const char* revealFailureTitle = "フォルダを表示できません";
std::string revealFailureMessage(const RevealFailure& failure);

// The pending introduction sheet, for the session noted when diarizing was asked.
struct DiarizationIntroItem {
    std::string sessionID;
    DiarizationIntroMode mode = DiarizationIntroMode::download;
    bool showsMicSelfOnlyOption = false;
    friend bool operator==(const DiarizationIntroItem&, const DiarizationIntroItem&) = default;
};

// Diarize at once without the sheet (micIsSelfOnly false).
struct DiarizeNow {
    std::string sessionID;
    friend bool operator==(const DiarizeNow&, const DiarizeNow&) = default;
};

using DiarizationDecision = std::variant<DiarizeNow, DiarizationIntroItem>;

// The option "the microphone holds only me" applies with a system-audio track and a
// microphone track (raw or cleaned).
bool offersMicSelfOnlyOption(const Recording& recording);

// Installed, no option to offer and more than 8 GiB of memory: at once. Installed
// otherwise: the options sheet. Not installed: the download sheet.
DiarizationDecision diarizationDecision(const std::string& sessionID, bool showsMicSelfOnlyOption,
                                        const ModelAssetState& state, bool isLowMemoryMachine);

// At most 8 GiB (8,589,934,592 bytes) of physical memory.
constexpr bool isLowMemory(std::uint64_t physicalMemoryBytes) {
    return physicalMemoryBytes <= 8ULL * 1024 * 1024 * 1024;
}

}  // namespace kestovy
