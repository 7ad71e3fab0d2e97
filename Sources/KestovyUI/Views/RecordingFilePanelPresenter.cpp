/*
 * Shows file open and save panels and hands the confirmed path to the application model.
 * QtFilePanels turns each FilePanelRequest into a non-native, self-deleting QFileDialog and calls
 * the completion once the dialog finishes. RecordingFilePanelPresenter builds the requests for the
 * dictionary and library flows. For saves, it passes the chosen name through resolveSaveName, and
 * a refused name is told to the user and the panel shown again. The model is reached through weak
 * pointers, so a model released before the user confirms is skipped. Completions run after
 * present() has returned, so the presenter captured in them must outlive its open panels.
 */
#include "KestovyUI/Views/RecordingFilePanelPresenter.hpp"

#include "KestovyUI/Model/AppModel.hpp"

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHeaderView>
#include <QMessageBox>
#include <QStandardPaths>
#include <QStringList>
#include <QTreeView>

namespace kestovy::ui {
namespace {

// QString::fromStdString reads the bytes as UTF-8, so titles, prompts and names must be UTF-8
// encoded.
QString qtext(const std::string& text) { return QString::fromStdString(text); }

// Shared by both dictionary requests; its suffix also becomes the export panel's default suffix.
const FilePanelType jsonType{"JSON", "json"};

// The file list's columns: the name takes the room the others leave, which keep the
// width of their contents.
void fitColumns(QFileDialog& dialog) {
    // The list is looked up by object name inside Qt's widget-based dialog. If it is not found,
    // the dialog keeps its own column sizing.
    auto* details = dialog.findChild<QTreeView*>(QStringLiteral("treeView"));
    if (details == nullptr) return;
    QHeaderView* header = details->header();
    // With the last section no longer stretching, column 0 alone takes the slack while the size,
    // type and date columns fit their contents.
    header->setStretchLastSection(false);
    header->setSectionResizeMode(QHeaderView::ResizeToContents);
    header->setSectionResizeMode(0, QHeaderView::Stretch);
}

}  // namespace

QString QtFilePanels::startFolder() {
    const QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    // An empty result or a path that is not an existing directory falls back to the home folder.
    if (!downloads.isEmpty() && QFileInfo(downloads).isDir()) return downloads;
    return QDir::homePath();
}

void QtFilePanels::present(const FilePanelRequest& request, Completion completion) {
    // With no parent the panel is a top-level window; WA_DeleteOnClose frees it after it closes,
    // which also drops the finished connection below because the dialog is its context object.
    auto* dialog = new QFileDialog(nullptr, qtext(request.title));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // Qt's own dialog, so the title and the confirming button read as asked on every
    // desktop.
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    // Open panels accept only an existing file; save panels accept any typed name, and QFileDialog
    // confirms before overwriting.
    if (request.kind == FilePanelRequest::Kind::open) {
        dialog->setAcceptMode(QFileDialog::AcceptOpen);
        dialog->setFileMode(QFileDialog::ExistingFile);
    } else {
        dialog->setAcceptMode(QFileDialog::AcceptSave);
        dialog->setFileMode(QFileDialog::AnyFile);
    }
    // Read-only: no new folders, renames or deletions from inside the panel.
    dialog->setOption(QFileDialog::ReadOnly, !request.allowsFolderCreation);
    dialog->setLabelText(QFileDialog::Accept, qtext(request.prompt));
    // Every panel starts in Downloads, where exports land, never in the process's
    // working folder.
    dialog->setDirectory(startFolder());
    // An empty suggested name leaves the name field blank.
    if (!request.suggestedName.empty()) dialog->selectFile(qtext(request.suggestedName));
    // Qt appends the default suffix to a typed name that has none: with suffix "json", "notes"
    // becomes "notes.json".
    if (!request.defaultSuffix.empty()) dialog->setDefaultSuffix(qtext(request.defaultSuffix));
    QStringList filters;
    for (const FilePanelType& type : request.types) {
        // Each type becomes one filter such as "JSON (*.json)".
        filters << QStringLiteral("%1 (*.%2)").arg(qtext(type.name), qtext(type.suffix));
    }
    // With no types the dialog keeps Qt's default filter.
    if (!filters.isEmpty()) dialog->setNameFilters(filters);
    // The completion is moved into the slot, which runs once, when the dialog is accepted or
    // rejected.
    QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, completion = std::move(completion)](int result) {
        std::optional<std::filesystem::path> chosen;
        const QStringList files = dialog->selectedFiles();
        // A rejected dialog or an empty selection yields no path; only the first selected file is
        // used.
        if (result == QDialog::Accepted && !files.isEmpty()) {
            // QFile::encodeName gives the file-system's local 8-bit encoding, so the path bytes
            // match the name on disk.
            chosen = std::filesystem::path(QFile::encodeName(files.front()).toStdString());
        }
        // An empty completion is allowed and simply not called.
        if (completion) completion(std::move(chosen));
    });
    fitColumns(*dialog);
    // The panel is at least 760 × 480, and larger if its size hint asks for more.
    dialog->resize(dialog->sizeHint().expandedTo(QSize(760, 480)));
    // show() does not block: present() returns before the user chooses, and the choice arrives
    // through the finished slot.
    dialog->show();
}

// QMessageBox::warning runs its own event loop, so a save panel shown again after a refusal
// appears only after this box is dismissed.
void QtFilePanels::refuse(const std::string& message) { QMessageBox::warning(nullptr, QString(), qtext(message)); }

