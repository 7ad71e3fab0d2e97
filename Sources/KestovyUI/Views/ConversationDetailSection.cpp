/*
 * Shows a recording's transcript card: a header with a switch between the original and proofread
 * layers, a count, and copy and export menus, followed by either the original rows or the
 * proofread rows with their notices and a collapsible change list. Rows are rendered into
 * QTextDocuments shown by ConversationTextView, a read-only browser that sizes itself to its
 * content within bounds and reports badge menus and link clicks through callbacks. setInputs is
 * the entry point: it stores the inputs, updates the layer tracker, and rebuilds documents only
 * when the preview, the shown layer or the badge setting changed. Badge anchors "b:<row>" open a
 * speaker menu whose items go through edits_ and the rename or merge dialog to actions_.speakers.
 * Anchors "a:<row>:<k>" apply dictionary suggestions.
 */
#include "KestovyUI/Views/ConversationDetailSection.hpp"

#include "KestovyUI/Views/LibraryDetailPane.hpp"
#include "KestovyUI/Views/LibraryDetailSections.hpp"
#include "KestovyUI/Views/Palette.hpp"
#include "KestovyUI/Views/ReasonToolTip.hpp"
#include "KestovyUI/Views/SegmentedControl.hpp"
#include "KestovyUI/Views/Spinner.hpp"
#include "KestovyUI/Views/StyledLabel.hpp"
#include "KestovyUI/Views/SymbolIcons.hpp"
#include "KestovyUI/Views/SymbolView.hpp"
#include "KestovyUI/Views/TextStyle.hpp"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDialog>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace kestovy::ui {
namespace {

constexpr ColorSpec secondary{ColorRole::secondary, 1.0};
// The time range gets this width. The tab stop at timeColumn + 10 equals hangingIndent, so text
// after the tab starts exactly where wrapped lines continue.
constexpr int timeColumn = 68;
constexpr int hangingIndent = 78;  // the time column and the line's spacing

QString q(const std::string& text) { return QString::fromStdString(text); }
// The string_view overload passes an explicit length, because a view need not end in a NUL. Both
// overloads read the bytes as UTF-8.
QString q(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// The row formats, resolved once per build from the palette.
struct RowFormats {
    // caption, strike, notes and review start as copies of suggestion. strike gets its strike-out
    // for each change where it is used.
    QTextCharFormat time, text, badge, mutedBadge, link, suggestion, caption, strike, corrected, notes, review;
    QTextBlockFormat row, changedRow, suggestionRow;

    // Order matters here: each derived format copies a base that must already be complete.
    // mutedBadge follows badge, and link, caption, strike, notes and review follow suggestion.
    explicit RowFormats(const QPalette& palette) {
        time.setFont(textFont(TextStyle::caption));
        time.setFontFixedPitch(true);
        time.setForeground(Palette::color(ColorRole::secondary, palette));
        text.setFont(textFont(TextStyle::callout));
        text.setForeground(Palette::color(ColorRole::primary, palette));
        badge.setFont(textFont(TextStyle::caption2, QFont::DemiBold));
        badge.setForeground(Palette::color(ColorRole::accent, palette));
        badge.setBackground(Palette::color(ColorRole::selectedFill, palette));
        mutedBadge = badge;
        mutedBadge.setForeground(Palette::color(ColorRole::secondary, palette));
        mutedBadge.setBackground(Palette::color(ColorRole::subtleFill, palette));
        suggestion.setFont(textFont(TextStyle::caption));
        suggestion.setForeground(Palette::color(ColorRole::secondary, palette));
        link = suggestion;
        link.setForeground(Palette::color(ColorRole::accent, palette));
        link.setFontWeight(QFont::DemiBold);
        link.setAnchor(true);
        caption = suggestion;
        strike = suggestion;
        corrected.setFont(textFont(TextStyle::callout, QFont::Medium));
        corrected.setForeground(Palette::color(ColorRole::primary, palette));
        notes = suggestion;
        review = suggestion;
        review.setForeground(Palette::color(ColorRole::orange, palette));

        // This is a hanging indent. The margin of 78 with a text indent of −78 puts the first
        // line's time at 0, the tab moves the text to 78, and wrapped lines continue at 78 under
        // the text.
        row.setLeftMargin(hangingIndent);
        row.setTextIndent(-hangingIndent);
        row.setTabPositions({QTextOption::Tab(timeColumn + 10, QTextOption::LeftTab)});
        row.setTopMargin(5);
        row.setBottomMargin(5);
        // changedRow copies row before adding its background. suggestionRow has no negative
        // indent, so all of its lines sit in the text column.
        changedRow = row;
        changedRow.setBackground(Palette::color(ColorRole::subtleFill, palette));
        suggestionRow.setLeftMargin(hangingIndent);
        suggestionRow.setTopMargin(2);
        suggestionRow.setBottomMargin(4);
        suggestionRow.setBackground(Palette::color(ColorRole::subtleFill, palette));
    }
};

// Only a badge with a speaker ID becomes an anchor. Its href "b:<row>" is what contextMenuEvent
// parses back into a row for the speaker menu. The help text, if any, becomes a tooltip.
void insertBadge(QTextCursor& cursor, const RowFormats& formats, const SpeakerBadgeState& badge, int row) {
    QTextCharFormat format = badge.isMuted ? formats.mutedBadge : formats.badge;
    if (!badge.help.empty()) format.setToolTip(q(badge.help));
    if (badge.speakerID) {
        format.setAnchor(true);
        format.setAnchorHref(QStringLiteral("b:%1").arg(row));
    }
    // Thin spaces stand in for the capsule's horizontal padding.
    cursor.insertText(QStringLiteral("\u2009") + q(badge.label) + QStringLiteral("\u2009"), format);
    // The space after the badge uses the plain text format, so the badge's background stops at the
    // badge and the row text that follows does not inherit the badge format.
    cursor.insertText(QStringLiteral(" "), formats.text);
}

// Starts a row's block: marks it with the row index so a rebuild can find it again.
void beginRow(QTextCursor& cursor, bool first, const QTextBlockFormat& format, int row) {
    // The first row reuses the document's initial empty block instead of inserting a new one,
    // which would leave an empty block at the top.
    if (first) {
        cursor.setBlockFormat(format);
    } else {
        cursor.insertBlock(format);
    }
    // The block's user state holds the row index. Suggestion blocks get −1, which is also
    // QTextBlock's default, and firstVisibleRow and scrollToRow rely on this marking.
    cursor.block().setUserState(row);
}

// Instant popup opens the menu on the first click. The menu is parented to the button, which owns
// it.
QToolButton* menuButton(QWidget* parent) {
    auto* button = new QToolButton(parent);
    button->setPopupMode(QToolButton::InstantPopup);
    button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    button->setAutoRaise(true);
    button->setFont(textFont(TextStyle::caption));
    button->setFocusPolicy(Qt::StrongFocus);
    button->setMenu(new QMenu(button));
    return button;
}

QIcon symbolIcon(std::string_view symbol, const QPalette& palette) {
    return QIcon(SymbolIcons::pixmap(symbol, 14, Palette::color(ColorRole::accent, palette), 2.0));
}

// The icon is centred against the label, and the label takes the stretch so long notices wrap
// beside the icon.
QWidget* noticeRow(std::string_view symbol, std::string_view text, QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    auto* icon = new SymbolView(14, 12, row);
    icon->setSymbol(std::string(symbol), secondary);
    auto* label = new StyledLabel(TextStyle::callout, QFont::Normal, secondary, row);
    label->setSingleLine(false);
    label->setPlainText(std::string(text));
    layout->addWidget(icon, 0, Qt::AlignVCenter);
    layout->addWidget(label, 1);
    return row;
}

}  // namespace

// --- ConversationTextView ------------------------------------------------------------

ConversationTextView::ConversationTextView(QWidget* parent) : QTextBrowser(parent) {
    // With link opening off, QTextBrowser does not try to load a clicked href as a new source;
    // clicks reach only the anchorClicked handler below.
    setOpenLinks(false);
    setOpenExternalLinks(false);
    setReadOnly(true);
    setUndoRedoEnabled(false);
    setFrameShape(QFrame::NoFrame);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard | Qt::LinksAccessibleByMouse |
                            Qt::LinksAccessibleByKeyboard);
    document()->setDocumentMargin(2);
    // Fixed vertical policy: the height comes only from fitHeight and resizeEvent, never from the
    // layout.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // The viewport's background is left unpainted so the card's fill shows through the rows.
    viewport()->setAutoFillBackground(false);
    setStyleSheet(QStringLiteral("QTextBrowser { background: transparent; }"));
    // Nothing in the document may name a resource; refuse every load regardless.
    setSearchPaths({});
    // Every clicked anchor is forwarded as its full href, badge "b:" anchors included. The
    // section's onLink ignores any href that is not "a:<row>:<k>".
    QObject::connect(this, &QTextBrowser::anchorClicked, this, [this](const QUrl& url) {
        if (onLink) onLink(url.toString());
    });
}

