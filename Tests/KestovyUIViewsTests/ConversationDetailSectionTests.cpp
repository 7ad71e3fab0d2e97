/*
 * Exercises ConversationDetailSection, which shows a recording's transcript as an original layer
 * and a proofread layer, by calling setInputs with preview data built by the helpers here. The
 * fixture routes every ConversationActions callback into a vector or counter, so tests can assert
 * the exact ids the section passes out after clicks, menu triggers and key presses. Rows are
 * reached through anchors in the text browsers: "b:" plus a row index for a speaker badge, and
 * "a:" plus the row and suggestion index for an apply link. A ManualExecutor and a VirtualClock
 * let the copy mark's timeout be stepped exactly. The last test embeds the section in a
 * LibraryDetailPane to check that focus requests travel from the pane to the section.
 */
#include "Host/AudioDevice/FakeAudioPlaybackSink.hpp"
#include "Host/Concurrency/ManualExecutor.hpp"
#include "Host/Time/Clock.hpp"
#include "KestovyUI/Model/RecordingAudioPlayer.hpp"
#include "KestovyUI/Views/ConversationDetailSection.hpp"
#include "KestovyUI/Views/LibraryDetailPane.hpp"
#include "KestovyUI/Views/LibraryDetailSections.hpp"
#include "KestovyUI/Views/Palette.hpp"
#include "KestovyUI/Views/SegmentedControl.hpp"
#include "KestovyUI/Views/StyledLabel.hpp"
#include "Support/UISnapshot.hpp"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDialog>
#include <QLayout>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QToolButton>

#include <gtest/gtest.h>

#include <chrono>

