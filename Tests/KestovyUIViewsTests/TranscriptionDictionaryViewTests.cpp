/*
 * Drives the transcription dictionary management view against a real model from the app model
 * fixture, with file panels the test answers itself. The fixture saves the sample entries before
 * building the model and waits until the model lists them. Each test then shows the view, either
 * inside a host the size of the settings tab or as a sheet. A test acts through clicks, keys or
 * accessibility, waits with awaitStatus until the model posts a status, and checks the labels, the
 * editor draft and the stored entries. The last tests show the Qt file dialogs and check their
 * setup, start folder and language.
 */
#include "KestovyUIModelTests/AppModelFixture.hpp"

#include "KestovyUI/Views/Palette.hpp"
#include "KestovyUI/Views/RecordingFilePanelPresenter.hpp"
#include "KestovyUI/Views/SettingsPanes.hpp"
#include "KestovyUI/Views/SettingsForm.hpp"
#include "KestovyUI/Views/StyledLabel.hpp"
#include "KestovyUI/Views/TranscriptionDictionaryEntryList.hpp"
#include "KestovyUI/Views/TranscriptionDictionaryManagementView.hpp"
#include "DisabledReasonChecks.hpp"
#include "Support/ScopedEnvironment.hpp"
#include "Support/TempDirectory.hpp"
#include "Support/UISnapshot.hpp"
#include "UIFixture/UIDictionaryFixture.hpp"

#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSpinBox>
#include <QTreeView>
#include <QTest>

#include <fstream>

