/*
 * Builds the launch-at-login settings tab: a switch and a caption in one section card, both drawn
 * from generalSettingsViewState of the model. A click writes to the model. The model's change
 * notices reach this pane through the ChangeBridge subscription and run the same apply, so the
 * widgets follow the model whether a change starts here or elsewhere.
 */
#include "KestovyUI/Views/GeneralSettingsPane.hpp"

#include "KestovyUI/Model/AppSettingsModel.hpp"
#include "KestovyUI/Views/ChangeBridge.hpp"
#include "KestovyUI/Views/SettingsForm.hpp"
#include "KestovyUI/Views/StyledLabel.hpp"

#include <QVBoxLayout>

namespace kestovy::ui {

GeneralSettingsPane::GeneralSettingsPane(AppSettingsModel& model, QWidget* parent)
    : QWidget(parent), model_(model), bridge_(new ChangeBridge(this)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* section = new SettingsSection({}, this);
    switch_ = new SettingsSwitch(GeneralSettingsViewState::switchLabel, section->card());
    caption_ = makeCaptionLine(section->card());
    section->rows()->addWidget(switch_);
    section->rows()->addWidget(caption_);
    layout->addWidget(section);
    layout->addStretch(1);

    QObject::connect(switch_, &QAbstractButton::clicked, this, [this](bool checked) {
        model_.setLaunchAtLoginEnabled(checked);
        // The click already flipped the switch; show what the model read back.
        apply(generalSettingsViewState(model_));
    });
    QObject::connect(bridge_, &ChangeBridge::changed, this, [this] { apply(generalSettingsViewState(model_)); });
    // The subscription is held in a member, so it lasts as long as the pane does.
    subscription_ = model_.subscribe(bridge_->notifier());
    // First fill: no change notice has arrived yet when the pane is built.
    apply(generalSettingsViewState(model_));
}

void GeneralSettingsPane::apply(const GeneralSettingsViewState& state) {
    switch_->setChecked(state.launchAtLogin);
    caption_->setPlainText(state.caption);
}

}  // namespace kestovy::ui
