/*
 * Lays out the library window's content: a command bar, three banner rows, a searchable sidebar
 * list and a detail pane. It turns the user's actions into calls on LibraryWindowActions or the
 * file-panel presenter. apply() keeps the latest inputs and pushes them to the bar, banners, list
 * and pane. refreshList() rebuilds the sidebar only when a ListedState snapshot differs, and
 * reports whether the selected recording entered or left the filtered list so the pane is updated
 * only then. Pane actions use selectedID(), which names the shown recording only while it passes
 * the current search and filter. The dictionary sheet, the delete confirmation and the diarization
 * intro sheet are window-modal, one of each at a time.
 */
#include "KestovyUI/Views/RecordingLibraryWindowView.hpp"

#include "Host/Time/Clock.hpp"
#include "Host/Time/LocalTime.hpp"
#include "KestovyUI/Model/PermissionBannerViewState.hpp"
#include "KestovyUI/Views/DialogSizing.hpp"
#include "KestovyUI/Views/LibraryCommandBar.hpp"
#include "KestovyUI/Views/LibrarySidebar.hpp"
#include "KestovyUI/Views/Palette.hpp"
#include "KestovyUI/Views/PermissionBanners.hpp"
#include "KestovyUI/Views/PillButton.hpp"
#include "KestovyUI/Views/RecordingFilePanelPresenter.hpp"
#include "KestovyUI/Views/SegmentedControl.hpp"
#include "KestovyUI/Views/SpeakerDiarizationIntroSheet.hpp"

#include <QDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace kestovy::ui {
namespace {

QFrame* divider(QWidget* parent, QFrame::Shape shape) {
    auto* line = new QFrame(parent);
    line->setFrameShape(shape);
    line->setFrameShadow(QFrame::Plain);
    line->setProperty("decorative", true);
    return line;
}

// A banner padded 18 at the sides and 12 below on the bar material.
QWidget* bannerRow(QWidget* parent, QWidget* banner) {
    auto* row = new QWidget(parent);
    // Auto-fill paints the row's palette background behind the banner.
    row->setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(row);
    layout->setContentsMargins(18, 0, 18, 12);
    layout->addWidget(banner);
    // Rows start hidden; apply() and showFailure() show them.
    row->hide();
    return row;
}

}  // namespace

