#include "KestovyUI/Model/RecordingSettingsViewState.hpp"
#include "KestovyUI/Model/SettingsHelpViewState.hpp"

#include <gtest/gtest.h>

namespace kestovy {
namespace {

TEST(SettingsHelpViewState, EachNoticeKindHasItsOwnSymbolAndTint) {
    using Kind = ProofreadingSettingsNotice::Kind;
    struct Case {
        Kind kind;
        NoticeBannerLook expected;
    };
    for (const Case& c : {Case{Kind::info, {"info.circle.fill", ColorRole::blue}},
                          Case{Kind::success, {"checkmark.seal.fill", ColorRole::green}},
                          Case{Kind::failure, {"exclamationmark.triangle.fill", ColorRole::red}}}) {
        EXPECT_EQ(noticeBannerLook(c.kind), c.expected) << static_cast<int>(c.kind);
    }
    EXPECT_EQ(helpButtonAccessibleName("温度"), "温度のヘルプ");
    EXPECT_EQ(helpButtonAccessibleName(""), "のヘルプ");
}

TEST(RecordingSettingsViewState, DiarizationStatusByLoadingAndState) {
    struct Case {
        bool loading;
        ModelAssetState state;
        std::string status;
        bool deletable;
    };
    const std::vector<Case> cases = {
        {true, ModelAssetNotInstalled{}, "確認中…", false},
        {false, ModelAssetNotInstalled{}, "未ダウンロード", false},
        {false, ModelAssetDownloadPaused{4096}, "ダウンロード途中（再開できます）", false},
        {false, ModelAssetInstalled{"/m", 13'456'789}, "ダウンロード済み 2.1・13.5 MB", true},
        {false, ModelAssetInstalled{"/m", 999}, "ダウンロード済み 2.1・0.0 MB", true},
        {false, ModelAssetInstalled{"/m", 1'049'999'999}, "ダウンロード済み 2.1・1050.0 MB", true},
        // A reload over an installed model keeps its delete button while it checks.
        {true, ModelAssetInstalled{"/m", 13'456'789}, "確認中…", true},
    };
    for (const Case& c : cases) {
        RecordingSettingsInputs inputs;
        inputs.loadingDiarizationState = c.loading;
        inputs.diarizationState = c.state;
        inputs.diarizationVersion = "2.1";
        const RecordingSettingsViewState state = recordingSettingsViewState(inputs);
        EXPECT_EQ(state.diarizationStatus, c.status);
        EXPECT_EQ(state.showsDeleteButton, c.deletable) << c.status;
    }
}

TEST(RecordingSettingsViewState, EachGroupMarksTheStoredValueAndShowsItsHelp) {
    RecordingSettingsInputs inputs;
    inputs.source = RecordingSource::systemAudioOnly;
    inputs.micProcessing = RecordingMicProcessingMode::appleVoiceProcessing;
    inputs.language = TranscribeLocale::english();
    const RecordingSettingsViewState state = recordingSettingsViewState(inputs);

    const std::vector<SettingsRadioOption> sources = {{"マイク", false}, {"PC音声", true}, {"PC音声 + マイク", false}};
    EXPECT_EQ(state.source.options, sources);
    EXPECT_EQ(state.source.help, "メニューで変更しない限り、PCで再生されている音だけを録音します。マイクは使いません。");
    const std::vector<SettingsRadioOption> modes = {
        {"自動", false}, {"オフ", false}, {"リアルタイム音声処理", true}, {"WebRTC AEC3", false}};
    EXPECT_EQ(state.micProcessing.options, modes);
    EXPECT_EQ(state.micProcessing.help, "録音中のマイク入力にノイズ抑制とエコー除去を適用します。");
    const std::vector<SettingsRadioOption> languages = {{"日本語", false}, {"English", true}};
    EXPECT_EQ(state.language.options, languages);

    // The language help is the same sentence whatever is chosen.
    inputs.language = TranscribeLocale::japanese();
    EXPECT_EQ(recordingSettingsViewState(inputs).language.help, state.language.help);
}

}  // namespace
}  // namespace kestovy