// weak_from_this yields an empty weak pointer unless the model is owned by a shared_ptr; then
// every call below does nothing.
AppModelFilePanelTarget::AppModelFilePanelTarget(AppModel& model) : model_(model.weak_from_this()) {}

void AppModelFilePanelTarget::importAudio(const std::filesystem::path& source, RecordingArtifactChannel channel) {
    // The lock is taken on each call, so a model destroyed since construction is skipped without
    // error.
    if (const auto model = model_.lock()) model->importAudio(source, channel);
}

void AppModelFilePanelTarget::exportRecording(const std::string& sessionID, RecordingArtifactChannel channel,
                                              const std::filesystem::path& destination) {
    if (const auto model = model_.lock()) model->exportRecording(sessionID, channel, destination);
}

void AppModelFilePanelTarget::exportProofreadingText(const std::string& sessionID,
                                                     const std::filesystem::path& destination,
                                                     ProofreadingExportFormat format) {
    if (const auto model = model_.lock()) model->exportProofreadingText(sessionID, destination, format);
}

// A null target makes the three library flows drop the user's choice; the dictionary flows do not
// use it.
RecordingFilePanelPresenter::RecordingFilePanelPresenter(FilePanels& panels, FilePanelTarget* target)
    : panels_(panels), target_(target) {}

FilePanelRequest RecordingFilePanelPresenter::importTranscriptionDictionaryRequest() {
    FilePanelRequest request;
    // Open panel limited to JSON files, with no suggested name or suffix.
    request.kind = FilePanelRequest::Kind::open;
    request.title = "辞書を読み込む";
    request.prompt = "読み込む";
    request.types = {jsonType};
    return request;
}

FilePanelRequest RecordingFilePanelPresenter::exportTranscriptionDictionaryRequest() {
    FilePanelRequest request;
    request.kind = FilePanelRequest::Kind::save;
    request.title = "辞書を書き出す";
    request.prompt = "書き出す";
    // Save panel with a suggested file name. The JSON default suffix completes a bare name, and
    // allowsFolderCreation clears the read-only option so folders can be made from the panel.
    request.suggestedName = "kestovy-transcription-dictionary.json";
    request.types = {jsonType};
    request.defaultSuffix = jsonType.suffix;
    request.allowsFolderCreation = true;
    return request;
}

void RecordingFilePanelPresenter::presentImportTranscriptionDictionary(AppModel& model) {
    panels_.present(importTranscriptionDictionaryRequest(),
                    [weak = model.weak_from_this()](std::optional<std::filesystem::path> file) {
                        const auto model = weak.lock();
                        // A cancelled panel or a model already gone ends the flow silently.
                        if (!model || !file) return;
                        // Import always merges into the existing dictionary.
                        model->importTranscriptionDictionary(*file, TranscriptionDictionaryImportStrategy::merge);
                    });
}

void RecordingFilePanelPresenter::presentExportTranscriptionDictionary(AppModel& model) {
    panels_.present(exportTranscriptionDictionaryRequest(),
                    [weak = model.weak_from_this()](std::optional<std::filesystem::path> file) {
                        const auto model = weak.lock();
                        if (!model || !file) return;
                        model->exportTranscriptionDictionary(*file);
                    });
}

void RecordingFilePanelPresenter::presentImportAudio() {
    // Captures this, so the presenter must stay alive while the panel is open.
    panels_.present(importAudioPanelRequest(), [this](std::optional<std::filesystem::path> file) {
        // An imported file always becomes the microphone channel of the new recording.
        if (file && target_) target_->importAudio(*file, RecordingArtifactChannel::mic);
    });
}

void RecordingFilePanelPresenter::presentExport(const std::string& sessionID, RecordingArtifactChannel channel) {
    // sessionID and channel are captured by value, so a selection change while the panel is open
    // does not redirect the export.
    presentSave(exportPanelRequest(sessionID, channel), [this, sessionID, channel](const std::filesystem::path& path) {
        if (target_) target_->exportRecording(sessionID, channel, path);
    });
}

void RecordingFilePanelPresenter::presentExportProofreading(const std::string& sessionID,
                                                            ProofreadingExportFormat format) {
    presentSave(exportProofreadingPanelRequest(sessionID, format),
                [this, sessionID, format](const std::filesystem::path& path) {
                    if (target_) target_->exportProofreadingText(sessionID, path, format);
                });
}

void RecordingFilePanelPresenter::presentSave(FilePanelRequest request,
                                              std::function<void(const std::filesystem::path&)> confirm) {
    // The request is copied into the slot because the argument no longer exists when the user
    // confirms, and the retry needs it again.
    panels_.present(request, [this, request, confirm](std::optional<std::filesystem::path> chosen) {
        if (!chosen) return;
        // resolveSaveName checks the chosen name against the request's types; a name it accepts,
        // possibly with an extension added, goes to confirm at once.
        if (const std::optional<std::filesystem::path> path = resolveSaveName(*chosen, request.types)) {
            confirm(*path);
            return;
        }
        // Refused, for example "take.xyz" when no type has that suffix: the reason is shown, then
        // the same panel reopens with "take.xyz" prefilled so the user can correct it. This
        // repeats until an accepted name or a cancel.
        panels_.refuse(saveExtensionRefusedMessage(request.types));
        FilePanelRequest again = request;
        again.suggestedName = chosen->filename().string();
        // This is not deep recursion: present() returns at once, so each retry starts from a fresh
        // finished signal.
        presentSave(std::move(again), confirm);
    });
}

}  // namespace kestovy::ui
