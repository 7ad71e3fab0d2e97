#include "AppModelFixture.hpp"
#include "KestovyUI/Model/MenuBarModelInputs.hpp"

#include <gtest/gtest.h>

namespace kestovy {
namespace {
namespace KESTOVY_UNITY_ID {

using test::AppModelFixture;

// The popover read over a real application model: what it shows follows the model's
// getters, and its actions reach the model or the host.
TEST(MenuBarModelInputs, PopoverFollowsTheApplicationModel) {
    AppModelFixture fixture;
    fixture.store->create(std::nullopt, RecordingStatus::ready, RecordingStorageLocation::local, host::Date{5});
    fixture.permissions->current = {MicrophonePermissionStatus::denied, SpeechRecognitionPermissionStatus::authorized,
                                     SystemAudioCapturePermissionStatus::ready};
    auto& model = fixture.make();

    auto view = menuBarViewState(menuBarInputs(model));
    EXPECT_EQ(view.primaryButton.title, "権限が必要");
    ASSERT_TRUE(view.permissionBanner.has_value());
    EXPECT_EQ(view.permissionBanner->rows[0].title, "マイク: 拒否されています");
    EXPECT_EQ(view.permissionBanner->button.title, "設定を開く");
    ASSERT_TRUE(view.latestRecording.has_value());
    EXPECT_EQ(view.latestRecording->status.text, "保存済み");

    int quits = 0;
    AppModelMenuBarActions actions(model, {{}, {}, {}, [&] { ++quits; }});
    actions.quit();
    EXPECT_EQ(quits, 1);
    actions.openLibrary();  // no presenter given: nothing happens

    // Without a host permission action, the model asks itself.
    fixture.permissions->afterRequest = {MicrophonePermissionStatus::granted,
                                         SpeechRecognitionPermissionStatus::authorized,
                                         SystemAudioCapturePermissionStatus::ready};
    actions.requestPermissions();
    EXPECT_TRUE(menuBarViewState(menuBarInputs(model)).permissionBanner->button.showsSpinner);
    fixture.settle([&] { return !model.isRequestingPermissions(); });
    view = menuBarViewState(menuBarInputs(model));
    EXPECT_FALSE(view.permissionBanner.has_value());
    EXPECT_EQ(view.primaryButton.title, "録音を開始");

    actions.startRecording();
    view = menuBarViewState(menuBarInputs(model));
    EXPECT_EQ(view.header.title, "準備中");
    EXPECT_TRUE(view.isPickerLocked);
    // A source change while starting is refused; the picker keeps the model's source.
    actions.selectRecordingSource(RecordingSource::systemAudio);
    EXPECT_EQ(menuBarViewState(menuBarInputs(model)).selectedSource, RecordingSource::microphone);
    EXPECT_EQ(model.statusMessage(), "Stop recording before changing source");
    fixture.settle([&] { return model.isRecording(); });
    EXPECT_EQ(menuBarViewState(menuBarInputs(model)).secondRow, MenuSecondRow::levelStrip);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy
