#pragma once

#include "KestovyCore/RecordingMicCleanProcessing.hpp"
#include "KestovyModelAssets/ModelAssetManifest.hpp"
#include "KestovyRecordingTranscribe/TranscriptionTypes.hpp"
#include "KestovyUI/Model/RecordingSource.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestovy {

struct SettingsRadioOption {
    std::string label;
    bool selected = false;

    friend bool operator==(const SettingsRadioOption&, const SettingsRadioOption&) = default;
};

struct SettingsRadioGroup {
    std::string title;
    std::vector<SettingsRadioOption> options;
    std::string help;  // the selected option's explanation

    friend bool operator==(const SettingsRadioGroup&, const SettingsRadioGroup&) = default;
};

// What the recording pane shows for the settings and the diarization model's state.
struct RecordingSettingsViewState {
    SettingsRadioGroup source;
    SettingsRadioGroup micProcessing;
    SettingsRadioGroup language;
    std::string diarizationStatus;
    bool showsDeleteButton = false;

    friend bool operator==(const RecordingSettingsViewState&, const RecordingSettingsViewState&) = default;
};

struct RecordingSettingsInputs {
    RecordingSource source = RecordingSource::microphone;
    RecordingMicProcessingMode micProcessing = RecordingMicProcessingMode::automatic;
    TranscribeLocale language = TranscribeLocale::japanese();
    // The languages this system's recogniser transcribes; absent when not known.
    std::optional<std::vector<TranscribeLocale>> transcribableLanguages;
    bool loadingDiarizationState = true;
    ModelAssetState diarizationState = ModelAssetNotInstalled{};
    std::string diarizationVersion;
};

RecordingSettingsViewState recordingSettingsViewState(const RecordingSettingsInputs& inputs);

// The options of each group in picker order, for mapping a chosen row back.
std::vector<RecordingMicProcessingMode> micProcessingModes();

// Decimal megabytes with one fraction digit: 13,456,789 bytes → "13.5 MB".
std::string megabyteText(std::int64_t byteCount);

std::string diarizationStatusText(bool loading, const ModelAssetState& state, const std::string& version);

inline constexpr const char* diarizationSectionHeader = "話者分離";
inline constexpr const char* diarizationRowLabel = "判別モデル";
inline constexpr const char* deleteDiarizationButton = "モデルを削除";
inline constexpr const char* licenceNoticesButton = "ライセンス表記";
inline constexpr const char* diarizationHelp =
    "話者分離の処理はこのPC上で行われ、録音音声や文字起こし本文は外部に送信されません。"
    "判別モデルは初回のみHugging Faceから取得します。モデルを削除しても、必要になったときに再ダウンロードできます。";
inline constexpr const char* deleteDiarizationTitle = "話者分離モデルを削除しますか？";
inline constexpr const char* deleteDiarizationMessage =
    "判別モデル（約13MB）を削除します。話者分離をもう一度使うときは、再ダウンロードでいつでも復帰できます。";

}  // namespace kestovy
