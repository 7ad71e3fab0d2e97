/*
 * Builds the recording settings tab from a computed view state: three radio groups, then a
 * diarization section with a status line, a delete button and a licence button. Every change flows
 * through refresh, which reads the settings model plus the pane's own loading_ and
 * diarizationState_ fields, computes a fresh view state and pushes it into the widgets. Triggers
 * include a radio click, a model notification relayed by the bridge, or an answer about the
 * diarization model. The diarization state is asked for on each programmatic show and again after
 * a deletion. Asynchronous answers hold a weak reference to alive_, so any that arrive after the
 * pane is destroyed are dropped.
 */
#include "KestovyUI/Views/RecordingSettingsPane.hpp"

#include "KestovyUI/Model/AppSettingsModel.hpp"
#include "KestovyUI/Model/DiarizationModelControl.hpp"
#include "KestovyUI/Views/DialogSizing.hpp"
#include "KestovyUI/Views/ChangeBridge.hpp"
#include "KestovyUI/Views/Palette.hpp"
#include "KestovyUI/Views/SettingsForm.hpp"
#include "KestovyUI/Views/StyledLabel.hpp"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QShowEvent>
#include <QVBoxLayout>

namespace kestovy::ui {

// Each button's id in the group is its option's index, so chosen carries an index into
// group.options. The pane maps that index onto lists in the same order.
SettingsRadioGroupView::SettingsRadioGroupView(const SettingsRadioGroup& group, QWidget* parent)
    : QWidget(parent), buttons_(new QButtonGroup(this)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    auto* title = new StyledLabel(TextStyle::body, QFont::Normal, {ColorRole::primary, 1.0}, this);
    title->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    title->setPlainText(group.title);
    row->addWidget(title, 0, Qt::AlignTop);
    row->addStretch(1);
    auto* column = new QVBoxLayout;
    column->setSpacing(4);
    // Buttons are only ever created here, so the number of options is fixed by the first group
    // given.
    for (std::size_t i = 0; i < group.options.size(); ++i) {
        auto* option = new QRadioButton(QString::fromStdString(group.options[i].label), this);
        option->setFont(textFont(TextStyle::body));
        option->setAccessibleName(QString::fromStdString(group.title + " " + group.options[i].label));
        buttons_->addButton(option, static_cast<int>(i));
        options_.push_back(option);
        column->addWidget(option);
    }
    row->addLayout(column);
    layout->addLayout(row);
    help_ = makeCaptionLine(this);
    layout->addWidget(help_);
    // idClicked is emitted for clicks, not for setChecked, so the checks that apply makes during
    // refresh never loop back into the model.
    QObject::connect(buttons_, &QButtonGroup::idClicked, this, [this](int id) { Q_EMIT chosen(id); });
    // Sets the initial checked option and help text through the same path that later updates use.
    apply(group);
}

// Only the first min(buttons, options) entries are touched; extra options in a later group are
// ignored. Text and accessible name are rewritten only when the label changed. An option is never
// unchecked here: the exclusive group unchecks the others when one is checked, and a group with no
// selected option keeps the previous check.
void SettingsRadioGroupView::apply(const SettingsRadioGroup& group) {
    for (std::size_t i = 0; i < options_.size() && i < group.options.size(); ++i) {
        const QString label = QString::fromStdString(group.options[i].label);
        if (options_[i]->text() != label) {
            options_[i]->setText(label);
            options_[i]->setAccessibleName(QString::fromStdString(group.title + " " + group.options[i].label));
        }
        if (group.options[i].selected) options_[i]->setChecked(true);
    }
    help_->setPlainText(group.help);
}

RecordingSettingsPane::RecordingSettingsPane(AppSettingsModel& model, DiarizationModelControl& diarization,
                                             std::function<void(QWidget*)> showLicences, QWidget* parent,
                                             std::optional<std::vector<TranscribeLocale>> transcribableLanguages)
    : QWidget(parent),
      model_(model),
      diarization_(diarization),
      showLicences_(std::move(showLicences)),
      transcribableLanguages_(std::move(transcribableLanguages)),
      bridge_(new ChangeBridge(this)) {
    // Built from empty inputs only to lay out the widgets. The refresh at the end of the
    // constructor replaces them with the model's values.
    const RecordingSettingsViewState initial = recordingSettingsViewState({});
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(14);

    auto addGroup = [&](const SettingsRadioGroup& group) {
        auto* section = new SettingsSection({}, this);
        auto* view = new SettingsRadioGroupView(group, section->card());
        section->rows()->addWidget(view);
        layout->addWidget(section);
        return view;
    };
    source_ = addGroup(initial.source);
    micProcessing_ = addGroup(initial.micProcessing);
    language_ = addGroup(initial.language);

    auto* section = new SettingsSection(diarizationSectionHeader, this);
    QWidget* card = section->card();
    auto* statusRow = new QHBoxLayout;
    statusRow->setSpacing(8);
    auto* label = new StyledLabel(TextStyle::body, QFont::Normal, {ColorRole::primary, 1.0}, card);
    label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    label->setPlainText(diarizationRowLabel);
    status_ = new StyledLabel(TextStyle::body, QFont::Normal, {ColorRole::secondary, 1.0}, card);
    status_->setSingleLine(false);
    status_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    statusRow->addWidget(label);
    statusRow->addStretch(1);
    statusRow->addWidget(status_, 1);
    section->rows()->addLayout(statusRow);
    auto* buttons = new QHBoxLayout;
    delete_ = new QPushButton(QString::fromUtf8(deleteDiarizationButton), card);
    delete_->setAccessibleName(delete_->text());
    QPalette destructive = delete_->palette();
    // Only the button text takes the red role, taken from this pane's palette, to mark the action
    // as destructive.
    destructive.setColor(QPalette::ButtonText, Palette::color(ColorRole::red, palette()));
    delete_->setPalette(destructive);
    licences_ = new QPushButton(QString::fromUtf8(licenceNoticesButton), card);
    licences_->setAccessibleName(licences_->text());
    buttons->addWidget(delete_);
    buttons->addWidget(licences_);
    buttons->addStretch(1);
    section->rows()->addLayout(buttons);
    auto* help = makeCaptionLine(card);
    help->setPlainText(diarizationHelp);
    section->rows()->addWidget(help);
    layout->addWidget(section);
    layout->addStretch(1);

    QObject::connect(source_, &SettingsRadioGroupView::chosen, this, [this](int index) {
        // at() throws std::out_of_range if the group shows more options than allRecordingSources
        // has. The group must list sources in that order for the index to pick the one clicked.
        model_.setDefaultRecordingSource(allRecordingSources().at(static_cast<std::size_t>(index)));
        refresh();
    });
    QObject::connect(micProcessing_, &SettingsRadioGroupView::chosen, this, [this](int index) {
        model_.setMicProcessingMode(micProcessingModes().at(static_cast<std::size_t>(index)));
        refresh();
    });
    QObject::connect(language_, &SettingsRadioGroupView::chosen, this, [this](int index) {
        model_.setTranscriptionLocale(TranscribeLocale::selectableLocales().at(static_cast<std::size_t>(index)));
        refresh();
    });
    QObject::connect(delete_, &QPushButton::clicked, this, [this] { confirmDeletion(); });
    QObject::connect(licences_, &QPushButton::clicked, this, [this] {
        if (showLicences_) showLicences_(this);
    });
    QObject::connect(bridge_, &ChangeBridge::changed, this, [this] { refresh(); });
    // The subscription lives as long as the pane, so model changes keep reaching refresh through
    // the bridge until the pane is destroyed.
    subscription_ = model_.subscribe(bridge_->notifier());
    refresh();
}

void RecordingSettingsPane::refresh() {
    RecordingSettingsInputs inputs;
    inputs.source = model_.defaultRecordingSource();
    inputs.micProcessing = model_.micProcessingMode();
    inputs.language = model_.transcriptionLocale();
    inputs.transcribableLanguages = transcribableLanguages_;
    inputs.loadingDiarizationState = loading_;
    inputs.diarizationState = diarizationState_;
    inputs.diarizationVersion = diarization_.diarizationModelVersion();
    const RecordingSettingsViewState state = recordingSettingsViewState(inputs);
    source_->apply(state.source);
    micProcessing_->apply(state.micProcessing);
    language_->apply(state.language);
    status_->setPlainText(state.diarizationStatus);
    delete_->setVisible(state.showsDeleteButton);
}

void RecordingSettingsPane::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Spontaneous shows come from the window system, such as restoring a minimised window, so only
    // a show made by the program asks the diarization model again.
    if (!event->spontaneous()) reloadDiarizationModelState();
}

