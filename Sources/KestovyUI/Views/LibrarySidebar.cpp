/*
 * Builds the library sidebar: a header of metric pills, a search field and filter segments, over a
 * stacked page that shows either the recordings list or an empty-library placeholder.
 * LibrarySidebar::setContent fans one LibrarySidebarContent out to the pills, the page choice and
 * LibraryListView, which hands it to LibraryListModel. The model flattens the day groups into
 * heading and recording items and builds each row's RecordingRowState lazily. RecordingRowDelegate
 * sizes rows from font metrics measured once and paints them directly. Qt's selection is not used:
 * clicks and arrow keys only report a session ID through the select callback, and the highlight
 * returns with the next content.
 */
#include "KestovyUI/Views/LibrarySidebar.hpp"

#include "KestovyUI/Model/ProcessingStatusViewState.hpp"
#include "KestovyUI/Views/InlineStatusPillPainter.hpp"
#include "KestovyUI/Views/Palette.hpp"
#include "KestovyUI/Views/RoundedCard.hpp"
#include "KestovyUI/Views/SegmentedControl.hpp"
#include "KestovyUI/Views/StatusBadgePainter.hpp"
#include "KestovyUI/Views/StyledLabel.hpp"
#include "KestovyUI/Views/SymbolView.hpp"
#include "KestovyUI/Views/ViewAccessibility.hpp"
#include "KestovyUI/Views/TextStyle.hpp"

#include <QAbstractButton>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace kestovy::ui {
namespace {

// List geometry: 14 around the list, 16 between days, 8 under a heading and between
// rows; the card is padded 10 and at least 68 tall.
constexpr int listPadding = 14;
constexpr int dayGap = 16;
constexpr int rowGap = 8;
constexpr int cardPadding = 10;
constexpr int cardMinimumHeight = 68;
// The status dot's diameter, and the gap between the rail and the text column.
constexpr int railWidth = 9;
constexpr int railSpacing = 10;

QString qtext(const std::string& text) { return QString::fromStdString(text); }

// Text heights of the row's fonts, measured once: sizeHint runs for every row of a
// list of thousands at each layout.
struct RowMetrics {
    // Line height of a day heading, then the card height without and with an operation pill.
    int headingText;
    int card;
    int cardWithOperation;
};

const RowMetrics& rowMetrics() {
    // Built on the first call and kept for the process, so later font changes are not reflected in
    // row heights.
    static const RowMetrics metrics = [] {
        const int title = QFontMetrics(textFont(TextStyle::callout, QFont::DemiBold)).height();
        // The facts line is the taller of the ready badge and a caption line, rounded up to whole
        // pixels.
        const int facts = static_cast<int>(std::ceil(std::max<qreal>(
            static_cast<qreal>(statusBadgeSize(RecordingStatus::ready).height()), QFontMetrics(textFont(TextStyle::caption)).height())));
        const int content = title + 6 + facts;
        // A saving status with empty texts, used only to measure the pill's height.
        const RecordingOperationStatus sample{"", RecordingOperationKind::saving, "", std::nullopt, std::nullopt, {}};
        const int operation = 6 + inlineStatusPillSize(sample).height();
        // Both card heights are floored at 68. For example, content of 40 plus 2·10 padding gives
        // 60, which is raised to 68.
        return RowMetrics{QFontMetrics(textFont(TextStyle::caption, QFont::DemiBold)).height(),
                          std::max(cardMinimumHeight, content + 2 * cardPadding),
                          std::max(cardMinimumHeight, content + operation + 2 * cardPadding)};
    }();
    return metrics;
}

int headingTextHeight() { return rowMetrics().headingText; }

// `text` on one line of `width`, cut at the end. Only a head that can show is shaped:
// no glyph of a row's fonts is narrower than half a pixel.
QString elidedHead(const QString& text, const QFontMetricsF& metrics, qreal width) {
    // At least 64 UTF-16 units, otherwise twice the width rounded up. With glyphs no narrower than
    // half a pixel, nothing past that can show. For example, a width of 200 allows 400 units.
    const qsizetype limit = std::max<qsizetype>(64, 2 * static_cast<qsizetype>(std::ceil(width)));
    if (text.size() <= limit) return metrics.elidedText(text, Qt::ElideRight, width);
    qsizetype end = limit;
    // Stepping back one unit keeps a surrogate pair from being split at the cut.
    if (text.at(end - 1).isHighSurrogate()) --end;
    // The appended ellipsis keeps the cut visibly elided even when the shortened head happens to
    // fit the width.
    return metrics.elidedText(text.left(end) + QChar(0x2026), Qt::ElideRight, width);
}

int cardHeight(bool hasOperation) { return hasOperation ? rowMetrics().cardWithOperation : rowMetrics().card; }

}  // namespace

