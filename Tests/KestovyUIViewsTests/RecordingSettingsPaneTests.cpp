/*
 * Checks the recording settings pane against stub collaborators. Diarization status requests are
 * held until the test releases them, and settings choices go into an in-memory defaults store. The
 * fixture builds the executor, defaults store and model before the pane, because the pane is
 * handed references to them. The tests cover four things: the status loads again on each show,
 * deletion asks for confirmation first, a choice is stored and its help text swaps, and an answer
 * that arrives after the pane is destroyed is ignored.
 */
#include "Host/Concurrency/ManualExecutor.hpp"
#include "Host/Defaults/UserDefaults.hpp"
#include "KestovyPlatform/LaunchAtLogin.hpp"
#include "KestovyUI/Model/AppSettingsModel.hpp"
#include "KestovyUI/Model/DiarizationModelControl.hpp"
#include "KestovyUI/Views/Palette.hpp"
#include "KestovyUI/Views/RecordingSettingsPane.hpp"
#include "KestovyUI/Views/StyledLabel.hpp"
#include "Support/UISnapshot.hpp"

#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>

#include <gtest/gtest.h>

namespace kestovy::ui {
namespace {
namespace KESTOVY_UNITY_ID {

// Launch-at-login stub that always reports off and ignores changes, so the model never touches the
// real login item.
class OffLaunchAtLogin final : public LaunchAtLoginServicing {
public:
    bool isEnabled() const override { return false; }
    void setEnabled(bool) override {}
};

// Holds each answer until the test releases it, like the asset manager's queue.
class HeldDiarization final : public DiarizationModelControl {
public:
    // Queues the callback instead of answering, so the test can see the "checking" text before any
    // answer and count how many requests each show makes.
    void diarizationModelState(std::function<void(ModelAssetState)> done) override { pending.push_back(std::move(done)); }
    // Deletion is answered at once and switches the state to not installed, so the status reload
    // that follows reports the new state.
    void deleteDiarizationModel(std::function<void()> done) override {
        ++deletions;
        state = ModelAssetNotInstalled{};
        done();
    }
    std::string diarizationModelVersion() const override { return "3.1"; }
    void answerAll() {
        // Moves the queue out before calling, so a callback that asks again lands in a fresh queue
        // and waits for the next answerAll instead of running in this round.
        auto answers = std::move(pending);
        for (auto& answer : answers) answer(state);
    }
    ModelAssetState state = ModelAssetInstalled{"/models/diarization", 13'456'789};
    std::vector<std::function<void(ModelAssetState)>> pending;
    int deletions = 0;
};

struct PaneFixture {
    host::ManualExecutor executor;
    std::shared_ptr<host::InMemoryUserDefaults> defaults = std::make_shared<host::InMemoryUserDefaults>();
    AppSettingsModel model{executor, defaults, std::make_shared<OffLaunchAtLogin>()};
    HeldDiarization diarization;
    int licenceRequests = 0;
    // Counts licence requests, so the test can check that the licences button fires the callback
    // exactly once.
    RecordingSettingsPane pane{model, diarization, [this](QWidget*) { ++licenceRequests; }};
};

TEST(RecordingSettingsPaneWidget, StatusLoadsOnEachShowAndDeletionAsksFirst) {
    PaneFixture f;
    f.pane.setPalette(Palette::light());
    f.pane.setFixedWidth(740);
    f.pane.show();
    // Until the held answer arrives the label shows the checking text, and the delete button stays
    // hidden.
    EXPECT_EQ(f.pane.diarizationStatusLabel()->text().toStdString(), "確認中…");
    EXPECT_FALSE(f.pane.deleteButton()->isVisibleTo(&f.pane));
    ASSERT_EQ(f.diarization.pending.size(), 1u);
    f.diarization.answerAll();
    // 13'456'789 bytes shows as 13.5 MB, so the size is given in decimal megabytes with one
    // decimal place, after the model version.
    EXPECT_EQ(f.pane.diarizationStatusLabel()->text().toStdString(), "ダウンロード済み 3.1・13.5 MB");
    EXPECT_TRUE(f.pane.deleteButton()->isVisibleTo(&f.pane));
    test::expectSnapshot(f.pane, "settings-recording-installed");

    // Shown again: asks again.
    f.pane.hide();
    f.pane.show();
    // The earlier request was answered, so exactly one new request proves that showing the pane
    // again asked again.
    EXPECT_EQ(f.diarization.pending.size(), 1u);
    f.diarization.answerAll();

    // Cancel changes nothing; 削除 deletes, then reloads to "未ダウンロード".
    f.pane.deleteButton()->click();
    QMessageBox* alert = f.pane.deletionAlert();
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->text().toStdString(), deleteDiarizationMessage);
    // The escape button is the cancel choice, and it must leave the deletion count at zero.
    alert->escapeButton()->click();
    EXPECT_EQ(f.diarization.deletions, 0);
    // The second click brings up the same alert object, so the earlier pointer is still used to
    // find the 削除 button.
    f.pane.deleteButton()->click();
    for (QAbstractButton* button : alert->buttons()) {
        if (button->text() == QStringLiteral("削除")) button->click();
    }
    EXPECT_EQ(f.diarization.deletions, 1);
    // A deletion starts a fresh status request, so the label returns to the checking text until
    // that request is answered.
    EXPECT_EQ(f.pane.diarizationStatusLabel()->text().toStdString(), "確認中…");
    f.diarization.answerAll();
    EXPECT_EQ(f.pane.diarizationStatusLabel()->text().toStdString(), "未ダウンロード");
    EXPECT_FALSE(f.pane.deleteButton()->isVisibleTo(&f.pane));

