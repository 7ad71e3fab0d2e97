/*
 * Builds the update tab from two setting sections and fills every value from
 * updaterSettingsViewState in refresh(). The first section holds the version, the status title
 * with an optional detail line, the last-check row and the check button. The second holds the two
 * automatic-update switches. refresh() runs once at construction, on each model observer
 * notification and after each switch click, so the widgets always show the model's view state
 * rather than their own toggled state. The observer is registered in the constructor and removed
 * in the destructor, because its callback captures this.
 */
#include "KestovyUI/Views/UpdaterSettingsPane.hpp"

#include "KestovyUI/Views/Palette.hpp"
#include "KestovyUI/Views/ReasonToolTip.hpp"
#include "KestovyUI/Views/SettingsForm.hpp"
#include "KestovyUI/Views/StyledLabel.hpp"
#include "KestovyUI/Views/SymbolIcons.hpp"
#include "KestovyUpdater/AppUpdaterModel.hpp"

#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

namespace kestovy::ui {
namespace {

// Makes the left-hand caption of a row, in the same body style and primary colour as the values
// beside it.
StyledLabel* rowTitle(const char* text, QWidget* parent) {
    auto* label = new StyledLabel(TextStyle::body, QFont::Normal, {ColorRole::primary, 1.0}, parent);
    label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    label->setPlainText(text);
    return label;
}

}  // namespace

UpdaterSettingsPane::UpdaterSettingsPane(AppUpdaterModel& model, std::string localeID, host::TimeZone zone,
                                         QWidget* parent)
    : QWidget(parent), model_(model), localeID_(std::move(localeID)), zone_(std::move(zone)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(14);

    // The empty argument gives the section no heading; all rows are parented to its card.
    auto* first = new SettingsSection({}, this);
    QWidget* card = first->card();
    auto* versionRow = new QHBoxLayout;
    versionRow->addWidget(rowTitle("現在のバージョン", card));
    // The stretch pushes each row's value to the right edge of the card.
    versionRow->addStretch(1);
    version_ = new StyledLabel(TextStyle::body, QFont::Normal, {ColorRole::primary, 1.0}, card);
    version_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // The UI face's digits are already of one width.
    versionRow->addWidget(version_);
    first->rows()->addLayout(versionRow);

    auto* statusRow = new QHBoxLayout;
    // Top alignment keeps the caption level with the status title when the detail line below it is
    // shown.
    statusRow->addWidget(rowTitle("状態", card), 0, Qt::AlignTop);
    statusRow->addStretch(1);
    auto* statusColumn = new QVBoxLayout;
    statusColumn->setSpacing(4);
    statusTitle_ = new StyledLabel(TextStyle::body, QFont::Normal, {ColorRole::primary, 1.0}, card);
    statusTitle_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    statusTitle_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    statusDetail_ = makeCaptionLine(card);
    statusDetail_->setAlignment(Qt::AlignRight | Qt::AlignTop);
    statusColumn->addWidget(statusTitle_, 0, Qt::AlignRight);
    statusColumn->addWidget(statusDetail_);
    statusRow->addLayout(statusColumn, 1);
    first->rows()->addLayout(statusRow);

    // The last-check row is a widget of its own so refresh() can hide the caption together with
    // the value.
    lastCheckRow_ = new QWidget(card);
    auto* lastRow = new QHBoxLayout(lastCheckRow_);
    lastRow->setContentsMargins(0, 0, 0, 0);
    lastRow->addWidget(rowTitle("最終確認", lastCheckRow_));
    lastRow->addStretch(1);
    lastCheck_ = new StyledLabel(TextStyle::body, QFont::Normal, {ColorRole::primary, 1.0}, lastCheckRow_);
    lastCheck_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    lastRow->addWidget(lastCheck_);
    first->rows()->addWidget(lastCheckRow_);

    check_ = new QPushButton(QStringLiteral("今すぐ確認"), card);
    check_->setAccessibleName(check_->text());
    // The icon colour and pixel ratio are taken once, here at construction.
    check_->setIcon(QIcon(SymbolIcons::pixmap("arrow.triangle.2.circlepath", 14,
                                              Palette::color(ColorRole::primary, palette()), devicePixelRatioF())));
    auto* buttonRow = new QHBoxLayout;
    buttonRow->addWidget(check_);
    buttonRow->addStretch(1);
    first->rows()->addLayout(buttonRow);
    layout->addWidget(first);

    auto* second = new SettingsSection({}, this);
    automaticChecks_ = new SettingsSwitch("自動でアップデートを確認", second->card());
    automaticDownloads_ = new SettingsSwitch("アップデートを自動ダウンロード", second->card());
    second->rows()->addWidget(automaticChecks_);
    second->rows()->addWidget(automaticDownloads_);
    layout->addWidget(second);
    layout->addStretch(1);

    // The button only asks the model to check; the resulting state reaches the pane through the
    // observer.
    QObject::connect(check_, &QPushButton::clicked, this, [this] { model_.checkForUpdates(); });
    // A click has already toggled the switch; refresh() afterwards resets it to whatever the model
    // now reports.
    QObject::connect(automaticChecks_, &QAbstractButton::clicked, this, [this](bool on) {
        model_.setAutomaticallyChecksForUpdates(on);
        refresh();
    });
    QObject::connect(automaticDownloads_, &QAbstractButton::clicked, this, [this](bool on) {
        model_.setAutomaticallyDownloadsUpdates(on);
        refresh();
    });
    observer_ = model_.addObserver([this] { refresh(); });
    refresh();
}

// Unregistering stops the model from calling refresh() on a destroyed pane.
UpdaterSettingsPane::~UpdaterSettingsPane() { model_.removeObserver(observer_); }

void UpdaterSettingsPane::refresh() {
    const UpdaterSettingsViewState state = updaterSettingsViewState(model_, localeID_, zone_);
    version_->setPlainText(state.versionText);
    statusTitle_->setPlainText(state.statusTitle);
    // An absent detail leaves the label empty and hidden; the last-check row below follows the
    // same rule.
    statusDetail_->setPlainText(state.statusDetail.value_or(""));
    statusDetail_->setVisible(state.statusDetail.has_value());
    lastCheck_->setPlainText(state.lastCheckText.value_or(""));
    lastCheckRow_->setVisible(state.lastCheckText.has_value());
    check_->setEnabled(state.canCheckNow);
    // Each control's enabled flag and its disabled reason come from the same state, so they are
    // updated together.
    setDisabledReason(*check_, state.checkNowDisabledReason);
    automaticChecks_->setChecked(state.automaticChecks);
    automaticChecks_->setEnabled(state.automaticChecksEditable);
    setDisabledReason(*automaticChecks_, state.automaticChecksDisabledReason);
    automaticDownloads_->setChecked(state.automaticDownloads);
    automaticDownloads_->setEnabled(state.automaticDownloadsEditable);
    setDisabledReason(*automaticDownloads_, state.automaticDownloadsDisabledReason);
}

}  // namespace kestovy::ui
