/*
 * Draws a row of exclusive choices and leaves the actual selection to its owner. Each segment is a
 * private Segment button, held both in the exclusive QButtonGroup (the id is its position) and in
 * segments_, and is laid out as an equal slice of the track on every resize. selected_ decides
 * which segment is lit. Clicks reach activate through idClicked, which puts back the lit segment
 * for selected_ and emits segmentActivated. Arrow keys only emit. The owner therefore has to call
 * setSelectedIndex to move the choice. The control paints the track and focus ring, and each
 * segment paints its own pill and label. An accessibility factory is installed once per process.
 */
#include "KestovyUI/Views/SegmentedControl.hpp"

#include "KestovyUI/Views/Palette.hpp"
#include "KestovyUI/Views/ReasonToolTip.hpp"
#include "KestovyUI/Views/TextStyle.hpp"

#include <QAccessibleWidget>
#include <QKeyEvent>
#include <QPainter>

namespace kestovy::ui {
namespace {

// Gap in pixels between the control's edge and its segments; layoutSegments and sizeHint both use
// it, so they agree.
constexpr int trackInset = 2;
// The track uses this radius plus 1 and the checked pill uses it minus 1, so the pill nests inside
// the track's curve.
constexpr double trackRadius = 7;

class Segment final : public QAbstractButton {
public:
    explicit Segment(QWidget* parent) : QAbstractButton(parent) {
        setCheckable(true);
        // Only the group keeps one segment on; auto-exclusive is what makes Qt name a
        // checkable button a radio button rather than a check box.
        setAutoExclusive(true);
        // The control itself is the single Tab stop, so segments never take focus away from it.
        setFocusPolicy(Qt::NoFocus);
        setFont(textFont(TextStyle::caption, QFont::Medium));
        setProperty("uiKind", QStringLiteral("Segment"));
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QPalette& pal = palette();
        if (isChecked()) {
            QColor fill = Palette::color(ColorRole::textBackground, pal);
            // A checked segment in a disabled control keeps its pill but fades it to 60% opacity.
            if (!isEnabled()) fill.setAlphaF(0.6f);
            painter.setPen(QPen(Palette::color({ColorRole::secondary, 0.18}, pal), 1));
            painter.setBrush(fill);
            painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), trackRadius - 1, trackRadius - 1);
        }
        QColor text = Palette::color(isChecked() ? ColorRole::primary : ColorRole::secondary, pal);
        if (!isEnabled()) text.setAlphaF(text.alphaF() * 0.5f);
        painter.setPen(text);
        painter.setFont(font());
        const QFontMetrics metrics(font());
        // The title is elided to the width minus 6 pixels, leaving about 3 pixels clear on each
        // side of the pill.
        painter.drawText(rect(), Qt::AlignCenter, metrics.elidedText(this->text(), Qt::ElideRight, width() - 6));
    }
};

// The factory answers only for SegmentedControl objects and returns nullptr for every other
// object, so their usual accessible interfaces stay in place.
QAccessibleInterface* segmentedControlAccessible(const QString&, QObject* object) {
    if (auto* control = qobject_cast<SegmentedControl*>(object)) {
        return new QAccessibleWidget(control, QAccessible::Grouping);
    }
    return nullptr;
}

}  // namespace

SegmentedControl::SegmentedControl(const std::string& groupName, const std::vector<std::string>& titles,
                                   QWidget* parent)
    : QWidget(parent) {
    // The function-local static runs installFactory once, when the first SegmentedControl is
    // built; later constructors skip it.
    static const bool installed = [] {
        QAccessible::installFactory(segmentedControlAccessible);
        return true;
    }();
    (void)installed;
    setFocusPolicy(Qt::StrongFocus);
    setAccessibleName(QString::fromStdString(groupName));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    group_.setExclusive(true);
    for (std::size_t i = 0; i < titles.size(); ++i) {
        auto* segment = new Segment(this);
        const QString title = QString::fromStdString(titles[i]);
        segment->setText(title);
        segment->setAccessibleName(title);
        // The button id is the segment's position, so idClicked hands activate the index directly.
        group_.addButton(segment, static_cast<int>(i));
        segments_.push_back(segment);
    }
    connect(&group_, &QButtonGroup::idClicked, this, [this](int index) { activate(index); });
}