// --- Model -----------------------------------------------------------------------------

LibraryListModel::LibraryListModel(QObject* parent) : QAbstractListModel(parent) {}

void LibraryListModel::setContent(const LibrarySidebarContent& content) {
    std::vector<Item> items;
    // One item for each group heading plus one for each recording.
    std::size_t count = content.groups.size();
    for (const RecordingDayGroup& group : content.groups) count += group.recordings.size();
    items.reserve(count);
    for (std::size_t g = 0; g < content.groups.size(); ++g) {
        items.push_back({static_cast<std::uint32_t>(g), Kind::heading, false});
        for (const std::size_t index : content.groups[g].recordings) {
            // Set only when both the status map and the recordings are present and the recording's
            // ID has an entry.
            const bool hasOperation = content.operationStatuses && content.recordings
                                      && content.operationStatuses->contains((*content.recordings)[index].sessionID);
            items.push_back({static_cast<std::uint32_t>(index), Kind::recording, hasOperation});
        }
    }
    // Rows count as unchanged only when the item lists are equal, both recording lists exist with
    // the same size, and every listed index still names the same session. Only then can the old
    // and new lists be indexed alike.
    const bool sameRows = items == items_ && content_.recordings && content.recordings
                          && content_.recordings->size() == content.recordings->size()
                          && [&] {
                                 for (const Item& item : items) {
                                     if (item.kind == Kind::recording
                                         && (*content_.recordings)[item.index].sessionID
                                                != (*content.recordings)[item.index].sessionID) {
                                         return false;
                                     }
                                 }
                                 return true;
                             }();
    if (sameRows) {
        content_ = content;
        // Cached row states depend on the selection, operations, locale and zone, which may change
        // even when the rows stay, so they are dropped and rebuilt on demand.
        for (auto& state : rowStates_) state.reset();
        // A change over every row repaints without a reset, so scroll position and the view's
        // layout stay. It is skipped on an empty list, where index(-1) would be invalid.
        if (!items_.empty()) Q_EMIT dataChanged(index(0), index(static_cast<int>(items_.size()) - 1));
        return;
    }
    beginResetModel();
    content_ = content;
    items_ = std::move(items);
    // Clearing before resizing leaves every slot empty, so no state from the previous rows
    // survives.
    rowStates_.clear();
    rowStates_.resize(items_.size());
    endResetModel();
}

int LibraryListModel::rowCount(const QModelIndex& parent) const {
    // A flat list: only the invisible root has rows.
    return parent.isValid() ? 0 : static_cast<int>(items_.size());
}

Qt::ItemFlags LibraryListModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    // Recording rows are enabled but never selectable, and headings get no flags.
    return kind(index.row()) == Kind::recording ? Qt::ItemIsEnabled : Qt::NoItemFlags;
}

const std::string& LibraryListModel::headingTitle(int row) const {
    // For heading items the stored index is a group index; for recording items it indexes
    // content_.recordings.
    return content_.groups[items_[static_cast<std::size_t>(row)].index].title;
}

std::optional<RecordingOperationStatus> LibraryListModel::operationFor(const Recording& recording) const {
    if (!content_.operationStatuses) return std::nullopt;
    const auto it = content_.operationStatuses->find(recording.sessionID);
    if (it == content_.operationStatuses->end()) return std::nullopt;
    return it->second;
}

