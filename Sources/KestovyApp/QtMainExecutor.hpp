#pragma once

#include "Host/Concurrency/MainExecutor.hpp"

#include <QObject>
#include <QTimer>

#include <functional>
#include <map>

namespace kestovy {

// The main executor of the application: posted work runs on the GUI thread as queued
// calls, in FIFO order; timed work waits there in deadline order behind one QTimer set
// to the earliest, so work whose deadlines passed while the loop was busy still runs in
// deadline order. Create it on the GUI thread; it must outlive every poster. No timer
// runs while nothing is scheduled.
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

private:
    // GUI thread only.
    void runDue();
    void arm();

    std::multimap<TimePoint, Work> timed_;  // equal deadlines keep the order scheduled
    QTimer* timer_ = nullptr;
};

}  // namespace kestovy
