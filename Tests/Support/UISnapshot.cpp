/*
 * Checks rendered widgets in tests. prepare lays a widget out at its fixed width; expectSnapshot
 * saves a PNG, then compares a JSON structure dump with a golden file, or rewrites the golden when
 * KESTOVY_UPDATE_UI_GOLDENS is 1. structureDump first computes the Tab order, then collect walks
 * the tree in reading order, skipping hidden and decorative widgets with all their descendants.
 * One node is written per widget that has a name, text, Tab focus or a progress value, carrying
 * its position in the Tab order.
 */
#include "Support/UISnapshot.hpp"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLayout>
#include <QProgressBar>
#include <QWidget>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace kestovy::test {
namespace {

// Read from a dynamic property set on the widget; unset reads as false.
bool isDecorative(const QWidget& widget) { return widget.property("decorative").toBool(); }

QString kindOf(const QWidget& widget) {
    // A "uiKind" property wins; else the class name without its namespace, so "a::b::Button" gives
    // "Button".
    if (const QVariant kind = widget.property("uiKind"); kind.isValid()) return kind.toString();
    QString name = QString::fromLatin1(widget.metaObject()->className());
    const auto colon = name.lastIndexOf(QLatin1String("::"));
    return colon >= 0 ? name.mid(colon + 2) : name;
}

// The widgets a user meets with Tab, in the order Tab visits them.
std::vector<const QWidget*> tabOrder(QWidget& root) {
    std::vector<const QWidget*> order;
    QWidget* current = &root;
    // The guard ends the walk if the focus chain never returns to root.
    for (int guard = 0; guard < 10000; ++guard) {
        current = current->nextInFocusChain();
        if (current == &root) break;
        // Only descendants shown relative to root, enabled and taking Tab focus are kept; other
        // widgets in the chain are passed over.
        if (root.isAncestorOf(current) && current->isVisibleTo(&root) && current->isEnabled()
            && (current->focusPolicy() & Qt::TabFocus)) {
            order.push_back(current);
        }
    }
    return order;
}

// The cells of a model/view list: what each reads to assistive technology (its
// accessible text, else its display text) and, for a checkable cell, its state.
nlohmann::json itemRows(const QAbstractItemModel& model) {
    nlohmann::json rows = nlohmann::json::array();
    // Only top-level rows are listed; child rows of a tree model are not.
    for (int row = 0; row < model.rowCount(); ++row) {
        nlohmann::json cells = nlohmann::json::array();
        for (int column = 0; column < model.columnCount(); ++column) {
            const QModelIndex index = model.index(row, column);
            QString text = model.data(index, Qt::AccessibleTextRole).toString();
            if (text.isEmpty()) text = model.data(index, Qt::DisplayRole).toString();
            std::string cell = text.toStdString();
            if (const QVariant check = model.data(index, Qt::CheckStateRole); check.isValid()) {
                // Any state other than Qt::Checked, partially checked included, reads as [off].
                cell += check.toInt() == Qt::Checked ? " [on]" : " [off]";
            }
            cells.push_back(cell);
        }
        rows.push_back(std::move(cells));
    }
    return rows;
}

void collect(const QWidget& widget, const QWidget& root, const std::vector<const QWidget*>& order,
             nlohmann::json& out) {
    // Visibility is judged relative to root, and root itself always passes; returning here skips
    // the whole subtree.
    if (!widget.isVisibleTo(&root) && &widget != &root) return;
    if (isDecorative(widget)) return;

    nlohmann::json node;
    const QString name = widget.accessibleName();
    QString text;
    if (auto* label = qobject_cast<const QLabel*>(&widget)) text = label->text();
    if (auto* button = qobject_cast<const QAbstractButton*>(&widget)) text = button->text();
    const bool focusable = (widget.focusPolicy() & Qt::TabFocus) != 0;
    auto* progress = qobject_cast<const QProgressBar*>(&widget);
    // A widget with nothing to read and no Tab focus writes no node, but its children are still
    // visited.
    if (!name.isEmpty() || !text.isEmpty() || focusable || progress != nullptr) {
        node["kind"] = kindOf(widget).toStdString();
        node["name"] = name.toStdString();
        if (!text.isEmpty()) node["text"] = text.toStdString();
        node["enabled"] = widget.isEnabled();
        // What assistive tools read beside the name: a grey control's reason.
        if (const QString description = widget.accessibleDescription(); !description.isEmpty()) {
            node["description"] = description.toStdString();
        }
        if (auto* button = qobject_cast<const QAbstractButton*>(&widget); button && button->isCheckable()) {
            node["checked"] = button->isChecked();
        }
        if (progress != nullptr) node["value"] = progress->value();
        if (auto* items = qobject_cast<const QAbstractItemView*>(&widget); items && items->model()) {
            node["rows"] = itemRows(*items->model());
        }
        // "tab" is the index in the Tab order; a widget not in it gets no "tab" key.
        for (std::size_t i = 0; i < order.size(); ++i) {
            if (order[i] == &widget) node["tab"] = static_cast<int>(i);
        }
        out.push_back(std::move(node));
    }
    // Children in reading order: top to bottom, then left to right.
    std::vector<const QWidget*> children;
    for (QObject* child : widget.children()) {
        // Child windows, such as dialogs parented to the widget, are left out.
        if (auto* w = qobject_cast<QWidget*>(child); w && !w->isWindow()) children.push_back(w);
    }
    // stable_sort keeps creation order among children with the same top and left.
    std::stable_sort(children.begin(), children.end(), [](const QWidget* a, const QWidget* b) {
        if (a->geometry().top() != b->geometry().top()) return a->geometry().top() < b->geometry().top();
        return a->geometry().left() < b->geometry().left();
    });
    for (const QWidget* child : children) collect(*child, root, order, out);
}

// Lays the widget out at its own width, with the height wrapped texts need there
// (adjustSize alone measures wrapping at the preferred width, not the fixed one).
void prepare(QWidget& widget) {
    // Polishing first lets style-dependent sizes count in the measurement.
    widget.ensurePolished();
    QLayout* layout = widget.layout();
    if (layout != nullptr) layout->activate();
    widget.adjustSize();
    if (layout != nullptr && layout->hasHeightForWidth()) {
        // The taller of the minimum size hint and the layout's height at the current width, so
        // wrapped text is not clipped.
        const int height = std::max(widget.minimumSizeHint().height(), layout->totalHeightForWidth(widget.width()));
        widget.resize(widget.width(), height);
    }
    // Activated again so children take the final size before they are grabbed or read.
    if (layout != nullptr) layout->activate();
    // Delivers pending layout and resize events before the caller grabs or dumps.
    QApplication::processEvents();
}

}  // namespace