// Takes the block at the viewport's top-left and walks back past suggestion blocks (state −1) to
// the row that owns them. For example, if a suggestion under row 4 is at the top, the result is 4.
// The result is −1 when no marked block lies at or above that point.
int ConversationTextView::firstVisibleRow() const {
    QTextBlock block = cursorForPosition(QPoint(0, 0)).block();
    while (block.isValid() && block.userState() < 0) block = block.previous();
    return block.isValid() ? block.userState() : -1;
}

// A linear search for the first block marked with `row`. It does nothing if the new document has
// no such row, for example after the row count shrank.
void ConversationTextView::scrollToRow(int row) {
    for (QTextBlock block = document()->begin(); block.isValid(); block = block.next()) {
        if (block.userState() != row) continue;
        const auto y = document()->documentLayout()->blockBoundingRect(block).top();
        verticalScrollBar()->setValue(static_cast<int>(y));
        return;
    }
}

// The fresh document is parented to the view, so the view owns it from creation, including before
// adopt installs it.
QTextDocument* ConversationTextView::freshDocument() {
    // Filled apart from the view, so no layout runs while the rows go in.
    auto* fresh = new QTextDocument(this);
    fresh->setDocumentMargin(2);
    fresh->setUndoRedoEnabled(false);
    return fresh;
}

