#pragma once

#include "KestovyUI/Model/ModelChangeNotifier.hpp"
#include "KestovyUI/Views/ChangeBridge.hpp"

namespace kestovy {
class AppModel;
}

namespace kestovy::ui {

class MenuBarView;

// Keeps a popover current with the application model: each coalesced change of the
// model rebuilds its view state, and each published level snapshot redraws the
// strip. Lives no longer than the view and the model; GUI thread only.
class MenuBarModelBinding {
public:
    MenuBarModelBinding(MenuBarView& view, AppModel& model);

private:
    ChangeBridge modelChanges_;
    ChangeBridge levelChanges_;
    ModelChangeNotifier::Subscription modelSubscription_;
    ModelChangeNotifier::Subscription levelSubscription_;
};

}  // namespace kestovy::ui