KestovyRecordingLibraryWindowView::KestovyRecordingLibraryWindowView(LibraryWindowActions& actions,
                                                                     RecordingFilePanelPresenter& panels,
                                                                     const host::Clock& clock, Hooks hooks,
                                                                     QWidget* parent)
    : QWidget(parent), actions_(actions), panels_(panels), clock_(clock), hooks_(std::move(hooks)) {
    setMinimumSize(980, 620);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // The braced list fills the bar's actions by position: reload, dictionary, audio import,
    // start, stop and source change.
    commandBar_ = new LibraryCommandBar(
        clock, {[this] { actions_.reload(); }, [this] { presentDictionary(); }, [this] { panels_.presentImportAudio(); },
                [this] { actions_.startRecording(); }, [this] { actions_.stopRecording(); },
                [this](RecordingSource source) {
                    // inputs_ holds the last model state; reapplying it right after the change
                    // shows a source the model refused as unchanged.
                    actions_.selectRecordingSource(source);
                    // A refused change reads back the model's source at once.
                    commandBar_->apply(commandBarState(inputs_.commandBar), inputs_.selectedSource);
                }},
        this);
    column->addWidget(commandBar_);

    permissionBanner_ = new PermissionSetupBanner(clock, BannerStyle::library);
    permissionBanner_->setAction([this] { actions_.requestPermissions(); });
    permissionRow_ = bannerRow(this, permissionBanner_);
    column->addWidget(permissionRow_);
    capabilityBanner_ = new CapabilityLimitationBanner(BannerStyle::library);
    capabilityRow_ = bannerRow(this, capabilityBanner_);
    column->addWidget(capabilityRow_);
    // Work started here that fails is told here, the latest failure only.
    failureBanner_ = new FailureNoticeBanner(BannerStyle::library);
    // Closing only hides the banner; the kept serials stop the same failure from reappearing.
    failureBanner_->setCloseAction([this] { hideFailure(); });
    failureRow_ = bannerRow(this, failureBanner_);
    column->addWidget(failureRow_);
    column->addWidget(divider(this, QFrame::HLine));

    auto* split = new QHBoxLayout;
    split->setSpacing(0);
    sidebar_ = new LibrarySidebar(clock, {[this](const std::string& text) {
                                       searchText_ = text;
                                       // A search change rebuilds the list; the pane is redrawn
                                       // only when the selection entered or left the results.
                                       if (refreshList()) updatePane();
                                   },
                                   [this](RecordingLibraryFilter filter) {
                                       filter_ = filter;
                                       // The filter is echoed back so the sidebar's control shows
                                       // the one in use.
                                       sidebar_->setFilter(filter);
                                       if (refreshList()) updatePane();
                                   },
                                   [this](const std::string& id) { actions_.selectRecording(id); }},
                                  this);
    split->addWidget(sidebar_);
    split->addWidget(divider(this, QFrame::VLine));

    // Evaluated at each call, so every pane action uses the selection current at the time of the
    // click.
    const auto selected = [this] { return selectedID(); };
    paneActions_.transcribe = [this, selected] {
        if (const auto id = selected()) actions_.transcribeRecording(*id);
    };
    paneActions_.summarize = [this, selected] {
        if (const auto id = selected()) actions_.summarizeRecording(*id);
    };
    paneActions_.proofread = [this, selected] {
        if (const auto id = selected()) actions_.proofreadRecording(*id);
    };
    paneActions_.diarize = [this] { diarizeSelectedRecording(); };
    paneActions_.reveal = [this, selected] {
        if (const auto id = selected()) {
            // The answer comes later; the window may have closed by then.
            actions_.revealRecording(*id, [window = QPointer<KestovyRecordingLibraryWindowView>(this)](
                                              const RevealFailure& failure) {
                // The QPointer becomes null when the view is destroyed, so a late answer is
                // dropped.
                if (window) {
                    window->showFailure(ToldFailure::reveal, revealFailureTitle, revealFailureMessage(failure));
                }
            });
        }
    };
    paneActions_.remove = [this, selected] {
        // The recording is noted when the dialog opens, so a selection change while it is open
        // does not change what is deleted.
        pendingDeleteSessionID_ = selected();
        if (pendingDeleteSessionID_) confirmDelete();
    };
    paneActions_.exportChannel = [this, selected](RecordingArtifactChannel channel) {
        if (const auto id = selected()) panels_.presentExport(*id, channel);
    };
    paneActions_.exportProofreading = [this, selected](ProofreadingExportFormat format) {
        if (const auto id = selected()) panels_.presentExportProofreading(*id, format);
    };
    paneActions_.updateTitle = [this, selected](std::optional<std::string> title) {
        if (const auto id = selected()) actions_.setRecordingCustomTitle(*id, title);
    };
    // A missing hook or a null result leaves an empty placeholder, so the layout and tab order
    // still have a pane.
    pane_ = hooks_.detailPane.make ? hooks_.detailPane.make(this, paneActions_) : nullptr;
    if (pane_ == nullptr) pane_ = new QWidget(this);
    pane_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    // Stretch factor 1 gives the pane all width the sidebar leaves.
    split->addWidget(pane_, 1);
    column->addLayout(split, 1);

    // Tab: command bar, banners, search, filter, list, pane.
    setTabOrder(commandBar_->recordButton(), permissionBanner_->button());
    setTabOrder(permissionBanner_->button(), failureBanner_->closeButton());
    setTabOrder(failureBanner_->closeButton(), sidebar_->searchField());
    setTabOrder(sidebar_->list(), pane_);
    // A first pass with the default inputs sets every part's initial state.
    apply(inputs_);
}

KestovyRecordingLibraryWindowView::~KestovyRecordingLibraryWindowView() = default;

