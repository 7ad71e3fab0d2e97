/*
 * Builds the orange-tinted notice frames and the banners built on them. BannerFrame creates a body
 * column whose first row holds a symbol, a title and a wrapping message. Subclasses add widgets
 * below that row through body(), or onto the end of it through headerRow(). PermissionSetupBanner
 * keeps the last state it applied and redoes only the parts that changed. Its button and the
 * failure banner's close button each run a stored callback, and a click does nothing while that
 * callback is empty.
 */
#include "KestovyUI/Views/PermissionBanners.hpp"

#include "KestovyUI/Views/Palette.hpp"
#include "KestovyUI/Views/PillButton.hpp"
#include "KestovyUI/Views/ReasonToolTip.hpp"
#include "KestovyUI/Views/StyledLabel.hpp"
#include "KestovyUI/Views/SymbolIcons.hpp"
#include "KestovyUI/Views/SymbolView.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QToolButton>
#include <QVBoxLayout>

namespace kestovy::ui {

BannerFrame::BannerFrame(BannerStyle style, QWidget* parent) : RoundedCard(parent) {
    // Fill and stroke share the orange role and differ only in opacity; the padding from
    // bannerPadding(style) applies equally on all four sides.
    setFill(ColorSpec{ColorRole::orange, 0.1});
    setStroke(ColorSpec{ColorRole::orange, 0.26});
    setCornerRadius(8);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);

    body_ = new QVBoxLayout(this);
    const int padding = bannerPadding(style);
    body_->setContentsMargins(padding, padding, padding, padding);
    body_->setSpacing(10);

