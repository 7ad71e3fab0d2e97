/*
 * Installs an accessibility factory that gives SettingsWindow the Window role and gives
 * LibraryListView a List interface whose children are per-row interfaces. Row interfaces are made
 * lazily by child(), registered with QAccessible and kept by id, and the list interface deletes
 * them when it is destroyed. A row has no QObject of its own: it holds a guarded pointer to the
 * view and a row index, and it checks that index against the model's current row count. Heading
 * rows report the Heading role and offer no action. Other rows are selectable Buttons whose press
 * action activates the row.
 */
#include "KestovyUI/Views/ViewAccessibility.hpp"

#include "KestovyUI/Views/LibrarySidebar.hpp"
#include "KestovyUI/Views/SettingsWindow.hpp"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QPointer>
#include <QWindow>

#include <vector>

namespace kestovy::ui {
namespace {

// Describes a row by its index, so after rows shift the same interface speaks for whatever row is
// now at that index.
class LibraryRowAccessible final : public QAccessibleInterface, public QAccessibleActionInterface {
public:
    LibraryRowAccessible(LibraryListView* view, int row) : view_(view), row_(row) {}

    int row() const { return row_; }

    // Invalid once the view is destroyed, since the QPointer becomes null, or once the model has
    // fewer rows than the index.
    bool isValid() const override { return view_ && row_ < view_->listModel()->rowCount(); }
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return view_ ? view_->window()->windowHandle() : nullptr; }
    QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(view_.data()); }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }

    // Only the Name text is provided, taken from the model's AccessibleTextRole for this row.
    QString text(QAccessible::Text t) const override {
        if (!isValid() || t != QAccessible::Name) return {};
        return view_->listModel()->index(row_).data(Qt::AccessibleTextRole).toString();
    }
    void setText(QAccessible::Text, const QString&) override {}

    QRect rect() const override {
        if (!isValid()) return {};
        // visualRect is in viewport coordinates; the rectangle is mapped to global screen
        // coordinates, as QAccessible expects.
        const QRect area = view_->visualRect(view_->listModel()->index(row_));
        return {view_->viewport()->mapToGlobal(area.topLeft()), area.size()};
    }

    QAccessible::Role role() const override { return isHeading() ? QAccessible::Heading : QAccessible::Button; }

    QAccessible::State state() const override {
        QAccessible::State state;
        if (!isValid()) {
            state.invalid = true;
            return state;
        }
        const QRect area = view_->visualRect(view_->listModel()->index(row_));
        state.invisible = !view_->isVisible();
        // Offscreen when the row's rectangle lies outside the visible viewport, for example when
        // it is scrolled away.
        state.offscreen = !view_->viewport()->rect().intersects(area);
        if (!isHeading()) {
            state.selectable = true;
            const auto& selected = view_->listModel()->selectedSessionID();
            // Selected only when some session is selected and it is this row's session.
            state.selected = selected && view_->listModel()->sessionID(row_) == selected;
        }
        return state;
    }

    void* interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::ActionInterface && !isHeading()) return static_cast<QAccessibleActionInterface*>(this);
        return nullptr;
    }

    QStringList actionNames() const override { return {pressAction()}; }
    // Acts only on the press action and only while the row is still valid.
    void doAction(const QString& name) override {
        if (name == pressAction() && isValid()) view_->activateRow(row_);
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

private:
    bool isHeading() const { return view_->listModel()->kind(row_) == LibraryListModel::Kind::heading; }

    QPointer<LibraryListView> view_;
    int row_;
};

// The list's rows as its accessible children, made on demand and kept by row.
class LibraryListAccessible final : public QAccessibleWidget {
public:
    explicit LibraryListAccessible(LibraryListView* view) : QAccessibleWidget(view, QAccessible::List) {}
    ~LibraryListAccessible() override {
        for (const QAccessible::Id id : rows_) QAccessible::deleteAccessibleInterface(id);
    }

    int childCount() const override { return view()->listModel()->rowCount(); }

    // Fills the cache in row order up to index, so rows_[i] is always row i; for example, child(3)
    // on an empty cache creates rows 0 to 3. The cache never shrinks, and entries beyond a
    // shrunken row count report themselves invalid.
    QAccessibleInterface* child(int index) const override {
        if (index < 0 || index >= childCount()) return nullptr;
        while (static_cast<int>(rows_.size()) <= index) {
            auto* row = new LibraryRowAccessible(view(), static_cast<int>(rows_.size()));
            rows_.push_back(QAccessible::registerAccessibleInterface(row));
        }
        return QAccessible::accessibleInterface(rows_[static_cast<std::size_t>(index)]);
    }

    // Trusts the row's stored index, rejecting a non-row interface or an index past the current
    // count.
    int indexOfChild(const QAccessibleInterface* child) const override {
        const auto* row = dynamic_cast<const LibraryRowAccessible*>(child);
        return row != nullptr && row->row() < childCount() ? row->row() : -1;
    }

    QAccessibleInterface* childAt(int x, int y) const override {
        // QAccessible passes screen coordinates; indexAt expects viewport coordinates.
        const QPoint local = view()->viewport()->mapFromGlobal(QPoint(x, y));
        const QModelIndex index = view()->indexAt(local);
        return index.isValid() ? child(index.row()) : nullptr;
    }

private:
    LibraryListView* view() const { return static_cast<LibraryListView*>(widget()); }

    // Mutable because the const child() fills it.
    mutable std::vector<QAccessible::Id> rows_;
};

// Ignores the class name and matches on the object's actual type, returning null for every other
// object so the default interfaces apply.
QAccessibleInterface* viewAccessibilityFactory(const QString&, QObject* object) {
    if (auto* list = dynamic_cast<LibraryListView*>(object)) return new LibraryListAccessible(list);
    if (auto* window = dynamic_cast<SettingsWindow*>(object)) return new QAccessibleWidget(window, QAccessible::Window);
    return nullptr;
}

}  // namespace

void installViewAccessibility() {
    // The static initialiser runs once, so repeated calls never install the factory twice.
    static const bool installed = [] {
        QAccessible::installFactory(viewAccessibilityFactory);
        return true;
    }();
    (void)installed;
}

}  // namespace kestovy::ui