namespace kestovy::ui {
namespace {
namespace KESTOVY_UNITY_ID {

// Builds one transcript row from its fields. A nullopt speaker with an empty label models a row
// that has no known speaker and so gets no badge.
RecordingTranscriptPreviewSegment segment(std::string id, std::string time, std::string channel,
                                          std::optional<std::string> speaker, std::string label, std::string text) {
    RecordingTranscriptPreviewSegment s;
    s.id = std::move(id);
    s.timeRange = std::move(time);
    s.channelID = std::move(channel);
    s.speakerID = std::move(speaker);
    s.speakerLabel = std::move(label);
    s.text = std::move(text);
    return s;
}

// Two channels, diarized, with suggestions and a line that looks like markup.
RecordingContentPreview diarizedPreview() {
    RecordingContentPreview p;
    p.sessionID = "S1";
    p.hasDiarizedSpeakers = true;
    // Row m3 has no speaker and no text, so it yields no badge anchor. The text of s1 and the
    // label of s2 carry markup so the tests can check that both are shown as literal text.
    p.transcriptSegments = {
        segment("m1", "0:05-0:12", "mic", "spk:mic:1", "話者1", "はい、けすとびの件から始めます。"),
        segment("s1", "0:12-0:20", "speaker", "spk:speaker:1", "相手A", "<img src=x.png> 了解です。"),
        segment("m2", "0:20-0:31", "mic", "spk:mic:2", "話者2", "来週のりりーすは火曜日で確定ですね。"),
        segment("m3", "0:31-0:35", "mic", std::nullopt, "", ""),
        segment("s2", "0:35-0:44", "speaker", "spk:speaker:2", "<b>相手B</b>", "資料は共有フォルダに置きました。"),
    };
    // Each suggestion is segment id, matched text and replacement. Suggestions on rows 0 and 2
    // produce the anchors a:0:0, a:2:0 and a:2:1.
    p.transcriptSegments[0].dictionarySuggestions = {{"m1", "けすとび", "Kestovy"}};
    p.transcriptSegments[2].dictionarySuggestions = {{"m2", "りりーす", "リリース"}, {"m2", "火曜日", "火曜"}};
    // The count label shows this number, as "5件" in the original layer.
    p.transcriptSegmentCount = 5;
    return p;
}

// Builds on diarizedPreview with a proofreading revision: corrected text in plain and speaker
// form, three utterances (one changed, one straddling speakers, one empty with no speaker), and
// two change records.
RecordingContentPreview revisedPreview() {
    auto p = diarizedPreview();
    p.proofreadingRevisionID = "rev-1";
    p.proofreadingText = "はい、Kestovyの件から始めます。\n了解です。";
    p.proofreadingSpeakerText = "話者1: はい、Kestovyの件から始めます。\n相手A: 了解です。";
    // Together with utterance b's straddlesSpeakers, this makes the proofread view show the
    // multiple-speaker notice checked below.
    p.proofreadingHasSpeakerStraddle = true;
    RecordingProofreadingUtterancePreview a{.segmentID = "m1", .timeRange = "0:05-0:12",
                                            .text = "はい、Kestovyの件から始めます。", .speakerID = "spk:mic:1",
                                            .speakerLabel = "話者1", .channelID = "mic", .hasChange = true};
    RecordingProofreadingUtterancePreview b{.segmentID = "s1", .timeRange = "0:12-0:31", .text = "了解です。",
                                            .straddlesSpeakers = true};
    // Utterance c has no speakerID, which leads the proofread view to show the unconfirmed-speaker
    // mark.
    RecordingProofreadingUtterancePreview c{.segmentID = "m3", .timeRange = "0:31-0:35", .text = ""};
    p.proofreadingUtterances = {a, b, c};
    RecordingProofreadingPreviewSegment change;
    change.id = "c1";
    change.timeRange = "0:05-0:12";
    change.speakerLabel = "話者1";
    change.originalText = "けすとびの件";
    change.correctedText = "Kestovyの件";
    // A confidence of 0.875 is shown as 88%, which pins the rounding of percentages in the changes
    // view.
    change.confidence = 0.875;
    change.changeType = ProofreadingChangeType::properNoun;
    change.requiresReview = true;
    // The empty middle note is dropped when the notes are joined, which gives "辞書にある表記 / 要確認".
    change.reviewNotes = {"辞書にある表記", "", "要確認"};
    // The second change copies the first, then gets equal original and corrected text, no notes,
    // no review flag and a confidence of 0.5, which is shown as 50%.
    RecordingProofreadingPreviewSegment same = change;
    same.id = "c2";
    same.originalText = same.correctedText = "了解です。";
    same.changeType = ProofreadingChangeType::punctuation;
    same.requiresReview = false;
    same.confidence = 0.5;
    same.reviewNotes = {};
    p.proofreadingSegments = {change, same};
    return p;
}

class ConversationSectionTest : public ::testing::Test {
protected:
    // Every test starts from a light palette, a width of 720 and all action callbacks set, so
    // snapshots and view heights are comparable.
    ConversationSectionTest() {
        section.setPalette(Palette::light());
        section.setFixedWidth(720);
        ConversationActions actions;
        // Each callback records its arguments as they arrive, so assertions compare the exact id,
        // match and replacement strings the section sent.
        actions.applyDictionarySuggestion = [this](const std::string& id, const std::string& m, const std::string& r) {
            applied.push_back({id, m, r});
        };
        actions.speakers.rename = [this](const std::string& id, const std::string& name) {
            renamed.push_back({id, name});
        };
        actions.speakers.markAsSelf = [this](const std::string& id) { selves.push_back(id); };
        actions.speakers.merge = [this](const std::string& s, const std::string& t) { merged.push_back({s, t}); };
        actions.exportProofreading = [this](ProofreadingExportFormat f) { exports.push_back(f); };
        actions.reproofread = [this] { ++reproofreads; };
        section.setActions(std::move(actions));
    }