// Only a document this view created (parented to it) is deleted, and never the one being
// installed. The initial document belongs to the text control and is left for it to delete.
void ConversationTextView::adopt(QTextDocument* fresh) {
    // The first document belongs to the text control, which deletes it itself.
    QTextDocument* old = document();
    const bool ours = old != fresh && old->parent() == this;
    setDocument(fresh);
    if (ours) delete old;
}

// Above 40 blocks this returns maximum_ without any layout. Otherwise it fixes the text width to
// the viewport so wrapping matches what is shown, then adds twice the frame width. For example, a
// document 300.2 high with frame width 0 gives 301.
int ConversationTextView::contentHeight() {
    // Past this many blocks the rows fill any allowed height: no need to lay them all out.
    constexpr int measuredBlocks = 40;
    if (document()->blockCount() > measuredBlocks) return maximum_;
    document()->setTextWidth(viewport()->width());
    return static_cast<int>(std::ceil(document()->size().height())) + 2 * frameWidth();
}

// The bounds are stored so resizeEvent can refit when a width change alters wrapping.
void ConversationTextView::fitHeight(int minimum, int maximum) {
    minimum_ = minimum;
    maximum_ = maximum;
    setFixedHeight(std::clamp(contentHeight(), minimum_, maximum_));
}

// A new width re-wraps the rows. The height is set only when it differs, so the resize that
// setFixedHeight causes stops after one pass.
void ConversationTextView::resizeEvent(QResizeEvent* event) {
    QTextBrowser::resizeEvent(event);
    const int wanted = std::clamp(contentHeight(), minimum_, maximum_);
    if (wanted != this->height()) setFixedHeight(wanted);
}

// A mouse menu uses the anchor under the pointer. A keyboard menu uses the anchor at the text
// cursor and pops up below it. Anything else is ignored and passed to the parent, and the
// browser's own context menu is never shown.
void ConversationTextView::contextMenuEvent(QContextMenuEvent* event) {
    QString href;
    QPoint at = event->globalPos();
    if (event->reason() == QContextMenuEvent::Mouse) {
        href = anchorAt(event->pos());
    } else {
        href = textCursor().charFormat().anchorHref();
        at = viewport()->mapToGlobal(cursorRect().bottomLeft());
    }
    if (href.startsWith(QStringLiteral("b:")) && onBadgeMenu) {
        onBadgeMenu(href.mid(2).toInt(), at);
        event->accept();
        return;
    }
    event->ignore();
}

// Shift+F10 builds a keyboard-reason event, so contextMenuEvent takes the anchor and the position
// from the text cursor.
void ConversationTextView::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_F10 && event->modifiers() == Qt::ShiftModifier) {
        QContextMenuEvent menu(QContextMenuEvent::Keyboard, cursorRect().center(),
                               viewport()->mapToGlobal(cursorRect().center()));
        contextMenuEvent(&menu);
        return;
    }
    QTextBrowser::keyPressEvent(event);
}

// --- ConversationDetailSection -------------------------------------------------------