void RecordingSettingsPane::reloadDiarizationModelState() {
    // The loading flag is set and shown before asking, so the status reads as loading until the
    // answer arrives. If the answer comes synchronously, the callback clears it before this method
    // returns.
    loading_ = true;
    refresh();
    std::weak_ptr<bool> alive = alive_;
    diarization_.diarizationModelState([this, alive](ModelAssetState state) {
        // The pane may have been destroyed while the request was pending; the expired weak pointer
        // stops the callback from touching its members.
        if (alive.expired()) return;
        diarizationState_ = std::move(state);
        loading_ = false;
        refresh();
    });
}

void RecordingSettingsPane::confirmDeletion() {
    // The alert is built once and reopened on later clicks. The captured remove pointer therefore
    // always refers to this alert's delete button.
    if (alert_ == nullptr) {
        alert_ = new QMessageBox(QMessageBox::Warning, QString::fromUtf8(deleteDiarizationTitle),
                                 QString::fromUtf8(deleteDiarizationMessage), QMessageBox::NoButton, this);
        alert_->setWindowModality(Qt::WindowModal);
        auto* remove = alert_->addButton(QStringLiteral("削除"), QMessageBox::DestructiveRole);
        auto* cancel = alert_->addButton(QStringLiteral("キャンセル"), QMessageBox::RejectRole);
        // Cancel is both the default and the escape button, so pressing Enter or Esc never deletes
        // the model.
        alert_->setDefaultButton(cancel);
        alert_->setEscapeButton(cancel);
        fitMessageBoxToText(*alert_);
        QObject::connect(alert_, &QMessageBox::buttonClicked, this, [this, remove](QAbstractButton* button) {
            if (button != remove) return;
            std::weak_ptr<bool> alive = alive_;
            diarization_.deleteDiarizationModel([this, alive] {
                // After deletion the state is asked again, which shows loading and then the new
                // state, hiding the delete button if the view state says so.
                if (!alive.expired()) reloadDiarizationModelState();
            });
        });
    }
    // open() shows the window-modal alert without blocking; the choice is handled by the
    // buttonClicked connection above.
    alert_->open();
}

}  // namespace kestovy::ui
