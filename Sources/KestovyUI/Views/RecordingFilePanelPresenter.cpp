#include "KestovyUI/Views/RecordingFilePanelPresenter.hpp"

#include "KestovyUI/Model/AppModel.hpp"

#include <QFileDialog>
#include <QMessageBox>
#include <QStringList>

#include <memory>

namespace kestovy::ui {
namespace {

QString nameFilter(const FilePanelFileType& type) {
    QStringList patterns;
    for (const std::string& extension : type.extensions) patterns << QStringLiteral("*.") + QString::fromStdString(extension);
    return QString::fromStdString(type.name) + QStringLiteral(" (") + patterns.join(QLatin1Char(' ')) + QLatin1Char(')');
}

}  // namespace

void QtFilePanelRunner::run(const FilePanelRequest& request, Completion completion) {
    auto* dialog = new QFileDialog(parent_);
    dialog->setWindowModality(Qt::NonModal);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    if (request.kind == FilePanelRequest::Kind::open) {
        dialog->setAcceptMode(QFileDialog::AcceptOpen);
        dialog->setFileMode(QFileDialog::ExistingFile);
    } else {
        dialog->setAcceptMode(QFileDialog::AcceptSave);
        dialog->setFileMode(QFileDialog::AnyFile);
    }
    dialog->setOption(QFileDialog::ReadOnly, !request.canCreateDirectories);
    dialog->setWindowTitle(QString::fromStdString(request.title));
    dialog->setLabelText(QFileDialog::Accept, QString::fromStdString(request.prompt));
    if (request.suggestedName) dialog->selectFile(QString::fromStdString(*request.suggestedName));
    QStringList filters;
    for (const FilePanelFileType& type : request.allowedTypes) filters << nameFilter(type);
    if (!filters.isEmpty()) dialog->setNameFilters(filters);
    if (request.kind == FilePanelRequest::Kind::save && !request.allowedTypes.empty()
        && !request.allowedTypes.front().extensions.empty()) {
        dialog->setDefaultSuffix(QString::fromStdString(request.allowedTypes.front().extensions.front()));
    }
    QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, completion](int result) {
        std::optional<std::filesystem::path> chosen;
        const QStringList files = dialog->selectedFiles();
        if (result == QDialog::Accepted && !files.isEmpty()) chosen = std::filesystem::path(files.front().toStdString());
        if (completion) completion(chosen);
    });
    dialog->open();
}

void QtFilePanelRunner::refuse(const std::string& message) {
    QMessageBox::warning(parent_, QString(), QString::fromStdString(message));
}

void AppModelFilePanelTarget::importAudio(const std::filesystem::path& source, RecordingArtifactChannel channel) {
    model_.importAudio(source, channel);
}

void AppModelFilePanelTarget::exportRecording(const std::string& sessionID, RecordingArtifactChannel channel,
                                              const std::filesystem::path& destination) {
    model_.exportRecording(sessionID, channel, destination);
}

void AppModelFilePanelTarget::exportProofreadingText(const std::string& sessionID,
                                                     const std::filesystem::path& destination,
                                                     ProofreadingExportFormat format) {
    model_.exportProofreadingText(sessionID, destination, format);
}

void RecordingFilePanelPresenter::presentImportAudio() {
    runner_.run(importAudioPanelRequest(), [this](std::optional<std::filesystem::path> chosen) {
        if (chosen) target_.importAudio(*chosen, RecordingArtifactChannel::mic);
    });
}

void RecordingFilePanelPresenter::presentExport(const std::string& sessionID, RecordingArtifactChannel channel) {
    presentSave(exportPanelRequest(sessionID, channel), [this, sessionID, channel](const std::filesystem::path& path) {
        target_.exportRecording(sessionID, channel, path);
    });
}

void RecordingFilePanelPresenter::presentExportProofreading(const std::string& sessionID,
                                                            ProofreadingExportFormat format) {
    presentSave(exportProofreadingPanelRequest(sessionID, format),
                [this, sessionID, format](const std::filesystem::path& path) {
                    target_.exportProofreadingText(sessionID, path, format);
                });
}

void RecordingFilePanelPresenter::presentSave(FilePanelRequest request,
                                              std::function<void(const std::filesystem::path&)> confirm) {
    runner_.run(request, [this, request, confirm](std::optional<std::filesystem::path> chosen) {
        if (!chosen) return;
        const SaveNameVerdict verdict = resolveSaveName(*chosen, request.allowedTypes);
        if (verdict.path) {
            confirm(*verdict.path);
            return;
        }
        runner_.refuse(saveExtensionRefusedMessage(request.allowedTypes));
        FilePanelRequest again = request;
        again.suggestedName = chosen->filename().string();
        presentSave(std::move(again), confirm);
    });
}

}  // namespace kestovy::ui
