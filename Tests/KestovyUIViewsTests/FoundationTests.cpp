/*
 * Checks the shared view foundation: fonts that draw Japanese text without missing glyphs, the
 * symbol table, palettes, plain-text labels, the change bridge, the segmented control, the level
 * strip and the diagnostic label. Texts and symbols are mostly gathered by calling the model
 * functions that produce them over listed enum values, so what those functions return passes
 * through the font and icon checks. Rendering checks use QTextLayout glyph runs and small
 * offscreen images, not stored snapshots.
 */
#include "KestovyUI/Model/LevelStripLayout.hpp"
#include "KestovyUI/Model/MenuBarStatus.hpp"
#include "KestovyUI/Model/MenuBarViewState.hpp"
#include "KestovyUI/Model/PermissionBannerViewState.hpp"
#include "KestovyUI/Model/RecentRecordingViewState.hpp"
#include "KestovyUI/Model/RecordingContentDiagnosticLabelState.hpp"
#include "KestovyUI/Views/ChangeBridge.hpp"
#include "KestovyUI/Views/LevelStrip.hpp"
#include "KestovyUI/Views/Palette.hpp"
#include "KestovyUI/Views/PillButton.hpp"
#include "KestovyUI/Views/RecordingContentDiagnosticLabel.hpp"
#include "KestovyUI/Views/SegmentedControl.hpp"
#include "KestovyUI/Views/StyledLabel.hpp"
#include "KestovyUI/Views/SymbolIcons.hpp"
#include "KestovyUI/Views/SymbolView.hpp"
#include "KestovyUI/Views/TextStyle.hpp"
#include "DisabledReasonChecks.hpp"
#include "Support/UISnapshot.hpp"

