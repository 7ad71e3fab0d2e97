/*
 * Builds the licence-notice dialog: a header row with the title and a close button, a divider,
 * then a scroll area holding an introduction paragraph and one card for each entry that
 * acknowledgmentEntries returns for the given hub address. Each card stacks the title, the licence
 * name and the notice body as wrapping labels. Only the body accepts focus and selection.
 * showAcknowledgments parents the dialog to the target widget's top-level window and lets it
 * delete itself once closed.
 */
#include "KestovyUI/Views/AcknowledgmentsView.hpp"

#include "KestovyUI/Model/AcknowledgmentEntries.hpp"
#include "KestovyUI/Views/Palette.hpp"
#include "KestovyUI/Views/RoundedCard.hpp"
#include "KestovyUI/Views/StyledLabel.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace kestovy::ui {
namespace {

// Every multi-line label here comes from this helper: the role at full opacity, line wrapping on,
// and the text given through setPlainText.
StyledLabel* wrapping(TextStyle style, QFont::Weight weight, ColorRole role, const std::string& text, QWidget* parent) {
    auto* label = new StyledLabel(style, weight, {role, 1.0}, parent);
    label->setSingleLine(false);
    label->setPlainText(text);
    return label;
}

// The three labels are parented to the card, so the card owns them and they go with it.
QWidget* card(const AcknowledgmentEntry& entry, QWidget* parent) {
    auto* box = new RoundedCard(parent);
    box->setCornerRadius(10);
    box->setFill(ColorSpec{ColorRole::controlBackground, 1.0});
    box->setStroke(ColorSpec{ColorRole::secondary, 0.12});
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(14, 14, 14, 14);
    layout->setSpacing(6);
    layout->addWidget(wrapping(TextStyle::subheadline, QFont::DemiBold, ColorRole::primary, entry.title, box));
    layout->addWidget(wrapping(TextStyle::caption, QFont::Medium, ColorRole::secondary, entry.license, box));
    // The notice can be selected and copied; it is never read as markup.
    auto* body = wrapping(TextStyle::callout, QFont::Normal, ColorRole::primary, entry.body, box);
    // Mouse and keyboard selection plus strong focus let a keyboard user tab into a notice and
    // select text in it.
    body->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    body->setFocusPolicy(Qt::StrongFocus);
    // The accessible name joins the entry's title and a suffix, so a screen reader can tell the
    // notices apart.
    body->setAccessibleName(QString::fromStdString(entry.title + " の表記"));
    layout->addWidget(body);
    return box;
}

}  // namespace

AcknowledgmentsView::AcknowledgmentsView(const std::string& hubBaseURL, QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("ライセンス表記"));
    setWindowModality(Qt::WindowModal);
    setFixedSize(560, 620);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(20, 14, 20, 14);
    auto* title = new StyledLabel(TextStyle::headline, QFont::DemiBold, {ColorRole::primary, 1.0}, this);
    title->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    title->setPlainText("ライセンス表記");
    header->addWidget(title);
    header->addStretch(1);
    // With autoDefault off, this button does not become the dialog's default when it gets focus,
    // so Return pressed elsewhere does not close the sheet.
    close_ = new QPushButton(QStringLiteral("閉じる"), this);
    close_->setAccessibleName(close_->text());
    close_->setAutoDefault(false);
    header->addWidget(close_);
    layout->addLayout(header);
    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Plain);
    divider->setForegroundRole(QPalette::Mid);
    divider->setProperty("decorative", true);
    layout->addWidget(divider);

    scroll_ = new QScrollArea(this);
    scroll_->setFrameShape(QFrame::NoFrame);
    // A resizable widget takes the viewport's width, so the cards wrap to it; with the horizontal
    // bar off, text wraps instead of scrolling sideways.
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    auto* content = new QWidget(scroll_);
    content->setBackgroundRole(QPalette::Window);
    auto* cards = new QVBoxLayout(content);
    cards->setContentsMargins(20, 20, 20, 20);
    cards->setSpacing(22);
    cards->addWidget(wrapping(TextStyle::callout, QFont::Normal, ColorRole::secondary, acknowledgmentsIntroduction, content));
    // All cards at once: the list is short and read from top to bottom.
    for (const AcknowledgmentEntry& entry : acknowledgmentEntries(hubBaseURL)) cards->addWidget(card(entry, content));
    // The trailing stretch keeps the cards packed at the top when they are shorter than the
    // viewport.
    cards->addStretch(1);
    scroll_->setWidget(content);
    layout->addWidget(scroll_, 1);

    QObject::connect(close_, &QPushButton::clicked, this, &QDialog::reject);
}

AcknowledgmentsView* showAcknowledgments(QWidget* over, const std::string& hubBaseURL) {
    // A null `over` gives a dialog with no parent; otherwise the top-level window is the parent,
    // so window modality blocks that whole window.
    auto* view = new AcknowledgmentsView(hubBaseURL, over != nullptr ? over->window() : nullptr);
    view->setAttribute(Qt::WA_DeleteOnClose);
    view->show();
    return view;
}

}  // namespace kestovy::ui
