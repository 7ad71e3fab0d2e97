#pragma once

#include "KestovyCore/Recording.hpp"

#include <QPalette>
#include <QRectF>
#include <QSize>
#include <QWidget>

class QPainter;

namespace kestovy::ui {

// The badge of a recording's lifecycle status ("録音中", "保存済み", "エラー", ...): its
// symbol and text over a rounded fill. Painted by a function as well as shown by a
// widget, so list rows can draw it without a widget per row.

// The badge's whole size, padding included.
QSize statusBadgeSize(RecordingStatus status);
// Paints the badge with its top-left corner at `origin` in the palette's colours and
// returns the rectangle it covers.
QRectF paintStatusBadge(QPainter& painter, QPointF origin, RecordingStatus status, const QPalette& palette);

class StatusBadge : public QWidget {
public:
    explicit StatusBadge(QWidget* parent = nullptr);

    // The accessible name follows the badge's text.
    void setStatus(RecordingStatus status);
    RecordingStatus status() const { return status_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    RecordingStatus status_ = RecordingStatus::ready;
};

}  // namespace kestovy::ui
