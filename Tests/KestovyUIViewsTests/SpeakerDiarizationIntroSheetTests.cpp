/*
 * Checks the speaker diarization intro sheet in each of its forms: download, options only, and no
 * model source configured. Calls records which actions the sheet fires. The confirm action carries
 * the microphone switch state, and the cancel and licence actions are counted. The sheet never
 * closes itself: the tests only check the callbacks and which controls exist.
 */
#include "KestovyUI/Views/Palette.hpp"
#include "KestovyUI/Views/SettingsForm.hpp"
#include "KestovyUI/Views/SpeakerDiarizationIntroSheet.hpp"
#include "Support/UISnapshot.hpp"

#include <QDialog>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

namespace kestovy::ui {
namespace {
namespace KESTOVY_UNITY_ID {

// The lambdas capture this, so Calls must outlive the sheet; each test declares it before the
// sheet for that reason.
struct Calls {
    std::vector<bool> confirmed;
    int cancelled = 0;
    int licences = 0;
    SpeakerDiarizationIntroSheet::Actions actions() {
        return {[this](bool mic) { confirmed.push_back(mic); }, [this] { ++cancelled; },
                [this](QWidget*) { ++licences; }};
    }
};

TEST(SpeakerDiarizationIntroSheetWidget, DownloadModeOffersTheOptionAndKeysConfirmAndCancel) {
    QWidget host;
    Calls calls;
    SpeakerDiarizationIntroSheet sheet(DiarizationIntroMode::download, true, true, "https://hub.example.org",
                                       calls.actions(), &host);
    sheet.setPalette(Palette::light());
    sheet.show();
    // In download mode the sheet is 440 px wide and window-modal over its host.
    EXPECT_EQ(sheet.width(), 440);
    EXPECT_EQ(sheet.windowModality(), Qt::WindowModal);
    EXPECT_TRUE(sheet.micSwitch()->isChecked());
    EXPECT_EQ(sheet.confirmButton()->text().toStdString(), "ダウンロードして実行");
    test::expectSnapshot(sheet, "diarization-intro-download");

    QTest::keyClick(&sheet, Qt::Key_Return);  // untouched option: true
    sheet.micSwitch()->click();
    sheet.confirmButton()->click();           // switched off: false
    QTest::keyClick(&sheet, Qt::Key_Escape);
    // Return sent true with the switch untouched, then the click sent false, and Escape added one
    // cancel.
    EXPECT_EQ(calls.confirmed, (std::vector<bool>{true, false}));
    EXPECT_EQ(calls.cancelled, 1);
    EXPECT_TRUE(sheet.isVisible());  // the host closes it

    // The licences open over the sheet without either action; the toggle is kept.
    sheet.licencesButton()->click();
    EXPECT_EQ(calls.licences, 1);
    EXPECT_EQ(calls.confirmed.size(), 2u);
    // Opening the licences fires neither confirm nor cancel, and the switch stays off as the user
    // left it.
    EXPECT_FALSE(sheet.micSwitch()->isChecked());
}

TEST(SpeakerDiarizationIntroSheetWidget, OptionsModeShowsOnlyTheTitleAndButtons) {
    QWidget host;
    Calls calls;
    SpeakerDiarizationIntroSheet sheet(DiarizationIntroMode::options, false, false, "", calls.actions(), &host);
    sheet.setPalette(Palette::light());
    sheet.show();
    // Options mode builds no switch and no licences button, so both accessors return null.
    EXPECT_EQ(sheet.micSwitch(), nullptr);
    EXPECT_EQ(sheet.licencesButton(), nullptr);
    EXPECT_EQ(sheet.confirmButton()->text().toStdString(), "実行");
    test::expectSnapshot(sheet, "diarization-intro-options");
    QTest::keyClick(&sheet, Qt::Key_Return);
    // Without a switch, confirming always reports false.
    EXPECT_EQ(calls.confirmed, (std::vector<bool>{false}));
}

TEST(SpeakerDiarizationIntroSheetWidget, WithoutAModelSourceItOnlyCloses) {
    QWidget host;
    Calls calls;
    SpeakerDiarizationIntroSheet sheet(DiarizationIntroMode::download, false, true, "https://hub.example.org",
                                       calls.actions(), &host, /*modelSourceConfigured=*/false);
    sheet.setPalette(Palette::light());
    sheet.show();
    EXPECT_EQ(sheet.confirmButton(), nullptr);
    EXPECT_EQ(sheet.licencesButton(), nullptr);
    EXPECT_EQ(sheet.cancelButton()->text().toStdString(), "閉じる");
    test::expectSnapshot(sheet, "diarization-intro-unconfigured");
    QTest::keyClick(&sheet, Qt::Key_Return);  // nothing to run: Return closes
    sheet.cancelButton()->click();
    EXPECT_TRUE(calls.confirmed.empty());
    // Return and the close button both count as a cancel, giving two cancels and no confirm.
    EXPECT_EQ(calls.cancelled, 2);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy::ui