namespace kestovy::ui {
namespace {
namespace KESTOVY_UNITY_ID {

using test::AppModelFixture;

// Panels the test answers itself.
class ScriptedFilePanels final : public FilePanels {
public:
    // Stores the request and the completion and returns; nothing happens until the test calls
    // answer.
    void present(const FilePanelRequest& request, Completion completion) override {
        requests.push_back(request);
        pending = std::move(completion);
    }
    void answer(std::optional<std::filesystem::path> file) {
        // Answering with no panel open means the test lost track of the requests, so it fails
        // there.
        ASSERT_TRUE(pending);
        // The completion is moved out and the slot cleared before the call, so a completion that
        // opens another panel can store its own completion without it being overwritten.
        auto completion = std::move(pending);
        pending = {};
        completion(std::move(file));
    }
    std::vector<FilePanelRequest> requests;
    Completion pending;
};

struct DictionaryViewFixture : AppModelFixture {
    // Saving the entries before make() means the model reads them on its first load. The settle
    // call then waits until that load lists all five, or none when the fixture is built empty.
    explicit DictionaryViewFixture(bool withEntries = true) {
        if (withEntries) {
            TranscriptionDictionaryDocument document;
            document.entries = fixture::uiDictionaryEntries();
            dictionary->save(document, host::Date{1'741'510'800});
        }
        make();
        settle([&] { return model->transcriptionDictionaryEntries().size() == (withEntries ? 5u : 0u); });
    }
    // Waits for the status that an operation posts. The status is set to the marker "-" first.
    // After the operation, the wait continues until the status is neither the marker nor the
    // interim text given. runUntilIdle then lets the rest of the work queued on the executor
    // finish.
    void awaitStatus(const std::function<void()>& operation, const std::string& interim = "") {
        model->setStatusMessage("-");
        operation();
        settle([&] { return model->statusMessage() != "-" && model->statusMessage() != interim; });
        executor.runUntilIdle();
    }
    ScriptedFilePanels panels;
    RecordingFilePanelPresenter presenter{panels};
};

// The view as the settings tab shows it, at the tab's width.
struct TabHost {
    // The view gets an empty third argument here; the sheet test instead passes a window and gets
    // a close button.
    explicit TabHost(DictionaryViewFixture& f) : view(*f.model, f.presenter, {}, &host) {
        host.setPalette(Palette::light());
        // Both the host and the view are sized to the settings tab, 780 by 560, so snapshots and
        // widths match the tab.
        host.resize(780, 560);
        view.resize(780, 560);
        host.show();
        // Showing the view starts work on the executor; running it to idle lets the first state
        // settle before any checks.
        f.executor.runUntilIdle();
    }
    QWidget host;
    TranscriptionDictionaryManagementView view;
};

// Types any text, kana and kanji included, as key presses carrying it.
void typeText(QWidget* widget, const QString& typed) {
    for (const QChar c : typed) {
        // Key code 0 with the character as event text makes the field insert the text itself. This
        // covers characters that have no Qt key code, such as kana and kanji.
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
        QApplication::sendEvent(widget, &press);
        QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(c));
        QApplication::sendEvent(widget, &release);
    }
}

std::string text(const StyledLabel* label) { return label->text().toStdString(); }

void typeSearch(TranscriptionDictionaryManagementView& view, const QString& query) {
    QLineEdit* search = view.list()->searchField();
    // Selecting all and deleting first clears the previous query, so each call searches for
    // exactly the text given.
    search->selectAll();
    QTest::keyClick(search, Qt::Key_Backspace);
    typeText(search, query);
}

TEST(DictionaryManagementWidget, TabShowsEntriesSearchAndEmptyStates) {
    DictionaryViewFixture f;
    TabHost tab(f);
    TranscriptionDictionaryManagementView& view = tab.view;
    EXPECT_EQ(view.closeButton(), nullptr);
    // In the tab the view has no close button, and the editor column is 330 px wide.
    EXPECT_EQ(view.editor()->width(), 330);
    // The sample data has five entries, three of them enabled, and the header counts all of them
    // whatever the search.
    EXPECT_EQ(text(view.summaryLabel()), "有効 3 / 全体 5");
    EXPECT_EQ(text(view.list()->countLabel()), "5件");
    EXPECT_FALSE(view.statusLabel()->isVisibleTo(&view));
    EXPECT_EQ(view.importButton()->toolTip().toStdString(), "辞書JSONを読み込む");
    EXPECT_EQ(view.exportButton()->toolTip().toStdString(), "辞書JSONを書き出す");
    test::expectSnapshot(tab.host, "dictionary-tab-entries");
    // The same in the dark appearance, to look at.
    tab.host.setPalette(Palette::dark());
    tab.host.grab().save(QString::fromStdString(test::snapshotPath("dictionary-tab-entries-dark")), "PNG");
    tab.host.setPalette(Palette::light());

    // A search narrows the list and its count, never the header's.
    typeSearch(view, QStringLiteral("k"));
    // "k" matches two of the five entries. The list count follows the search while the header
    // summary stays at 3 of 5.
    EXPECT_EQ(text(view.list()->countLabel()), "2件");
    EXPECT_EQ(text(view.summaryLabel()), "有効 3 / 全体 5");
    typeSearch(view, QStringLiteral("該当なし"));
    EXPECT_EQ(text(view.list()->countLabel()), "0件");
    EXPECT_EQ(text(view.list()->emptyLabel()), "一致する登録語がありません");
    // When nothing matches, the table is hidden and the empty-state label takes its place.
    EXPECT_FALSE(view.list()->table()->isVisibleTo(&view));
    test::expectSnapshot(tab.host, "dictionary-tab-no-match");

    // The search survives a reload and a save.
    f.awaitStatus([&] { view.reloadButton()->click(); f.model->setStatusMessage("x"); });
    EXPECT_EQ(view.list()->searchField()->text().toStdString(), "該当なし");
}

TEST(DictionaryManagementWidget, EmptyDictionaryAndTheHeaderStatusLine) {
    DictionaryViewFixture f(false);
    TabHost tab(f);
    EXPECT_EQ(text(tab.view.list()->emptyLabel()), "登録語がありません");
    EXPECT_EQ(text(tab.view.list()->countLabel()), "0件");
    // The message's line is kept while none shows: the form and the list under the
    // pointer stay where they are as messages come and go.
    const auto placeOf = [&](QWidget* widget) { return widget->mapTo(&tab.host, QPoint(0, 0)); };
    // Processing events first lets the layout settle, so the positions recorded next are final.
    QApplication::processEvents();
    const QPoint editor = placeOf(tab.view.editor());
    const QPoint list = placeOf(tab.view.list());
    // A status message shows the header line. The editor and the list must keep the same positions
    // they had while the line was empty.
    f.model->setStatusMessage("辞書を書き出しました（0件）");
    f.executor.runUntilIdle();
    QApplication::processEvents();
    EXPECT_TRUE(tab.view.statusLabel()->isVisibleTo(&tab.view));
    EXPECT_EQ(placeOf(tab.view.editor()), editor);
    EXPECT_EQ(placeOf(tab.view.list()), list);
    test::expectSnapshot(tab.host, "dictionary-tab-empty");
    // This status does not show in the header, which hides the line again without moving the form.
    f.model->setStatusMessage("Ready");
    f.executor.runUntilIdle();
    QApplication::processEvents();
    EXPECT_FALSE(tab.view.statusLabel()->isVisibleTo(&tab.view));
    EXPECT_EQ(placeOf(tab.view.editor()), editor);
}

TEST(DictionaryManagementWidget, SheetClosesOnlyByItsButtonAndReturnSaves) {
    DictionaryViewFixture f;
    QWidget window;
    window.setPalette(Palette::light());
    window.resize(900, 700);
    window.show();
    TranscriptionDictionarySheet sheet(*f.model, f.presenter, &window);
    sheet.show();
    sheet.activateWindow();
    // Waiting for activation makes the later focus check mean something on platforms that activate
    // windows later.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&sheet));
    f.executor.runUntilIdle();
    TranscriptionDictionaryManagementView& view = *sheet.managementView();
    // As a sheet the view is 760 by 540 and window-modal, and it gains a close button.
    EXPECT_EQ(sheet.size(), QSize(760, 540));
    EXPECT_EQ(sheet.windowModality(), Qt::WindowModal);
    ASSERT_NE(view.closeButton(), nullptr);
    test::expectSnapshot(sheet, "dictionary-sheet");

    // The surface has the focus; Return saves there, and the sheet stays open.
    TranscriptionDictionaryEditor& editor = *view.editor();
    EXPECT_EQ(QApplication::focusWidget(), editor.surfaceField());
    // The spaces around the surface are part of the typed draft. The store gains a sixth entry,
    // and the summary goes from 3 of 5 to 4 of 6.
    typeText(editor.surfaceField(), QStringLiteral("  名古屋 "));
    typeText(editor.aliasesField(), QStringLiteral("なごや | Nagoya"));
    // Pressing Return in the surface field saves the draft, the same as the add button does.
    f.awaitStatus([&] { QTest::keyClick(editor.surfaceField(), Qt::Key_Return); });
    EXPECT_EQ(f.model->statusMessage(), "辞書を更新しました");
    EXPECT_TRUE(sheet.isVisible());
    EXPECT_EQ(text(view.statusLabel()), "辞書を更新しました");
    EXPECT_EQ(text(view.summaryLabel()), "有効 4 / 全体 6");
    EXPECT_TRUE(editor.surfaceField()->text().isEmpty());  // a new draft once stored
    EXPECT_EQ(editor.saveButton()->text().toStdString(), "追加");
    // After a save the editor starts a new empty draft, so its button reads 追加 and stays disabled
    // until a surface is typed.
    EXPECT_FALSE(editor.saveButton()->isEnabled());

    view.closeButton()->click();
    EXPECT_FALSE(sheet.isVisible());
}

TEST(DictionaryManagementWidget, EditorFollowsTheDraftAndKeepsItWhenTheSaveFails) {
    DictionaryViewFixture f;
    TabHost tab(f);
    TranscriptionDictionaryManagementView& view = tab.view;
    TranscriptionDictionaryEditor& editor = *view.editor();
    const auto entries = f.model->transcriptionDictionaryEntries();

    // A row's text opens the entry; markup stays text.
    view.list()->table()->activate(view.list()->entryModel()->index(4, DictionaryEntryTableModel::textColumn));
    EXPECT_EQ(editor.surfaceField()->text().toStdString(), "<b>x</b>");
    // The edit column opens an entry as well. Every field of row 2 is loaded into the editor,
    // including its priority of 60.
    view.list()->table()->activate(view.list()->entryModel()->index(2, DictionaryEntryTableModel::editColumn));
    EXPECT_EQ(editor.surfaceField()->text().toStdString(), "Kestovy");
    EXPECT_EQ(editor.aliasesField()->text().toStdString(), "kesto | ケストビー");
    EXPECT_EQ(editor.readingField()->text().toStdString(), "けすとゔぃ");
    EXPECT_EQ(editor.categoryField()->text().toStdString(), "製品");
    EXPECT_EQ(editor.localeBox()->currentText().toStdString(), "日本語");  // no locale opens as ja-JP
    EXPECT_EQ(editor.priorityBox()->value(), 60);
    EXPECT_EQ(editor.notesField()->toPlainText().toStdString(), "会議録音アプリ");
    EXPECT_EQ(editor.saveButton()->text().toStdString(), "保存");
    test::expectSnapshot(tab.host, "dictionary-tab-editing");

    // The stepper stays within 0...100 in steps of 5.
    editor.priorityBox()->setValue(100);
    // Stepping up from 100 and down from 0 stays at the bounds, and one step up from 0 gives 5 in
    // the draft itself.
    editor.priorityBox()->stepUp();
    EXPECT_EQ(editor.priorityBox()->value(), 100);
    editor.priorityBox()->setValue(0);
    editor.priorityBox()->stepDown();
    EXPECT_EQ(editor.priorityBox()->value(), 0);
    editor.priorityBox()->stepUp();
    EXPECT_EQ(view.management().draft().priority, 5);

    // A store that cannot be written: what was typed stays, and the header says why.
    editor.clearButton()->click();
    // Putting a directory where the dictionary file goes makes the next write fail.
    std::filesystem::remove(f.temp / "dictionary.json");
    std::filesystem::create_directory(f.temp / "dictionary.json");
    typeText(editor.surfaceField(), QStringLiteral("札幌"));
    f.awaitStatus([&] { editor.saveButton()->click(); });
    // A failed save keeps the typed draft, and the header shows the model's error message.
    EXPECT_EQ(editor.surfaceField()->text().toStdString(), "札幌");
    EXPECT_TRUE(view.statusLabel()->isVisibleTo(&view));
    EXPECT_TRUE(text(view.statusLabel()).starts_with("Transcription dictionary could not be ")) << text(view.statusLabel());
}

// Text set by assistive tools (on-screen keyboards, voice input) reaches the draft as
// typed text does, so 追加 enables.
TEST(DictionaryManagementWidget, TextSetThroughAccessibilityEnablesAdd) {
    DictionaryViewFixture f(false);
    TabHost tab(f);
    TranscriptionDictionaryEditor& editor = *tab.view.editor();
    // With no surface the add button is disabled, and its disabled reason says a surface is
    // needed.
    test::expectDisabledFor(*editor.saveButton(), "追加には正式表記が必要です");
    QAccessibleInterface* field = QAccessible::queryAccessibleInterface(editor.surfaceField());
    ASSERT_NE(field, nullptr);
    ASSERT_NE(field->editableTextInterface(), nullptr);
    // Text inserted through the accessibility interface must update the draft, the same as typing
    // does, which enables add.
    field->editableTextInterface()->replaceText(0, 0, QStringLiteral("名古屋"));
    EXPECT_EQ(tab.view.management().draft().surface, "名古屋");
    EXPECT_EQ(editor.saveButton()->text().toStdString(), "追加");
    test::expectDisabledFor(*editor.saveButton(), {});
    // Setting a value through accessibility on the reading field updates the draft's reading too.
    QAccessible::queryAccessibleInterface(editor.readingField())->setText(QAccessible::Value, QStringLiteral("なごや"));
    EXPECT_EQ(tab.view.management().draft().reading, "なごや");
}

// The row being edited is drawn in the light selection tint, never the full highlight
// colour under which its switch and bin would fade.
TEST(DictionaryManagementWidget, TheCurrentRowStaysLightSoItsControlsRead) {
    DictionaryViewFixture f;
    TabHost tab(f);
    DictionaryEntryTable& table = *tab.view.list()->table();
    DictionaryEntryTableModel& rows = *tab.view.list()->entryModel();
    table.activate(rows.index(1, DictionaryEntryTableModel::textColumn));
    // The row is both activated into the editor and made current, and the assertion confirms it is
    // selected.
    table.setCurrentIndex(rows.index(1, 0));
    ASSERT_TRUE(table.selectionModel()->isRowSelected(1, {}));
    QApplication::processEvents();
    const QImage image = table.viewport()->grab().toImage();
    const QRect text = table.visualRect(rows.index(1, DictionaryEntryTableModel::textColumn));
    const QRect bin = table.visualRect(rows.index(1, DictionaryEntryTableModel::deleteColumn));
    for (const QPoint at : {QPoint(text.left() + 2, text.center().y()), QPoint(text.right() - 2, text.top() + 8),
                            QPoint(bin.right() - 14, bin.top() + 6)}) {
        // A lightness above 200 out of 255 at each sample point shows the row uses the light tint.
        // The points are the text cell's left and right edges and the bin's icon.
        EXPECT_GT(image.pixelColor(at).lightness(), 200) << at.x() << "," << at.y();
    }
    test::expectSnapshot(tab.host, "dictionary-tab-selected");
}

TEST(DictionaryManagementWidget, RowKeysAndCellsTheirActionsAndNames) {
    DictionaryViewFixture f;
    TabHost tab(f);
    TranscriptionDictionaryManagementView& view = tab.view;
    DictionaryEntryTable& table = *view.list()->table();
    DictionaryEntryTableModel& rows = *view.list()->entryModel();

    const struct {
        int column;
        const char* name;
        const char* tip;
    } cells[] = {{DictionaryEntryTableModel::enabledColumn, "有効", "無効にする"},
                 {DictionaryEntryTableModel::editColumn, "編集", "編集"},
                 {DictionaryEntryTableModel::deleteColumn, "削除", "削除"}};
    for (const auto& c : cells) {
        // Each control cell of the first row gives screen readers its name and shows a tooltip.
        // The switch's tooltip names the action it would take.
        EXPECT_EQ(rows.data(rows.index(0, c.column), Qt::AccessibleTextRole).toString().toStdString(), c.name);
        EXPECT_EQ(rows.data(rows.index(0, c.column), Qt::ToolTipRole).toString().toStdString(), c.tip);
    }
    // Row 3 is disabled in the sample data, so its switch offers to enable.
    EXPECT_EQ(rows.data(rows.index(3, DictionaryEntryTableModel::enabledColumn), Qt::ToolTipRole).toString().toStdString(),
              "有効にする");
    // Screen readers read the first cell's accessible text as the entry's fields joined by commas,
    // its locale shown as ja-JP.
    EXPECT_EQ(rows.data(rows.index(0, 0), Qt::AccessibleTextRole).toString().toStdString(),
              "東京, ja-JP, とうきょう, トーキョー, 地名");

    // Down to the second row, Space switches it off, Return opens it; Delete does nothing.
    table.setFocus();
    table.setCurrentIndex(rows.index(0, 0));
    QTest::keyClick(&table, Qt::Key_Down);
    EXPECT_EQ(table.currentIndex().row(), 1);
    // Space turns off the current entry, taking the enabled count from 3 to 2.
    f.awaitStatus([&] { QTest::keyClick(&table, Qt::Key_Space); });
    EXPECT_EQ(text(view.summaryLabel()), "有効 2 / 全体 5");
    // The Delete key removes nothing; entries are removed only through the bin cell.
    QTest::keyClick(&table, Qt::Key_Delete);
    f.executor.runUntilIdle();
    EXPECT_EQ(f.model->transcriptionDictionaryEntries().size(), 5u);
    // The row number is read again after the toggle, because the current row follows entry E2
    // wherever it now sits.
    const int tokyo = table.currentIndex().row();
    EXPECT_EQ(rows.entries().at(static_cast<std::size_t>(tokyo)).id, "E2");  // the current row follows its entry
    QTest::keyClick(&table, Qt::Key_Return);
    EXPECT_EQ(view.editor()->surfaceField()->text().toStdString(), "Tokyo");

    // A click on the bin deletes at once, and resets the editor that held the entry.
    const QRect bin = table.visualRect(rows.index(tokyo, DictionaryEntryTableModel::deleteColumn));
    // Clicking the bin deletes without asking. The editor had Tokyo open, so it is cleared.
    f.awaitStatus([&] { QTest::mouseClick(table.viewport(), Qt::LeftButton, {}, bin.center()); });
    EXPECT_EQ(f.model->transcriptionDictionaryEntries().size(), 4u);
    EXPECT_TRUE(view.editor()->surfaceField()->text().isEmpty());

    // A click on a switch asks for the opposite state.
    const QRect toggle = table.visualRect(rows.index(0, DictionaryEntryTableModel::enabledColumn));
    // Entry E1 was enabled, so clicking its switch stores it as disabled; the entry is then found
    // by id rather than by row.
    f.awaitStatus([&] { QTest::mouseClick(table.viewport(), Qt::LeftButton, {}, toggle.center()); });
    const auto& stored = f.model->transcriptionDictionaryEntries();
    const auto e1 = std::find_if(stored.begin(), stored.end(), [](const auto& entry) { return entry.id == "E1"; });
    ASSERT_NE(e1, stored.end());
    EXPECT_FALSE(e1->enabled);
}

TEST(DictionaryManagementWidget, ListKeepsItsPlaceThroughOtherChangesAndSwitches) {
    DictionaryViewFixture f;
    TabHost tab(f);
    // At 420 px tall the five rows overflow, which gives the table a scroll range to keep.
    tab.host.resize(780, 420);
    tab.view.resize(780, 420);
    QApplication::processEvents();
    DictionaryEntryTable& table = *tab.view.list()->table();
    QScrollBar& scroll = *table.verticalScrollBar();
    ASSERT_GT(scroll.maximum(), 0);
    scroll.setValue(scroll.maximum());
    const int bottom = scroll.value();

    // A status message that is not about the dictionary must not rebuild the rows or reset the
    // scroll position.
    f.model->setStatusMessage("Recording");  // not the dictionary's: the rows stay as they are
    f.executor.runUntilIdle();
    EXPECT_EQ(scroll.value(), bottom);
    const auto& rows = tab.view.list()->entryModel()->entries();
    // Toggling an entry keeps all five rows, so the scroll position at the bottom must survive the
    // change.
    f.awaitStatus([&] { table.activate(tab.view.list()->entryModel()->index(4, DictionaryEntryTableModel::enabledColumn)); });
    EXPECT_EQ(rows.size(), 5u);
    EXPECT_EQ(scroll.value(), bottom);
}

TEST(DictionaryManagementWidget, TabOrderRunsFromHeaderThroughEditorToList) {
    DictionaryViewFixture f;
    TabHost tab(f);
    TranscriptionDictionaryManagementView& view = tab.view;
    TranscriptionDictionaryEditor& editor = *view.editor();
    const std::vector<QWidget*> expected{view.importButton(), view.exportButton(), view.reloadButton(),
                                         editor.enabledSwitch(), editor.surfaceField(), editor.localeBox(),
                                         editor.categoryField(), editor.readingField(), editor.aliasesField(),
                                         editor.priorityBox(), editor.notesField(), editor.saveButton(),
                                         editor.clearButton(), view.list()->searchField(), view.list()->table()};
    // setText does not emit textEdited, so the signal is sent by hand to update the draft and
    // enable the save button.
    editor.surfaceField()->setText(QStringLiteral("x"));  // the save button takes part once enabled
    Q_EMIT editor.surfaceField()->textEdited(QStringLiteral("x"));
    for (std::size_t i = 1; i < expected.size(); ++i) {
        // The focus chain is walked from each expected widget. The next widget reached that takes
        // Tab focus must be the following entry in the list.
        QWidget* next = expected[i - 1]->nextInFocusChain();
        // Skips what is not a Tab stop, and the inner edit of a spin box.
        while (next != nullptr && next != expected[i] &&
               (!(next->focusPolicy() & Qt::TabFocus) || expected[i - 1]->isAncestorOf(next))) {
            next = next->nextInFocusChain();
        }
        EXPECT_EQ(next, expected[i]) << i;
    }
}

TEST(DictionaryFilePanels, ImportMergesExportWritesAndCancelDoesNothing) {
    DictionaryViewFixture f;
    TabHost tab(f);
    TranscriptionDictionaryManagementView& view = tab.view;

    view.importButton()->click();
    ASSERT_EQ(f.panels.requests.size(), 1u);
    const FilePanelRequest& open = f.panels.requests.back();
    EXPECT_EQ(open.kind, FilePanelRequest::Kind::open);
    EXPECT_EQ(open.title, "辞書を読み込む");
    EXPECT_EQ(open.prompt, "読み込む");
    EXPECT_EQ(open.types, (std::vector<FilePanelType>{{"JSON", "json"}}));
    EXPECT_FALSE(open.allowsFolderCreation);
    std::ofstream(f.temp / "two.json") << R"([{"surface": "新語", "id": "N1", "enabled": true, "aliases": [],
      "priority": 10, "notes": "", "created_at": "2026-01-01T00:00:00Z", "updated_at": "2026-01-01T00:00:00Z"},
      {"surface": "東京都", "id": "E1", "enabled": true, "aliases": [], "priority": 90, "notes": "",
      "created_at": "2026-01-01T00:00:00Z", "updated_at": "2026-01-01T00:00:00Z"}])";
    // The interim loading status is passed so the wait does not stop on it and goes on until the
    // final result.
    f.awaitStatus([&] { f.panels.answer(f.temp / "two.json"); }, "辞書を読み込んでいます");
    // The imported file has new entry N1 and entry E1, which is already stored. E1 is replaced and
    // N1 added, so five entries become six.
    EXPECT_EQ(f.model->statusMessage(), "辞書を読み込みました（6件）");  // E1 replaced, N1 added
    EXPECT_EQ(text(view.statusLabel()), "辞書を読み込みました（6件）");