std::string snapshotPath(const std::string& name) {
    // A run on another platform (a real X display) keeps its own images beside.
    const char* suffix = std::getenv("KESTOVY_UI_SNAPSHOT_SUFFIX");
    // KESTOVY_BINARY_DIR is a build definition; name "library" with suffix "-x11" gives
    // <build>/ui-snapshots/library-x11.png.
    return std::string(KESTOVY_BINARY_DIR) + "/ui-snapshots/" + name + (suffix ? suffix : "") + ".png";
}

std::string structureDump(QWidget& widget) {
    prepare(widget);
    nlohmann::json nodes = nlohmann::json::array();
    collect(widget, widget, tabOrder(widget), nodes);
    // Indent 2 with ensure_ascii off, so non-ASCII text stays readable UTF-8 in the goldens.
    return nodes.dump(2, ' ', false) + "\n";
}

void expectSnapshot(QWidget& widget, const std::string& name) {
    prepare(widget);
    const std::string folder = std::string(KESTOVY_BINARY_DIR) + "/ui-snapshots";
    // The folder is made first because saving the PNG does not create it.
    QDir().mkpath(QString::fromStdString(folder));
    // A failed save is non-fatal, so the structure is still checked.
    EXPECT_TRUE(widget.grab().save(QString::fromStdString(snapshotPath(name)), "PNG")) << name;

    // structureDump runs prepare again before reading the tree.
    const std::string actual = structureDump(widget);
    const std::string goldenPath = std::string(KESTOVY_FIXTURES_DIR) + "/ui/" + name + ".json";
    // Update mode writes the golden and returns without comparing.
    if (const char* update = std::getenv("KESTOVY_UPDATE_UI_GOLDENS"); update && std::string(update) == "1") {
        std::ofstream(goldenPath, std::ios::binary) << actual;
        return;
    }
    std::ifstream golden(goldenPath, std::ios::binary);
    ASSERT_TRUE(golden.good()) << "no golden structure at " << goldenPath
                               << " (run with KESTOVY_UPDATE_UI_GOLDENS=1 to write it)";
    std::stringstream expected;
    expected << golden.rdbuf();
    // Parsed JSON is compared, so formatting and object key order do not matter while array order
    // does; a malformed golden makes parse throw.
    if (nlohmann::json::parse(expected.str()) != nlohmann::json::parse(actual)) {
        const std::string actualPath = folder + "/" + name + ".actual.json";
        std::ofstream(actualPath, std::ios::binary) << actual;
        ADD_FAILURE() << "structure of " << name << " differs from " << goldenPath << "; actual written to "
                      << actualPath << "\n"
                      << actual;
    }
}

}  // namespace kestovy::test
