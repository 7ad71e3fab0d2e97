#include "KestovyUI/Views/ChangeBridge.hpp"

#include <QPointer>

namespace kestovy::ui {

ChangeBridge::ChangeBridge(QObject* parent) : QObject(parent) {}

std::function<void()> ChangeBridge::notifier() {
    // The model may outlive the bridge; a destroyed bridge ignores the call.
    return [bridge = QPointer<ChangeBridge>(this)] {
        if (bridge) bridge->notify();
    };
}

void ChangeBridge::notify() { Q_EMIT changed(); }

}  // namespace kestovy::ui
