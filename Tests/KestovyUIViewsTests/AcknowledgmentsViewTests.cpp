/*
 * Tests the acknowledgments data and the sheet that shows it. acknowledgmentEntries builds the
 * ordered cards, each naming notice files that must be present in the build tree's notices folder.
 * Its argument decides whether the model card's source is written as a full address.
 * AcknowledgmentsView shows the cards in a fixed-size sheet with a scrolling list, compared
 * against a stored snapshot. showAcknowledgments opens the sheet window-modal over another sheet,
 * here the speaker diarization introduction.
 */
#include "KestovyUI/Model/AcknowledgmentEntries.hpp"
#include "KestovyUI/Views/AcknowledgmentsView.hpp"
#include "KestovyUI/Views/Palette.hpp"
#include "KestovyUI/Views/SettingsForm.hpp"
#include "KestovyUI/Views/SpeakerDiarizationIntroSheet.hpp"
#include "KestovyUI/Views/StyledLabel.hpp"
#include "Support/TempDirectory.hpp"
#include "Support/UISnapshot.hpp"

#include <QApplication>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>

namespace kestovy::ui {
namespace {
namespace KESTOVY_UNITY_ID {

// Collects card titles in order so they can be compared as a list.
std::vector<std::string> titles(const std::vector<AcknowledgmentEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& entry : entries) out.push_back(entry.title);
    return out;
}

TEST(AcknowledgmentEntries, CardsInOrderEachNamingStagedNoticeFiles) {
    const auto entries = acknowledgmentEntries("");
    const auto names = titles(entries);
    // At least five cards, with the first four in a fixed order; the rest are only checked for
    // presence.
    ASSERT_GE(names.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 4),
              (std::vector<std::string>{"Sonavera", "Sonavera third-party components", "Orlimar/speaker-diarization-coreml",
                                        "webrtc-audio-processing (WebRTC AEC3)"}));
    // The echo library Debian ships (0.3) does not use Abseil, and no update framework is linked.
    for (const auto& name : names) {
        EXPECT_EQ(name.find("Abseil"), std::string::npos);
        EXPECT_EQ(name.find("Sparkle"), std::string::npos);
    }
    EXPECT_NE(entries[3].body.find("バージョン 0.3"), std::string::npos);
    EXPECT_NE(std::find(names.begin(), names.end(), "Qt 6"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "FFmpeg"), names.end());

    // Every file a card names is installed beside Info.json, with real text in it.
    const std::filesystem::path folder = std::filesystem::path(KESTOVY_BINARY_DIR) / "share/kestovy" / thirdPartyNoticesFolder;
    for (const auto& entry : entries) {
        EXPECT_FALSE(entry.files.empty()) << entry.title;
        for (const auto& file : entry.files) {
            EXPECT_NE(entry.body.find(file), std::string::npos) << entry.title << " does not name " << file;
            ASSERT_TRUE(std::filesystem::is_regular_file(folder / file)) << file;
            // More than 200 bytes rules out empty or near-empty notice files.
            EXPECT_GT(std::filesystem::file_size(folder / file), 200u) << file;
        }
    }
    EXPECT_NE(test::readFile(folder / "WebRTC-AudioProcessing-COPYING.txt").find("Redistribution and use"), std::string::npos);
    EXPECT_NE(test::readFile(folder / "Sonavera-LICENSE.txt").find("Apache License"), std::string::npos);
}

TEST(AcknowledgmentEntries, ModelSourceLinksOnlyToAnHttpsHub) {
    const struct {
        const char* hub;
        const char* source;
    } cases[] = {
        {"https://hub.example.org/", "出典: https://hub.example.org/Orlimar/speaker-diarization-coreml\n"},
        {"", "出典: Orlimar/speaker-diarization-coreml\n"},
        {"http://hub.example.org", "出典: Orlimar/speaker-diarization-coreml\n"},
    };
    for (const auto& c : cases) {
        // The third card is the model card. Only an https hub turns its source into a full
        // address, without doubling the hub's trailing slash; an empty or plain http hub leaves
        // the bare name. The license line is the same in every case.
        const std::string body = acknowledgmentEntries(c.hub)[2].body;
        EXPECT_NE(body.find(c.source), std::string::npos) << c.hub << "\n" << body;
        EXPECT_NE(body.find("ライセンス: https://creativecommons.org/licenses/by/4.0/"), std::string::npos);
    }
}

TEST(AcknowledgmentsViewWidget, FixedSheetOfSelectableCardsThatScrolls) {
    AcknowledgmentsView view("");
    view.setPalette(Palette::light());
    view.show();
    // The size is 560 by 620 both before and after the snapshot, so the content never resizes the
    // sheet.
    EXPECT_EQ(view.size(), QSize(560, 620));
    test::expectSnapshot(view, "acknowledgments");
    EXPECT_EQ(view.size(), QSize(560, 620));
    EXPECT_GT(view.scrollArea()->verticalScrollBar()->maximum(), 0);  // the list scrolls, the sheet does not grow
    view.scrollArea()->verticalScrollBar()->setValue(view.scrollArea()->verticalScrollBar()->maximum() / 3);
    // Saves a second image a third of the way down the list; it is written out, not compared.
    view.grab().save(QString::fromStdString(test::snapshotPath("acknowledgments-scrolled")), "PNG");

    // Counts the labels selectable by mouse. Each must be plain text, so body text is never read
    // as markup, and there must be one per card.
    int selectable = 0;
    for (const StyledLabel* label : view.findChildren<StyledLabel*>()) {
        if (label->textInteractionFlags() & Qt::TextSelectableByMouse) {
            ++selectable;
            EXPECT_EQ(label->textFormat(), Qt::PlainText);
        }
    }
    EXPECT_EQ(selectable, static_cast<int>(acknowledgmentEntries("").size()));  // bodies only

    view.closeButton()->click();
    EXPECT_FALSE(view.isVisible());
}

TEST(AcknowledgmentsViewWidget, EscapeOverTheIntroductionSheetReturnsToItUnchanged) {
    QWidget window;
    window.resize(900, 700);
    window.show();
    QPointer<AcknowledgmentsView> shown;
    // The third action opens the acknowledgments over the widget it is given; the guarded pointer
    // turns null once that sheet is deleted.
    SpeakerDiarizationIntroSheet::Actions actions{[](bool) {}, [] {},
                                                  [&](QWidget* over) { shown = showAcknowledgments(over, ""); }};
    SpeakerDiarizationIntroSheet sheet(DiarizationIntroMode::download, false, true, "", actions, &window);
    sheet.show();
    // The microphone switch is turned off first, so the test can show the introduction sheet keeps
    // that state after the acknowledgments close.
    sheet.micSwitch()->click();  // off
    sheet.licencesButton()->click();
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->windowModality(), Qt::WindowModal);
    shown->activateWindow();
    // Escape only reaches the acknowledgments once they are the active window.
    ASSERT_TRUE(QTest::qWaitForWindowActive(shown));
    QTest::keyClick(shown, Qt::Key_Escape);
    QApplication::processEvents();
    // Delivers deferred deletes so a sheet that deletes itself on close is actually destroyed
    // before the pointer is checked.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(shown.isNull());  // closed and gone
    EXPECT_TRUE(sheet.isVisible());
    EXPECT_FALSE(sheet.micSwitch()->isChecked());
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy::ui
