/*
 * Adds the help and notice pieces of a settings row. SettingsHelpButton paints a question-mark
 * symbol. On click it creates a SettingsHelpPopover child the first time, then sizes it, places it
 * beside itself within the screen, and shows it. The popover's hideEvent emits dismissed, which
 * clears the button's presented_ flag. SettingsLabelWithHelp puts a body label and such a button
 * in one row. ProofreadingSettingsNoticeBanner is a RoundedCard whose tint, symbol and texts are
 * all reset from one notice by setNotice.
 */
#include "KestovyUI/Views/SettingsHelpControls.hpp"

#include "KestovyUI/Model/SettingsHelpViewState.hpp"
#include "KestovyUI/Views/Palette.hpp"
#include "KestovyUI/Views/StyledLabel.hpp"
#include "KestovyUI/Views/SymbolIcons.hpp"
#include "KestovyUI/Views/SymbolView.hpp"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLayout>
#include <QPainter>
#include <QScreen>
#include <QStyle>
#include <QStyleOptionFocusRect>
#include <QVBoxLayout>

namespace kestovy::ui {

SettingsHelpPopover::SettingsHelpPopover(const std::string& title, const std::string& message, QWidget* parent)
    : QFrame(parent, Qt::Popup) {
    // Closing only hides the popover, so the button keeps reusing the same instance.
    setAttribute(Qt::WA_DeleteOnClose, false);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(helpPopoverPadding, helpPopoverPadding, helpPopoverPadding, helpPopoverPadding);
    layout->setSpacing(8);
    title_ = new StyledLabel(TextStyle::headline, QFont::DemiBold, {ColorRole::primary, 1.0}, this);
    title_->setSingleLine(false);
    title_->setPlainText(title);
    message_ = new StyledLabel(TextStyle::body, QFont::Normal, {ColorRole::secondary, 1.0}, this);
    message_->setSingleLine(false);
    message_->setPlainText(message);
    layout->addWidget(title_);
    layout->addWidget(message_);
    // The width is the text column plus padding on both sides; the labels wrap inside it, so only
    // the height varies.
    setFixedWidth(helpPopoverWidth + 2 * helpPopoverPadding);
    setAccessibleName(QString::fromStdString(title));
}

void SettingsHelpPopover::fitToContent() {
    // A window's adjustSize measures wrapped text at its preferred width, not at the
    // fixed one, which leaves the wrapped message too short and drawn over the title:
    // the height is taken from the layout at the fixed width instead.
    ensurePolished();
    QLayout* column = layout();
    column->invalidate();
    column->activate();
    // Takes the larger of the layout's minimum height and its height for the fixed width, so the
    // popover is never shorter than the layout allows.
    const int height = std::max(column->totalMinimumSize().height(), column->totalHeightForWidth(width()));
    setFixedHeight(height);
    // Activated again so the labels get their geometry at the new fixed height.
    column->activate();
}

void SettingsHelpPopover::hideEvent(QHideEvent* event) {
    QFrame::hideEvent(event);
    // Emitted on every hide, whether from an outside click, Escape or a programmatic hide.
    Q_EMIT dismissed();
}

void SettingsHelpPopover::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The background uses the Window role of the palette that present copies in before each
    // showing.
    paintRoundedRect(painter, rect(), 8, palette().color(QPalette::Window),
                     Palette::color(ColorSpec{ColorRole::secondary, 0.25}, palette()));
}

SettingsHelpButton::SettingsHelpButton(std::string title, std::string message, QWidget* parent)
    : QAbstractButton(parent), title_(std::move(title)), message_(std::move(message)) {
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    // The accessible name is built from the help title, so screen readers can tell one row's help
    // button from another's.
    setAccessibleName(QString::fromStdString(helpButtonAccessibleName(title_)));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // Tied to clicked, so Space also opens the popover, as well as a mouse press.
    QObject::connect(this, &QAbstractButton::clicked, this, [this] { present(); });
}

// A fixed 18 by 18 box around the 14-pixel symbol leaves a margin for the focus frame.
QSize SettingsHelpButton::sizeHint() const { return {18, 18}; }

void SettingsHelpButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const int size = 14;
    const QColor color = Palette::color(ColorRole::secondary, palette());
    // The symbol is drawn at the device pixel ratio so it stays sharp on high-density screens.
    const QPixmap image = SymbolIcons::pixmap("questionmark.circle", size, color, devicePixelRatioF());
    painter.drawPixmap(QRect((width() - size) / 2, (height() - size) / 2, size, size), image);
    if (hasFocus()) {
        QStyleOptionFocusRect option;
        option.initFrom(this);
        style()->drawPrimitive(QStyle::PE_FrameFocusRect, &option, &painter, this);
    }
}

void SettingsHelpButton::present() {
    if (popover_ == nullptr) {
        // Parented to the button, the popover is destroyed along with it; it is built only on the
        // first press.
        popover_ = new SettingsHelpPopover(title_, message_, this);
        QObject::connect(popover_, &SettingsHelpPopover::dismissed, this, [this] { presented_ = false; });
    }
    presented_ = true;
    // The popover takes the window's current palette on each opening, so a palette change since
    // the last opening shows up.
    popover_->setPalette(window()->palette());
    // The popover is sized before it is placed, because placement depends on its height.
    popover_->fitToContent();
    // Beside the button, on its trailing side, kept on the screen.
    QPoint origin = mapToGlobal(QPoint(width() + 4, height() / 2 - popover_->height() / 2));
    if (const QScreen* screen = this->screen()) {
        const QRect area = screen->availableGeometry();
        // If the right side would overflow the screen, the popover flips to the button's left with
        // the same 4-pixel gap.
        if (origin.x() + popover_->width() > area.right()) origin.setX(mapToGlobal(QPoint(0, 0)).x() - popover_->width() - 4);
        origin.setX(std::max(origin.x(), area.left()));
        // The upper bound is kept at least at the area's top, so a popover taller than the screen
        // pins to the top instead of being given an inverted range.
        origin.setY(std::clamp(origin.y(), area.top(), std::max(area.top(), area.bottom() - popover_->height())));
    }
    popover_->move(origin);
    popover_->show();
}

SettingsLabelWithHelp::SettingsLabelWithHelp(const std::string& title, const std::string& helpTitle,
                                             const std::string& helpMessage, QWidget* parent)
    : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    label_ = new StyledLabel(TextStyle::body, QFont::Normal, {ColorRole::primary, 1.0}, this);
    label_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    label_->setPlainText(title);
    button_ = new SettingsHelpButton(helpTitle, helpMessage, this);
    row->addWidget(label_, 0, Qt::AlignVCenter);
    row->addWidget(button_, 0, Qt::AlignVCenter);
    // The trailing stretch keeps the label and button together on the left instead of spreading
    // them apart.
    row->addStretch(1);
}

ProofreadingSettingsNoticeBanner::ProofreadingSettingsNoticeBanner(QWidget* parent) : RoundedCard(parent) {
    setCornerRadius(10);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 12, 12, 12);
    row->setSpacing(10);
    symbol_ = new SymbolView(22, 17, this);
    // Top alignment keeps the symbol level with the title when the message wraps to several lines.
    row->addWidget(symbol_, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(4);
    title_ = new StyledLabel(TextStyle::subheadline, QFont::DemiBold, {ColorRole::primary, 1.0}, this);
    title_->setSingleLine(false);
    message_ = new StyledLabel(TextStyle::caption, QFont::Normal, {ColorRole::secondary, 1.0}, this);
    message_->setSingleLine(false);
    texts->addWidget(title_);
    texts->addWidget(message_);
    // Stretch factor 1 gives the text column all the width left over after the symbol.
    row->addLayout(texts, 1);
}

void ProofreadingSettingsNoticeBanner::setNotice(const ProofreadingSettingsNotice& notice) {
    const NoticeBannerLook look = noticeBannerLook(notice.kind);
    // Fill and stroke share the kind's tint and differ only in the opacities from
    // NoticeBannerLook.
    setFill(ColorSpec{look.tint, NoticeBannerLook::fillOpacity});
    setStroke(ColorSpec{look.tint, NoticeBannerLook::strokeOpacity});
    symbol_->setSymbol(look.symbol, {look.tint, 1.0});
    title_->setPlainText(notice.title);
    message_->setPlainText(notice.message);
    // Read as one element: the title and the message together.
    setAccessibleName(QString::fromStdString(notice.title + "\n" + notice.message));
}

}  // namespace kestovy::ui
