#pragma once

#include "KestovyUI/Model/ModelChangeNotifier.hpp"
#include "KestovyUI/Model/RecordingSettingsViewState.hpp"

#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

class QButtonGroup;
class QMessageBox;
class QPushButton;
class QRadioButton;

namespace kestovy {
class AppSettingsModel;
class DiarizationModelControl;
}  // namespace kestovy

namespace kestovy::ui {

class ChangeBridge;
class StyledLabel;

// A titled group of radio buttons with the selected option's explanation under it.
class SettingsRadioGroupView final : public QWidget {
    Q_OBJECT
public:
    SettingsRadioGroupView(const SettingsRadioGroup& group, QWidget* parent = nullptr);

    void apply(const SettingsRadioGroup& group);
    QRadioButton* option(int index) const { return options_.at(static_cast<std::size_t>(index)); }
    StyledLabel* helpLabel() const { return help_; }

Q_SIGNALS:
    void chosen(int index);

private:
    QButtonGroup* buttons_;
    std::vector<QRadioButton*> options_;
    StyledLabel* help_;
};

// The "録音" tab: default source, microphone processing and transcription language,
// and the diarization model's state with its deletion and the licence notices.
class RecordingSettingsPane final : public QWidget {
    Q_OBJECT
public:
    // transcribableLanguages: what this system's recogniser transcribes (absent: not known).
    RecordingSettingsPane(AppSettingsModel& model, DiarizationModelControl& diarization,
                          std::function<void(QWidget*)> showLicences, QWidget* parent = nullptr,
                          std::optional<std::vector<TranscribeLocale>> transcribableLanguages = std::nullopt);

    // Asks the diarization model's state again; the status reads "確認中…" meanwhile.
    void reloadDiarizationModelState();
    // Opens the deletion confirmation (the "モデルを削除" button's action).
    void confirmDeletion();

    SettingsRadioGroupView* sourceGroup() const { return source_; }
    SettingsRadioGroupView* micProcessingGroup() const { return micProcessing_; }
    SettingsRadioGroupView* languageGroup() const { return language_; }
    StyledLabel* diarizationStatusLabel() const { return status_; }
    QPushButton* deleteButton() const { return delete_; }
    QPushButton* licencesButton() const { return licences_; }
    QMessageBox* deletionAlert() const { return alert_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void refresh();

    AppSettingsModel& model_;
    DiarizationModelControl& diarization_;
    std::function<void(QWidget*)> showLicences_;
    std::optional<std::vector<TranscribeLocale>> transcribableLanguages_;
    ChangeBridge* bridge_;
    ModelChangeNotifier::Subscription subscription_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    bool loading_ = true;
    ModelAssetState diarizationState_ = ModelAssetNotInstalled{};

    SettingsRadioGroupView* source_;
    SettingsRadioGroupView* micProcessing_;
    SettingsRadioGroupView* language_;
    StyledLabel* status_;
    QPushButton* delete_;
    QPushButton* licences_;
    QMessageBox* alert_ = nullptr;
};

}  // namespace kestovy::ui