    // Walks every fragment of every block in document order and collects the anchor hrefs. This
    // shows which links the section emitted and proves that none came from markup inside the data.
    std::vector<QString> anchors(QTextBrowser* view) {
        std::vector<QString> found;
        for (QTextBlock block = view->document()->begin(); block.isValid(); block = block.next()) {
            for (auto it = block.begin(); !it.atEnd(); ++it) {
                const auto format = it.fragment().charFormat();
                if (format.isAnchor()) found.push_back(format.anchorHref());
            }
        }
        return found;
    }

    host::VirtualClock clock;
    host::ManualExecutor executor;
    // Declared after the clock and executor, so both are already built when the section takes
    // them, since members are constructed in declaration order.
    ConversationDetailSection section{clock, executor};
    std::vector<std::vector<std::string>> applied, renamed, merged;
    std::vector<std::string> selves;
    std::vector<ProofreadingExportFormat> exports;
    int reproofreads = 0;
};

TEST_F(ConversationSectionTest, OriginalLayerRowsSuggestionsAndCopy) {
    // With proofreading off and a zero last value, the section stays on the original layer, and
    // the layer switch and export button stay hidden.
    section.setInputs({diarizedPreview(), false, 0});
    test::expectSnapshot(section, "conversation-original");
    EXPECT_FALSE(section.layerSwitch()->isVisibleTo(&section));
    EXPECT_FALSE(section.exportButton()->isVisibleTo(&section));
    EXPECT_EQ(section.countLabel()->text().toStdString(), "5件");
    // The original view's height is bounded between 120 and 280. The long preview in a later test
    // shows it stops at the 280 cap.
    EXPECT_GE(section.originalView()->height(), 120);
    EXPECT_LE(section.originalView()->height(), 280);

    // Markup in data stays text: no image, no anchors but ours.
    const auto plain = section.originalView()->toPlainText();
    EXPECT_TRUE(plain.contains(QStringLiteral("<img src=x.png> 了解です。")));
    EXPECT_TRUE(plain.contains(QStringLiteral("<b>相手B</b>")));
    EXPECT_FALSE(section.originalView()->toHtml().contains(QStringLiteral("<img")));
    EXPECT_EQ(anchors(section.originalView()),
              (std::vector<QString>{"b:0", "a:0:0", "b:1", "b:2", "a:2:0", "a:2:1", "b:4"}));

    // "適用" sends exactly the suggestion.
    Q_EMIT section.originalView()->anchorClicked(QUrl(QStringLiteral("a:2:1")));
    // A row index past the end is ignored, so only the valid suggestion reaches
    // applyDictionarySuggestion.
    Q_EMIT section.originalView()->anchorClicked(QUrl(QStringLiteral("a:9:0")));  // no such row
    EXPECT_EQ(applied, (std::vector<std::vector<std::string>>{{"m2", "火曜日", "火曜"}}));

    // Copy: the clipboard, then the mark for 1.4 s of virtual time.
    QMenu* copy = section.copyButton()->menu();
    // The original layer offers a single copy item; with a revision, the proofread test finds
    // three.
    ASSERT_EQ(copy->actions().size(), 1);
    copy->actions()[0]->trigger();
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), transcriptCopyText(diarizedPreview()));
    EXPECT_EQ(section.copyButton()->text().toStdString(), "コピー済み");
    EXPECT_EQ(section.copyButton()->accessibleName().toStdString(), "本文をコピー済み");
    // The mark lasts exactly 1400 ms of executor time: at 1399 ms it still shows, and one more
    // millisecond restores both the text and the accessible name.
    executor.advance(std::chrono::milliseconds(1399));
    EXPECT_TRUE(section.didCopy());
    executor.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(section.copyButton()->text().toStdString(), "コピー");
    EXPECT_EQ(section.copyButton()->accessibleName().toStdString(), "本文をコピー");
}

TEST_F(ConversationSectionTest, SpeakerMenusAndDialogs) {
    section.setInputs({diarizedPreview(), false, 0});
    // Row 3 has no speakerID, so no menu is built for it.
    EXPECT_EQ(section.speakerMenu(3), nullptr);  // no speaker: no menu
    QMenu* menu = section.speakerMenu(0);
    ASSERT_NE(menu, nullptr);
    const auto actions = menu->actions();
    ASSERT_EQ(actions.size(), 3);
    EXPECT_EQ(actions[0]->text().toStdString(), "名前を変更…");
    EXPECT_EQ(actions[1]->text().toStdString(), "自分にする");
    ASSERT_NE(actions[2]->menu(), nullptr);
    EXPECT_EQ(actions[2]->text().toStdString(), "他の話者と統合");
    ASSERT_EQ(actions[2]->menu()->actions().size(), 1);
    // Row 0's merge submenu holds one entry, the other mic speaker. Row 1's submenu lists the
    // label with its markup, as plain text.
    EXPECT_EQ(actions[2]->menu()->actions()[0]->text().toStdString(), "話者2");
    ASSERT_EQ(section.speakerMenu(1)->actions().size(), 3);
    EXPECT_EQ(section.speakerMenu(1)->actions()[2]->menu()->actions()[0]->text().toStdString(), "<b>相手B</b>");

    // The second action marks the badge's speaker as self and passes its speaker id, not its
    // label.
    section.speakerMenu(0)->actions()[1]->trigger();
    EXPECT_EQ(selves, std::vector<std::string>{"spk:mic:1"});

    // Rename: the field starts at the label; Return saves the draft untrimmed, even
    // after the preview was rebuilt meanwhile.
    section.speakerMenu(0)->actions()[0]->trigger();
    QDialog* rename = section.renameDialog();
    ASSERT_NE(rename, nullptr);
    auto* field = rename->findChild<QLineEdit*>();
    EXPECT_EQ(field->text().toStdString(), "話者1");
    field->selectAll();
    // Typed text with spaces on both sides replaces the selection; the saved name must keep those
    // spaces.
    QTest::sendKeyEvent(QTest::Click, field, Qt::Key_unknown, QStringLiteral(" 山田 "), Qt::NoModifier);
    test::expectSnapshot(*rename, "conversation-rename-dialog");
    // Dropping row 0 and calling setInputs while the dialog is open shows that the dialog keeps
    // the speaker id it opened with, not a row position in the rebuilt preview.
    auto other = diarizedPreview();
    other.transcriptSegments.erase(other.transcriptSegments.begin());
    section.setInputs({other, false, 0});
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(renamed, (std::vector<std::vector<std::string>>{{"spk:mic:1", " 山田 "}}));
    EXPECT_FALSE(rename->isVisible());

    section.setInputs({diarizedPreview(), false, 0});
    section.speakerMenu(0)->actions()[0]->trigger();
    // Escape cancels the dialog, so the rename count stays at one.
    QTest::keyClick(section.renameDialog()->findChild<QLineEdit*>(), Qt::Key_Escape);
    EXPECT_EQ(renamed.size(), 1u);

    // Merge: 統合 answers Return, キャンセル Escape.
    section.speakerMenu(2)->actions()[2]->menu()->actions()[0]->trigger();
    QDialog* merge = section.mergeDialog();
    ASSERT_NE(merge, nullptr);
    test::expectSnapshot(*merge, "conversation-merge-dialog");
    // Escape on the merge dialog calls nothing; the second attempt accepts with Return.
    QTest::keyClick(merge, Qt::Key_Escape);
    EXPECT_TRUE(merged.empty());
    section.speakerMenu(2)->actions()[2]->menu()->actions()[0]->trigger();
    QTest::keyClick(section.mergeDialog(), Qt::Key_Return);
    EXPECT_EQ(merged, (std::vector<std::vector<std::string>>{{"spk:mic:2", "spk:mic:1"}}));
}

TEST_F(ConversationSectionTest, ProofreadLayerStates) {
    // Asked for proofreading, nothing yet: the running notice.
    section.setInputs({diarizedPreview(), false, 0});
    // The first call shows the original layer. The second turns proofreading on with the last
    // value raised to 1, which switches the section to the proofread layer; with no revision yet,
    // the count reads "変更なし".
    section.setInputs({diarizedPreview(), true, 1});
    EXPECT_EQ(section.shownLayer(), ConversationLayer::proofread);
    EXPECT_EQ(section.countLabel()->text().toStdString(), "変更なし");
    test::expectSnapshot(section, "conversation-proofread-running");

    // The revision: straddle notice, changed row tinted, changes collapsed.
    section.setInputs({revisedPreview(), false, 1});
    EXPECT_EQ(section.shownLayer(), ConversationLayer::proofread);
    EXPECT_EQ(section.countLabel()->text().toStdString(), "変更2件");
    // The changes list starts collapsed, and the toggle shows the change count until it is
    // clicked.
    EXPECT_FALSE(section.changesView()->isVisibleTo(&section));
    EXPECT_EQ(section.changesToggle()->text().toStdString(), "変更点 2件");
    const auto text = section.proofreadView()->toPlainText();
    EXPECT_TRUE(text.contains(QStringLiteral("複数話者")));
    EXPECT_TRUE(text.contains(QStringLiteral("話者未確定")));
    section.changesToggle()->click();
    EXPECT_TRUE(section.changesView()->isVisibleTo(&section));
    // Once expanded, the changes view is capped at 240 pixels high.
    EXPECT_LE(section.changesView()->height(), 240);
    const auto changes = section.changesView()->toPlainText();
    EXPECT_TRUE(changes.contains(QStringLiteral("固有名詞  88%")));
    EXPECT_TRUE(changes.contains(QStringLiteral("辞書にある表記 / 要確認")));
    EXPECT_TRUE(changes.contains(QStringLiteral("50%")));
    test::expectSnapshot(section, "conversation-proofread-revision");

    // Export and copy menus; an empty corrected text disables the proofread items.
    ASSERT_TRUE(section.exportButton()->isVisibleTo(&section));
    // The second export item requests the speakerText format.
    section.exportButton()->menu()->actions()[1]->trigger();
    EXPECT_EQ(exports, std::vector<ProofreadingExportFormat>{ProofreadingExportFormat::speakerText});
    auto empty = revisedPreview();
    // Corrected text made only of whitespace counts as empty: export is disabled, and of the three
    // copy items only the first stays enabled.
    empty.proofreadingText = " \n";
    empty.proofreadingSpeakerText = "";
    section.setInputs({empty, false, 1});
    EXPECT_FALSE(section.exportButton()->isEnabled());
    const auto items = section.copyButton()->menu()->actions();
    ASSERT_EQ(items.size(), 3);
    EXPECT_TRUE(items[0]->isEnabled());
    EXPECT_FALSE(items[1]->isEnabled());
    EXPECT_FALSE(items[2]->isEnabled());
    test::expectSnapshot(section, "conversation-proofread-empty");

    // The switch goes back to the original layer; the user's pick holds.
    section.layerSwitch()->segment(0)->click();
    EXPECT_EQ(section.shownLayer(), ConversationLayer::original);
    EXPECT_TRUE(section.originalView()->isVisibleTo(&section));
    EXPECT_FALSE(section.proofreadLayer()->isVisibleTo(&section));
}

TEST_F(ConversationSectionTest, LoadingHiddenAndKeyboard) {
    RecordingContentPreview loading;
    loading.isLoading = true;
    // While loading, only the loading card shows. A default, empty preview then hides the whole
    // section.
    section.setInputs({loading, false, 0});
    EXPECT_TRUE(section.loadingCard()->isVisibleTo(&section));
    EXPECT_FALSE(section.card()->isVisibleTo(&section));
    section.setInputs({RecordingContentPreview{}, false, 0});
    EXPECT_TRUE(section.isHidden());

    // Tab reaches the switch, both menus and every "適用" link in turn.
    section.setInputs({revisedPreview(), false, 0});
    section.layerSwitch()->segment(0)->click();
    // The section must be shown and made the active window before focus and key events will travel
    // through it.
    section.show();
    QApplication::setActiveWindow(&section);
    section.layerSwitch()->setFocus();
    std::vector<QWidget*> stops;
    QWidget* w = section.layerSwitch();
    // Follows six Tab stops from the layer switch, skipping widgets that refuse tab focus, and
    // records each stop. The checks below require the copy button, the export button and the
    // original view among them.
    for (int i = 0; i < 6; ++i) {
        stops.push_back(w);
        w = w->nextInFocusChain();
        while (w != nullptr && (w->focusPolicy() & Qt::TabFocus) == 0) w = w->nextInFocusChain();
    }
    EXPECT_NE(std::find(stops.begin(), stops.end(), section.copyButton()), stops.end());
    EXPECT_NE(std::find(stops.begin(), stops.end(), section.exportButton()), stops.end());
    EXPECT_NE(std::find(stops.begin(), stops.end(), section.originalView()), stops.end());
    section.originalView()->setFocus();
    std::vector<QString> reached;
    // Tab inside the browser moves the cursor from anchor to anchor. Eight presses gather each
    // distinct apply link once, in order, skipping the badge anchors.
    for (int i = 0; i < 8; ++i) {
        QTest::keyClick(section.originalView(), Qt::Key_Tab);
        const auto href = section.originalView()->textCursor().charFormat().anchorHref();
        if (href.startsWith(QStringLiteral("a:")) &&
            std::find(reached.begin(), reached.end(), href) == reached.end()) {
            reached.push_back(href);
        }
    }
    EXPECT_EQ(reached, (std::vector<QString>{"a:0:0", "a:2:0", "a:2:1"}));
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy::ui

namespace kestovy::ui {
namespace {
namespace KESTOVY_UNITY_ID {

TEST_F(ConversationSectionTest, RebuildKeepsTheFirstVisibleRowAndMenuKeyOpensTheBadgeMenu) {
    auto many = diarizedPreview();
    // Sixty more rows push the original view to its 280 cap so it has to scroll.
    for (int i = 0; i < 60; ++i) {
        many.transcriptSegments.push_back(segment("x" + std::to_string(i), "1:" + std::to_string(10 + i) + "-1:00",
                                                  "mic", "spk:mic:1", "話者1", "行 " + std::to_string(i)));
    }
    section.setInputs({many, false, 0});
    auto* view = section.originalView();
    EXPECT_EQ(view->height(), 280);
    view->scrollToRow(30);
    EXPECT_EQ(view->firstVisibleRow(), 30);
    many.transcriptSegments[40].text = "編集しました";
    // Editing row 40 and rebuilding keeps the first visible row at 30, so new inputs do not move
    // the reader's place.
    section.setInputs({many, false, 0});
    EXPECT_EQ(view->firstVisibleRow(), 30);

    // The Menu key on a focused badge opens that speaker's menu.
    QTextCursor cursor(view->document());
    for (QTextBlock block = view->document()->begin(); block.isValid(); block = block.next()) {
        // Only blocks whose userState is 2 are searched; inside them, the cursor selects the whole
        // b:2 badge fragment.
        if (block.userState() != 2) continue;
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            if (it.fragment().charFormat().anchorHref() != QStringLiteral("b:2")) continue;
            cursor.setPosition(it.fragment().position());
            cursor.setPosition(it.fragment().position() + it.fragment().length(), QTextCursor::KeepAnchor);
        }
    }
    view->setTextCursor(cursor);
    // A keyboard context-menu event on the viewport acts on the selected badge and opens that
    // speaker's menu as a direct child of the section.
    QContextMenuEvent menuKey(QContextMenuEvent::Keyboard, QPoint(1, 1), QPoint(1, 1));
    QApplication::sendEvent(view->viewport(), &menuKey);
    QMenu* menu = section.findChild<QMenu*>(QString(), Qt::FindDirectChildrenOnly);
    ASSERT_NE(menu, nullptr);
    ASSERT_EQ(menu->actions().size(), 3);
    // Closing the popup does not stop its actions from triggering; the second action then marks
    // spk:mic:2 as self.
    menu->close();
    menu->actions()[1]->trigger();
    EXPECT_EQ(selves, std::vector<std::string>{"spk:mic:2"});
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy::ui

namespace kestovy::ui {
namespace {
namespace KESTOVY_UNITY_ID {

// The pane feeds the section; its header's proofread pill and the section's
// re-proofread both raise the focus request, which brings the proofread layer.
TEST(ConversationSectionInPane, FollowsThePaneAndItsFocusRequests) {
    host::VirtualClock clock;
    host::ManualExecutor executor;
    auto sink = std::make_shared<host::FakeAudioPlaybackSink::Shared>();
    // Each sink the player creates shares one state object, so playback needs no real audio
    // device.
    auto player = RecordingAudioPlayer::make(executor, [sink] { return std::make_unique<host::FakeAudioPlaybackSink>(sink); });
    LibraryDetailPane pane(clock, player, AudioPlaybackControlsModel::Actions{});
    int proofreads = 0;
    RecordingDetailActions paneActions;
    paneActions.proofread = [&] { ++proofreads; };
    pane.setActions(std::move(paneActions));
    ConversationActions actions;
    std::vector<std::string> selves;
    actions.speakers.markAsSelf = [&](const std::string& id) { selves.push_back(id); };
    // The returned section sits in the pane's conversation slot, and the pane passes it new inputs
    // on every setInputs.
    auto* section = installConversationSection(pane, clock, executor, std::move(actions));

    LibraryDetailInputs inputs;
    inputs.recording = Recording{};
    inputs.recording->sessionID = "S1";
    inputs.recording->status = RecordingStatus::transcribed;
    inputs.contentPreview = diarizedPreview();
    pane.setInputs(inputs);
    EXPECT_EQ(section->parentWidget(), pane.conversationSlot());
    EXPECT_TRUE(section->card()->isVisibleTo(&pane));
    EXPECT_EQ(section->shownLayer(), ConversationLayer::original);

    // Asking the pane to proofread calls its proofread action and raises a focus request. With
    // isProofreading then set, the section shows the proofread layer and keeps the focus pending.
    pane.proofreadAndFocusProofreadingLayer();
    inputs.isProofreading = true;
    pane.setInputs(inputs);
    EXPECT_EQ(proofreads, 1);
    EXPECT_EQ(section->shownLayer(), ConversationLayer::proofread);
    EXPECT_TRUE(section->layerSelection().pendingProofreadFocus);

    inputs.isProofreading = false;
    inputs.contentPreview = revisedPreview();
    pane.setInputs(inputs);
    // After the revision arrives, the selection must equal the proofread layer with the given
    // flags and request 1 handled.
    EXPECT_EQ(section->layerSelection(), (ConversationLayerSelection{ConversationLayer::proofread, true, false, 1}));
    // The first QPushButton found in the section is the re-proofread button. Clicking it calls the
    // pane's proofread action again and raises request 2, which the section records as handled.
    section->findChild<QPushButton*>()->click();  // 再校正
    EXPECT_EQ(proofreads, 2);
    EXPECT_EQ(pane.proofreadLayerFocusRequestID(), 2);
    EXPECT_EQ(section->layerSelection().handledProofreadFocusRequestID, 2);
    section->speakerMenu(0)->actions()[1]->trigger();
    EXPECT_EQ(selves, std::vector<std::string>{"spk:mic:1"});
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy::ui