std::optional<std::string> KestovyRecordingLibraryWindowView::selectedID() const {
    // None when nothing is selected or the selection is filtered out of the list.
    if (!selectionListed_ || !inputs_.detail.recording) return std::nullopt;
    return inputs_.detail.recording->sessionID;
}

void KestovyRecordingLibraryWindowView::apply(const LibraryWindowInputs& inputs) {
    inputs_ = inputs;
    commandBar_->apply(commandBarState(inputs.commandBar), inputs.selectedSource);

    permissionRow_->setVisible(inputs.hasBlockingPermissionIssue);
    // The banner state is computed only while the row is visible.
    if (inputs.hasBlockingPermissionIssue) {
        permissionBanner_->setState(permissionBannerState(inputs.permissionSnapshot, AppPermissionRequirements::all(),
                                                          inputs.isRequestingPermissions));
    }
    capabilityRow_->setVisible(inputs.transcriptionUnavailableMessage.has_value());
    if (inputs.transcriptionUnavailableMessage) {
        capabilityBanner_->setHeader(transcriptionUnavailableTitle, *inputs.transcriptionUnavailableMessage,
                                     transcriptionUnavailableSymbol);
    }
    // Each import failure is told once; the next import starting takes it away.
    if (inputs.importFailure && inputs.importFailure->serial != toldImportFailure_) {
        toldImportFailure_ = inputs.importFailure->serial;
        showFailure(ToldFailure::import, std::string(audioImportFailureTitle), inputs.importFailure->message);
    } else if (!inputs.importFailure && toldFailure_ == ToldFailure::import) {
        hideFailure();
    }
    // Exports and summaries asked for here that failed or were refused, told the same way.
    if (inputs.operationNotice && inputs.operationNotice->serial != toldOperationNotice_) {
        toldOperationNotice_ = inputs.operationNotice->serial;
        showFailure(ToldFailure::operation, inputs.operationNotice->title, inputs.operationNotice->message);
    } else if (!inputs.operationNotice && toldFailure_ == ToldFailure::operation) {
        hideFailure();
    }
    // The result is ignored here because the detail itself may have changed, so the pane is always
    // updated.
    refreshList();
    updatePane();
}

bool KestovyRecordingLibraryWindowView::ListedState::operator==(const ListedState& other) const {
    return recordings == other.recordings && isListed == other.isListed && searchText == other.searchText
           && filter == other.filter && selectedSessionID == other.selectedSessionID
           && diagnosticsCount == other.diagnosticsCount
           && (operationStatuses == other.operationStatuses
               || (operationStatuses && other.operationStatuses && *operationStatuses == *other.operationStatuses))
           && zone == other.zone && processZone == other.processZone && today == other.today;
}

bool KestovyRecordingLibraryWindowView::refreshList() {
    // The zone comes from the hooks or the system; the locale decides day headings and search
    // matching.
    const LibraryCalendar calendar{clock_.now(), hooks_.zone.value_or(host::TimeZone::current()), hooks_.localeID};
    // Most changes of the model touch no row (a detail loaded, a banner, the command
    // bar): with thousands of rows, regrouping and redrawing them would be the change's
    // main cost. The day counts too: its headings name today and yesterday.
    ListedState listed{inputs_.recordings,        inputs_.isListed,          searchText_,
                       filter_,                   inputs_.selectedSessionID, inputs_.diagnosticsCount,
                       inputs_.operationStatuses, calendar.zone.identifier(), host::TimeZone::current().identifier(),
                       std::nullopt};
    try {
        // Today's start is part of the snapshot, so crossing midnight regroups the list even with
        // no other change.
        listed.today = host::startOfDay(calendar.now, calendar.zone).secondsSince1970;
    } catch (const std::exception&) {
        // No calendar form for now: compared as unknown, the headings' own fallback.
    }
    // Unchanged snapshot: no regrouping or redraw, and the selection's listed state is unchanged
    // too.
    if (listed_ && *listed_ == listed) return false;
    listed_ = std::move(listed);

    const RecordingList& recordings = *inputs_.recordings;
    // Indices of recordings that pass the search text and filter, in the order the index returns
    // them.
    const std::vector<std::size_t> filtered = listIndex_.filtered(recordings, searchText_, filter_, hooks_.localeID);
    // The previous value is kept so the return reports a change in either direction.
    const bool wasListed = std::exchange(
        selectionListed_, inputs_.selectedSessionID && std::any_of(filtered.begin(), filtered.end(), [&](std::size_t i) {
                              return recordings[i].sessionID == *inputs_.selectedSessionID;
                          }));
    groups_ = listIndex_.grouped(recordings, filtered, calendar);
    LibrarySidebarContent content;
    content.recordings = inputs_.recordings;
    content.isListed = inputs_.isListed;
    content.groups = groups_;
    content.selectedSessionID = inputs_.selectedSessionID;
    content.operationStatuses = inputs_.operationStatuses;
    // Metrics cover all recordings, not only the filtered ones.
    content.metrics = LibraryMetrics::of(recordings);
    content.diagnosticsCount = inputs_.diagnosticsCount;
    content.localeID = hooks_.localeID;
    content.zone = calendar.zone;
    sidebar_->setContent(content);
    // True only when the selected recording has entered or left the filtered list.
    return wasListed != selectionListed_;
}