QAbstractButton* SegmentedControl::segment(int index) const {
    // Any index outside 0..count()-1, including -1, yields nullptr.
    return index >= 0 && index < count() ? segments_[static_cast<std::size_t>(index)] : nullptr;
}

void SegmentedControl::setDisabledReason(std::string_view reason) {
    ui::setDisabledReason(*this, reason);
    for (QAbstractButton* segment : segments_) ui::setDisabledReason(*segment, reason);
}

void SegmentedControl::setSelectedIndex(int index) {
    // selected_ is stored even when out of range. With -1, Right asks for segment 0 and Left does
    // nothing.
    selected_ = index;
    if (auto* button = segment(index)) {
        button->setChecked(true);
    } else if (auto* checked = group_.checkedButton()) {
        // An exclusive group will not uncheck its only checked button, so exclusivity is lifted
        // just long enough to clear it. This leaves no segment lit.
        group_.setExclusive(false);
        checked->setChecked(false);
        group_.setExclusive(true);
    }
    update();
}

void SegmentedControl::activate(int index) {
    // Show the given selection again until the owner says otherwise.
    setSelectedIndex(selected_);
    // Clicking the segment that is already selected emits nothing.
    if (index != selected_) Q_EMIT segmentActivated(index);
}

QSize SegmentedControl::sizeHint() const {
    const QFontMetrics metrics(textFont(TextStyle::caption, QFont::Medium));
    int width = 0;
    // Each title's width plus 20 pixels of padding. For titles 40 and 60 pixels wide, the width is
    // 60 + 80 = 140, plus 4 for the insets = 144.
    for (auto* segment : segments_) width += metrics.horizontalAdvance(segment->text()) + 20;
    return {width + 2 * trackInset, metrics.height() + 12 + 2 * trackInset};
}

void SegmentedControl::layoutSegments() {
    const int n = count();
    if (n == 0) return;
    const QRect inner = rect().adjusted(trackInset, trackInset, -trackInset, -trackInset);
    for (int i = 0; i < n; ++i) {
        // Integer division hands the remainder to later slices without gaps. For an inner width of
        // 100 and n = 3, the edges are 0, 33, 66 and 100, giving widths 33, 33 and 34.
        const int left = inner.left() + inner.width() * i / n;
        const int right = inner.left() + inner.width() * (i + 1) / n;
        segments_[static_cast<std::size_t>(i)]->setGeometry(left, inner.top(), right - left, inner.height());
    }
}

void SegmentedControl::resizeEvent(QResizeEvent*) { layoutSegments(); }

void SegmentedControl::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // The base class handles the change first, then the control repaints for its new enabled
    // state.
    if (event->type() == QEvent::EnabledChange) update();
}

// Repaints so the focus ring in paintEvent appears or disappears.
void SegmentedControl::focusInEvent(QFocusEvent*) { update(); }
void SegmentedControl::focusOutEvent(QFocusEvent*) { update(); }

void SegmentedControl::keyPressEvent(QKeyEvent* event) {
    const int n = count();
    switch (event->key()) {
        case Qt::Key_Left:
            // Arrow keys only ask for the neighbouring segment; nothing moves until the owner
            // calls setSelectedIndex. At either end the key is swallowed without a signal.
            if (selected_ > 0) Q_EMIT segmentActivated(selected_ - 1);
            return;
        case Qt::Key_Right:
            if (selected_ + 1 < n) Q_EMIT segmentActivated(selected_ + 1);
            return;
        // Every other key goes to QWidget, so Tab and the other standard keys keep working.
        default: QWidget::keyPressEvent(event);
    }
}

void SegmentedControl::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPalette& pal = palette();
    painter.setPen(Qt::NoPen);
    painter.setBrush(Palette::color({ColorRole::primary, 0.07}, pal));
    painter.drawRoundedRect(QRectF(rect()), trackRadius + 1, trackRadius + 1);
    // The 2-pixel ring is inset by 1 pixel so its whole width stays inside the widget's rectangle.
    if (hasFocus()) {
        QColor ring = Palette::color(ColorRole::accent, pal);
        ring.setAlphaF(0.8f);
        painter.setPen(QPen(ring, 2));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), trackRadius, trackRadius);
    }
}

}  // namespace kestovy::ui