    view.exportButton()->click();
    const FilePanelRequest& save = f.panels.requests.back();
    EXPECT_EQ(save.kind, FilePanelRequest::Kind::save);
    EXPECT_EQ(save.title, "辞書を書き出す");
    EXPECT_EQ(save.prompt, "書き出す");
    // The export panel suggests a file name and a json suffix, and allows new folders, which the
    // import panel does not.
    EXPECT_EQ(save.suggestedName, "kestovy-transcription-dictionary.json");
    EXPECT_EQ(save.defaultSuffix, "json");
    EXPECT_TRUE(save.allowsFolderCreation);
    f.awaitStatus([&] { f.panels.answer(f.temp / "out.json"); }, "辞書を書き出しています");
    EXPECT_EQ(f.model->statusMessage(), "辞書を書き出しました（6件）");
    EXPECT_TRUE(std::filesystem::exists(f.temp / "out.json"));

    // Cancelling either panel leaves everything as it was.
    f.model->setStatusMessage("unchanged");
    view.importButton()->click();
    // Answering null stands for a cancelled panel. Neither the import nor the export may change
    // the status message.
    f.panels.answer(std::nullopt);
    view.exportButton()->click();
    f.panels.answer(std::nullopt);
    f.executor.runUntilIdle();
    EXPECT_EQ(f.model->statusMessage(), "unchanged");
}

TEST(DictionaryFilePanels, QtDialogsAreSetUpAsAskedAndReportTheChoice) {
    test::TempDirectory temp;
    std::ofstream(temp / "dictionary.json") << "[]";
    QtFilePanels panels;
    std::vector<std::optional<std::filesystem::path>> answers;
    // Collects the visible file dialogs among the top-level widgets, so each check knows exactly
    // one dialog is open.
    const auto dialogs = [] {
        std::vector<QFileDialog*> found;
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (auto* d = qobject_cast<QFileDialog*>(w); d && d->isVisible()) found.push_back(d);
        }
        return found;
    };