ConversationDetailSection::ConversationDetailSection(const host::Clock& clock, host::MainExecutor& executor,
                                                     QWidget* parent)
    : QWidget(parent), clock_(clock), copyMark_(executor) {
    setProperty("uiKind", QStringLiteral("ConversationDetailSection"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    // loading_ shows while the preview loads. card_ holds everything else, and setInputs shows
    // each one on its own.
    loading_ = new LoadingSection("文字起こし", this);
    outer->addWidget(loading_);
    card_ = new SectionCard(16, this);
    card_->column()->setSpacing(12);
    outer->addWidget(card_);

    auto* header = new QHBoxLayout;
    header->setSpacing(8);
    auto* title = new StyledLabel(TextStyle::headline, QFont::DemiBold, {ColorRole::primary, 1.0}, card_);
    title->setPlainText("文字起こし");
    title->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    header->addWidget(title);
    // Index 0 is the original text and index 1 the proofread text. The header rebuild and the
    // activation handler both use this mapping.
    switch_ = new SegmentedControl("表示する本文", {"原文", "AI校正"}, card_);
    switch_->setFixedWidth(160);
    header->addWidget(switch_);
    header->addStretch(1);
    count_ = new StyledLabel(TextStyle::caption, QFont::Normal, secondary, card_);
    count_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    header->addWidget(count_);
    copy_ = menuButton(card_);
    header->addWidget(copy_);
    export_ = menuButton(card_);
    export_->setText(QStringLiteral("書き出し"));
    export_->setAccessibleName(QStringLiteral("書き出し"));
    // Each action captures its format by value. A click does nothing while exportProofreading is
    // unset.
    for (const auto& item : conversationExportItems()) {
        const auto format = item.format;
        export_->menu()->addAction(q(item.title), this, [this, format] {
            if (actions_.exportProofreading) actions_.exportProofreading(format);
        });
    }
    header->addWidget(export_);
    card_->column()->addLayout(header);
    // The pick goes to the tracker first. All three parts are rebuilt because the shown layer may
    // change; each row rebuild hides its view when its layer is not the one shown.
    QObject::connect(switch_, &SegmentedControl::segmentActivated, this, [this](int index) {
        tracker_.pick(index == 1 ? ConversationLayer::proofread : ConversationLayer::original);
        rebuildHeader();
        rebuildOriginal();
        rebuildProofread();
    });

    original_ = new ConversationTextView(card_);
    original_->setAccessibleName(QStringLiteral("原文"));
    card_->column()->addWidget(original_);

    proofreadBox_ = new QWidget(card_);
    auto* box = new QVBoxLayout(proofreadBox_);
    box->setContentsMargins(0, 0, 0, 0);
    box->setSpacing(12);
    // The spinner row stands in for the proofread rows until a revision ID exists.
    running_ = new QWidget(proofreadBox_);
    {
        auto* layout = new QHBoxLayout(running_);
        layout->setContentsMargins(0, 16, 0, 16);
        layout->setSpacing(8);
        layout->addWidget(new Spinner(clock_, 14, running_));
        auto* label = new StyledLabel(TextStyle::callout, QFont::Normal, secondary, running_);
        label->setPlainText(std::string(proofreadingRunningText));
        layout->addWidget(label, 1);
    }
    box->addWidget(running_);
    straddle_ = new QWidget(proofreadBox_);
    {
        auto* layout = new QHBoxLayout(straddle_);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(8);
        layout->addWidget(noticeRow("person.2.slash", straddleNoticeText, straddle_), 1);
        auto* again = new QPushButton(QStringLiteral("再校正"), straddle_);
        again->setFont(textFont(TextStyle::caption));
        // reproofread is the one that installConversationSection points at the pane.
        QObject::connect(again, &QPushButton::clicked, this, [this] {
            if (actions_.reproofread) actions_.reproofread();
        });
        layout->addWidget(again);
    }
    box->addWidget(straddle_);
    emptyNotice_ = noticeRow("exclamationmark.triangle", emptyProofreadNoticeText, proofreadBox_);
    box->addWidget(emptyNotice_);
    proofread_ = new ConversationTextView(proofreadBox_);
    proofread_->setAccessibleName(QStringLiteral("AI校正"));
    box->addWidget(proofread_);
    changesToggle_ = new QToolButton(proofreadBox_);
    changesToggle_->setCheckable(true);
    changesToggle_->setAutoRaise(true);
    changesToggle_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    changesToggle_->setArrowType(Qt::RightArrow);
    changesToggle_->setFont(textFont(TextStyle::callout, QFont::DemiBold));
    box->addWidget(changesToggle_);
    changes_ = new ConversationTextView(proofreadBox_);
    changes_->setAccessibleName(QStringLiteral("AI校正の変更点"));
    changes_->hide();
    box->addWidget(changes_);
    // The arrow follows the toggle. The list is fitted when opened because rebuildProofread fits
    // it only while it is visible.
    QObject::connect(changesToggle_, &QToolButton::toggled, this, [this](bool open) {
        changesToggle_->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
        changes_->setVisible(open);
        if (open) changes_->fitHeight(0, 240);
    });
    card_->column()->addWidget(proofreadBox_);

    // Only the two row views get callbacks. Badges in the change list carry row −1, and clicks in
    // that list reach no handler.
    for (auto* view : {original_, proofread_}) {
        view->onBadgeMenu = [this](int row, QPoint at) { showSpeakerMenu(row, at); };
        view->onLink = [this](const QString& href) { onLink(href); };
    }
    // A copy mark or unmark swaps the copy button's label through rebuildHeader. The destructor
    // clears this callback, so copyMark_ keeps no lambda that captures this.
    copyMark_.setOnChange([this] { rebuildHeader(); });
    loading_->hide();
    card_->hide();
    // Everything stays hidden until the first setInputs decides what to show.
    hide();
}

ConversationDetailSection::~ConversationDetailSection() { copyMark_.setOnChange({}); }

// The user's pick is resolved against the preview and whether proofreading runs, so the layer
// shown can differ from the one selected.
ConversationLayer ConversationDetailSection::shownLayer() const {
    return shownConversationLayer(tracker_.selection(), inputs_.preview, inputs_.isProofreading);
}

void ConversationDetailSection::setInputs(const ConversationInputs& inputs) {
    // The "before" values are taken before inputs_ is overwritten. The first call always counts as
    // a preview change, and before it badges count as off.
    const bool previewChanged = !hasInputs_ || !(inputs.preview == inputs_.preview);
    const bool badgesBefore = hasInputs_ && showsSpeakerBadges(inputs_.preview);
    const auto layerBefore = shownLayer();
    inputs_ = inputs;
    hasInputs_ = true;
    tracker_.update(inputs_);

    const auto& preview = inputs_.preview;
    loading_->setVisible(preview.isLoading);
    const bool visible = conversationCardVisible(preview);
    card_->setVisible(visible);
    // The section shows while loading or when the card shows. Nothing is rebuilt while the card is
    // hidden.
    setVisible(preview.isLoading || visible);
    if (!visible) return;
    rebuildHeader();
    // The rows wrap at the width the card gives them: settle it before measuring.
    layout()->activate();
    // Only a new preview, a different shown layer or a flipped badge setting replaces the
    // documents. Other input changes update only the header.
    if (previewChanged || layerBefore != shownLayer() || badgesBefore != showsSpeakerBadges(preview)) {
        rebuildOriginal();
        rebuildProofread();
    }
    // The card's size hint was measured before the rows knew their height.
    proofreadBox_->layout()->invalidate();
    proofreadBox_->updateGeometry();
    card_->layout()->invalidate();
    card_->updateGeometry();
    layout()->invalidate();
}

// The switch shows only when the proofread layer is offered, and its index reflects the user's
// pick, not the shown layer. The count follows the shown layer.
void ConversationDetailSection::rebuildHeader() {
    const auto& preview = inputs_.preview;
    const auto shown = shownLayer();
    switch_->setVisible(proofreadLayerOffered(preview, inputs_.isProofreading));
    switch_->setSelectedIndex(tracker_.selection().layer == ConversationLayer::proofread ? 1 : 0);
    count_->setPlainText(conversationCountText(preview, shown));

    const auto label = copyMenuLabel(copyMark_.isMarked());
    copy_->setText(q(label.title));
    copy_->setIcon(symbolIcon(label.symbol, palette()));
    copy_->setAccessibleName(q(label.accessibleName));
    QMenu* menu = copy_->menu();
    // clear deletes the actions that the menu owns, so each rebuild replaces them. Each new action
    // captures its text by value.
    menu->clear();
    for (const auto& item : conversationCopyItems(preview)) {
        QAction* action = menu->addAction(q(item.title));
        action->setEnabled(item.enabled);
        const std::string text = item.text;
        QObject::connect(action, &QAction::triggered, this, [this, text] { copyText(text); });
    }

    export_->setVisible(conversationExportMenuShown(preview));
    export_->setEnabled(conversationExportMenuEnabled(preview));
    // An empty reason is passed while the menu is enabled, and the blank-text reason while it is
    // disabled.
    setDisabledReason(*export_, export_->isEnabled() ? std::string_view() : conversationExportBlankReason);
    export_->setIcon(symbolIcon("square.and.arrow.down", palette()));
}

// Empty text leaves the clipboard and the mark alone. mark() leads, through copyMark_'s callback,
// to the label swap in rebuildHeader.
void ConversationDetailSection::copyText(const std::string& text) {
    if (text.empty()) return;
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(q(text));
    copyMark_.mark();
}

void ConversationDetailSection::rebuildOriginal() {
    const bool shown = shownLayer() == ConversationLayer::original;
    original_->setVisible(shown);
    if (!shown) return;
    // The top row is taken before the document is replaced, so the scroll position can be restored
    // by row rather than by pixels.
    const int keep = original_->firstVisibleRow();
    const RowFormats formats(palette());
    const bool badges = showsSpeakerBadges(inputs_.preview);
    QTextDocument* document = original_->freshDocument();
    QTextCursor cursor(document);
    cursor.beginEditBlock();
    const auto& rows = inputs_.preview.transcriptSegments;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& row = rows[i];
        const int index = static_cast<int>(i);
        beginRow(cursor, i == 0, formats.row, index);
        cursor.insertText(q(row.timeRange) + QStringLiteral("\t"), formats.time);
        if (auto badge = speakerBadge(row, badges)) insertBadge(cursor, formats, *badge, index);
        cursor.insertText(q(row.text), formats.text);
        // Each suggestion is its own block marked −1, and its link carries "a:<row>:<k>". For
        // example, "a:3:1" is the second suggestion of row 3, which onLink checks and applies.
        for (std::size_t k = 0; k < row.dictionarySuggestions.size(); ++k) {
            cursor.insertBlock(formats.suggestionRow);
            cursor.block().setUserState(-1);
            cursor.insertText(q(dictionarySuggestionText(row.dictionarySuggestions[k])) + QStringLiteral("  "),
                              formats.suggestion);
            QTextCharFormat link = formats.link;
            link.setAnchorHref(QStringLiteral("a:%1:%2").arg(index).arg(k));
            cursor.insertText(QStringLiteral("✓ 適用"), link);
        }
    }
    cursor.endEditBlock();
    original_->adopt(document);
    // The view fits between 120 and 280. Restoring happens only when keep > 0, because row 0 is
    // already at the top of a new document.
    original_->fitHeight(120, 280);
    if (keep > 0) original_->scrollToRow(keep);
}

void ConversationDetailSection::rebuildProofread() {
    const auto& preview = inputs_.preview;
    const bool shown = shownLayer() == ConversationLayer::proofread;
    proofreadBox_->setVisible(shown);
    if (!shown) {
        // Clearing changesShown_ here makes the change list come back collapsed the next time the
        // proofread layer shows.
        changesShown_ = false;
        return;
    }
    const bool hasRevision = preview.proofreadingRevisionID.has_value();
    running_->setVisible(!hasRevision);
    straddle_->setVisible(hasRevision && preview.proofreadingHasSpeakerStraddle);
    emptyNotice_->setVisible(hasRevision && !conversationExportMenuEnabled(preview));
    proofread_->setVisible(hasRevision);
    const bool hasChanges = hasRevision && !preview.proofreadingSegments.empty();
    changesToggle_->setVisible(hasChanges);
    if (!hasChanges || !changesShown_) changesToggle_->setChecked(false);  // collapsed whenever it comes back
    changesShown_ = hasChanges;
    changes_->setVisible(hasChanges && changesToggle_->isChecked());
    // Visibility of the notices is settled before this return, so without a revision only the
    // spinner row stays visible.
    if (!hasRevision) return;

    const RowFormats formats(palette());
    const bool badges = showsSpeakerBadges(preview);
    const int keep = proofread_->firstVisibleRow();
    QTextDocument* document = proofread_->freshDocument();
    QTextCursor cursor(document);
    cursor.beginEditBlock();
    const auto& rows = preview.proofreadingUtterances;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& row = rows[i];
        const int index = static_cast<int>(i);
        // Rows with a change get the tinted block format; the others use the plain row.
        beginRow(cursor, i == 0, row.hasChange ? formats.changedRow : formats.row, index);
        cursor.insertText(q(row.timeRange) + QStringLiteral("\t"), formats.time);
        if (auto badge = speakerBadge(row, badges)) insertBadge(cursor, formats, *badge, index);
        cursor.insertText(q(row.text), formats.text);
    }
    cursor.endEditBlock();
    proofread_->adopt(document);
    proofread_->fitHeight(120, 280);
    if (keep > 0) proofread_->scrollToRow(keep);

    // Each change becomes a header line (time, badge, mark and title, optional confidence), an
    // original-text block and a corrected-text block, plus a notes block when there are notes. The
    // last of these uses `gap`, which adds 10 below it before the next change.
    changesToggle_->setText(q(changesDisclosureTitle(preview.proofreadingSegments.size())));
    QTextDocument* list = changes_->freshDocument();
    QTextCursor changeCursor(list);
    changeCursor.beginEditBlock();
    QTextBlockFormat line;
    line.setTabPositions({QTextOption::Tab(timeColumn + 8, QTextOption::LeftTab)});
    QTextBlockFormat detail;
    detail.setLeftMargin(12);
    QTextBlockFormat gap = detail;
    gap.setBottomMargin(10);
    for (std::size_t i = 0; i < preview.proofreadingSegments.size(); ++i) {
        const auto& change = preview.proofreadingSegments[i];
        beginRow(changeCursor, i == 0, line, static_cast<int>(i));
        changeCursor.insertText(q(change.timeRange) + QStringLiteral("\t"), formats.time);
        if (badges && change.speakerLabel) {
            // This badge carries row −1, and the change list has no badge-menu callback.
            insertBadge(changeCursor, formats, SpeakerBadgeState{*change.speakerLabel, false, {}, std::nullopt}, -1);
        }
        const auto& kind = change.requiresReview ? formats.review : formats.caption;
        changeCursor.insertText(q(std::string(change.requiresReview ? "⚠ " : "✓ ")) +
                                    q(proofreadingChangeTitle(change.changeType)),
                                kind);
        if (auto confidence = confidenceText(change.confidence)) {
            changeCursor.insertText(QStringLiteral("  ") + q(*confidence), formats.time);
        }
        changeCursor.insertBlock(detail);
        QTextCharFormat original = formats.strike;
        // Strike-out applies only when strikesOriginal says so for this change; otherwise the
        // original is shown as plain caption text.
        original.setFontStrikeOut(strikesOriginal(change));
        changeCursor.insertText(q(change.originalText), original);
        const auto notes = reviewNotesText(change);
        // With no notes the corrected text is the change's last block and takes `gap`. Otherwise
        // the notes block does.
        changeCursor.insertBlock(notes.empty() ? gap : detail);
        changeCursor.insertText(q(change.correctedText), formats.corrected);
        if (!notes.empty()) {
            changeCursor.insertBlock(gap);
            changeCursor.insertText(q(notes), kind);
        }
    }
    changeCursor.endEditBlock();
    changes_->adopt(list);
    // The list is fitted only while open. The toggle handler fits it when it is opened later.
    if (changes_->isVisible()) changes_->fitHeight(0, 240);
}

