/*
 * Shows a running or failed recording operation. ProcessingStatusBanner turns a
 * RecordingOperationStatus into a banner state with processingBannerState. It then pushes that
 * state into an icon circle, the title, step and elapsed texts, the detail, a spinner or failure
 * mark, and a progress bar. OperationProgressBar draws a determinate fill that eases between
 * values, or a sliding segment when progress is unknown. A 16 ms timer drives the bar and runs
 * only while the bar is visible and something moves. OperationElapsedText refreshes once a second
 * while shown. Animation uses the clock's monotonic time, and the elapsed text uses its wall-clock
 * now().
 */
#include "KestovyUI/Views/ProcessingStatusBanner.hpp"

#include "Host/Time/Clock.hpp"
#include "KestovyUI/Views/Palette.hpp"
#include "KestovyUI/Views/RoundedCard.hpp"
#include "KestovyUI/Views/Spinner.hpp"
#include "KestovyUI/Views/StyledLabel.hpp"
#include "KestovyUI/Views/SymbolIcons.hpp"
#include "KestovyUI/Views/SymbolView.hpp"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace kestovy::ui {

// --- OperationProgressBar ------------------------------------------------------------

OperationProgressBar::OperationProgressBar(const host::Clock& clock, QWidget* parent)
    : QWidget(parent), clock_(clock) {
    setProperty("uiKind", QStringLiteral("OperationProgressBar"));
    // At 4 pixels high, the radius of half the height used in paintEvent rounds the ends fully.
    setFixedHeight(4);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // The tick ends a finished fill ease by setting fillStart_ to -1, repaints, and then lets
    // updateTimer decide whether to keep running.
    frameTimer_.setInterval(16);
    QObject::connect(&frameTimer_, &QTimer::timeout, this, [this] {
        if (fillStart_ >= 0 && seconds() - fillStart_ >= fillAnimationSeconds) fillStart_ = -1;
        update();
        updateTimer();
    });
}

double OperationProgressBar::seconds() const {
    // Monotonic seconds as a double; only differences between two readings are used.
    return std::chrono::duration<double>(clock_.monotonicNow().time_since_epoch()).count();
}

void OperationProgressBar::setProgress(std::optional<double> progress) {
    if (progress == progress_) return;
    // The fill eases from where it stands now.
    const QRectF now = indicatorRect();
    // Captured before progress_ changes, so a new value eases from what is drawn now, even
    // mid-ease. With a width of 200 and 50 pixels drawn, fillFrom_ is 0.25. The fill eases only
    // between two known values; fillStart_ -1 means no ease.
    fillFrom_ = progress_ && width() > 0 ? now.width() / width() : 0;
    fillStart_ = progress_ && progress ? seconds() : -1;
    progress_ = progress;
    const bool animating = operationBarAnimatingOnProgressChange(progress, reduceMotion_);
    // The slide phase restarts only when sliding begins, not while it continues.
    if (animating && !isAnimating_) slideStart_ = seconds();
    isAnimating_ = animating;
    updateTimer();
    update();
}

void OperationProgressBar::setReduceMotion(bool reduceMotion) {
    if (reduceMotion == reduceMotion_) return;
    reduceMotion_ = reduceMotion;
    // Reduced motion stops sliding and easing at once; clearing it does not restart sliding until
    // the next progress change.
    if (reduceMotion) {
        isAnimating_ = false;
        fillStart_ = -1;
    }
    updateTimer();
    update();
}

QRectF OperationProgressBar::indicatorRect() const {
    const double w = width();
    const auto geometry = operationProgressBarGeometry(w, progress_, isAnimating_ && !reduceMotion_);
    if (geometry.determinate) {
        double fill = geometry.fillWidth;
        if (fillStart_ >= 0 && !reduceMotion_) {
            // Smoothstep t²(3−2t) over fillAnimationSeconds, with at least 4 pixels shown. For
            // example, with w = 200, a start at 0.25 (50 px), a target of 150 and t = 0.5, the
            // eased value 0.5 gives 100.
            const double t = std::clamp((seconds() - fillStart_) / fillAnimationSeconds, 0.0, 1.0);
            const double eased = t * t * (3 - 2 * t);
            fill = std::max(fillFrom_ * w + (fill - fillFrom_ * w) * eased, 4.0);
        }
        return {0, 0, fill, static_cast<double>(height())};
    }
    // For unknown progress, the segment's offset is segmentTravel scaled by slidingSegmentPosition
    // of the time since slideStart_.
    const double offset = geometry.segmentTravel * slidingSegmentPosition(seconds() - slideStart_);
    return {offset, 0, geometry.segmentWidth, static_cast<double>(height())};
}

void OperationProgressBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPalette& pal = palette();
    const double radius = height() / 2.0;
    painter.setPen(Qt::NoPen);
    painter.setBrush(Palette::color(ColorSpec{ColorRole::secondary, 0.14}, pal));
    painter.drawRoundedRect(QRectF(rect()), radius, radius);
    // The indicator is drawn fully opaque when progress is known and at 0.72 for the sliding
    // segment.
    const double opacity = progress_ ? 1.0 : 0.72;
    painter.setBrush(Palette::color(ColorSpec{ColorRole::accent, opacity}, pal));
    painter.drawRoundedRect(indicatorRect(), radius, radius);
}

void OperationProgressBar::showEvent(QShowEvent*) {
    // Only the first show decides whether to start sliding; later shows just re-check the timer.
    if (!shown_) {
        shown_ = true;
        const bool animating = operationBarAnimatingOnShow(isAnimating_, progress_, reduceMotion_);
        if (animating && !isAnimating_) slideStart_ = seconds();
        isAnimating_ = animating;
    }
    updateTimer();
}

void OperationProgressBar::hideEvent(QHideEvent*) { frameTimer_.stop(); }

void OperationProgressBar::updateTimer() {
    // The timer runs while sliding on unknown progress or easing a fill, only while visible and
    // with motion allowed.
    const bool moving = isVisible() && !reduceMotion_ && ((isAnimating_ && !progress_) || fillStart_ >= 0);
    if (moving && !frameTimer_.isActive()) frameTimer_.start();
    if (!moving) frameTimer_.stop();
}

// --- OperationElapsedText -----------------------------------------------------------

OperationElapsedText::OperationElapsedText(const host::Clock& clock, QWidget* parent)
    : QWidget(parent), clock_(clock) {
    setProperty("decorative", true);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    label_ = new StyledLabel(TextStyle::caption, QFont::Normal, ColorSpec{ColorRole::secondary, 1.0}, this);
    label_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    layout->addWidget(label_);
    // The once-a-second refresh runs only between show and hide; the constructor and setStartedAt
    // also tick so the text is current at once.
    timer_.setInterval(1000);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] { tick(); });
    tick();
}

void OperationElapsedText::setStartedAt(host::Date startedAt) {
    startedAt_ = startedAt;
    tick();
}

void OperationElapsedText::tick() {
    label_->setPlainText(std::string(elapsedPrefix) + elapsedText(startedAt_, clock_.now()));
}

void OperationElapsedText::showEvent(QShowEvent*) {
    tick();
    timer_.start();
}

void OperationElapsedText::hideEvent(QHideEvent*) { timer_.stop(); }

// --- ProcessingStatusBanner ---------------------------------------------------------

// The 34-point tinted circle with the operation's symbol.
class IconCircle : public QWidget {
public:
    // Fixed at 34 pixels so the 14-pixel symbol drawn at (10, 10) is centred: (34 − 14) / 2 = 10.
    explicit IconCircle(QWidget* parent) : QWidget(parent) {
        setProperty("decorative", true);
        setFixedSize(34, 34);
    }
    void set(std::string_view symbol, ColorSpec tint) {
        symbol_ = symbol;
        tint_ = tint;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QColor tint = Palette::color(tint_, palette());
        QColor fill = tint;
        // The disc is the tint at 12% of its own alpha; the symbol is drawn in the full tint.
        fill.setAlphaF(tint.alphaF() * 0.12f);
        painter.setPen(Qt::NoPen);
        painter.setBrush(fill);
        painter.drawEllipse(QRectF(rect()));
        painter.drawPixmap(QPointF(10, 10), SymbolIcons::pixmap(symbol_, 14, tint, devicePixelRatioF()));
    }

private:
    std::string_view symbol_;
    ColorSpec tint_;
};

