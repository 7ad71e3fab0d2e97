#include "KestovyApp/QtMainExecutor.hpp"

#include <QGuiApplication>
#include <QMetaObject>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <utility>

namespace kestovy {

QtMainExecutor::QtMainExecutor(QObject* parent) : QObject(parent) {}

void QtMainExecutor::post(Work work) {
    QMetaObject::invokeMethod(this, [work = std::move(work)] { work(); }, Qt::QueuedConnection);
}

QtMainExecutor::TimePoint QtMainExecutor::now() const { return std::chrono::steady_clock::now(); }

void QtMainExecutor::schedule(TimePoint deadline, Work work) {
    // The timer starts on the GUI thread whoever schedules; its delay is measured there.
    post([this, deadline, work = std::move(work)]() mutable {
        const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - now());
        QTimer::singleShot(std::max(remaining, std::chrono::milliseconds::zero()), Qt::PreciseTimer, this,
                           std::move(work));
    });
}

void QtMainExecutor::onApplicationActivated(std::function<void()> handler) {
    QObject::connect(qGuiApp, &QGuiApplication::applicationStateChanged, this,
                     [handler = std::move(handler)](Qt::ApplicationState state) {
                         if (state == Qt::ApplicationActive) handler();
                     });
}

}  // namespace kestovy
