/*
 * Tests the pure view-state functions behind the settings screens and the diarization intro sheet.
 * Each test fills an inputs struct, model or profile, calls the function and compares the
 * resulting titles, flags and texts. They cover notice banner looks and help names, the
 * diarization model status and radio groups in recording settings, updater status and last-check
 * text, proofreading key controls and profile edits, and the diarization intro sections with the
 * repository URL check. None of the functions keep state between calls, so each case is
 * independent.
 */
#include "KestovyUI/Model/DiarizationIntroViewState.hpp"
#include "KestovyUI/Model/ProofreadingSettingsViewState.hpp"
#include "KestovyUI/Model/RecordingSettingsViewState.hpp"
#include "KestovyUI/Model/SettingsHelpViewState.hpp"
#include "KestovyUI/Model/UpdaterSettingsViewState.hpp"
#include "KestovyUpdater/AppUpdaterModel.hpp"

#include <gtest/gtest.h>

namespace kestovy {
namespace {
namespace KESTOVY_UNITY_ID {

// Each notice kind must map to its own symbol name and colour role, and the failure message prints
// the kind as a number.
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
    // An empty label still gets the suffix, with no fallback name.
    EXPECT_EQ(helpButtonAccessibleName(""), "のヘルプ");
}

// The loading flag decides the status text first, but the delete button depends only on whether
// the model state is installed.
TEST(RecordingSettingsViewState, DiarizationStatusByLoadingAndState) {
    struct Case {
        bool loading;
        ModelAssetState state;
        std::string status;
        bool deletable;
    };
    // Sizes are shown in decimal megabytes with one decimal place: 13,456,789 bytes gives 13.5,
    // 999 bytes gives 0.0, and 1,049,999,999 bytes rounds up to 1050.0. Dividing by 1,048,576
    // instead would give 12.8 for the first case, so that would fail. The version "2.1" set below
    // goes between the installed label and the size.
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

// Each radio group lists its options in a fixed order and marks only the one that matches the
// stored value.
TEST(RecordingSettingsViewState, EachGroupMarksTheStoredValueAndShowsItsHelp) {
    RecordingSettingsInputs inputs;
    inputs.source = RecordingSource::systemAudioOnly;
    inputs.micProcessing = RecordingMicProcessingMode::appleVoiceProcessing;
    inputs.language = TranscribeLocale::english();
    const RecordingSettingsViewState state = recordingSettingsViewState(inputs);

    const std::vector<SettingsRadioOption> sources = {{"マイク", false}, {"PC音声", true}, {"PC音声 + マイク", false}};
    EXPECT_EQ(state.source.options, sources);
    EXPECT_EQ(state.source.help, "メニューで変更しない限り、PCで再生されている音だけを録音します。マイクは使いません。");
    // The stored appleVoiceProcessing mode is marked on the third option, so the option order must
    // match the enum choice exactly.
    const std::vector<SettingsRadioOption> modes = {
        {"自動", false}, {"オフ", false}, {"リアルタイム音声処理", true}, {"WebRTC AEC3", false}};
    EXPECT_EQ(state.micProcessing.options, modes);
    EXPECT_EQ(state.micProcessing.help, "録音中のマイク入力にノイズ抑制とエコー除去を適用します。");
    const std::vector<SettingsRadioOption> languages = {{"日本語", false}, {"English", true}};
    EXPECT_EQ(state.language.options, languages);

    // The language help is the same sentence whatever is chosen.
    inputs.language = TranscribeLocale::japanese();
    // Only the selection changes between the two calls, so the help text must not depend on the
    // chosen language.
    EXPECT_EQ(recordingSettingsViewState(inputs).language.help, state.language.help);
}

// An English-only recogniser: the control shows which languages can be transcribed.
TEST(RecordingSettingsViewState, TheLanguageControlShowsWhatThisSystemTranscribes) {
    RecordingSettingsInputs inputs;
    inputs.language = TranscribeLocale::japanese();
    // transcribableLanguages is unset here, so this help text has no availability sentence; the
    // later cases are compared against it with their added sentence.
    const std::string help = recordingSettingsViewState(inputs).language.help;
    inputs.transcribableLanguages = std::vector<TranscribeLocale>{TranscribeLocale::english()};
    const RecordingSettingsViewState state = recordingSettingsViewState(inputs);
    // An unsupported language stays in the list and stays selected when stored, but its label gets
    // a note appended.
    const std::vector<SettingsRadioOption> languages = {{"日本語（この環境では文字起こしできません）", true},
                                                        {"English", false}};
    EXPECT_EQ(state.language.options, languages);
    EXPECT_EQ(state.language.help, help + "この環境の音声認識が文字起こしできる言語: English。");

    // An empty list is not the same as an unset one: it adds a sentence saying no listed language
    // can be transcribed.
    inputs.transcribableLanguages = std::vector<TranscribeLocale>{};
    EXPECT_EQ(recordingSettingsViewState(inputs).language.help,
              help + "この環境の音声認識は、ここに並ぶどの言語も文字起こしできません。");
}

// With the updater available, the title and detail follow the status, and a check can start only
// when canCheckForUpdates is true and no check is running. A disabled updater overrides every
// status, shows its reason as the detail and makes every control uneditable.
TEST(UpdaterSettingsViewState, TitleDetailAndControlsByAvailabilityAndStatus) {
    using S = AppUpdaterStatus;
    struct Case {
        AppUpdaterAvailability availability;
        S status;
        bool canCheck;
        std::string title;
        std::optional<std::string> detail;
        bool checkEnabled;
    };
    const std::string reason = "アップデートフィードが未設定です。";
    const std::vector<Case> cases = {
        {AppUpdaterAvailability::available(), S::idle(), true, "確認待ち", std::nullopt, true},
        {AppUpdaterAvailability::available(), S::checking(), true, "確認中", "アップデート情報を確認しています。", false},
        {AppUpdaterAvailability::available(), S::latest(), true, "最新です", "現在のバージョンが最新です。", true},
        {AppUpdaterAvailability::available(), S::updateAvailable(), true, "アップデートがあります",
         "新しいバージョンがあります。パッケージマネージャーから更新してください。", true},
        {AppUpdaterAvailability::available(), S::failed("timed out"), true, "確認できませんでした", "timed out", true},
        {AppUpdaterAvailability::available(), S::latest(), false, "最新です", "現在のバージョンが最新です。", false},
        // Disabled wins over every status, and nothing can be used.
        {AppUpdaterAvailability::disabled(reason), S::failed("x"), true, "無効", reason, false},
        {AppUpdaterAvailability::disabled(reason), S::checking(), false, "無効", reason, false},
    };
    const host::TimeZone utc = host::TimeZone::utc();
    for (const Case& c : cases) {
        AppUpdaterModel::Values values;
        values.availability = c.availability;
        values.status = c.status;
        values.canCheckForUpdates = c.canCheck;
        values.automaticallyChecksForUpdates = true;
        values.allowsAutomaticUpdates = true;
        // The version text is built from both parts of the version pair, with the build number in
        // the parenthesised part.
        const AppUpdaterModel model({"1.4.0", "88"}, values);
        const UpdaterSettingsViewState state = updaterSettingsViewState(model, "ja_JP", utc);
        EXPECT_EQ(state.statusTitle, c.title);
        EXPECT_EQ(state.statusDetail, c.detail) << c.title;
        EXPECT_EQ(state.canCheckNow, c.checkEnabled) << c.title;
        EXPECT_EQ(state.automaticChecksEditable, c.availability.isAvailable());
        EXPECT_EQ(state.automaticDownloadsEditable, c.availability.isAvailable());
        EXPECT_EQ(state.versionText, "v1.4.0（ビルド88）");
        // No lastUpdateCheckDate is set in these cases, so there is no last-check text.
        EXPECT_FALSE(state.lastCheckText.has_value());
    }
}

TEST(UpdaterSettingsViewState, LastCheckInTheLocaleAndDownloadsFollowAutomaticChecks) {
    AppUpdaterModel::Values values;
    values.canCheckForUpdates = true;
    values.allowsAutomaticUpdates = true;
    values.lastUpdateCheckDate = host::Date::fromSecondsSince1970(1'765'432'100);  // 2025-12-11 05:48:20 UTC
    AppUpdaterModel model({"1.0", "1"}, values);
    const host::TimeZone utc = host::TimeZone::utc();
    // The same instant in the UTC zone is formatted for each locale's conventions; the en_US form
    // has a narrow no-break space before the AM marker.
    EXPECT_EQ(updaterSettingsViewState(model, "ja_JP", utc).lastCheckText, "2025年12月11日 5:48");
    EXPECT_EQ(updaterSettingsViewState(model, "en_US", utc).lastCheckText, "Dec 11, 2025, 5:48\u202fAM");

    // Checks off: downloads cannot be edited; turning checks on makes them editable, still off.
    UpdaterSettingsViewState state = updaterSettingsViewState(model, "ja_JP", utc);
    // automaticallyChecksForUpdates defaults to off here, so downloads cannot be edited even
    // though allowsAutomaticUpdates is true.
    EXPECT_FALSE(state.automaticDownloadsEditable);
    model.updateAutomaticallyChecksForUpdates(true);
    state = updaterSettingsViewState(model, "ja_JP", utc);
    EXPECT_TRUE(state.automaticDownloadsEditable);
    EXPECT_FALSE(state.automaticDownloads);
}

// Returns a fully filled provider profile so that each test can change one field and see only that
// field's effect.
ProofreadingProfile openAIProfile() {
    ProofreadingProfile profile;
    profile.provider = ProofreadingProvider::openAI;
    profile.model = "gpt-5.5";
    profile.temperature = 0.4;
    profile.maxOutputTokens = 4096;
    profile.maxInputCharactersPerChunk = 3000;
    profile.additionalPrompt = "敬体に整える";
    profile.useDictionary = true;
    profile.enabled = true;
    return profile;
}

// A key counts as typed only if it has non-whitespace characters; the blank case mixes spaces,
// newline, tab and an ideographic space. A pending typed key switches the test title. Testing
// needs a key, a non-blank model and no test already running. Save-only needs a typed key, and
// delete needs a stored key. The status text and colour follow the stored key only.
TEST(ProofreadingSettingsViewState, KeyButtonsAndStatusByTypedKeyStoredKeyModelAndTest) {
    struct Case {
        std::string label;
        std::string model;
        std::string typed;
        bool stored, testing;
        std::string testTitle;
        bool test, saveOnly, remove, spinner;
        std::string status;
    };
    const std::vector<Case> cases = {
        {"nothing", "gpt-5.5", "", false, false, "通信テスト", false, false, false, false, "未設定"},
        {"blank typed", "gpt-5.5", " \n\t\u3000", false, false, "通信テスト", false, false, false, false, "未設定"},
        {"typed", "gpt-5.5", "sk-1", false, false, "テストして保存", true, true, false, false, "未設定"},
        {"stored", "gpt-5.5", "", true, false, "通信テスト", true, false, true, false, "保存済み"},
        {"blank model", "  ", "sk-1", true, false, "テストして保存", false, true, true, false, "保存済み"},
        // Only the test is held back while one runs.
        {"testing", "gpt-5.5", "sk-1", true, true, "テストして保存", false, true, true, true, "保存済み"},
    };
    for (const Case& c : cases) {
        ProofreadingPaneInputs inputs;
        inputs.profile = openAIProfile();
        inputs.profile.model = c.model;
        inputs.typedKey = c.typed;
        inputs.apiKeyConfigured = c.stored;
        inputs.isTestingConnection = c.testing;
        const ProofreadingSettingsViewState state = proofreadingSettingsViewState(inputs);
        EXPECT_EQ(state.testTitle, c.testTitle) << c.label;
        EXPECT_EQ(state.testEnabled, c.test) << c.label;
        EXPECT_EQ(state.saveOnlyEnabled, c.saveOnly) << c.label;
        EXPECT_EQ(state.deleteEnabled, c.remove) << c.label;
        EXPECT_EQ(state.showsKeySpinner, c.spinner) << c.label;
        EXPECT_EQ(state.keyStatusText, c.status) << c.label;
        EXPECT_EQ(state.keyStatusColor, c.stored ? ColorRole::green : ColorRole::secondary) << c.label;
        // The connection footer starts with the quoted test-and-save button name exactly when a
        // typed key is pending.
        EXPECT_EQ(state.connectionFooter.starts_with("「テストして保存」"), state.hasPendingKey) << c.label;
    }
}

// A notice takes the place of the status message, so the status line is cleared while the notice
// is passed through unchanged.
TEST(ProofreadingSettingsViewState, NoticeHidesTheStatusLine) {
    ProofreadingPaneInputs inputs;
    inputs.profile = openAIProfile();
    inputs.statusMessage = "AI校正設定を保存しました";
    EXPECT_EQ(proofreadingSettingsViewState(inputs).statusLine, "AI校正設定を保存しました");
    inputs.notice = ProofreadingSettingsNotice{ProofreadingSettingsNotice::Kind::failure, "失敗", "詳細"};
    const ProofreadingSettingsViewState state = proofreadingSettingsViewState(inputs);
    EXPECT_EQ(state.notice, inputs.notice);
    EXPECT_FALSE(state.statusLine.has_value());
}

TEST(ProofreadingSettingsViewState, EditsChangeOnlyTheirOwnFields) {
    ProofreadingProfile profile = openAIProfile();
    profile.model = "my-custom-gpt";
    ProofreadingProfile expected = profile;
    // Switching provider replaces the model, even a custom one, and the output-token limit with
    // that provider's defaults, and leaves temperature, chunk size, prompt, dictionary and enabled
    // as they were.
    chooseProvider(profile, ProofreadingProvider::anthropic);
    expected.provider = ProofreadingProvider::anthropic;
    expected.model = "claude-sonnet-4-6";
    expected.maxOutputTokens = 32768;
    EXPECT_EQ(profile, expected);

    // The reset restores temperature, output tokens and chunk size to their defaults but keeps the
    // provider and model.
    resetAdvancedSettings(profile);
    expected.temperature = 0.1;
    expected.maxOutputTokens = 32768;
    expected.maxInputCharactersPerChunk = 1200;
    EXPECT_EQ(profile, expected);

    struct Commit {
        std::int64_t typed, tokens, characters;
    };
    // The typed values are only raised to lower bounds, 1024 tokens and 1000 characters: 500 gives
    // 1024 and 1000, and -5 gives the same. 1024 stays 1024 for both, and 50000 passes through, so
    // no upper bound is reached here.
    for (const Commit& c : {Commit{500, 1024, 1000}, Commit{100, 1024, 1000}, Commit{1024, 1024, 1024},
                            Commit{-5, 1024, 1000}, Commit{50000, 50000, 50000}}) {
        EXPECT_EQ(committedMaxOutputTokens(c.typed), c.tokens) << c.typed;
        EXPECT_EQ(committedMaxInputCharactersPerChunk(c.typed), c.characters) << c.typed;
    }
}

TEST(DiarizationIntroViewState, SectionsByModeAndFlagsAndTheOptionPassed) {
    struct Case {
        DiarizationIntroMode mode;
        bool lowMemory, mic;
        bool description;
        std::size_t bullets;
        bool source;
        std::string confirm;
    };
    using M = DiarizationIntroMode;
    // Download mode shows a description, three bullets, the source and a download-and-run confirm
    // button; options mode shows none of these. In both modes the mic option and the memory
    // warning follow their flags.
    for (const Case& c : {Case{M::download, false, false, true, 3, true, "ダウンロードして実行"},
                          Case{M::download, true, true, true, 3, true, "ダウンロードして実行"},
                          Case{M::options, false, false, false, 0, false, "実行"},
                          Case{M::options, true, true, false, 0, false, "実行"}}) {
        const DiarizationIntroViewState state = diarizationIntroViewState(c.mode, c.lowMemory, c.mic);
        EXPECT_EQ(state.description.has_value(), c.description);
        EXPECT_EQ(state.bullets.size(), c.bullets);
        EXPECT_EQ(state.showsSource, c.source);
        EXPECT_EQ(state.showsMicOption, c.mic);
        EXPECT_EQ(state.showsMemoryWarning, c.lowMemory);
        EXPECT_EQ(state.confirmTitle, c.confirm);
    }
    const DiarizationIntroViewState download = diarizationIntroViewState(M::download, false, false);
    // The second download bullet names where the model comes from and its approximate size.
    EXPECT_EQ(download.bullets[1].text,
              "初回のみHugging Face上の Orlimar/speaker-diarization-coreml から判別モデルを取得します（約14MB）。");
    // Offered and untouched: true; switched off: false; not offered: false whatever the toggle says.
    EXPECT_TRUE(diarizationMicIsSelfOnly(true, true));
    EXPECT_FALSE(diarizationMicIsSelfOnly(true, false));
    EXPECT_FALSE(diarizationMicIsSelfOnly(false, true));
}

// No model source: the sheet says so, names no hub and offers nothing to download.
TEST(DiarizationIntroViewState, WithoutAModelSourceNothingIsOffered) {
    // Even in download mode with the mic flag set, a missing model source hides the confirm
    // button, the source and the mic option. It also renames cancel to a close title and leaves
    // two bullets, the second being diarizationSourceMissingText.
    const DiarizationIntroViewState state = diarizationIntroViewState(DiarizationIntroMode::download, true, true, false);
    EXPECT_FALSE(state.showsConfirm);
    EXPECT_EQ(state.cancelTitle, "閉じる");
    EXPECT_FALSE(state.showsSource);
    EXPECT_FALSE(state.showsMicOption);
    ASSERT_EQ(state.bullets.size(), 2u);
    EXPECT_EQ(state.bullets[1].text, diarizationSourceMissingText);
    // No bullet may name the repository or the hub once there is no model source.
    for (const auto& bullet : state.bullets) {
        EXPECT_EQ(bullet.text.find(diarizationRepository), std::string::npos) << bullet.text;
        EXPECT_EQ(bullet.text.find("Hugging Face"), std::string::npos) << bullet.text;
    }
    // An installed model runs as before whatever the source.
    const DiarizationIntroViewState installed = diarizationIntroViewState(DiarizationIntroMode::options, false, true, false);
    EXPECT_TRUE(installed.showsConfirm);
    EXPECT_EQ(installed.confirmTitle, "実行");
    EXPECT_EQ(installed.cancelTitle, "キャンセル");
}

TEST(DiarizationIntroViewState, RepositoryLinkOnlyOverHttps) {
    // The repository path is joined to an https base without doubling the base's trailing slash.
    EXPECT_EQ(diarizationRepositoryURL("https://hub.example.org/"),
              "https://hub.example.org/Orlimar/speaker-diarization-coreml");
    // Each of these gives no URL: an empty string, a non-https scheme, https with no host,
    // credentials in the authority, or a space in the path.
    for (const std::string bad : {"", "http://hub.example.org", "file:///etc", "https://", "javascript:alert(1)",
                                  "https://user:pw@hub.example.org", "https://hub.example.org/a b"}) {
        EXPECT_FALSE(diarizationRepositoryURL(bad).has_value()) << bad;
    }
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy
