#pragma once

#include "Host/Concurrency/MainExecutor.hpp"

#include <QObject>

#include <functional>

namespace kestovy {

// The main executor of the application: posted work runs on the GUI thread as queued
// calls, in FIFO order; timers are single-shot QTimers started there. Create it on the
// GUI thread; it must outlive every poster. No timer runs while nothing is scheduled.
class QtMainExecutor final : public QObject, public host::MainExecutor {
    Q_OBJECT
public:
    explicit QtMainExecutor(QObject* parent = nullptr);

    void post(Work work) override;
    TimePoint now() const override;

    // Calls `handler` each time the application becomes the active one.
    void onApplicationActivated(std::function<void()> handler);

protected:
    void schedule(TimePoint deadline, Work work) override;
};

}  // namespace kestovy
