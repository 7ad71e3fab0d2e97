#pragma once

#include "Host/Time/Date.hpp"
#include "KestovyUI/Model/ProcessingStatusViewState.hpp"

#include <QTimer>
#include <QWidget>

#include <optional>

namespace host {
class Clock;
}

namespace kestovy::ui {

class Spinner;
class StyledLabel;
class SymbolView;

// The banner's thin bar: a fill to the reported fraction (a change eases over 0.18 s),
// or a segment sliding end to end while the fraction is unknown. With reduce motion
// the segment rests at the leading edge. Positions come from the clock at each paint.
class OperationProgressBar : public QWidget {
public:
    OperationProgressBar(const host::Clock& clock, QWidget* parent = nullptr);

    void setProgress(std::optional<double> progress);
    void setReduceMotion(bool reduceMotion);
    bool isAnimating() const { return isAnimating_; }
    std::optional<double> progress() const { return progress_; }
    // The fill's or segment's rectangle as painted now.
    QRectF indicatorRect() const;

    QSize sizeHint() const override { return {200, 4}; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    double seconds() const;
    void updateTimer();

    const host::Clock& clock_;
    std::optional<double> progress_;
    bool reduceMotion_ = false;
    bool isAnimating_ = false;
    bool shown_ = false;
    double slideStart_ = 0;
    double fillFrom_ = 0;
    double fillStart_ = -1;
    QTimer frameTimer_;
};

// "経過 m:ss" counting up from the start once a second; only this label repaints.
class OperationElapsedText : public QWidget {
public:
    OperationElapsedText(const host::Clock& clock, QWidget* parent = nullptr);

    void setStartedAt(host::Date startedAt);
    // Re-reads the clock; the one-second timer calls it.
    void tick();
    StyledLabel* label() const { return label_; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    const host::Clock& clock_;
    host::Date startedAt_;
    StyledLabel* label_;
    QTimer timer_;
};

// The card under the detail header while an operation runs on the selected recording,
// or after one failed. One accessible element: title + "。" + detail.
class ProcessingStatusBanner : public QWidget {
public:
    ProcessingStatusBanner(const host::Clock& clock, QWidget* parent = nullptr);

    void setStatus(const RecordingOperationStatus& status);
    void setReduceMotion(bool reduceMotion);
    const ProcessingBannerState& state() const { return state_; }

    OperationProgressBar* progressBar() const { return bar_; }
    OperationElapsedText* elapsedText() const { return elapsed_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    ProcessingBannerState state_;
    bool hasState_ = false;
    class IconCircle* icon_;
    StyledLabel* title_;
    StyledLabel* step_;
    OperationElapsedText* elapsed_;
    StyledLabel* detail_;
    Spinner* spinner_;
    SymbolView* failureMark_;
    OperationProgressBar* bar_;
};

}  // namespace kestovy::ui