void KestovyRecordingLibraryWindowView::updatePane() {
    if (!hooks_.detailPane.update) return;
    if (selectionListed_) {
        hooks_.detailPane.update(pane_, inputs_.detail);
        return;
    }
    // An unlisted selection is shown as the detail with no recording.
    hooks_.detailPane.update(pane_, detailWithoutRecording(inputs_.detail));
}

void KestovyRecordingLibraryWindowView::setLevels(std::span<const float> levels) { commandBar_->setLevels(levels); }

void KestovyRecordingLibraryWindowView::presentDictionary() {
    // At most one sheet: another request while it is open, or with no hook, is ignored.
    if (dictionarySheet_ != nullptr || !hooks_.makeDictionarySheet) return;
    dictionarySheet_ = hooks_.makeDictionarySheet(this);
    if (dictionarySheet_ == nullptr) return;
    dictionarySheet_->setWindowModality(Qt::WindowModal);
    dictionarySheet_->setAttribute(Qt::WA_DeleteOnClose);
    // The pointer is cleared when the sheet finishes, before WA_DeleteOnClose deletes it.
    connect(dictionarySheet_, &QDialog::finished, this, [this] { dictionarySheet_ = nullptr; });
    dictionarySheet_->open();
}

void KestovyRecordingLibraryWindowView::confirmDelete() {
    // A second delete request while the dialog is open is ignored, and the first recording noted
    // stays pending.
    if (deleteDialog_ != nullptr) return;
    deleteDialog_ = new QMessageBox(this);
    deleteDialog_->setAttribute(Qt::WA_DeleteOnClose);
    deleteDialog_->setWindowModality(Qt::WindowModal);
    deleteDialog_->setIcon(QMessageBox::Warning);
    deleteDialog_->setWindowTitle(QString::fromUtf8(deleteConfirmationTitle));
    deleteDialog_->setText(QString::fromUtf8(deleteConfirmationTitle));
    deleteDialog_->setInformativeText(QString::fromUtf8(deleteConfirmationMessage));
    QPushButton* remove = deleteDialog_->addButton(QString::fromUtf8(deleteConfirmationDelete), QMessageBox::DestructiveRole);
    QPushButton* cancel = deleteDialog_->addButton(QString::fromUtf8(deleteConfirmationCancel), QMessageBox::RejectRole);
    remove->setAccessibleName(QString::fromUtf8(deleteConfirmationDelete));
    cancel->setAccessibleName(QString::fromUtf8(deleteConfirmationCancel));
    // Cancel is both the default and the escape button, so Enter or Esc never deletes.
    deleteDialog_->setDefaultButton(cancel);
    deleteDialog_->setEscapeButton(cancel);
    fitMessageBoxToText(*deleteDialog_);
    connect(deleteDialog_, &QMessageBox::finished, this, [this, remove] {
        // Whatever closed the dialog, the deletion waiting is settled now; the session
        // deleted is the one noted when it opened.
        const bool confirmed = deleteDialog_->clickedButton() == remove;
        const std::optional<std::string> pending = std::exchange(pendingDeleteSessionID_, std::nullopt);
        deleteDialog_ = nullptr;
        if (confirmed && pending) actions_.deleteRecording(*pending);
    });
    deleteDialog_->open();
}