// The row must be a recording row. The state is built on first use and cached in its slot. The
// returned reference stays valid until setContent drops or clears the cache.
const RecordingRowState& LibraryListModel::rowState(int row) const {
    std::unique_ptr<const RecordingRowState>& cached = rowStates_[static_cast<std::size_t>(row)];
    if (!cached) {
        const Recording& recording = (*content_.recordings)[items_[static_cast<std::size_t>(row)].index];
        const bool selected = content_.selectedSessionID && *content_.selectedSessionID == recording.sessionID;
        cached = std::make_unique<const RecordingRowState>(
            recordingRowState(recording, selected, operationFor(recording), content_.localeID, content_.zone));
    }
    return *cached;
}

std::optional<std::string> LibraryListModel::sessionID(int row) const {
    // Out-of-range and heading rows give nullopt, so callers can probe any row while stepping over
    // headings.
    if (row < 0 || row >= rowCount() || kind(row) != Kind::recording) return std::nullopt;
    return (*content_.recordings)[items_[static_cast<std::size_t>(row)].index].sessionID;
}

// A linear scan over the items that returns -1 when the ID is not listed, for example when it is
// filtered out.
int LibraryListModel::rowOf(const std::string& id) const {
    for (std::size_t i = 0; i < items_.size(); ++i) {
        if (items_[i].kind == Kind::recording && (*content_.recordings)[items_[i].index].sessionID == id) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

QVariant LibraryListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const int row = index.row();
    const Item& item = items_[static_cast<std::size_t>(row)];
    switch (role) {
        case kindRole: return static_cast<int>(item.kind);
        // firstRole and lastRole report the row's position in the list, for rows whose padding
        // depends on it.
        case firstRole: return row == 0;
        case lastRole: return row == rowCount() - 1;
        case hasOperationRole: return item.hasOperation;
        case sessionIDRole: {
            const auto id = sessionID(row);
            return id ? QVariant(qtext(*id)) : QVariant();
        }
        case Qt::DisplayRole:
        case Qt::AccessibleTextRole:
            // Headings show their group title. Recordings show the row state's title, which builds
            // that state if it is not cached.
            return qtext(item.kind == Kind::heading ? headingTitle(row) : rowState(row).title);
        default: return {};
    }
}

// --- Delegate ----------------------------------------------------------------------

// Asked for every row at each layout: read straight from the model, not through data().
QSize RecordingRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    // Assumes the index comes from a LibraryListModel, which is the model this view installs.
    const auto* model = static_cast<const LibraryListModel*>(index.model());
    const int row = index.row();
    const bool first = row == 0;
    const bool last = row == model->rowCount() - 1;
    const int top = first ? listPadding : 0;
    const int bottom = last ? listPadding : 0;
    const int width = option.rect.width();
    if (model->kind(row) == LibraryListModel::Kind::heading) {
        // The first heading gets 14 of list padding and no day gap. A later one gets dayGap −
        // rowGap = 8 extra over the row gap before it, so a heading of height h takes 8 + h + 8.
        return {width, top + (first ? 0 : dayGap - rowGap) + headingTextHeight() + rowGap + bottom};
    }
    // Each card is followed by an 8-point gap except the last, which gets 14 of list padding
    // instead.
    return {width, top + cardHeight(model->hasOperation(row)) + (last ? 0 : rowGap) + bottom};
}

void RecordingRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const auto* model = static_cast<const LibraryListModel*>(index.model());
    const QPalette& palette = option.palette;
    const int row = index.row();
    const bool first = row == 0;
    // Insets the card 14 on each side, and from the top only on the first row. Bottom padding is
    // left as empty space reserved by sizeHint.
    const QRect area = option.rect.adjusted(listPadding, first ? listPadding : 0, -listPadding, 0);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    if (model->kind(row) == LibraryListModel::Kind::heading) {
        const QFont font = textFont(TextStyle::caption, QFont::DemiBold);
        painter->setFont(font);
        painter->setPen(Palette::color(ColorRole::secondary, palette));
        // Matches sizeHint's extra 8 above every heading but the first.
        const int top = area.top() + (first ? 0 : dayGap - rowGap);
        painter->drawText(QRect(area.left() + 4, top, area.width() - 8, headingTextHeight()),
                          Qt::AlignLeft | Qt::AlignVCenter, qtext(model->headingTitle(row)));
        painter->restore();
        return;
    }

    const RecordingRowState& state = model->rowState(row);
    // The card height follows the row state's operation, and sizeHint follows the item's flag.
    // Both come from the same status map at setContent.
    const QRectF card(area.left(), area.top(), area.width(), cardHeight(state.operationStatus.has_value()));
    paintRoundedRect(*painter, card, 8,
                     Palette::color(state.isSelected ? ColorRole::selectedFill : ColorRole::surface, palette),
                     state.isSelected ? Palette::color(ColorRole::selectedStroke, palette) : QColor());

    // The timeline rail: the status dot over a faint line.
    const QRectF dot(card.left() + cardPadding, card.top() + cardPadding + 4, railWidth, railWidth);
    painter->setPen(Qt::NoPen);
    painter->setBrush(Palette::color(state.dotColor, palette));
    painter->drawEllipse(dot);
    QColor line = Palette::color(ColorRole::secondary, palette);
    line.setAlphaF(0.18f);
    painter->fillRect(QRectF(dot.center().x() - 0.5, dot.bottom() + 4, 1, 42), line);

    // Title line: title, then the clock at the trailing edge.
    const qreal left = card.left() + cardPadding + railWidth + railSpacing;
    const qreal right = card.right() - cardPadding;
    const QFont titleFont = textFont(TextStyle::callout, QFont::DemiBold);
    const QFont captionFont = textFont(TextStyle::caption);
    const QFontMetricsF titleMetrics(titleFont);
    const QFontMetricsF captionMetrics(captionFont);
    const qreal clockWidth = captionMetrics.horizontalAdvance(qtext(state.clockText));
    qreal y = card.top() + cardPadding;
    // Leaves room for the clock and an 8-point gap, and is never negative on a narrow list.
    const qreal titleWidth = std::max<qreal>(0, right - left - clockWidth - 8);
    painter->setFont(titleFont);
    painter->setPen(Palette::color(ColorRole::primary, palette));
    painter->drawText(QRectF(left, y, titleWidth, titleMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                      elidedHead(qtext(state.title), titleMetrics, titleWidth));
    painter->setFont(captionFont);
    painter->setPen(Palette::color(ColorRole::secondary, palette));
    // On the title's baseline.
    const qreal baseline = y + titleMetrics.ascent();
    painter->drawText(QPointF(right - clockWidth, baseline), qtext(state.clockText));
    y += titleMetrics.height() + 6;

    // Facts line: badge, duration, tracks.
    const QSizeF badge(statusBadgeSize(state.status));
    const qreal factsHeight = std::max(badge.height(), captionMetrics.height());
    // Centres the badge vertically in the facts line when the caption is taller than the badge.
    paintStatusBadge(*painter, QPointF(left, y + (factsHeight - badge.height()) / 2), state.status, palette);
    qreal x = left + badge.width() + 6;
    painter->setFont(captionFont);
    painter->setPen(Palette::color(ColorRole::secondary, palette));
    const qreal durationWidth = captionMetrics.horizontalAdvance(qtext(state.durationText));
    // One extra point keeps rounding from clipping the duration.
    painter->drawText(QRectF(x, y, durationWidth + 1, factsHeight), Qt::AlignLeft | Qt::AlignVCenter,
                      qtext(state.durationText));
    x += durationWidth + 6;
    // The track description takes whatever width is left and is elided.
    painter->drawText(QRectF(x, y, std::max<qreal>(0, right - x), factsHeight), Qt::AlignLeft | Qt::AlignVCenter,
                      captionMetrics.elidedText(qtext(state.audioDescriptor), Qt::ElideRight, std::max<qreal>(0, right - x)));
    y += factsHeight;

    if (state.operationStatus) {
        y += 6;
        // The pill is given the delegate's clock and the text column's width.
        paintInlineStatusPill(*painter, QPointF(left, y), *state.operationStatus, palette, clock_, right - left);
    }
    painter->restore();
}

// --- List view ---------------------------------------------------------------------

