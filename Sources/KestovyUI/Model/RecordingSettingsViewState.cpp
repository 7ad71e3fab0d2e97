/*
 * Computes everything the recording settings pane shows from one `RecordingSettingsInputs`. The
 * result has three radio groups (source, mic processing, language), the diarization status line
 * and whether to show the delete button. Each group lists every option, marks the one matching the
 * input and takes its help text from the selected option. The pane can then be redrawn from a
 * plain value, which can be compared with `==`.
 */
#include "KestovyUI/Model/RecordingSettingsViewState.hpp"

#include <algorithm>
#include <cstdio>

namespace kestovy {
namespace {

struct Choice {
    const char* label;
    const char* help;
};

Choice sourceChoice(RecordingSource source) {
    switch (source) {
        case RecordingSource::microphone: return {"マイク", "メニューで変更しない限り、マイクだけを録音します。"};
        case RecordingSource::systemAudioOnly:
            return {"PC音声", "メニューで変更しない限り、PCで再生されている音だけを録音します。マイクは使いません。"};
        case RecordingSource::systemAudio:
            return {"PC音声 + マイク", "メニューで変更しない限り、PC音声とマイクを一緒に録音します。"};
    }
    // Reached only by a value outside the enumerators, which then gets empty texts.
    return {"", ""};
}

Choice modeChoice(RecordingMicProcessingMode mode) {
    switch (mode) {
        case RecordingMicProcessingMode::automatic:
            return {"自動",
                    "PC音声の回り込みが検出されたときだけ、マイク音声を補正します。"
                    "マイクのみ、PC音声のみの録音はそのまま保存します。"};
        case RecordingMicProcessingMode::off: return {"オフ", "マイク音声を補正せず、そのまま保存します。"};
        case RecordingMicProcessingMode::appleVoiceProcessing:
            return {"リアルタイム音声処理", "録音中のマイク入力にノイズ抑制とエコー除去を適用します。"};
        case RecordingMicProcessingMode::webRTCAEC3:
            return {"WebRTC AEC3", "PC音声を参照して、WebRTC AEC3でマイク音声を補正します。"};
    }
    return {"", ""};
}

}  // namespace

std::vector<RecordingMicProcessingMode> micProcessingModes() {
    return {RecordingMicProcessingMode::automatic, RecordingMicProcessingMode::off,
            RecordingMicProcessingMode::appleVoiceProcessing, RecordingMicProcessingMode::webRTCAEC3};
}

std::string megabyteText(std::int64_t byteCount) {
    char buffer[48];
    // Decimal megabytes rounded to one digit, so 999,999 bytes reads "1.0 MB" and 0 reads "0.0
    // MB".
    std::snprintf(buffer, sizeof buffer, "%.1f MB", static_cast<double>(byteCount) / 1'000'000.0);
    return buffer;
}

std::string diarizationStatusText(bool loading, const ModelAssetState& state, const std::string& version) {
    // Loading overrides any state. After it come paused, then installed, and any other state reads
    // as not downloaded.
    if (loading) return "確認中…";
    if (std::holds_alternative<ModelAssetDownloadPaused>(state)) return "ダウンロード途中（再開できます）";
    if (const auto* installed = std::get_if<ModelAssetInstalled>(&state)) {
        return "ダウンロード済み " + version + "・" + megabyteText(installed->sizeByteCount);
    }
    return "未ダウンロード";
}

RecordingSettingsViewState recordingSettingsViewState(const RecordingSettingsInputs& inputs) {
    RecordingSettingsViewState state;
    state.source.title = "標準の録音対象";
    // The picker lists every source in `allRecordingSources` order and selects the one matching
    // the input. The help is the selected source's text.
    for (RecordingSource source : allRecordingSources()) {
        state.source.options.push_back({sourceChoice(source).label, source == inputs.source});
    }
    state.source.help = sourceChoice(inputs.source).help;

    state.micProcessing.title = "マイク補正";
    for (RecordingMicProcessingMode mode : micProcessingModes()) {
        state.micProcessing.options.push_back({modeChoice(mode).label, mode == inputs.micProcessing});
    }
    state.micProcessing.help = modeChoice(inputs.micProcessing).help;

    state.language.title = "文字起こし言語";
    const auto& transcribable = inputs.transcribableLanguages;
    std::string transcribableNames;
    for (const TranscribeLocale& locale : TranscribeLocale::selectableLocales()) {
        // When the supported list is absent, every locale counts as supported and no names are
        // collected. When it is present but empty, every option gets the not-transcribable suffix.
        const bool supported =
            !transcribable || std::find(transcribable->begin(), transcribable->end(), locale) != transcribable->end();
        if (supported && transcribable) {
            transcribableNames += (transcribableNames.empty() ? "" : "、") + locale.displayName();
        }
        state.language.options.push_back(
            {supported ? locale.displayName() : locale.displayName() + "（この環境では文字起こしできません）",
             locale == inputs.language});
    }
    state.language.help =
        "これから実行する文字起こしに適用されます。新しい言語で初めて文字起こしするときは、"
        "音声認識データのダウンロードに時間がかかることがあります。";
    // The sentence about what this system can transcribe is added only when the list is known. An
    // empty list adds the sentence that none can be transcribed instead of a list of names.
    if (transcribable) {
        state.language.help += transcribableNames.empty()
                                   ? "この環境の音声認識は、ここに並ぶどの言語も文字起こしできません。"
                                   : "この環境の音声認識が文字起こしできる言語: " + transcribableNames + "。";
    }

    state.diarizationStatus =
        diarizationStatusText(inputs.loadingDiarizationState, inputs.diarizationState, inputs.diarizationVersion);
    // The delete button appears only when the model is installed, whatever the loading flag says.
    state.showsDeleteButton = std::holds_alternative<ModelAssetInstalled>(inputs.diarizationState);
    return state;
}

}  // namespace kestovy