    panels.present(RecordingFilePanelPresenter::importTranscriptionDictionaryRequest(),
                   [&](std::optional<std::filesystem::path> file) { answers.push_back(std::move(file)); });
    ASSERT_EQ(dialogs().size(), 1u);
    QFileDialog* open = dialogs().front();
    EXPECT_EQ(open->windowTitle().toStdString(), "辞書を読み込む");
    EXPECT_EQ(open->labelText(QFileDialog::Accept).toStdString(), "読み込む");
    EXPECT_EQ(open->fileMode(), QFileDialog::ExistingFile);
    EXPECT_EQ(open->acceptMode(), QFileDialog::AcceptOpen);
    EXPECT_EQ(open->nameFilters(), QStringList{QStringLiteral("JSON (*.json)")});
    EXPECT_TRUE(open->testOption(QFileDialog::ReadOnly));
    // The dialog is non-modal, so present returns while it is open and the answer comes later
    // through the completion.
    EXPECT_EQ(open->windowModality(), Qt::NonModal);
    // Rejecting the open dialog reports a null path as the first answer.
    open->reject();
    QApplication::processEvents();

    panels.present(RecordingFilePanelPresenter::exportTranscriptionDictionaryRequest(),
                   [&](std::optional<std::filesystem::path> file) { answers.push_back(std::move(file)); });
    ASSERT_EQ(dialogs().size(), 1u);
    QFileDialog* save = dialogs().front();
    EXPECT_EQ(save->acceptMode(), QFileDialog::AcceptSave);
    EXPECT_EQ(save->defaultSuffix().toStdString(), "json");
    EXPECT_FALSE(save->testOption(QFileDialog::ReadOnly));
    // The save dialog is writable and still asks before overwriting an existing file.
    EXPECT_FALSE(save->testOption(QFileDialog::DontConfirmOverwrite));
    save->setDirectory(QString::fromStdString(temp.path().string()));
    // Choosing a folder and a file name, then accepting, reports that path as the second answer.
    save->selectFile(QStringLiteral("new-dictionary.json"));
    static_cast<QDialog*>(save)->accept();
    QApplication::processEvents();

    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0], std::nullopt);
    ASSERT_TRUE(answers[1]);
    EXPECT_EQ(answers[1]->filename(), "new-dictionary.json");
}

