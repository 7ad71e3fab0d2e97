#pragma once

#include "KestovyUI/Model/RecordingOperationStatus.hpp"

#include <QPalette>
#include <QRectF>
#include <QSize>
#include <QTimer>
#include <QWidget>

#include <optional>

class QPainter;

namespace host {
class Clock;
}

namespace kestovy::ui {

// The one-line pill of a running or failed operation ("文字起こし中 2/5", "要約失敗"):
// a spinner or the failure mark and the text over a rounded fill. Painted by a function
// as well as shown by a widget, so list rows can draw it without a widget per row.

// The pill's whole size, padding included.
QSize inlineStatusPillSize(const RecordingOperationStatus& status);
// Paints the pill with its top-left corner at `origin`, no wider than `maxWidth` (the
// text is elided to fit), and returns the rectangle it covers. A running pill's spinner
// takes its phase from the clock, so a caller repaints it while it wants it to turn.
QRectF paintInlineStatusPill(QPainter& painter, QPointF origin, const RecordingOperationStatus& status,
                             const QPalette& palette, const host::Clock& clock,
                             std::optional<double> maxWidth = std::nullopt);

class ProcessingInlineStatus : public QWidget {
public:
    explicit ProcessingInlineStatus(const host::Clock& clock, QWidget* parent = nullptr);

    // The accessible name follows the pill's text.
    void setStatus(const RecordingOperationStatus& status);
    const RecordingOperationStatus& status() const { return status_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void updateTimer();

    const host::Clock& clock_;
    RecordingOperationStatus status_;
    QTimer spinnerTimer_;
};

}  // namespace kestovy::ui