LibraryListView::LibraryListView(const host::Clock& clock, QWidget* parent)
    : QListView(parent), model_(new LibraryListModel(this)) {
    // Before anything can ask for the list's accessible interface (setModel may).
    installViewAccessibility();
    setModel(model_);
    setItemDelegate(new RecordingRowDelegate(clock, this));
    // Running operations' spinners turn while such a row is listed.
    spinnerTimer_.setInterval(1000 / 15);
    connect(&spinnerTimer_, &QTimer::timeout, viewport(), qOverload<>(&QWidget::update));
    // Qt selection stays off; the selected look comes from the row state's isSelected.
    setSelectionMode(QAbstractItemView::NoSelection);
    setAutoScroll(false);
    setFrameShape(QFrame::NoFrame);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setMouseTracking(false);
    setAccessibleName(QStringLiteral("録音"));
    setProperty("uiKind", QStringLiteral("LibraryListView"));
    viewport()->setAutoFillBackground(false);
    setAutoFillBackground(false);
}

void LibraryListView::keyPressEvent(QKeyEvent* event) {
    const int key = event->key();
    // Scans from the chosen end for the first row with a session ID. It scrolls the whole list to
    // that end, then reports the recording.
    if (key == Qt::Key_Home || key == Qt::Key_End) {
        // The first or last recording, and the list's end with it (the day's heading above
        // the first row included).
        const bool home = key == Qt::Key_Home;
        const int count = model_->rowCount();
        for (int row = home ? 0 : count - 1; row >= 0 && row < count; row += home ? 1 : -1) {
            if (const auto id = model_->sessionID(row)) {
                if (home) {
                    scrollToTop();
                } else {
                    scrollToBottom();
                }
                if (select_) select_(*id);
                break;
            }
        }
        // The key is consumed even when no recording is listed.
        event->accept();
        return;
    }
    if (key != Qt::Key_Up && key != Qt::Key_Down) {
        QListView::keyPressEvent(event);
        return;
    }
    const int count = model_->rowCount();
    const auto& selected = model_->selectedSessionID();
    // When the selection is not listed, the scan starts before the first row for Down and after
    // the last for Up, so it lands on the first or last recording. Headings are stepped over
    // because sessionID gives nullopt for them.
    int row = selected ? model_->rowOf(*selected) : -1;
    const int step = key == Qt::Key_Down ? 1 : -1;
    if (row < 0) row = step > 0 ? -1 : count;
    // At either end the loop finds nothing and the selection stays.
    for (int next = row + step; next >= 0 && next < count; next += step) {
        if (const auto id = model_->sessionID(next)) {
            scrollTo(model_->index(next), QAbstractItemView::EnsureVisible);  // the user moved: follow
            if (select_) select_(*id);
            break;
        }
    }
    event->accept();
}

void LibraryListView::mouseReleaseEvent(QMouseEvent* event) {
    // The base handler runs first. Only a left release over a row goes on, and activateRow ignores
    // heading rows.
    QListView::mouseReleaseEvent(event);
    if (event->button() != Qt::LeftButton) return;
    const QModelIndex index = indexAt(event->position().toPoint());
    if (!index.isValid()) return;
    activateRow(index.row());
}

void LibraryListView::activateRow(int row) {
    if (const auto id = model_->sessionID(row); id && select_) select_(*id);
}

void LibraryListView::setContent(const LibrarySidebarContent& content) {
    // A new list of rows resets the model; the list stays where the user left it.
    const int scrolled = verticalScrollBar()->value();
    const int rowsBefore = model_->rowCount();
    model_->setContent(content);
    if (scrolled > 0 && rowsBefore > 0) {
        doItemsLayout();
        verticalScrollBar()->setValue(scrolled);
    }
    // The spinner timer runs only while some operation is not failed. It is started only when
    // inactive, so an update does not restart its interval.
    const bool running = content.operationStatuses
                         && std::any_of(content.operationStatuses->begin(), content.operationStatuses->end(),
                                        [](const auto& entry) { return !isFailedOperation(entry.second); });
    if (running && !spinnerTimer_.isActive()) spinnerTimer_.start();
    if (!running) spinnerTimer_.stop();
}

// --- Metric pill -------------------------------------------------------------------

