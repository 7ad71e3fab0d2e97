#pragma once

#include "KestovyCore/Recording.hpp"
#include "KestovyUI/Model/RecordingOperationStatus.hpp"

#include <QPointF>
#include <QRectF>

class QPainter;
class QPalette;

namespace kestovy::ui {

// The two small pieces a list row draws of a recording's state, as painter functions
// so a list paints them without a widget per row. The detail pane's badge and pill
// draw the same states.

// The capsule of a status (symbol and label in the status colour); returns its size.
QSizeF statusBadgeSize(RecordingStatus status);
void paintStatusBadge(QPainter& painter, const QPointF& topLeft, RecordingStatus status, const QPalette& palette);

// One line of a running or failed operation: symbol, title, step and detail.
qreal inlineStatusHeight();
void paintInlineStatus(QPainter& painter, const QRectF& rect, const RecordingOperationStatus& status,
                       const QPalette& palette);

}  // namespace kestovy::ui
