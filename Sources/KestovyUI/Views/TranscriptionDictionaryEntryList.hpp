#pragma once

#include "KestovyUI/Model/TranscriptionDictionaryViewState.hpp"

#include <QAbstractTableModel>
#include <QTableView>
#include <QWidget>

#include <functional>
#include <string>
#include <vector>

class QLineEdit;

namespace kestovy::ui {

class StyledLabel;

// The actions of the list's rows, each given the row's entry.
struct DictionaryEntryActions {
    std::function<void(const TranscriptionDictionaryEntry&)> edit;
    std::function<void(const TranscriptionDictionaryEntry&, bool isOn)> toggle;
    std::function<void(const TranscriptionDictionaryEntry&)> remove;
};

// The entries as table rows: the texts (surface, locale badge, second line), the
// 有効 switch, 編集 and 削除. The switch never changes the row itself: it asks for
// the toggle, and the row follows the entry it is given next.
class DictionaryEntryTableModel final : public QAbstractTableModel {
public:
    enum Column { textColumn, enabledColumn, editColumn, deleteColumn, columnCount_ };
    static constexpr int rowStateRole = Qt::UserRole + 1;

    explicit DictionaryEntryTableModel(DictionaryEntryActions actions, QObject* parent = nullptr);

    void setEntries(std::vector<TranscriptionDictionaryEntry> entries);
    const std::vector<TranscriptionDictionaryEntry>& entries() const { return entries_; }
    const DictionaryEntryRowState& rowState(int row) const { return states_.at(static_cast<std::size_t>(row)); }
    const DictionaryEntryActions& actions() const { return actions_; }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    DictionaryEntryActions actions_;
    std::vector<TranscriptionDictionaryEntry> entries_;
    std::vector<DictionaryEntryRowState> states_;
};

// The rows' view: one card per row across the columns. A click on the texts or the
// pencil edits, on the switch toggles, on the bin deletes. Keys: Up/Down move, Space
// toggles, Return/Enter edit; no key deletes.
class DictionaryEntryTable final : public QTableView {
public:
    static constexpr int rowHeight = 70;

    explicit DictionaryEntryTable(QWidget* parent = nullptr);
    void setEntryModel(DictionaryEntryTableModel* model);
    // Runs the action of a cell as a click on it does.
    void activate(const QModelIndex& index);

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    DictionaryEntryTableModel* entryModel_ = nullptr;
};

// The right-hand pane: search field, "登録語" with the count shown, the rows or the
// empty state.
class TranscriptionDictionaryEntryList final : public QWidget {
public:
    TranscriptionDictionaryEntryList(DictionaryEntryActions actions, std::function<void(std::string)> searchChanged,
                                     QWidget* parent = nullptr);

    // The entries to show (already filtered) and the search text they were found with.
    void setEntries(std::vector<TranscriptionDictionaryEntry> entries, const std::string& searchText);

    QLineEdit* searchField() const { return search_; }
    DictionaryEntryTable* table() const { return table_; }
    DictionaryEntryTableModel* entryModel() const { return model_; }
    StyledLabel* countLabel() const { return count_; }
    StyledLabel* emptyLabel() const { return emptyText_; }

private:
    QLineEdit* search_;
    StyledLabel* count_;
    DictionaryEntryTableModel* model_;
    DictionaryEntryTable* table_;
    QWidget* empty_;
    StyledLabel* emptyText_;
};

}  // namespace kestovy::ui