MetricPill::MetricPill(QWidget* parent) : QWidget(parent) {
    setProperty("uiKind", QStringLiteral("MetricPill"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void MetricPill::setState(const MetricPillState& state) {
    // An equal state changes neither the accessible name nor the painting.
    if (state == state_) return;
    state_ = state;
    setAccessibleName(qtext(state.title + " " + state.value));
    update();
}

QSize MetricPill::sizeHint() const {
    const int value = QFontMetrics(textFont(TextStyle::headline)).height();
    const int title = QFontMetrics(textFont(TextStyle::caption2)).height();
    // 8 points above, the value line, 2 points between, the title line and 8 points below. The
    // width of 80 is a hint only, since the pills expand horizontally.
    return {80, 8 + value + 2 + title + 8};
}

void MetricPill::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPalette& pal = palette();
    QColor stroke = Palette::color(state_.isAttention ? ColorRole::danger : ColorRole::border, pal);
    // Attention fades the danger colour to 18% for the border, while the value text keeps it at
    // full strength.
    if (state_.isAttention) stroke.setAlphaF(0.18f);
    paintRoundedRect(painter, QRectF(rect()), 8, Palette::color(ColorRole::subtleFill, pal), stroke);
    QFont valueFont = textFont(TextStyle::headline);
    const int valueHeight = QFontMetrics(valueFont).height();
    painter.setFont(valueFont);
    painter.setPen(Palette::color(state_.isAttention ? ColorRole::danger : ColorRole::primary, pal));
    painter.drawText(QRect(10, 8, width() - 20, valueHeight), Qt::AlignLeft | Qt::AlignVCenter, qtext(state_.value));
    const QFont titleFont = textFont(TextStyle::caption2);
    painter.setFont(titleFont);
    painter.setPen(Palette::color(ColorRole::secondary, pal));
    painter.drawText(QRect(10, 8 + valueHeight + 2, width() - 20, QFontMetrics(titleFont).height()),
                     Qt::AlignLeft | Qt::AlignVCenter, qtext(state_.title));
}

// --- Sidebar -----------------------------------------------------------------------

LibrarySidebar::LibrarySidebar(const host::Clock& clock, Actions actions, QWidget* parent)
    : QWidget(parent), actions_(std::move(actions)) {
    // 330 less the header's 18-point margins on each side leaves the 294 points the filter
    // segments share.
    setFixedWidth(330);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* header = new QVBoxLayout;
    header->setContentsMargins(18, 18, 18, 18);
    header->setSpacing(14);
    auto* heading = new StyledLabel(TextStyle::title2, QFont::DemiBold, {ColorRole::primary, 1.0}, this);
    heading->setPlainText("録音一覧");
    header->addWidget(heading);
    auto* strip = new QHBoxLayout;
    strip->setSpacing(8);
    // Each pill gets a stretch of 1, so the pills split the strip equally.
    for (auto& pill : pills_) {
        pill = new MetricPill(this);
        strip->addWidget(pill, 1);
    }
    header->addLayout(strip);
    search_ = new QLineEdit(this);
    search_->setPlaceholderText(QStringLiteral("録音を検索"));
    search_->setAccessibleName(QStringLiteral("録音を検索"));
    header->addWidget(search_);
    std::vector<std::string> titles;
    // The segments follow enumAllCases order. The segmentActivated handler and setFilter use the
    // same order, so a segment index is a filter index.
    constexpr auto filters = enumAllCases<RecordingLibraryFilter>();
    for (const RecordingLibraryFilter filter : filters) titles.emplace_back(title(filter));
    filter_ = new SegmentedControl("表示", titles, this);
    // Five segments share 294 points: at 10 pixels "文字起こし" fits its segment whole.
    for (int i = 0; i < filter_->count(); ++i) filter_->segment(i)->setFont(systemFont(10, QFont::Medium));
    filter_->setSelectedIndex(0);
    header->addWidget(filter_);
    column->addLayout(header);

    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Plain);
    divider->setProperty("decorative", true);
    column->addWidget(divider);

    stack_ = new QStackedWidget(this);
    list_ = new LibraryListView(clock, stack_);
    // Selections from the list are forwarded to actions_.select when it is set.
    list_->setSelectAction([this](const std::string& id) {
        if (actions_.select) actions_.select(id);
    });
    auto* empty = new QWidget(stack_);
    auto* emptyColumn = new QVBoxLayout(empty);
    emptyColumn->setContentsMargins(22, 22, 22, 22);
    emptyColumn->setSpacing(8);
    emptyColumn->addStretch(1);
    emptySymbol_ = new SymbolView(24, 24, empty);
    emptyColumn->addWidget(emptySymbol_, 0, Qt::AlignHCenter);
    emptyTitle_ = new StyledLabel(TextStyle::callout, QFont::Medium, {ColorRole::primary, 1.0}, empty);
    emptyTitle_->setAlignment(Qt::AlignHCenter);
    emptyColumn->addWidget(emptyTitle_);
    emptyMessage_ = new StyledLabel(TextStyle::caption, QFont::Normal, {ColorRole::secondary, 1.0}, empty);
    emptyMessage_->setSingleLine(false);
    emptyMessage_->setAlignment(Qt::AlignHCenter);
    emptyColumn->addWidget(emptyMessage_);
    emptyColumn->addStretch(1);
    // Page 0 is the list and page 1 the placeholder. setContent and showsPlaceholder rely on this
    // order.
    stack_->addWidget(list_);
    stack_->addWidget(empty);
    // The header keeps its size; the list (or the placeholder) takes what is left,
    // down to nothing when banners fill a small window.
    stack_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Ignored);
    column->addWidget(stack_, 1);

    connect(search_, &QLineEdit::textChanged, this, [this](const QString& text) {
        // The clear button shows only over text; its icon is looked up in the icon
        // theme, a cost the window's first showing need not pay.
        if (!text.isEmpty() && !search_->isClearButtonEnabled()) search_->setClearButtonEnabled(true);
        // The search text is forwarded as a std::string on every edit.
        if (actions_.searchTextChanged) actions_.searchTextChanged(text.toStdString());
    });
    connect(filter_, &SegmentedControl::segmentActivated, this, [this](int index) {
        constexpr auto filters = enumAllCases<RecordingLibraryFilter>();
        // Out-of-range indices and a missing callback are ignored.
        if (index >= 0 && index < static_cast<int>(filters.size()) && actions_.filterChanged) {
            actions_.filterChanged(filters[static_cast<std::size_t>(index)]);
        }
    });
    // Tab goes from the search field to the filter, then to the list.
    setTabOrder(search_, filter_);
    setTabOrder(filter_, list_);
}

