#pragma once

#include "KestovyUI/Model/ModelChangeNotifier.hpp"
#include "KestovyUI/Model/TranscriptionDictionaryManagement.hpp"
#include "KestovyUI/Views/ChangeBridge.hpp"

#include <QDialog>
#include <QWidget>

#include <functional>
#include <memory>

class QComboBox;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;

namespace kestovy {
class AppModel;
}

namespace kestovy::ui {

class RecordingFilePanelPresenter;
class SettingsSwitch;
class StyledLabel;
class TranscriptionDictionaryEntryList;

// The form that adds or edits one dictionary entry. It edits its own copy of the
// draft and reports each change; a new draft from outside replaces every field.
class TranscriptionDictionaryEditor final : public QWidget {
public:
    struct Actions {
        std::function<void(const TranscriptionDictionaryDraft&)> edited;
        std::function<void()> save;
        std::function<void()> reset;
    };

    TranscriptionDictionaryEditor(const TranscriptionDictionaryDraft& draft, Actions actions, QWidget* parent = nullptr);

    void setDraft(const TranscriptionDictionaryDraft& draft);
    const TranscriptionDictionaryDraft& draft() const { return draft_; }

    QLineEdit* surfaceField() const { return surface_; }
    QComboBox* localeBox() const { return locale_; }
    QLineEdit* categoryField() const { return category_; }
    QLineEdit* readingField() const { return reading_; }
    QLineEdit* aliasesField() const { return aliases_; }
    QSpinBox* priorityBox() const { return priority_; }
    QPlainTextEdit* notesField() const { return notes_; }
    SettingsSwitch* enabledSwitch() const { return enabled_; }
    QPushButton* saveButton() const { return save_; }
    QPushButton* clearButton() const { return clear_; }
    // The widgets Tab visits, in order.
    QList<QWidget*> focusChain() const;

protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void changed();
    void drawIcons();
    void renderState();

    TranscriptionDictionaryDraft draft_;
    Actions actions_;
    bool filling_ = false;
    StyledLabel* title_;
    SettingsSwitch* enabled_;
    QLineEdit* surface_;
    QComboBox* locale_;
    QLineEdit* category_;
    QLineEdit* reading_;
    QLineEdit* aliases_;
    QSpinBox* priority_;
    QPlainTextEdit* notes_;
    QPushButton* save_ = nullptr;
    QPushButton* clear_ = nullptr;
};

// The dictionary's one management view: header with counts, import, export and
// reload and the dictionary status line; the editor beside the searchable list. It
// reloads the dictionary each time it is shown. With a close action (the sheet) it
// has a 閉じる button; the settings tab has none.
class TranscriptionDictionaryManagementView final : public QWidget {
public:
    TranscriptionDictionaryManagementView(AppModel& model, RecordingFilePanelPresenter& panels,
                                          std::function<void()> closeAction = {}, QWidget* parent = nullptr);
    ~TranscriptionDictionaryManagementView() override;

    TranscriptionDictionaryManagement& management() { return *management_; }
    TranscriptionDictionaryEditor* editor() const { return editor_; }
    TranscriptionDictionaryEntryList* list() const { return list_; }
    StyledLabel* summaryLabel() const { return summary_; }
    StyledLabel* statusLabel() const { return status_; }
    QPushButton* importButton() const { return import_; }
    QPushButton* exportButton() const { return export_; }
    QPushButton* reloadButton() const { return reload_; }
    QPushButton* closeButton() const { return close_; }

    // Redraws the header and the list from the model (on each change of it).
    void render();

protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void drawIcons();

    AppModel& model_;
    std::unique_ptr<TranscriptionDictionaryManagement> management_;
    StyledLabel* summary_;
    StyledLabel* status_;
    QPushButton* close_ = nullptr;
    QPushButton* import_ = nullptr;
    QPushButton* export_ = nullptr;
    QPushButton* reload_ = nullptr;
    TranscriptionDictionaryEditor* editor_;
    TranscriptionDictionaryEntryList* list_;
    ChangeBridge changes_;
    ModelChangeNotifier::Subscription subscription_;
};

// The management view as a window-modal sheet of 760 by 540 with 閉じる. Return never
// closes it (it saves from the surface field).
class TranscriptionDictionarySheet final : public QDialog {
public:
    TranscriptionDictionarySheet(AppModel& model, RecordingFilePanelPresenter& panels, QWidget* parent = nullptr);

    TranscriptionDictionaryManagementView* managementView() const { return view_; }

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    TranscriptionDictionaryManagementView* view_;
};

}  // namespace kestovy::ui
