/*
 * A list pane of dictionary entries: a search field, a heading with the count, and either a table
 * of rows or an empty state. The pane hands the entries to the table model, which keeps one
 * computed row state per entry. The table view draws each row through a delegate as a single card
 * spread over four cells. Clicks and keys on the table all go through activate, which calls the
 * edit, toggle or remove action with a copy of the row's entry. The switch never changes the
 * model; the row changes only when setEntries brings new entries.
 */
#include "KestovyUI/Views/TranscriptionDictionaryEntryList.hpp"

#include "KestovyUI/Views/Palette.hpp"
#include "KestovyUI/Views/RoundedCard.hpp"
#include "KestovyUI/Views/StyledLabel.hpp"
#include "KestovyUI/Views/SymbolIcons.hpp"
#include "KestovyUI/Views/SymbolView.hpp"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

namespace kestovy::ui {
namespace {

QString qtext(const std::string& text) { return QString::fromStdString(text); }

// Second-line labels as one accessible text: "reading, aliases, category".
QString rowDescription(const DictionaryEntryRowState& state) {
    // The surface always comes first; the badge and each label title follow in order, so an entry
    // with no badge and no labels reads as the surface alone.
    QStringList parts{qtext(state.surface)};
    if (state.localeBadge) parts << qtext(*state.localeBadge);
    for (const DictionaryRowLabel& label : state.labels) parts << qtext(label.title);
    return parts.join(QStringLiteral(", "));
}

constexpr int listPadding = 14;  // around the cards
constexpr int cardPadding = 12;  // inside a card
constexpr int rowGap = 8;
constexpr int switchWidth = 32;
constexpr int switchHeight = 18;

// Paints each cell as its slice of the row's card, so a row reads as one card with
// its texts, switch and buttons, while each control stays a cell of its own.
class EntryRowDelegate final : public QStyledItemDelegate {
public:
    // The delegate is parented to the table it holds a reference to, so the table is never
    // destroyed before it.
    explicit EntryRowDelegate(DictionaryEntryTable& table) : QStyledItemDelegate(&table), table_(table) {}

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        const auto* model = static_cast<const DictionaryEntryTableModel*>(index.model());
        const DictionaryEntryRowState& state = model->rowState(index.row());
        const QPalette& pal = table_.palette();
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        // Every cell paints the whole row's card but is clipped to its own rect, so the slices
        // join up into one card.
        painter->setClipRect(option.rect);
        // The view has already filled a selected row with the highlight colour; the card
        // draws its own selection, in a tint its switch and buttons stay readable on.
        painter->fillRect(option.rect, table_.viewport()->palette().color(table_.viewport()->backgroundRole()));

        // The card spans the viewport's width, not the cell's, inset by the list padding on each
        // side. Example: a viewport 500 wide gives a card from x 14 to x 486 in every column.
        const QRect row(listPadding, option.rect.top(), table_.viewport()->width() - 2 * listPadding, option.rect.height());
        // Half the row gap comes off the top and the bottom, so a 70-high row holds a 62-high card
        // with 8 pixels between cards.
        const QRectF card = QRectF(row).adjusted(0, rowGap / 2.0, 0, -rowGap / 2.0);
        // The card's own selection follows the current row, not the view's selection state.
        const bool current = table_.currentIndex().row() == index.row();
        paintRoundedRect(*painter, card, 8,
                         Palette::color(current ? ColorSpec{ColorRole::selectedFill, 1.0}
                                                : ColorSpec{ColorRole::textBackground, 1.0},
                                        pal),
                         Palette::color(ColorSpec{ColorRole::secondary, 0.12}, pal));
        // The accent ring shows only while the table has keyboard focus, so a current row in an
        // unfocused list shows just its fill.
        if (current && table_.hasFocus()) {
            painter->setPen(QPen(Palette::color(ColorSpec{ColorRole::accent, 0.7}, pal), 2));
            painter->setBrush(Qt::NoBrush);
            painter->drawRoundedRect(card.adjusted(1, 1, -1, -1), 7, 7);
        }

