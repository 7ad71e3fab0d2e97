#include "KestovyUI/Views/RecordingFilePanelPresenter.hpp"

#include "KestovyUI/Model/AppModel.hpp"

#include <QFile>
#include <QFileDialog>
#include <QStringList>

namespace kestovy::ui {
namespace {

QString qtext(const std::string& text) { return QString::fromStdString(text); }

const FilePanelType jsonType{"JSON", "json"};

}  // namespace

void QtFilePanels::present(const FilePanelRequest& request, Completion completion) {
    auto* dialog = new QFileDialog(nullptr, qtext(request.title));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // Qt's own dialog, so the title and the confirming button read as asked on every
    // desktop.
    dialog->setOption(QFileDialog::DontUseNativeDialog);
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
    if (!request.suggestedName.empty()) dialog->selectFile(qtext(request.suggestedName));
    if (!request.defaultSuffix.empty()) dialog->setDefaultSuffix(qtext(request.defaultSuffix));
    QStringList filters;
    for (const FilePanelType& type : request.types) {
        filters << QStringLiteral("%1 (*.%2)").arg(qtext(type.name), qtext(type.suffix));
    }
    if (!filters.isEmpty()) dialog->setNameFilters(filters);
    QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, completion = std::move(completion)](int result) {
        std::optional<std::filesystem::path> chosen;
        const QStringList files = dialog->selectedFiles();
        if (result == QDialog::Accepted && !files.isEmpty()) {
            chosen = std::filesystem::path(QFile::encodeName(files.front()).toStdString());
        }
        if (completion) completion(std::move(chosen));
    });
    dialog->show();
}

RecordingFilePanelPresenter::RecordingFilePanelPresenter(FilePanels& panels) : panels_(panels) {}

FilePanelRequest RecordingFilePanelPresenter::importTranscriptionDictionaryRequest() {
    FilePanelRequest request;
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
                        if (!model || !file) return;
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

}  // namespace kestovy::ui