void ConversationDetailSection::onLink(const QString& href) {
    const auto parts = href.split(QLatin1Char(':'));
    // Only a three-part "a:" href passes, so badge hrefs and malformed anchors stop here.
    if (parts.size() != 3 || parts[0] != QLatin1String("a")) return;
    bool okRow = false, okIndex = false;
    const int row = parts[1].toInt(&okRow);
    const int index = parts[2].toInt(&okIndex);
    const auto& rows = inputs_.preview.transcriptSegments;
    // Both indices are checked against the current preview. An href left over from an older
    // document that no longer matches does nothing.
    if (!okRow || !okIndex || row < 0 || static_cast<std::size_t>(row) >= rows.size()) return;
    const auto& suggestions = rows[static_cast<std::size_t>(row)].dictionarySuggestions;
    if (index < 0 || static_cast<std::size_t>(index) >= suggestions.size()) return;
    // The suggestion is copied, so the arguments stay valid even if the call leads to new inputs
    // replacing inputs_.
    const auto suggestion = suggestions[static_cast<std::size_t>(index)];
    if (actions_.applyDictionarySuggestion) {
        actions_.applyDictionarySuggestion(suggestion.segmentID, suggestion.matchedText, suggestion.replacementText);
    }
}

QMenu* ConversationDetailSection::speakerMenu(int row) {
    const auto& preview = inputs_.preview;
    std::optional<std::string> speakerID;
    std::string label;
    std::vector<DiarizedSpeakerOption> candidates;
    // The row is read against the shown layer's list. The result is nullptr for a negative or
    // out-of-range row, a row with no speaker ID, or an empty label.
    if (row < 0) return nullptr;
    const auto index = static_cast<std::size_t>(row);
    if (shownLayer() == ConversationLayer::original) {
        if (index >= preview.transcriptSegments.size()) return nullptr;
        const auto& segment = preview.transcriptSegments[index];
        speakerID = segment.speakerID;
        label = segment.speakerLabel;
        // The merge candidates are the other diarized speakers within the same channel, looked up
        // only when there is a speaker ID.
        if (speakerID) candidates = otherDiarizedSpeakers(preview.transcriptSegments, segment.channelID, *speakerID);
    } else {
        if (index >= preview.proofreadingUtterances.size()) return nullptr;
        const auto& utterance = preview.proofreadingUtterances[index];
        speakerID = utterance.speakerID;
        label = utterance.speakerLabel;
        if (speakerID) {
            candidates = otherDiarizedUtteranceSpeakers(preview.proofreadingUtterances, utterance.channelID, *speakerID);
        }
    }
    if (!speakerID || label.empty()) return nullptr;
    // The menu acts on what it was opened for, whatever rebuilds happen meanwhile.
    const std::string id = *speakerID;
    // Assigning menu_ deletes the previously built menu, so only the latest speaker menu exists.
    menu_ = std::make_unique<QMenu>(this);
    menu_->addAction(QStringLiteral("名前を変更…"), this, [this, id, label] {
        edits_.beginRename(id, label);
        // beginRename sets the request and draft that openRenameDialog requires; without a request
        // the dialog does not open.
        openRenameDialog();
    });
    menu_->addAction(QStringLiteral("自分にする"), this, [this, id] {
        if (actions_.speakers.markAsSelf) actions_.speakers.markAsSelf(id);
    });
    if (!candidates.empty()) {
        QMenu* merge = menu_->addMenu(QStringLiteral("他の話者と統合"));
        for (const auto& candidate : candidates) {
            merge->addAction(q(candidate.label), this, [this, id, label, candidate] {
                edits_.beginMerge(id, label, candidate);
                openMergeDialog();
            });
        }
    }
    return menu_.get();
}