ProcessingStatusBanner::ProcessingStatusBanner(const host::Clock& clock, QWidget* parent) : QWidget(parent) {
    setProperty("uiKind", QStringLiteral("ProcessingStatusBanner"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(14, 14, 14, 14);
    outer->setSpacing(12);

    auto* header = new QHBoxLayout;
    header->setSpacing(12);
    icon_ = new IconCircle(this);
    header->addWidget(icon_, 0, Qt::AlignVCenter);

    auto* column = new QVBoxLayout;
    column->setSpacing(3);
    auto* titleLine = new QHBoxLayout;
    titleLine->setSpacing(8);
    title_ = new StyledLabel(TextStyle::callout, QFont::DemiBold, ColorSpec{ColorRole::primary, 1.0}, this);
    title_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    step_ = new StyledLabel(TextStyle::caption, QFont::Medium, ColorSpec{ColorRole::secondary, 1.0}, this);
    step_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    elapsed_ = new OperationElapsedText(clock, this);
    titleLine->addWidget(title_);
    titleLine->addWidget(step_);
    titleLine->addWidget(elapsed_);
    // The trailing stretch keeps the title, step and elapsed text packed to the left.
    titleLine->addStretch(1);
    detail_ = new StyledLabel(TextStyle::caption, QFont::Normal, ColorSpec{ColorRole::secondary, 1.0}, this);
    detail_->setSingleLine(false);
    column->addLayout(titleLine);
    column->addWidget(detail_);
    header->addLayout(column, 1);
    header->addSpacing(12);

    // The spinner and failure mark share the slot at the header's right end; setStatus shows only
    // one of them.
    spinner_ = new Spinner(clock, 16, this);
    spinner_->setProperty("decorative", true);
    failureMark_ = new SymbolView(16, 16, this);
    header->addWidget(spinner_, 0, Qt::AlignVCenter);
    header->addWidget(failureMark_, 0, Qt::AlignVCenter);
    outer->addLayout(header);

    bar_ = new OperationProgressBar(clock, this);
    outer->addWidget(bar_);

    // One element for assistive technologies: the children say nothing of their own.
    for (QWidget* child : {static_cast<QWidget*>(title_), static_cast<QWidget*>(step_), static_cast<QWidget*>(detail_)}) {
        child->setProperty("decorative", true);
    }
}

void ProcessingStatusBanner::setStatus(const RecordingOperationStatus& status) {
    // The banner state is recomputed on each call, but an equal state returns before any widget is
    // touched.
    auto state = processingBannerState(status);
    if (hasState_ && state == state_) return;
    hasState_ = true;
    state_ = std::move(state);
    icon_->set(state_.symbol, state_.tint);
    title_->setPlainText(state_.title);
    step_->setVisible(state_.stepText.has_value());
    // An absent step is both hidden and cleared.
    step_->setPlainText(state_.stepText.value_or(""));
    step_->setColor(state_.stepColor);
    elapsed_->setVisible(state_.showsElapsed);
    elapsed_->setStartedAt(state_.startedAt);
    // Data texts stay plain; two lines at most.
    const QFontMetrics metrics(detail_->font());
    // The maximum height of two line spacings clips longer detail at two lines.
    detail_->setMaximumHeight(2 * metrics.lineSpacing());
    detail_->setPlainText(state_.detail);
    detail_->setColor(state_.detailColor);
    // A failure shows the mark and hides the spinner and bar; the progress is still passed to the
    // hidden bar.
    spinner_->setVisible(!state_.failed);
    failureMark_->setVisible(state_.failed);
    failureMark_->setSymbol("xmark.octagon", ColorSpec{ColorRole::red, 1.0});
    bar_->setVisible(!state_.failed);
    bar_->setProgress(state_.progress);
    setAccessibleName(QString::fromStdString(state_.accessibleName));
    update();
}

// Only the bar animates, so reduced motion is forwarded to it alone.
void ProcessingStatusBanner::setReduceMotion(bool reduceMotion) { bar_->setReduceMotion(reduceMotion); }

void ProcessingStatusBanner::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // The banner paints its own card: a surface fill with a selectedStroke outline and an 8-pixel
    // radius.
    paintRoundedRect(painter, QRectF(rect()), 8, Palette::color(ColorRole::surface, palette()),
                     Palette::color(ColorRole::selectedStroke, palette()));
}

}  // namespace kestovy::ui
