#pragma once

#include <QColor>
#include <QTimer>
#include <QWidget>

namespace host {
class Clock;
}

namespace kestovy::ui {

// A small indeterminate progress indicator. Its phase is read from the injected
// clock at each paint, so a frozen (virtual) clock draws the same image every time;
// while shown it repaints at 30 Hz.
class Spinner : public QWidget {
    Q_OBJECT
public:
    explicit Spinner(const host::Clock& clock, int diameter = 14, QWidget* parent = nullptr);

    void setColor(const QColor& color);
    QSize sizeHint() const override;

    // The arc for one phase, shared with the controls that draw a spinner inline.
    static void paintSpinner(QPainter& painter, const QRectF& rect, const QColor& color, const host::Clock& clock);

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    const host::Clock& clock_;
    int diameter_;
    QColor color_;
    QTimer timer_;
};

}  // namespace kestovy::ui