    auto* header = new QHBoxLayout;
    // Kept so subclasses can append to the row; anything appended lands after the 8-pixel spacing
    // added below.
    header_ = header;
    header->setSpacing(10);
    symbol_ = new SymbolView(22, 16, this);
    header->addWidget(symbol_, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(4);
    title_ = new StyledLabel(TextStyle::callout, QFont::DemiBold, {ColorRole::primary, 1.0}, this);
    message_ = new StyledLabel(TextStyle::caption, QFont::Normal, {ColorRole::secondary, 1.0}, this);
    message_->setSingleLine(false);
    texts->addWidget(title_);
    texts->addWidget(message_);
    // A stretch factor of 1 gives the text column all leftover width, so the symbol stays at its
    // fixed size.
    header->addLayout(texts, 1);
    header->addSpacing(8);
    body_->addLayout(header);
}

void BannerFrame::setHeader(const std::string& title, const std::string& message, const std::string& symbol) {
    // The symbol is tinted orange whatever it is, and the accessible name follows the title on
    // each call.
    symbol_->setSymbol(symbol, {ColorRole::orange, 1.0});
    title_->setPlainText(title);
    message_->setPlainText(message);
    setAccessibleName(QString::fromStdString(title));
}

PermissionSetupBanner::PermissionSetupBanner(const host::Clock& clock, BannerStyle style, QWidget* parent)
    : BannerFrame(style, parent) {
    // Placeholder header; the first setState replaces it, because that call sees hasState_ false.
    setHeader(permissionBannerTitle, permissionBannerMessage, bannerSymbol);

    rowsLayout_ = new QVBoxLayout;
    rowsLayout_->setSpacing(4);
    rowsLayout_->setContentsMargins(0, 0, 0, 0);
    // Added after the header row and before the button, so the permission rows sit between the
    // two.
    body()->addLayout(rowsLayout_);

    button_ = new PillButton(clock, this);
    PillButton::Look look;
    look.fill = {ColorRole::accent, 1.0};
    look.foreground = ColorRole::white;
    look.verticalPadding = 5;
    look.spacing = 7;
    look.symbolSize = 12;
    look.cornerRadius = 6;
    look.font = textFont(TextStyle::caption, QFont::DemiBold);
    button_->setLook(look);
    body()->addWidget(button_);
    QObject::connect(button_, &QAbstractButton::clicked, this, [this] {
        if (action_) action_();
    });
}

void PermissionSetupBanner::setAction(std::function<void()> action) { action_ = std::move(action); }

// The first call builds everything. Later calls return early on an equal state, rebuild the rows
// only when the row list differs, and redo the header only when the title or message differs. The
// button fields are reapplied on every call that gets past the equality check.
void PermissionSetupBanner::setState(const PermissionBannerState& state) {
    if (hasState_ && state == state_) return;
    if (!hasState_ || state.rows != state_.rows) rebuildRows(state.rows);
    if (!hasState_ || state.message != state_.message || state.title != state_.title) {
        setHeader(state.title, state.message, bannerSymbol);
    }
    button_->setContent(state.button.title, state.button.systemImage, state.button.showsSpinner);
    button_->setEnabled(state.button.isEnabled);
    setDisabledReason(*button_, state.button.disabledReason);
    // isHidden() equal to showsButton means the current visibility is wrong, so setVisible runs
    // only on a mismatch.
    if (button_->isHidden() == state.showsButton) button_->setVisible(state.showsButton);
    state_ = state;
    hasState_ = true;
}

void PermissionSetupBanner::rebuildRows(const std::vector<PermissionSetupRow>& rows) {
    // Each row is a nested QHBoxLayout, so its widgets are deleted one level in before the row
    // layout itself; takeAt(0) returns null once empty, which ends both loops.
    while (QLayoutItem* item = rowsLayout_->takeAt(0)) {
        if (QLayout* layout = item->layout()) {
            while (QLayoutItem* inner = layout->takeAt(0)) {
                delete inner->widget();
                delete inner;
            }
        }
        // For a layout item widget() is null and deleting null does nothing; deleting the item
        // frees the emptied row layout.
        delete item->widget();
        delete item;
    }
    for (const auto& row : rows) {
        auto* line = new QHBoxLayout;
        line->setSpacing(6);
        auto* symbol = new SymbolView(14, 12, this);
        symbol->setSymbol(row.systemImage, {row.tint, 1.0});
        auto* title = new StyledLabel(TextStyle::caption, QFont::Normal, {row.tint, 1.0}, this);
        title->setSingleLine(false);
        // Caps a row label at two lines plus 2 pixels; with a line spacing of 15 the limit is 32.
        title->setMaximumHeight(2 * title->fontMetrics().lineSpacing() + 2);
        title->setPlainText(row.title);
        // The label is named after the row's id.
        title->setObjectName(QString::fromStdString(row.id));
        line->addWidget(symbol, 0, Qt::AlignTop);
        line->addWidget(title, 1);
        rowsLayout_->addLayout(line);
    }
}

FailureNoticeBanner::FailureNoticeBanner(BannerStyle style, QWidget* parent) : BannerFrame(style, parent) {
    // A failure may name a file or a folder the user goes on to look for: it can be copied.
    messageLabel()->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // Appended to the header row after the 8-pixel gap, top-aligned with the title.
    close_ = new QToolButton(this);
    close_->setAutoRaise(true);
    close_->setFocusPolicy(Qt::StrongFocus);
    close_->setIconSize(QSize(12, 12));
    close_->setToolTip(QStringLiteral("閉じる"));
    close_->setAccessibleName(QStringLiteral("閉じる"));
    close_->setProperty("uiKind", QStringLiteral("QToolButton"));
    headerRow()->addWidget(close_, 0, Qt::AlignTop);
    refreshCloseIcon();
    QObject::connect(close_, &QToolButton::clicked, this, [this] {
        if (closeAction_) closeAction_();
    });
}

void FailureNoticeBanner::changeEvent(QEvent* event) {
    // The close icon is a pixmap baked in the secondary colour, so it must be rebuilt when the
    // palette changes; the base handler still runs afterwards.
    if (event->type() == QEvent::PaletteChange) refreshCloseIcon();
    BannerFrame::changeEvent(event);
}

void FailureNoticeBanner::refreshCloseIcon() {
    // Rendered at the widget's device pixel ratio so the 12-pixel icon matches the screen's
    // density.
    close_->setIcon(QIcon(SymbolIcons::pixmap("xmark", 12, Palette::color(ColorRole::secondary, palette()),
                                              devicePixelRatioF())));
}

}  // namespace kestovy::ui