// Qt's own texts of a file dialog read in the interface's language, every dialog
// starts in Downloads (the home folder without one), and the name column takes the room.
TEST(DictionaryFilePanels, DialogsReadInJapaneseStartInDownloadsAndFitTheirColumns) {
    test::TempDirectory home;
    // HOME and the config folder point at a temporary folder, so the start folder depends only on
    // what this test creates there.
    test::ScopedEnvironment environment{{"HOME", home.path().string()},
                                        {"XDG_CONFIG_HOME", (home / "config").string()}};
    QtFilePanels panels;
    const auto shownDialog = [] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (auto* d = qobject_cast<QFileDialog*>(w); d && d->isVisible()) return d;
        }
        return static_cast<QFileDialog*>(nullptr);
    };
    const auto folderOf = [](QFileDialog* dialog) { return dialog->directory().absolutePath().toStdString(); };

    panels.present(RecordingFilePanelPresenter::importTranscriptionDictionaryRequest(), {});
    QFileDialog* first = shownDialog();
    ASSERT_NE(first, nullptr);
    // With no Downloads folder yet, the dialog starts in the home folder.
    EXPECT_EQ(folderOf(first), home.path().string()) << "no Downloads: the home folder";
    first->reject();
    QApplication::processEvents();

    std::filesystem::create_directory(home / "Downloads");
    for (const FilePanelRequest& request : {RecordingFilePanelPresenter::importTranscriptionDictionaryRequest(),
                                            RecordingFilePanelPresenter::exportTranscriptionDictionaryRequest(),
                                            importAudioPanelRequest()}) {
        panels.present(request, {});
        QFileDialog* dialog = shownDialog();
        ASSERT_NE(dialog, nullptr) << request.title;
        EXPECT_EQ(folderOf(dialog), (home / "Downloads").string()) << request.title;
        // Qt's labels and buttons in Japanese beside our title and prompt.
        for (const char* name : {"lookInLabel", "fileNameLabel", "fileTypeLabel"}) {
            auto* label = dialog->findChild<QLabel*>(QLatin1String(name));
            ASSERT_NE(label, nullptr) << name;
            const QString text = label->text();
            // Japanese text is detected by any character at or above U+3000, where the CJK
            // punctuation, kana and kanji blocks begin.
            EXPECT_TRUE(std::any_of(text.begin(), text.end(), [](QChar c) { return c.unicode() >= 0x3000; }))
                << name << ": " << text.toStdString();
        }
        auto* buttons = dialog->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
        ASSERT_NE(buttons, nullptr);
        ASSERT_NE(buttons->button(QDialogButtonBox::Cancel), nullptr);
        EXPECT_EQ(buttons->button(QDialogButtonBox::Cancel)->text().toStdString(), "キャンセル");
        auto* details = dialog->findChild<QTreeView*>(QStringLiteral("treeView"));
        ASSERT_NE(details, nullptr);
        // The name column stretches and the size column fits its contents, and every dialog is at
        // least 760 px wide.
        EXPECT_EQ(details->header()->sectionResizeMode(0), QHeaderView::Stretch);
        EXPECT_EQ(details->header()->sectionResizeMode(1), QHeaderView::ResizeToContents);
        EXPECT_GE(dialog->width(), 760);
        // Only the save dialog is captured to an image, for visual inspection.
        if (request.kind == FilePanelRequest::Kind::save) {
            QApplication::processEvents();
            EXPECT_TRUE(dialog->grab().save(QString::fromStdString(test::snapshotPath("file-dialog-save"))));
        }
        dialog->reject();
        QApplication::processEvents();
    }
}