#include <QAccessible>
#include <QApplication>
#include <QGlyphRun>
#include <QImage>
#include <QPainter>
#include <QRegularExpression>
#include <QRawFont>
#include <QSignalSpy>
#include <QTextLayout>

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace kestovy::ui {
namespace {
namespace KESTOVY_UNITY_ID {

// Draws text centred in black on a white 64x64 image, so the images of two characters can be
// compared pixel for pixel.
QImage render(const QString& text, const QFont& font) {
    QImage image(64, 64, QImage::Format_ARGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setFont(font);
    painter.setPen(Qt::black);
    painter.drawText(image.rect(), Qt::AlignCenter, text);
    return image;
}

// The faces Qt draws `text` with, one per run; a glyph index of 0 is a missing glyph.
struct Shaped {
    std::vector<QString> families;
    bool allGlyphsFound = true;
};

// Lays the text out as a single line and reports each glyph run's font family in run order. If any
// glyph index is 0, it also notes that a glyph was missing.
Shaped shape(const QString& text, const QFont& font) {
    QTextLayout layout(text, font);
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    Shaped shaped;
    for (const QGlyphRun& run : layout.glyphRuns()) {
        shaped.families.push_back(run.rawFont().familyName());
        for (auto index : run.glyphIndexes()) {
            if (index == 0) shaped.allGlyphsFound = false;
        }
    }
    return shaped;
}

// The popover's view state in each capture state, with and without permission.
std::vector<MenuBarViewState> popoverStates() {
    std::vector<MenuBarViewState> states;
    // Each bit of flags sets one input, so the 16 values cover every combination of starting,
    // recording, stopping and can-start.
    for (int flags = 0; flags < 16; ++flags) {
        MenuBarInputs in;
        in.isStartingRecording = flags & 1;
        in.isRecording = flags & 2;
        in.isStoppingRecording = flags & 4;
        in.canStartRecording = flags & 8;
        in.statusMessage = "Ready";
        states.push_back(menuBarViewState(in));
    }
    return states;
}

TEST(ViewFoundation, JapaneseTextsRenderInTheJapaneseFaceWithoutTofu) {
    // The texts the menu's view states produce, gathered from the functions themselves.
    std::vector<std::string> texts = {"録音できます", "録音を保存しています", "中断された録音を復旧しました",
                                      "時間未取得", "文字起こし済み / 要約済み", "録音中の音声レベル",
                                      "録音と文字起こしに必要な権限をまとめて確認します。", "権限の設定が必要です",
                                      "文字起こしは利用できません"};
    // Status labels, permission row titles, the requesting button title and every popover state
    // are added next, so the check covers whatever those functions return.
    for (auto status : {RecordingStatus::recording, RecordingStatus::processing, RecordingStatus::ready,
                        RecordingStatus::transcribing, RecordingStatus::transcribed, RecordingStatus::summarized,
                        RecordingStatus::failed}) {
        texts.push_back(recordingStatusLabel(status).text);
    }
    for (auto mic : {MicrophonePermissionStatus::undetermined, MicrophonePermissionStatus::granted,
                     MicrophonePermissionStatus::denied}) {
        texts.push_back(PermissionSetupRow::microphone(mic).title);
    }
    for (auto speech : {SpeechRecognitionPermissionStatus::restricted, SpeechRecognitionPermissionStatus::denied}) {
        texts.push_back(PermissionSetupRow::speech(speech).title);
    }
    for (auto audio : {SystemAudioCapturePermissionStatus::ready, SystemAudioCapturePermissionStatus::denied,
                       SystemAudioCapturePermissionStatus::unsupported,
                       SystemAudioCapturePermissionStatus::missingUsageDescriptionKey}) {
        texts.push_back(PermissionSetupRow::systemAudio(audio).title);
    }
    // An empty snapshot, all requirements and a requesting flag of true give the title of the
    // button shown while a request is in progress.
    texts.push_back(permissionButtonState({}, AppPermissionRequirements::all(), true).title);
    for (const auto& state : popoverStates()) {
        texts.push_back(state.header.title);
        texts.push_back(state.header.detailText);
        texts.push_back(state.primaryButton.title);
    }
    for (const char* text : {menu_text::sourceSectionTitle, menu_text::latestSectionTitle, menu_text::noRecordings,
                             menu_text::openLibrary, menu_text::settings, menu_text::quit, menu_text::levelStripLabel,
                             menu_text::standBySavingDetail}) {
        texts.emplace_back(text);
    }
    for (auto source : allRecordingSources()) texts.emplace_back(title(source));

    // Every text is checked in three styles, because each style may pick a different font.
    for (auto style : {TextStyle::caption, TextStyle::headline, TextStyle::callout}) {
        const QFont font = textFont(style);
        for (const auto& text : texts) {
            const QString value = QString::fromStdString(text);
            const Shaped shaped = shape(value, font);
            EXPECT_TRUE(shaped.allGlyphsFound) << text;
            // Removing ASCII characters leaves the Japanese part. That part must shape as a single
            // run in japaneseFamily, so no character fell back to another face; texts made only of
            // ASCII skip this check.
            QString withoutLatin = value;
            withoutLatin.remove(QRegularExpression(QStringLiteral("[\\x00-\\x7f]")));
            if (!withoutLatin.isEmpty()) {
                EXPECT_EQ(shape(withoutLatin, font).families, std::vector<QString>{QString::fromLatin1(japaneseFamily)})
                    << text;
            }
        }
        // Tofu draws every character as the same box.
        EXPECT_NE(render(QStringLiteral("録"), font), render(QStringLiteral("音"), font));
    }
}

TEST(ViewFoundation, MicrophoneEmojiHasAGlyph) {
    // The emoji in title2 must resolve to some face with a real glyph, whichever family that turns
    // out to be.
    const Shaped shaped = shape(QString::fromUtf8("🎙"), textFont(TextStyle::title2));
    ASSERT_FALSE(shaped.families.empty());
    EXPECT_TRUE(shaped.allGlyphsFound);
}

TEST(ViewFoundation, EverySymbolTheViewStatesNameResolvesWithoutATheme) {
    std::vector<std::string> symbols = {bannerSymbol, transcriptionUnavailableSymbol, "calendar", "timer",
                                        "rectangle.split.2x1", "gearshape", "power"};
    for (auto status : {RecordingStatus::recording, RecordingStatus::processing, RecordingStatus::ready,
                        RecordingStatus::transcribing, RecordingStatus::transcribed, RecordingStatus::summarized,
                        RecordingStatus::failed}) {
        symbols.push_back(recordingStatusLabel(status).symbol);
    }
    symbols.push_back(PermissionSetupRow::microphone({}).systemImage);
    symbols.push_back(PermissionSetupRow::speech({}).systemImage);
    symbols.push_back(PermissionSetupRow::systemAudio({}).systemImage);
    // A default snapshot and one with the microphone denied give the two button states, which may
    // differ in symbol.
    for (bool canRequest : {true, false}) {
        AppPermissionSnapshot snapshot;
        if (!canRequest) snapshot.microphone = MicrophonePermissionStatus::denied;
        symbols.push_back(permissionButtonState(snapshot, {true, false, false}, false).systemImage);
    }
    for (const auto& state : popoverStates()) {
        symbols.push_back(state.header.symbol);
        symbols.push_back(state.primaryButton.symbol);
    }
    // The tray's and the operations' symbols go through the same table.
    for (auto status : {MenuBarStatus::idle, MenuBarStatus::starting, MenuBarStatus::recording, MenuBarStatus::saving,
                        MenuBarStatus::attention}) {
        symbols.emplace_back(systemImage(status));
    }
    // enumAllCases yields every RecordingOperationKind, so each operation's symbol is checked.
    for (auto kind : enumAllCases<RecordingOperationKind>()) symbols.emplace_back(systemImage(kind));
    for (auto severity : {RecordingContentDiagnosticSeverity::note, RecordingContentDiagnosticSeverity::warning,
                          RecordingContentDiagnosticSeverity::error}) {
        symbols.push_back(recordingContentDiagnosticLabelState({"", severity}).symbol);
    }
    for (const auto& symbol : symbols) {
        EXPECT_TRUE(SymbolIcons::resolves(symbol)) << symbol;
        const QImage image = SymbolIcons::pixmap(symbol, 16, Qt::red).toImage();
        ASSERT_FALSE(image.isNull()) << symbol;
        // Drawn in the asked colour, and not blank.
        bool inked = false;
        for (int y = 0; y < image.height() && !inked; ++y) {
            for (int x = 0; x < image.width() && !inked; ++x) {
                const QColor pixel = image.pixelColor(x, y);
                // A pixel counts as ink when it is mostly opaque and strongly red, so blank icons
                // and icons drawn in a colour other than the requested Qt::red both fail.
                inked = pixel.alpha() > 200 && pixel.red() > 200 && pixel.green() < 60;
            }
        }
        EXPECT_TRUE(inked) << symbol;
    }
    // Every symbol in the table resolves, while an unknown name does not and yields a null pixmap
    // rather than a placeholder.
    for (auto symbol : SymbolIcons::symbols()) EXPECT_TRUE(SymbolIcons::resolves(symbol)) << symbol;
    EXPECT_FALSE(SymbolIcons::resolves("no.such.symbol"));
    EXPECT_TRUE(SymbolIcons::pixmap("no.such.symbol", 16, Qt::red).isNull());
}

TEST(ViewFoundation, PaletteFollowsTheAppearance) {
    const QPalette light = Palette::light();
    const QPalette dark = Palette::dark();
    EXPECT_FALSE(Palette::isDark(light));
    EXPECT_TRUE(Palette::isDark(dark));
    EXPECT_NE(Palette::color(ColorRole::red, light), Palette::color(ColorRole::red, dark));
    // Roles with an opacity compose with the role's own.
    const QColor border = Palette::color(ColorRole::border, light);
    // The border's alpha is the product of two opacities, 0.5 and 0.12, so about 0.06.
    EXPECT_NEAR(border.alphaF(), 0.5 * 0.12, 0.01);
    // An explicit 0.72 on red gives 0.72 overall, which shows that red itself is fully opaque.
    EXPECT_NEAR(Palette::color({ColorRole::red, 0.72}, light).alphaF(), 0.72, 0.01);
    EXPECT_EQ(Palette::color(ColorRole::recordBlue, dark), QColor::fromRgbF(0.16f, 0.36f, 0.84f));

    // A label's role is resolved again when its parent's appearance changes.
    QWidget parent;
    parent.setPalette(light);
    // The label is owned by its parent, and when the parent's palette changes, the label resolves
    // its WindowText colour from the new palette.
    auto* label = new StyledLabel(TextStyle::caption, QFont::Normal, {ColorRole::primary, 1.0}, &parent);
    EXPECT_EQ(label->palette().color(QPalette::WindowText), light.color(QPalette::WindowText));
    parent.setPalette(dark);
    EXPECT_EQ(label->palette().color(QPalette::WindowText), dark.color(QPalette::WindowText));
}

TEST(ViewFoundation, LabelsShowDataAsPlainText) {
    StyledLabel label(TextStyle::body, QFont::Normal, {});
    // setPlainText switches the format to PlainText, so the tags and the ampersand appear
    // literally.
    label.setPlainText("<b>採用面談</b> & 振り返り");
    EXPECT_EQ(label.textFormat(), Qt::PlainText);
    EXPECT_EQ(label.text(), QString::fromUtf8("<b>採用面談</b> & 振り返り"));
}

TEST(ViewFoundation, ChangeBridgeForwardsEachNotificationOnceAndOutlivesNothing) {
    // The notifier is copied out of the bridge's scope so it can be called once the bridge has
    // been destroyed.
    std::function<void()> notify;
    {
        ChangeBridge bridge;
        QSignalSpy spy(&bridge, &ChangeBridge::changed);
        notify = bridge.notifier();
        notify();
        notify();
        // Each call to the notifier emits changed once, so two calls give two signals.
        EXPECT_EQ(spy.count(), 2);
    }
    notify();  // the bridge is gone: nothing happens
}

TEST(ViewFoundation, SegmentedControlShowsOnlyTheSelectionItIsGiven) {
    SegmentedControl control("録音する音", {"マイク", "PC音声", "PC音声 + マイク"});
    control.resize(288, 30);
    control.setSelectedIndex(0);
    // The spy records segmentActivated requests; the control does not change its own selection.
    QSignalSpy spy(&control, &SegmentedControl::segmentActivated);

    control.segment(2)->click();
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy.at(0).at(0).toInt(), 2);
    // The owner refused: nothing called setSelectedIndex, the first segment stays lit.
    EXPECT_TRUE(control.segment(0)->isChecked());
    EXPECT_FALSE(control.segment(2)->isChecked());

    // Clicking the segment that is already selected emits nothing, so the spy count stays at one.
    control.segment(0)->click();  // the selected one: no request
    EXPECT_EQ(spy.count(), 1);
    control.setSelectedIndex(1);
    EXPECT_TRUE(control.segment(1)->isChecked());
    EXPECT_EQ(control.accessibleName(), QString::fromUtf8("録音する音"));
    EXPECT_EQ(control.segment(2)->accessibleName(), QString::fromUtf8("PC音声 + マイク"));
}

// Assistive tools meet one choice among three: a named group of radio buttons, the
// selected one checked; grey, every part of it says why.
TEST(ViewFoundation, SegmentedControlReadsAsRadioButtonsAndSaysWhyItIsOff) {
    SegmentedControl control("録音する音", {"マイク", "PC音声", "PC音声 + マイク"});
    control.resize(288, 30);
    control.setSelectedIndex(1);
    // The control presents itself as a Grouping whose three children are checkable radio buttons,
    // with only the selected index checked.
    QAccessibleInterface* group = QAccessible::queryAccessibleInterface(&control);
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->role(), QAccessible::Grouping);
    EXPECT_EQ(group->text(QAccessible::Name), QString::fromUtf8("録音する音"));
    ASSERT_EQ(group->childCount(), 3);
    for (int i = 0; i < 3; ++i) {
        QAccessibleInterface* segment = group->child(i);
        ASSERT_NE(segment, nullptr);
        EXPECT_EQ(segment->role(), QAccessible::RadioButton) << i;
        EXPECT_TRUE(segment->state().checkable) << i;
        EXPECT_EQ(bool(segment->state().checked), i == 1) << i;
    }
    // Still one choice: a click on another only asks, the selection moves when given.
    control.segment(2)->click();
    EXPECT_TRUE(control.segment(1)->isChecked());
    control.setSelectedIndex(2);
    EXPECT_FALSE(control.segment(1)->isChecked());
    EXPECT_TRUE(bool(group->child(2)->state().checked));

    // The disabled reason set on the group must also reach each segment's tooltip and accessible
    // description.
    control.setEnabled(false);
    control.setDisabledReason("録音中は録音する音を変更できません");
    test::expectDisabledFor(control, "録音中は録音する音を変更できません");
    for (int i = 0; i < 3; ++i) test::expectDisabledFor(*control.segment(i), "録音中は録音する音を変更できません");
    control.setEnabled(true);
    // An empty reason re-enables the control and clears the tooltip and description on the group
    // and on every segment.
    control.setDisabledReason({});
    test::expectDisabledFor(control, {});
    for (int i = 0; i < 3; ++i) test::expectDisabledFor(*control.segment(i), {});
}

TEST(ViewFoundation, LevelStripLaysOutThePublishedLevelsAndNamesItself) {
    // Resizing keeps the strip's own height, which is 38 here. There are 42 bars, each resting at
    // height 3 until levels are published.
    LevelStrip strip(true, 28);
    strip.resize(288 + 0, strip.height());
    EXPECT_EQ(strip.height(), 38);
    EXPECT_EQ(strip.accessibleName(), QString::fromUtf8("録音中の音声レベル"));
    ASSERT_EQ(strip.bars().size(), 42U);  // nothing published yet: resting bars
    EXPECT_DOUBLE_EQ(strip.bars()[0].height, 3);

    std::array<float, 42> levels{};
    levels.fill(1.0f);
    // A full level of 1.0 on every bar gives the last bar a height of 24.
    strip.setLevels(levels);
    EXPECT_DOUBLE_EQ(strip.bars()[41].height, 24);

    // An inactive strip takes the shorter accessible name, and setAccessibleLabel then replaces it
    // outright.
    strip.setActive(false);
    EXPECT_EQ(strip.accessibleName(), QString::fromUtf8("音声レベル"));
    // Its colours follow a change of appearance (they are kept between frames).
    strip.setPalette(Palette::light());
    const QImage light = strip.grab().toImage();
    // Grabbing again after a palette change must give a different image, showing the colours kept
    // between frames are resolved again.
    strip.setPalette(Palette::dark());
    EXPECT_NE(strip.grab().toImage(), light);
    strip.setAccessibleLabel(QString::fromUtf8("録音レベル"));
    EXPECT_EQ(strip.accessibleName(), QString::fromUtf8("録音レベル"));
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy::ui

namespace kestovy::ui {
namespace {
namespace KESTOVY_UNITY_ID {

TEST(ViewFoundation, DiagnosticLabelShowsItsMessageAsPlainTextWithTheSeveritySymbol) {
    RecordingContentDiagnosticLabel label;
    // A warning's state carries the exclamationmark.triangle symbol, and the message keeps its
    // markup as literal text.
    label.apply(recordingContentDiagnosticLabelState({"<b>gain</b> note", RecordingContentDiagnosticSeverity::warning}));
    const auto* text = label.findChild<StyledLabel*>();
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->textFormat(), Qt::PlainText);
    EXPECT_EQ(text->text(), QStringLiteral("<b>gain</b> note"));
    const auto* symbol = label.findChild<SymbolView*>();
    ASSERT_NE(symbol, nullptr);
    EXPECT_EQ(symbol->symbol(), "exclamationmark.triangle");
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy::ui