// popup does not block, and the menu stays alive in menu_ until the next one replaces it.
void ConversationDetailSection::showSpeakerMenu(int row, QPoint globalPos) {
    if (QMenu* menu = speakerMenu(row)) menu->popup(globalPos);
}

void ConversationDetailSection::openRenameDialog() {
    if (!edits_.renameRequest) return;
    // Any earlier rename dialog is deleted before a new one is built.
    delete renameDialog_;
    renameDialog_ = new QDialog(this);
    renameDialog_->setWindowTitle(q(renameDialogTitle));
    renameDialog_->setAccessibleName(q(renameDialogTitle));
    auto* layout = new QVBoxLayout(renameDialog_);
    auto* heading = new StyledLabel(TextStyle::headline, QFont::DemiBold, {ColorRole::primary, 1.0}, renameDialog_);
    heading->setPlainText(std::string(renameDialogTitle));
    layout->addWidget(heading);
    auto* message = new StyledLabel(TextStyle::callout, QFont::Normal, secondary, renameDialog_);
    message->setSingleLine(false);
    message->setPlainText(std::string(renameDialogMessage));
    layout->addWidget(message);
    renameField_ = new QLineEdit(renameDialog_);
    renameField_->setPlaceholderText(QStringLiteral("話者名"));
    renameField_->setAccessibleName(QStringLiteral("話者名"));
    renameField_->setText(q(edits_.renameDraft));
    // textEdited fires only for user edits, so the draft set by setText above is not written back.
    QObject::connect(renameField_, &QLineEdit::textEdited, this,
                     [this](const QString& text) { edits_.renameDraft = text.toStdString(); });
    layout->addWidget(renameField_);
    auto* buttons = new QDialogButtonBox(renameDialog_);
    auto* save = buttons->addButton(QStringLiteral("保存"), QDialogButtonBox::AcceptRole);
    buttons->addButton(QStringLiteral("キャンセル"), QDialogButtonBox::RejectRole);
    // Save has AcceptRole and is the default, so Return in the field saves.
    save->setDefault(true);
    layout->addWidget(buttons);
    QObject::connect(buttons, &QDialogButtonBox::accepted, renameDialog_, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, renameDialog_, &QDialog::reject);
    // Accepting saves through actions_.speakers. Any other ending clears the rename's presented
    // state.
    QObject::connect(renameDialog_, &QDialog::finished, this, [this](int result) {
        if (result == QDialog::Accepted) {
            edits_.saveRename(actions_.speakers);
        } else {
            edits_.setRenamePresented(false);
        }
    });
    renameDialog_->open();
    renameField_->setFocus();
}