        // Cell width, card height: each column draws inside its own horizontal slice but at the
        // card's vertical extent.
        const QRect content = QRect(option.rect.left(), static_cast<int>(card.top()), option.rect.width(),
                                    static_cast<int>(card.height()));
        switch (index.column()) {
            // The text cell starts at the viewport's left edge, so its content is inset by list
            // and card padding (26) to sit inside the card, with 4 pixels spare on the right.
            case DictionaryEntryTableModel::textColumn: paintTexts(*painter, content.adjusted(listPadding + cardPadding, 0, -4, 0), state, pal); break;
            case DictionaryEntryTableModel::enabledColumn: paintSwitch(*painter, content, state.enabled, pal); break;
            case DictionaryEntryTableModel::editColumn: paintSymbol(*painter, content, "pencil", ColorRole::secondary); break;
            case DictionaryEntryTableModel::deleteColumn:
                // The delete column is 56 wide (30 + 12 + 14). Trimming the 26 pixels of padding
                // on its right centres the bin in the 30 pixels that lie inside the card.
                paintSymbol(*painter, content.adjusted(0, 0, -(cardPadding + listPadding), 0), "trash", ColorRole::red);
                break;
            default: break;
        }
        painter->restore();
    }

    bool editorEvent(QEvent*, QAbstractItemModel*, const QStyleOptionViewItem&, const QModelIndex&) override {
        // Returning false keeps the delegate from changing the check state itself; the toggle goes
        // through activate, as every other action does.
        return false;  // the table turns clicks into actions
    }

private:
    void paintTexts(QPainter& painter, const QRect& area, const DictionaryEntryRowState& state, const QPalette& pal) const {
        const QFont surfaceFont = textFont(TextStyle::callout, QFont::DemiBold);
        const QFont captionFont = textFont(TextStyle::caption);
        QFont badgeFont = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        // The badge uses the fixed-width system face at the caption2 pixel size, not the text
        // style's family.
        badgeFont.setPixelSize(textFont(TextStyle::caption2).pixelSize());
        const QFontMetrics surfaceMetrics(surfaceFont);
        const QFontMetrics captionMetrics(captionFont);
        const QFontMetrics badgeMetrics(badgeFont);

        // The first line is as tall as the surface text or the padded badge, whichever is taller.
        const int firstHeight = std::max(surfaceMetrics.height(), badgeMetrics.height() + 4);
        // With no labels there is no second line, and the single line is centred in the card on
        // its own.
        const int secondHeight = state.labels.empty() ? 0 : captionMetrics.height();
        const int total = firstHeight + (secondHeight > 0 ? 5 + secondHeight : 0);
        // The one or two lines are centred as a block. Example: a first line of 18, a gap of 5 and
        // a caption of 14 make 37; in a 62-high area the block starts 12 pixels down.
        int top = area.top() + (area.height() - total) / 2;

        // First line: the surface, then the locale badge.
        const int badgeWidth = state.localeBadge ? badgeMetrics.horizontalAdvance(qtext(*state.localeBadge)) + 12 : 0;
        // Room is held back for the badge plus its gap so the badge is never pushed out. The clamp
        // keeps a very narrow cell from giving a negative width to elidedText.
        const int surfaceRoom = std::max(0, area.width() - (badgeWidth > 0 ? badgeWidth + 7 : 0));
        const QString surface = surfaceMetrics.elidedText(qtext(state.surface), Qt::ElideRight, surfaceRoom);
        painter.setFont(surfaceFont);
        painter.setPen(Palette::color(ColorRole::primary, pal));
        // The rect is only as wide as the elided text, so the badge can sit right after it.
        const QRect surfaceRect(area.left(), top, surfaceMetrics.horizontalAdvance(surface), firstHeight);
        painter.drawText(surfaceRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, surface);
        if (state.localeBadge) {
            // QRect::right() is left + width − 1, so right() + 8 starts the badge 7 pixels after
            // the text, matching the 7 held back above.
            const QRectF badge(surfaceRect.right() + 8, top + (firstHeight - badgeMetrics.height() - 4) / 2.0, badgeWidth,
                               badgeMetrics.height() + 4);
            painter.setPen(Qt::NoPen);
            painter.setBrush(Palette::color(ColorSpec{ColorRole::primary, 0.045}, pal));
            painter.drawRoundedRect(badge, 5, 5);
            painter.setFont(badgeFont);
            painter.setPen(Palette::color(ColorRole::secondary, pal));
            painter.drawText(badge, Qt::AlignCenter, qtext(*state.localeBadge));
        }
        if (secondHeight == 0) return;

        // Second line: reading, aliases and category, each with its symbol.
        top += firstHeight + 5;
        painter.setFont(captionFont);
        int x = area.left();
        // Icons are as tall as the caption font's ascent, so they line up with the text beside
        // them.
        const int iconSize = captionMetrics.ascent();
        const QColor secondary = Palette::color(ColorRole::secondary, pal);
        for (const DictionaryRowLabel& label : state.labels) {
            // Room is whatever is left to the area's right edge after this label's icon and a
            // 3-pixel gap.
            const int room = area.right() - x - iconSize - 3;
            // Once 8 pixels or fewer remain, the rest of the labels are dropped rather than
            // squeezed.
            if (room <= 8) break;
            const QPixmap icon = SymbolIcons::pixmap(label.symbol, iconSize, secondary, painter.device()->devicePixelRatioF());
            painter.drawPixmap(x, top + (secondHeight - iconSize) / 2, icon);
            x += iconSize + 3;
            const QString text = captionMetrics.elidedText(qtext(label.title), Qt::ElideRight, room);
            painter.setPen(secondary);
            painter.drawText(QRect(x, top, captionMetrics.horizontalAdvance(text), secondHeight),
                             Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text);
            // The next label starts 8 pixels after this one's elided text.
            x += captionMetrics.horizontalAdvance(text) + 8;
        }
    }

