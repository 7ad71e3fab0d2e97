/*
 * Keeps a menu bar view in step with the application model: each model change recomputes and
 * applies the whole view state, and each published waveform snapshot redraws the level strip.
 */
#include "KestovyUI/Views/MenuBarModelBinding.hpp"

#include "KestovyUI/Model/AppModel.hpp"
#include "KestovyUI/Model/MenuBarModelInputs.hpp"
#include "KestovyUI/Views/MenuBarView.hpp"

namespace kestovy::ui {

MenuBarModelBinding::MenuBarModelBinding(MenuBarView& view, AppModel& model) {
    view.bind(modelChanges_, [&model] { return menuBarViewState(menuBarInputs(model)); });
    modelSubscription_ = model.subscribe(modelChanges_.notifier());

    auto& levels = model.liveWaveform();
    const auto draw = [&view, &levels] { view.setLevels(levels.snapshot().values); };
    // Draws once now, so the strip shows current levels before any snapshot is published.
    draw();
    QObject::connect(&levelChanges_, &ChangeBridge::changed, &view, draw);
    levelSubscription_ = levels.subscribe(levelChanges_.notifier());
}

}  // namespace kestovy::ui