    f.pane.licencesButton()->click();
    EXPECT_EQ(f.licenceRequests, 1);
}

TEST(RecordingSettingsPaneWidget, ChoosingAnOptionStoresItAndSwapsTheHelp) {
    PaneFixture f;
    f.pane.show();
    // The second source option maps to the stored string "systemAudioOnly" under the
    // recording-source key.
    f.pane.sourceGroup()->option(1)->click();
    EXPECT_EQ(f.defaults->stringValue("settings.defaultRecordingSource"), "systemAudioOnly");
    EXPECT_EQ(f.pane.sourceGroup()->helpLabel()->text().toStdString(),
              "メニューで変更しない限り、PCで再生されている音だけを録音します。マイクは使いません。");
    const QString languageHelp = f.pane.languageGroup()->helpLabel()->text();
    f.pane.languageGroup()->option(1)->click();
    EXPECT_EQ(f.model.transcriptionLocale(), TranscribeLocale::english());
    // The language help stays the same whichever language is picked, unlike the source help.
    EXPECT_EQ(f.pane.languageGroup()->helpLabel()->text(), languageHelp);
    EXPECT_EQ(f.pane.languageGroup()->option(0)->text().toStdString(), "日本語");
    f.pane.micProcessingGroup()->option(2)->click();
    EXPECT_EQ(f.model.micProcessingMode(), RecordingMicProcessingMode::appleVoiceProcessing);
    EXPECT_EQ(f.pane.micProcessingGroup()->option(2)->accessibleName().toStdString(), "マイク補正 リアルタイム音声処理");
}

// A pane that goes away before the answer comes ignores it.
TEST(RecordingSettingsPaneWidget, LateAnswerAfterThePaneIsGoneIsDropped) {
    host::ManualExecutor executor;
    AppSettingsModel model{executor, std::make_shared<host::InMemoryUserDefaults>(), std::make_shared<OffLaunchAtLogin>()};
    HeldDiarization diarization;
    {
        // An empty licence callback is enough here, because the pane only lives long enough to
        // send its status request.
        RecordingSettingsPane pane(model, diarization, {});
        pane.show();
    }
    // The queued callback runs after the pane is destroyed; the test passes as long as this does
    // not crash.
    diarization.answerAll();  // no crash
    SUCCEED();
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy::ui