    // The switch is a 32×18 pill centred in its cell, accent-filled when on and a faint secondary
    // tint when off.
    static void paintSwitch(QPainter& painter, const QRect& area, bool on, const QPalette& pal) {
        const QRectF track(area.center().x() - switchWidth / 2.0 + 0.5, area.center().y() - switchHeight / 2.0 + 0.5,
                           switchWidth, switchHeight);
        painter.setPen(Qt::NoPen);
        painter.setBrush(on ? Palette::color(ColorRole::accent, pal) : Palette::color(ColorSpec{ColorRole::secondary, 0.3}, pal));
        painter.drawRoundedRect(track, switchHeight / 2.0, switchHeight / 2.0);
        // The knob is 14 across with a 2-pixel inset. Example: with the track's left edge at 10,
        // it sits at 12 when off and at 10 + 32 − 14 − 2 = 26 when on.
        const double knob = switchHeight - 4;
        painter.setBrush(QColor(Qt::white));
        painter.drawEllipse(QRectF(on ? track.right() - knob - 2 : track.left() + 2, track.top() + 2, knob, knob));
    }

    // Draws a 15-pixel symbol centred in the area, in the role's colour from the table's palette.
    void paintSymbol(QPainter& painter, const QRect& area, std::string_view symbol, ColorRole role) const {
        constexpr int size = 15;
        const QPixmap icon = SymbolIcons::pixmap(symbol, size, Palette::color(role, table_.palette()),
                                                 painter.device()->devicePixelRatioF());
        painter.drawPixmap(area.center().x() - size / 2 + 1, area.center().y() - size / 2 + 1, icon);
    }

    DictionaryEntryTable& table_;
};

}  // namespace

// --- Model ---------------------------------------------------------------------------

DictionaryEntryTableModel::DictionaryEntryTableModel(DictionaryEntryActions actions, QObject* parent)
    : QAbstractTableModel(parent), actions_(std::move(actions)) {}

// The states are rebuilt in the same order as the entries, so row n of states_ always describes
// entries_[n]. The reset tells the view that every row may have changed.
void DictionaryEntryTableModel::setEntries(std::vector<TranscriptionDictionaryEntry> entries) {
    beginResetModel();
    entries_ = std::move(entries);
    states_.clear();
    states_.reserve(entries_.size());
    for (const TranscriptionDictionaryEntry& entry : entries_) states_.push_back(dictionaryEntryRowState(entry));
    endResetModel();
}

int DictionaryEntryTableModel::rowCount(const QModelIndex& parent) const {
    // The model is flat: no index has children.
    return parent.isValid() ? 0 : static_cast<int>(entries_.size());
}

int DictionaryEntryTableModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : columnCount_; }

QVariant DictionaryEntryTableModel::data(const QModelIndex& index, int role) const {
    // A row past the end gives an empty value instead of reaching rowState, whose at() would
    // throw.
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const DictionaryEntryRowState& state = rowState(index.row());
    switch (index.column()) {
        case textColumn:
            // Plain text only: a surface such as "<b>x</b>" shows as typed.
            if (role == Qt::DisplayRole) return qtext(state.surface);
            if (role == Qt::AccessibleTextRole) return rowDescription(state);
            // The tooltip says 編集 because a click on the texts edits.
            if (role == Qt::ToolTipRole) return QStringLiteral("編集");
            break;
        case enabledColumn:
            // The check state is reported for accessibility and Qt's check handling; the switch
            // itself is drawn by the delegate from the row state.
            if (role == Qt::CheckStateRole) return state.enabled ? Qt::Checked : Qt::Unchecked;
            if (role == Qt::AccessibleTextRole) return QStringLiteral("有効");
            if (role == Qt::ToolTipRole) return qtext(state.toggleHelp);
            break;
        case editColumn:
            if (role == Qt::AccessibleTextRole || role == Qt::ToolTipRole) return QStringLiteral("編集");
            break;
        case deleteColumn:
            if (role == Qt::AccessibleTextRole || role == Qt::ToolTipRole) return QStringLiteral("削除");
            break;
        default: break;
    }
    return {};
}

bool DictionaryEntryTableModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    // Only a check-state write on the enabled column is taken; anything else is refused.
    if (!index.isValid() || index.column() != enabledColumn || role != Qt::CheckStateRole) return false;
    // The row keeps showing the stored state until the model sends the stored entry back.
    if (actions_.toggle) {
        // The entry is copied, so the callback gets an entry that stays valid even if it ends up
        // replacing the model's entries.
        const TranscriptionDictionaryEntry entry = entries_.at(static_cast<std::size_t>(index.row()));
        actions_.toggle(entry, value.toInt() == Qt::Checked);
    }
    // Returns true without changing any stored value and without emitting dataChanged; the row
    // shows the new state only when setEntries brings the updated entry.
    return true;
}

Qt::ItemFlags DictionaryEntryTableModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    // Only the switch column is checkable; the other cells are just enabled and selectable.
    if (index.column() == enabledColumn) flags |= Qt::ItemIsUserCheckable;
    return flags;
}

// --- Table ---------------------------------------------------------------------------

DictionaryEntryTable::DictionaryEntryTable(QWidget* parent) : QTableView(parent) {
    // The delegate is parented to the table and replaces the default delegate for every column.
    setItemDelegate(new EntryRowDelegate(*this));
    setFrameShape(QFrame::NoFrame);
    setShowGrid(false);
    setWordWrap(false);
    setTabKeyNavigation(false);  // Tab leaves the list
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    // Nothing is edited in place; every action runs through activate.
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    // The text column stretches to fill the width, so a horizontal scroll bar would never be
    // needed.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFocusPolicy(Qt::StrongFocus);
    horizontalHeader()->hide();
    verticalHeader()->hide();
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    // Fixed 70-pixel rows match the card geometry the delegate computes from option.rect.
    verticalHeader()->setDefaultSectionSize(rowHeight);
    // The delegate refills each cell with this role's colour (the fill that covers the view's own
    // highlight), so viewport and cells share one background.
    viewport()->setBackgroundRole(QPalette::Window);
    setBackgroundRole(QPalette::Window);
    setAccessibleName(QStringLiteral("登録語"));
    // Every click on a cell runs that cell's action, so a click on the texts edits and a click on
    // the bin deletes.
    QObject::connect(this, &QAbstractItemView::clicked, this, [this](const QModelIndex& index) { activate(index); });
}

