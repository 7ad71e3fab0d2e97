/*
 * Runs work on the GUI thread. Posted work goes through Qt's queued calls, and timed work is
 * inserted into `timed_` by a posted call, so only the GUI thread touches it. arm keeps the
 * single-shot timer on the earliest deadline, and runDue drains whatever is due.
 */
#include "KestovyApp/QtMainExecutor.hpp"

#include <QGuiApplication>
#include <QMetaObject>

#include <algorithm>
#include <chrono>
#include <utility>

namespace kestovy {

QtMainExecutor::QtMainExecutor(QObject* parent) : QObject(parent), timer_(new QTimer(this)) {
    timer_->setSingleShot(true);
    timer_->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer_, &QTimer::timeout, this, [this] { runDue(); });
}

void QtMainExecutor::post(Work work) {
    QMetaObject::invokeMethod(this, [work = std::move(work)] { work(); }, Qt::QueuedConnection);
}

QtMainExecutor::TimePoint QtMainExecutor::now() const { return std::chrono::steady_clock::now(); }

void QtMainExecutor::schedule(TimePoint deadline, Work work) {
    // Queued on the GUI thread whoever schedules; the delay is measured there.
    post([this, deadline, work = std::move(work)]() mutable {
        timed_.emplace(deadline, std::move(work));
        arm();
    });
}

void QtMainExecutor::runDue() {
    const TimePoint at = now();
    // `at` is read once, so work whose deadline falls while this loop runs waits for the next
    // timer shot.
    while (!timed_.empty() && timed_.begin()->first <= at) {
        Work work = std::move(timed_.begin()->second);
        timed_.erase(timed_.begin());
        work();
    }
    arm();
}

void QtMainExecutor::arm() {
    if (timed_.empty()) {
        timer_->stop();
        return;
    }
    // Whole milliseconds, rounded up: never before the deadline.
    const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(timed_.begin()->first - now());
    timer_->start(std::max(remaining, std::chrono::milliseconds::zero()));
}

void QtMainExecutor::onApplicationActivated(std::function<void()> handler) {
    QObject::connect(qGuiApp, &QGuiApplication::applicationStateChanged, this,
                     [handler = std::move(handler)](Qt::ApplicationState state) {
                         if (state == Qt::ApplicationActive) handler();
                     });
}

}  // namespace kestovy