void LibrarySidebar::setFilter(RecordingLibraryFilter filter) {
    constexpr auto filters = enumAllCases<RecordingLibraryFilter>();
    // A filter not found in enumAllCases leaves the selected segment as it was.
    for (std::size_t i = 0; i < filters.size(); ++i) {
        if (filters[i] == filter) filter_->setSelectedIndex(static_cast<int>(i));
    }
}

void LibrarySidebar::setContent(const LibrarySidebarContent& content) {
    const auto pills = metricPills(content.metrics, content.diagnosticsCount);
    // Each pill takes the state at its position.
    for (std::size_t i = 0; i < pills.size(); ++i) pills_[i]->setState(pills[i]);
    // Before the first listing the list page stays, empty: a large library does not claim
    // to be empty while it is read, and its first rows show without changing pages (a
    // page shown under the pointer costs a round trip to the display server).
    if (content.groups.empty() && content.isListed) {
        // The placeholder's texts depend on whether any recordings exist at all, or only none pass
        // the current filter and search.
        const bool hasRecordings = content.recordings && !content.recordings->empty();
        const EmptyLibraryTexts texts = emptyLibraryTexts(hasRecordings);
        emptySymbol_->setSymbol(texts.symbol, {ColorRole::secondary, 1.0});
        emptyTitle_->setPlainText(texts.title);
        emptyMessage_->setPlainText(texts.message);
        stack_->setCurrentIndex(1);
    } else {
        stack_->setCurrentIndex(0);
    }
    // The list is updated even while the placeholder shows, so its rows are current when page 0
    // returns.
    list_->setContent(content);
}

bool LibrarySidebar::showsPlaceholder() const { return stack_->currentIndex() == 1; }

void LibrarySidebar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // The whole sidebar is filled with the muted surface colour.
    painter.fillRect(rect(), Palette::color(ColorRole::mutedSurface, palette()));
}

}  // namespace kestovy::ui
