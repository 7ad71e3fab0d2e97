#pragma once

#include "KestovyUI/Model/ConversationSectionState.hpp"
#include "KestovyUI/Model/LibraryDetailViewState.hpp"

#include <QTextBrowser>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>

class QDialog;
class QLineEdit;
class QMenu;
class QToolButton;

namespace host {
class Clock;
class MainExecutor;
}  // namespace host

namespace kestovy::ui {

class LibraryDetailPane;
class LoadingSection;
class SectionCard;
class SegmentedControl;
class StyledLabel;

struct ConversationActions {
    std::function<void(const std::string& segmentID, const std::string& matched, const std::string& replacement)>
        applyDictionarySuggestion;
    SpeakerEditActions speakers;
    std::function<void(ProofreadingExportFormat)> exportProofreading;
    std::function<void()> reproofread;
};

// One layer's rows as a read-only document. Rows enter it only as plain text; its
// links carry row indexes ("b:<row>" a speaker badge, "a:<row>:<n>" a suggestion's
// apply), never data.
class ConversationTextView : public QTextBrowser {
public:
    explicit ConversationTextView(QWidget* parent = nullptr);
    std::function<void(int row, QPoint globalPos)> onBadgeMenu;
    std::function<void(const QString& href)> onLink;
    // The row of the first block in view; -1 when empty.
    int firstVisibleRow() const;
    void scrollToRow(int row);
    // Height between `minimum` and `maximum` from the laid-out document.
    void fitHeight(int minimum, int maximum);
    // A new document for a rebuild, then shown in place of the old one.
    QTextDocument* freshDocument();
    void adopt(QTextDocument* fresh);

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    int contentHeight();

    int minimum_ = 120, maximum_ = 280;
};

// The detail pane's conversation card: header with the layer switch, count, copy and
// export menus; the original or the proofread layer; the speaker menus and dialogs.
class ConversationDetailSection : public QWidget {
public:
    ConversationDetailSection(const host::Clock& clock, host::MainExecutor& executor, QWidget* parent = nullptr);
    ~ConversationDetailSection() override;

    void setActions(ConversationActions actions) { actions_ = std::move(actions); }
    void setInputs(const ConversationInputs& inputs);

    const ConversationLayerSelection& layerSelection() const { return tracker_.selection(); }
    ConversationLayer shownLayer() const;
    bool didCopy() const { return copyMark_.isMarked(); }
    void copyText(const std::string& text);

    LoadingSection* loadingCard() const { return loading_; }
    SectionCard* card() const { return card_; }
    SegmentedControl* layerSwitch() const { return switch_; }
    StyledLabel* countLabel() const { return count_; }
    QToolButton* copyButton() const { return copy_; }
    QToolButton* exportButton() const { return export_; }
    ConversationTextView* originalView() const { return original_; }
    ConversationTextView* proofreadView() const { return proofread_; }
    QToolButton* changesToggle() const { return changesToggle_; }
    ConversationTextView* changesView() const { return changes_; }
    QWidget* proofreadLayer() const { return proofreadBox_; }
    QDialog* renameDialog() const { return renameDialog_; }
    QDialog* mergeDialog() const { return mergeDialog_; }
    // The speaker menu of a badge row of the shown layer; null for a row without one.
    QMenu* speakerMenu(int row);

private:
    void rebuildHeader();
    void rebuildOriginal();
    void rebuildProofread();
    void onLink(const QString& href);
    void showSpeakerMenu(int row, QPoint globalPos);
    void openRenameDialog();
    void openMergeDialog();

    const host::Clock& clock_;
    ConversationInputs inputs_;
    bool hasInputs_ = false;
    ConversationLayerTracker tracker_;
    CopyMark copyMark_;
    SpeakerEditState edits_;
    ConversationActions actions_;

    LoadingSection* loading_;
    SectionCard* card_;
    SegmentedControl* switch_;
    StyledLabel* count_;
    QToolButton* copy_;
    QToolButton* export_;
    ConversationTextView* original_;
    QWidget* proofreadBox_;
    QWidget* running_;
    QWidget* straddle_;
    QWidget* emptyNotice_;
    ConversationTextView* proofread_;
    QToolButton* changesToggle_;
    ConversationTextView* changes_;
    QDialog* renameDialog_ = nullptr;
    QLineEdit* renameField_ = nullptr;
    QDialog* mergeDialog_ = nullptr;
    std::unique_ptr<QMenu> menu_;
    bool changesShown_ = false;
};

// Puts a conversation section into the pane's slot and keeps it fed with the pane's
// inputs and focus requests; its re-proofread raises the pane's request first.
ConversationDetailSection* installConversationSection(LibraryDetailPane& pane, const host::Clock& clock,
                                                      host::MainExecutor& executor, ConversationActions actions);

}  // namespace kestovy::ui
