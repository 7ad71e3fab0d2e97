#pragma once

#include "KestovyRecordingImport/RecordingArtifactChannel.hpp"
#include "KestovyUI/Model/LibraryList.hpp"
#include "KestovyUI/Model/LibraryWindowInputs.hpp"
#include "KestovyUI/Model/ProofreadingExport.hpp"
#include "KestovyUI/Views/RecordingDetailHeader.hpp"

#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>

class QDialog;
class QMessageBox;

namespace host {
class Clock;
}

namespace kestovy::ui {

class CapabilityLimitationBanner;
class FailureNoticeBanner;
class LibraryCommandBar;
class LibrarySidebar;
class PermissionSetupBanner;
class RecordingFilePanelPresenter;
class SpeakerDiarizationIntroSheet;

// Where the detail pane goes: made once with the actions (each reads the selected
// recording when it runs and does nothing without one), then given new inputs on every
// change of the model. Without a factory the slot stays empty.
struct LibraryDetailPaneSlot {
    std::function<QWidget*(QWidget* parent, const RecordingDetailActions& actions)> make;
    std::function<void(QWidget* pane, const LibraryDetailInputs& inputs)> update;
};

// The library window's content: the command bar, the permission and capability
// banners, and the sidebar beside the detail pane. It holds the window's own view
// state (search text, filter, the deletion waiting for confirmation, the sheets) and
// forwards every action to the model's actions, the file panels or its sheets.
class KestovyRecordingLibraryWindowView final : public QWidget {
public:
    struct Hooks {
        LibraryDetailPaneSlot detailPane;
        // The transcription dictionary's sheet, shown window-modal over the view.
        std::function<QDialog*(QWidget* parent)> makeDictionarySheet;
        std::string hubBaseURL;  // for the diarization sheet's repository link
        std::function<void(QWidget* over)> showLicences;
        // The rows' clock and the day headings; the user's when empty.
        std::string localeID;
        std::optional<host::TimeZone> zone;
    };

    KestovyRecordingLibraryWindowView(LibraryWindowActions& actions, RecordingFilePanelPresenter& panels,
                                      const host::Clock& clock, Hooks hooks, QWidget* parent = nullptr);
    ~KestovyRecordingLibraryWindowView() override;

    void apply(const LibraryWindowInputs& inputs);
    QSize sizeHint() const override { return {1180, 760}; }
    void setLevels(std::span<const float> levels);

    // View state.
    const std::string& searchText() const { return searchText_; }
    RecordingLibraryFilter filter() const { return filter_; }
    const std::optional<std::string>& pendingDeleteSessionID() const { return pendingDeleteSessionID_; }
    bool isDictionaryPresented() const { return dictionarySheet_ != nullptr; }
    const std::optional<DiarizationIntroItem>& diarizationIntroItem() const { return introItem_; }
    // What the sidebar was last given.
    const std::vector<RecordingDayGroup>& groupedRecordings() const { return groups_; }
    const LibraryWindowInputs& inputs() const { return inputs_; }

    // The pane's actions (also what a test drives).
    const RecordingDetailActions& paneActions() const { return paneActions_; }
    void diarizeSelectedRecording();

    LibraryCommandBar* commandBar() const { return commandBar_; }
    LibrarySidebar* sidebar() const { return sidebar_; }
    QWidget* detailPane() const { return pane_; }
    PermissionSetupBanner* permissionBanner() const { return permissionBanner_; }
    CapabilityLimitationBanner* capabilityBanner() const { return capabilityBanner_; }
    // The last failure of work started here (an import, フォルダ, an export, a summary).
    FailureNoticeBanner* failureBanner() const { return failureBanner_; }
    QMessageBox* deleteConfirmation() const { return deleteDialog_; }
    SpeakerDiarizationIntroSheet* diarizationIntroSheet() const { return introSheet_; }
    QDialog* dictionarySheet() const { return dictionarySheet_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    // True when the list's rows changed whether the selection is among them.
    bool refreshList();
    void updatePane();
    void presentDictionary();
    void confirmDelete();
    enum class ToldFailure { none, import, reveal, operation };
    void showFailure(ToldFailure kind, const std::string& title, const std::string& message);
    void hideFailure();
    void showIntroSheet(const DiarizationIntroItem& item);
    void closeIntroSheet();
    std::optional<std::string> selectedID() const;

    LibraryWindowActions& actions_;
    RecordingFilePanelPresenter& panels_;
    const host::Clock& clock_;
    Hooks hooks_;
    LibraryWindowInputs inputs_;
    LibraryListIndex listIndex_;
    std::vector<RecordingDayGroup> groups_;
    // What the list was last made from; the same again leaves it as it is.
    struct ListedState {
        std::shared_ptr<const RecordingList> recordings;
        bool isListed;
        std::string searchText;
        RecordingLibraryFilter filter;
        std::optional<std::string> selectedSessionID;
        std::size_t diagnosticsCount;
        std::shared_ptr<const std::map<std::string, RecordingOperationStatus>> operationStatuses;
        std::string zone;         // of the headings and clocks
        std::string processZone;  // of the default titles
        std::optional<double> today;
        bool operator==(const ListedState& other) const;
    };
    std::optional<ListedState> listed_;
    // The pane shows the selection only while the list shows it: a search or filter
    // that hides it leaves nothing to act on by mistake.
    bool selectionListed_ = false;

    std::string searchText_;
    RecordingLibraryFilter filter_ = RecordingLibraryFilter::all;
    std::optional<std::string> pendingDeleteSessionID_;
    std::optional<DiarizationIntroItem> introItem_;
    // Bumped by each diarize request: an answer about the model's state for an older
    // request is dropped.
    std::shared_ptr<int> decisionGeneration_ = std::make_shared<int>(0);

    RecordingDetailActions paneActions_;
    LibraryCommandBar* commandBar_;
    QWidget* permissionRow_;
    PermissionSetupBanner* permissionBanner_;
    QWidget* capabilityRow_;
    CapabilityLimitationBanner* capabilityBanner_;
    QWidget* failureRow_;
    FailureNoticeBanner* failureBanner_;
    ToldFailure toldFailure_ = ToldFailure::none;  // what the banner shows now
    std::uint64_t toldImportFailure_ = 0;          // the serial of the last import failure shown
    std::uint64_t toldOperationNotice_ = 0;        // the serial of the last export or summary notice shown
    LibrarySidebar* sidebar_;
    QWidget* pane_;
    QMessageBox* deleteDialog_ = nullptr;
    SpeakerDiarizationIntroSheet* introSheet_ = nullptr;
    QDialog* dictionarySheet_ = nullptr;
};

}  // namespace kestovy::ui
