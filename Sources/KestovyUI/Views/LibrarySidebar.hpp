#pragma once

#include "Host/Time/TimeZone.hpp"
#include "KestovyUI/Model/LibraryList.hpp"
#include "KestovyUI/Model/LibraryWindowState.hpp"

#include <QAbstractListModel>
#include <QListView>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QLineEdit;

namespace host {
class Clock;
}
class QStackedWidget;

namespace kestovy::ui {

class SegmentedControl;
class StyledLabel;
class SymbolView;

// What the sidebar shows; the lists are shared with the root view, not copied.
struct LibrarySidebarContent {
    std::shared_ptr<const RecordingList> recordings;  // the whole library
    bool isListed = true;  // false before the first listing: the list, empty, not the placeholder
    std::vector<RecordingDayGroup> groups;                    // indices into `recordings`
    std::optional<std::string> selectedSessionID;
    std::shared_ptr<const std::map<std::string, RecordingOperationStatus>> operationStatuses;
    LibraryMetrics metrics;
    std::size_t diagnosticsCount = 0;
    std::string localeID;  // of the rows' clock; empty: the user's
    host::TimeZone zone = host::TimeZone::current();
};

// One list of day headings and recording rows. A row's state is made when it is
// first painted, so a list of thousands costs only the rows on screen.
class LibraryListModel final : public QAbstractListModel {
public:
    enum Role { kindRole = Qt::UserRole + 1, sessionIDRole, hasOperationRole, firstRole, lastRole };
    enum class Kind : std::uint8_t { heading, recording };

    explicit LibraryListModel(QObject* parent = nullptr);

    // Keeps the rows when only their states changed (no reset, nothing moves).
    void setContent(const LibrarySidebarContent& content);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    Kind kind(int row) const { return items_[static_cast<std::size_t>(row)].kind; }
    bool hasOperation(int row) const { return items_[static_cast<std::size_t>(row)].hasOperation; }
    const std::string& headingTitle(int row) const;
    const RecordingRowState& rowState(int row) const;
    // The row of a session, or -1.
    int rowOf(const std::string& sessionID) const;
    std::optional<std::string> sessionID(int row) const;
    const std::optional<std::string>& selectedSessionID() const { return content_.selectedSessionID; }

private:
    // One a row of the list (thousands): 8 bytes.
    struct Item {
        std::uint32_t index;        // group for a heading, recording for a row
        Kind kind;
        bool hasOperation = false;  // a row's third line: its height
        friend bool operator==(const Item&, const Item&) = default;
    };
    std::optional<RecordingOperationStatus> operationFor(const Recording& recording) const;

    LibrarySidebarContent content_;
    std::vector<Item> items_;
    // One pointer a row until the row is first painted: a list of thousands stays small.
    mutable std::vector<std::unique_ptr<const RecordingRowState>> rowStates_;
};

// Paints the headings and the row cards; no widget per row.
class RecordingRowDelegate final : public QStyledItemDelegate {
public:
    // The clock turns the spinners of running operations.
    RecordingRowDelegate(const host::Clock& clock, QObject* parent = nullptr)
        : QStyledItemDelegate(parent), clock_(clock) {}
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

private:
    const host::Clock& clock_;
};

// The list itself: Up and Down move through the recordings, skipping headings, Home and
// End go to the first and the last, each selecting and bringing it into view; a click
// selects; the list never scrolls by itself.
class LibraryListView final : public QListView {
public:
    explicit LibraryListView(const host::Clock& clock, QWidget* parent = nullptr);
    void setContent(const LibrarySidebarContent& content);
    void setSelectAction(std::function<void(const std::string&)> action) { select_ = std::move(action); }
    // Selects the recording of a row, as a click on it does (a heading does nothing):
    // how assistive tools press a row.
    void activateRow(int row);
    LibraryListModel* listModel() const { return model_; }

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    LibraryListModel* model_;
    std::function<void(const std::string&)> select_;
    QTimer spinnerTimer_;
};

// "合計", "文字起こし" or "要確认" with its count.
class MetricPill final : public QWidget {
public:
    explicit MetricPill(QWidget* parent = nullptr);
    void setState(const MetricPillState& state);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    MetricPillState state_;
};

// The left column: heading, metrics, search, status filter, then the day list or
// the empty placeholder. 330 wide.
class LibrarySidebar final : public QWidget {
public:
    struct Actions {
        std::function<void(const std::string&)> searchTextChanged;
        std::function<void(RecordingLibraryFilter)> filterChanged;
        std::function<void(const std::string&)> select;
    };

    LibrarySidebar(const host::Clock& clock, Actions actions, QWidget* parent = nullptr);

    void setContent(const LibrarySidebarContent& content);
    // The view state it edits, set by the root view (the filter control only asks).
    void setFilter(RecordingLibraryFilter filter);

    QLineEdit* searchField() const { return search_; }
    SegmentedControl* filterControl() const { return filter_; }
    LibraryListView* list() const { return list_; }
    const MetricPill* metricPill(int i) const { return pills_[static_cast<std::size_t>(i)]; }
    bool showsPlaceholder() const;
    StyledLabel* placeholderTitle() const { return emptyTitle_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Actions actions_;
    std::array<MetricPill*, 3> pills_{};
    QLineEdit* search_;
    SegmentedControl* filter_;
    QStackedWidget* stack_;
    LibraryListView* list_;
    SymbolView* emptySymbol_;
    StyledLabel* emptyTitle_;
    StyledLabel* emptyMessage_;
};

}  // namespace kestovy::ui