TEST(DictionaryManagementWidget, SettingsTabHoldsTheViewAndReloadsOnEachShow) {
    DictionaryViewFixture f;
    SettingsPaneModels models;
    models.appModel = f.model.get();
    models.filePanels = &f.presenter;
    // The view starts on the general tab, so the dictionary pane is built but not yet shown.
    KestovySettingsView settings(settingsPaneFactory(models), SettingsTab::general);
    settings.setPalette(Palette::light());
    settings.show();
    auto* view = dynamic_cast<TranscriptionDictionaryManagementView*>(settings.pane(SettingsTab::dictionary));
    ASSERT_NE(view, nullptr);

    // Stored behind the model's back: the next showing of the tab lists it.
    TranscriptionDictionaryEntry added = fixture::uiDictionaryEntries()[0];
    added.id = "X1";
    added.surface = "横浜";
    // The entry is written to the store directly, so only the reload on showing the tab can list
    // it.
    f.dictionary->upsert(added, host::Date{1'741'510'900});
    settings.selectTab(SettingsTab::dictionary);
    // Selecting the dictionary tab makes the pane reload from the store, which brings the count to
    // six.
    f.settle([&] { return f.model->transcriptionDictionaryEntries().size() == 6; });
    EXPECT_EQ(text(view->list()->countLabel()), "6件");
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy::ui