void ConversationDetailSection::openMergeDialog() {
    if (!edits_.mergeRequest) return;
    delete mergeDialog_;
    mergeDialog_ = new QDialog(this);
    mergeDialog_->setWindowTitle(q(mergeDialogTitle));
    mergeDialog_->setAccessibleName(q(mergeDialogTitle));
    auto* layout = new QVBoxLayout(mergeDialog_);
    auto* heading = new StyledLabel(TextStyle::headline, QFont::DemiBold, {ColorRole::primary, 1.0}, mergeDialog_);
    heading->setPlainText(std::string(mergeDialogTitle));
    layout->addWidget(heading);
    auto* message = new StyledLabel(TextStyle::callout, QFont::Normal, secondary, mergeDialog_);
    message->setSingleLine(false);
    message->setPlainText(mergeDialogMessage(*edits_.mergeRequest));
    layout->addWidget(message);
    auto* buttons = new QDialogButtonBox(mergeDialog_);
    auto* merge = buttons->addButton(QStringLiteral("統合"), QDialogButtonBox::DestructiveRole);
    buttons->addButton(QStringLiteral("キャンセル"), QDialogButtonBox::RejectRole);
    QPalette destructive = merge->palette();
    // The merge button's text uses the danger colour from this widget's palette.
    destructive.setColor(QPalette::ButtonText, Palette::color(ColorRole::danger, palette()));
    merge->setPalette(destructive);
    merge->setDefault(true);
    layout->addWidget(buttons);
    // DestructiveRole does not emit the box's accepted signal, so the button's click is connected
    // to accept directly.
    QObject::connect(merge, &QPushButton::clicked, mergeDialog_, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, mergeDialog_, &QDialog::reject);
    QObject::connect(mergeDialog_, &QDialog::finished, this, [this](int result) {
        if (result == QDialog::Accepted) {
            edits_.confirmMerge(actions_.speakers);
        } else {
            edits_.setMergePresented(false);
        }
    });
    mergeDialog_->open();
}

ConversationDetailSection* installConversationSection(LibraryDetailPane& pane, const host::Clock& clock,
                                                      host::MainExecutor& executor, ConversationActions actions) {
    auto* section = new ConversationDetailSection(clock, executor);
    // The export and speaker actions come from the caller, and only reproofread is replaced here.
    // It captures the pane by reference, so the pane must outlive the section.
    actions.reproofread = [&pane] { pane.proofreadAndFocusProofreadingLayer(); };
    section->setActions(std::move(actions));
    // The pane's inputs are narrowed to the content preview, the proofreading flag and the focus
    // request ID on each update.
    pane.setConversationSection(section, [section](const LibraryDetailInputs& inputs, int focusRequestID) {
        section->setInputs({inputs.contentPreview, inputs.isProofreading, focusRequestID});
    });
    return section;
}

}  // namespace kestovy::ui