void DictionaryEntryTable::setEntryModel(DictionaryEntryTableModel* model) {
    entryModel_ = model;
    // The header sections exist only once a model is set, so the resize modes below must come
    // after setModel.
    setModel(model);
    QHeaderView* header = horizontalHeader();
    header->setMinimumSectionSize(8);
    header->setSectionResizeMode(DictionaryEntryTableModel::textColumn, QHeaderView::Stretch);
    // Fixed widths 52, 30 and 56 leave the rest to the text column. The delete column's width
    // includes the card and list padding up to the right edge.
    const std::pair<int, int> fixed[] = {{DictionaryEntryTableModel::enabledColumn, 52},
                                         {DictionaryEntryTableModel::editColumn, 30},
                                         {DictionaryEntryTableModel::deleteColumn, 30 + cardPadding + listPadding}};
    for (const auto& [column, width] : fixed) {
        header->setSectionResizeMode(column, QHeaderView::Fixed);
        header->resizeSection(column, width);
    }
}

void DictionaryEntryTable::activate(const QModelIndex& index) {
    if (entryModel_ == nullptr || !index.isValid()) return;
    const auto row = static_cast<std::size_t>(index.row());
    // Guards against a stale index from before a reset that left fewer entries.
    if (row >= entryModel_->entries().size()) return;
    // A copy, for the same reason as in setData: an action may replace the model's entries.
    const TranscriptionDictionaryEntry entry = entryModel_->entries()[row];
    const DictionaryEntryActions& actions = entryModel_->actions();
    switch (index.column()) {
        case DictionaryEntryTableModel::textColumn:
        case DictionaryEntryTableModel::editColumn:
            if (actions.edit) actions.edit(entry);
            break;
        case DictionaryEntryTableModel::enabledColumn:
            // Flips the stored state, not what is painted. Example: an enabled entry gives
            // Unchecked, so toggle(entry, false) is asked for. Click and Space share this path.
            entryModel_->setData(index, entry.enabled ? Qt::Unchecked : Qt::Checked, Qt::CheckStateRole);
            break;
        case DictionaryEntryTableModel::deleteColumn:
            if (actions.remove) actions.remove(entry);
            break;
        default: break;
    }
}

void DictionaryEntryTable::keyPressEvent(QKeyEvent* event) {
    const QModelIndex current = currentIndex();
    switch (event->key()) {
        case Qt::Key_Space:
            // Space toggles the current row whatever its current column, by moving to the switch
            // cell of the same row.
            if (current.isValid()) activate(current.siblingAtColumn(DictionaryEntryTableModel::enabledColumn));
            event->accept();
            return;
        case Qt::Key_Return:
        case Qt::Key_Enter:
            if (current.isValid()) activate(current.siblingAtColumn(DictionaryEntryTableModel::textColumn));
            event->accept();
            return;
        case Qt::Key_Delete:
        case Qt::Key_Backspace:
            // Accepting here keeps the keys from reaching the base handler or any parent.
            event->accept();  // deleting takes the bin button, never a stray key
            return;
        // Arrows and the other navigation keys keep the table's default behaviour.
        default: QTableView::keyPressEvent(event);
    }
}

// --- List pane -----------------------------------------------------------------------

