#pragma once

#include <QObject>

#include <functional>

namespace kestovy::ui {

// The one path from a model's coalesced change notification to Qt: the model calls
// notify() on its executor (the GUI thread in the application) and every view
// connected to changed() rebuilds its view state from the model's getters once.
class ChangeBridge final : public QObject {
    Q_OBJECT
public:
    explicit ChangeBridge(QObject* parent = nullptr);

    // A callback to hand to the model's change subscription.
    std::function<void()> notifier();
    void notify();

Q_SIGNALS:
    void changed();
};

}  // namespace kestovy::ui