void KestovyRecordingLibraryWindowView::showFailure(ToldFailure kind, const std::string& title,
                                                    const std::string& message) {
    // Only one failure is kept: a new one replaces the banner's title and message.
    toldFailure_ = kind;
    failureBanner_->setHeader(title, message, "exclamationmark.triangle");
    failureRow_->show();
}

void KestovyRecordingLibraryWindowView::hideFailure() {
    toldFailure_ = ToldFailure::none;
    failureRow_->hide();
}

void KestovyRecordingLibraryWindowView::diarizeSelectedRecording() {
    if (!selectedID()) return;
    // The session is captured now, because the model's answer arrives later and the selection may
    // change.
    const std::string sessionID = inputs_.detail.recording->sessionID;
    const bool showsOption = offersMicSelfOnlyOption(*inputs_.detail.recording);
    // A weak token; the answer is dropped once it has expired, as it does when the view is
    // destroyed.
    const std::weak_ptr<int> alive = decisionGeneration_;
    actions_.diarizationModelState([this, alive, sessionID, showsOption](ModelAssetState state) {
        if (alive.expired()) return;
        // The decision is either to diarize at once or to show the intro sheet with the given
        // item.
        const DiarizationDecision decision =
            diarizationDecision(sessionID, showsOption, state, actions_.isLowMemoryMachine());
        if (const auto* now = std::get_if<DiarizeNow>(&decision)) {
            // Diarizing at once never assumes the microphone holds only the user's voice.
            actions_.diarizeRecording(now->sessionID, false);
            return;
        }
        showIntroSheet(std::get<DiarizationIntroItem>(decision));
    });
}

void KestovyRecordingLibraryWindowView::showIntroSheet(const DiarizationIntroItem& item) {
    // Any open intro sheet is replaced by the new one.
    closeIntroSheet();
    introItem_ = item;
    SpeakerDiarizationIntroSheet::Actions sheetActions;
    sheetActions.confirm = [this](bool micIsSelfOnly) {
        // The item is taken once, so a repeated confirm finds none and diarizes nothing.
        const std::optional<DiarizationIntroItem> confirmed = std::exchange(introItem_, std::nullopt);
        closeIntroSheet();
        if (confirmed) actions_.diarizeRecording(confirmed->sessionID, micIsSelfOnly);
    };
    sheetActions.cancel = [this] {
        introItem_.reset();
        closeIntroSheet();
    };
    sheetActions.showLicences = hooks_.showLicences;
    introSheet_ = new SpeakerDiarizationIntroSheet(item.mode, actions_.isLowMemoryMachine(), item.showsMicSelfOnlyOption,
                                                   hooks_.hubBaseURL, std::move(sheetActions), this,
                                                   actions_.isDiarizationModelSourceConfigured());
    introSheet_->setWindowModality(Qt::WindowModal);
    introSheet_->open();
}

void KestovyRecordingLibraryWindowView::closeIntroSheet() {
    if (introSheet_ == nullptr) return;
    // The pointer is cleared first and the sheet hidden; its deletion is deferred because confirm
    // and cancel run inside the sheet's own handlers.
    SpeakerDiarizationIntroSheet* sheet = std::exchange(introSheet_, nullptr);
    sheet->hide();
    sheet->deleteLater();
}

void KestovyRecordingLibraryWindowView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // The window background comes from the palette role, filled over the whole view.
    painter.fillRect(rect(), Palette::color(ColorRole::windowBackground, palette()));
}

}  // namespace kestovy::ui