TranscriptionDictionaryEntryList::TranscriptionDictionaryEntryList(DictionaryEntryActions actions,
                                                                   std::function<void(std::string)> searchChanged,
                                                                   QWidget* parent)
    : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* top = new QVBoxLayout;
    top->setContentsMargins(18, 18, 18, 18);
    top->setSpacing(12);
    search_ = new QLineEdit(this);
    search_->setPlaceholderText(QStringLiteral("辞書を検索"));
    search_->setAccessibleName(QStringLiteral("辞書を検索"));
    search_->setClearButtonEnabled(true);
    top->addWidget(search_);
    auto* heading = new QHBoxLayout;
    auto* title = new StyledLabel(TextStyle::headline, QFont::DemiBold, {ColorRole::primary, 1.0}, this);
    title->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    title->setPlainText("登録語");
    heading->addWidget(title);
    heading->addStretch(1);
    count_ = new StyledLabel(TextStyle::caption, QFont::Normal, {ColorRole::secondary, 1.0}, this);
    count_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    count_->setPlainText(dictionaryEntryCountText(0));
    heading->addWidget(count_);
    top->addLayout(heading);
    layout->addLayout(top);

    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Plain);
    divider->setForegroundRole(QPalette::Mid);
    divider->setProperty("decorative", true);
    layout->addWidget(divider);

    // The model is parented to the pane, not to the table, and is handed to the table as its
    // model.
    model_ = new DictionaryEntryTableModel(std::move(actions), this);
    table_ = new DictionaryEntryTable(this);
    table_->setEntryModel(model_);
    layout->addWidget(table_, 1);

    // The empty state shares the table's place and stretch; only one of the two is visible at a
    // time.
    empty_ = new QWidget(this);
    auto* emptyLayout = new QVBoxLayout(empty_);
    emptyLayout->setSpacing(8);
    emptyLayout->addStretch(1);
    auto* icon = new SymbolView(34, 26, empty_);
    icon->setSymbol("book.closed", {ColorRole::secondary, 1.0});
    emptyLayout->addWidget(icon, 0, Qt::AlignHCenter);
    emptyText_ = new StyledLabel(TextStyle::callout, QFont::Medium, {ColorRole::secondary, 1.0}, empty_);
    emptyText_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    emptyLayout->addWidget(emptyText_, 0, Qt::AlignHCenter);
    emptyLayout->addStretch(1);
    layout->addWidget(empty_, 1);

    // textEdited, not textChanged: the setText in setEntries does not echo the search text back to
    // the callback.
    QObject::connect(search_, &QLineEdit::textEdited, this, [searchChanged = std::move(searchChanged)](const QString& text) {
        if (searchChanged) searchChanged(text.toStdString());
    });
    // Starts in the empty state with a count of 0 and no search text.
    setEntries({}, "");
}

void TranscriptionDictionaryEntryList::setEntries(std::vector<TranscriptionDictionaryEntry> entries,
                                                  const std::string& searchText) {
    const bool isEmpty = entries.empty();
    count_->setPlainText(dictionaryEntryCountText(entries.size()));
    // Setting the field only when the text differs keeps a typed search from having its cursor and
    // undo history reset by its own round trip.
    if (search_->text().toStdString() != searchText) search_->setText(QString::fromStdString(searchText));
    emptyText_->setPlainText(dictionaryEmptyListText(searchText));
    // The table and the empty state switch visibility on every call, even when the rows themselves
    // are unchanged.
    table_->setVisible(!isEmpty);
    empty_->setVisible(isEmpty);
    // Other changes of the model (its status line, a recording) leave the rows, their
    // scroll position and the current row alone.
    if (entries == model_->entries()) return;

    // The current row follows its entry through the reset, and the list keeps its place.
    std::string currentID;
    // The current row is remembered by entry id because a reset can move the same entry to another
    // row or remove it.
    if (const QModelIndex current = table_->currentIndex(); current.isValid()) {
        currentID = model_->entries().at(static_cast<std::size_t>(current.row())).id;
    }
    // The scroll position is read before the reset, which would otherwise send the view back to
    // the top.
    const int scrolled = table_->verticalScrollBar()->value();
    model_->setEntries(std::move(entries));
    // If the remembered entry is gone from the new list, no row becomes current.
    if (!currentID.empty()) {
        const auto& shown = model_->entries();
        for (std::size_t row = 0; row < shown.size(); ++row) {
            if (shown[row].id != currentID) continue;
            table_->setCurrentIndex(model_->index(static_cast<int>(row), DictionaryEntryTableModel::textColumn));
            break;
        }
    }
    // Restored last so that it wins over any scrolling setCurrentIndex does. A value past the new
    // range is clamped by the scroll bar.
    table_->verticalScrollBar()->setValue(scrolled);
}

}  // namespace kestovy::ui
