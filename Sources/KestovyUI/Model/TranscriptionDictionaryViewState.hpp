#pragma once

#include "Host/Time/Date.hpp"
#include "KestovyRecordingTranscribe/TranscriptionDictionaryEntry.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestovy {

// The editor's all-text copy of one dictionary entry. Aliases are one line split at
// "|"; a blank text means the field is absent.
struct TranscriptionDictionaryDraft {
    std::string id;
    std::string surface;
    std::string locale;
    bool enabled = true;
    std::string category;
    std::string aliasesText;
    std::string reading;
    std::string pronunciation;  // not editable; carried through an edit
    std::int64_t priority = 50;
    std::string notes;
    bool isEditing = false;

    // A new entry's draft: a fresh upper-case UUID, the given locale, enabled, 50.
    explicit TranscriptionDictionaryDraft(std::string locale);
    // A stored entry's draft; an entry without a locale opens as "ja-JP".
    explicit TranscriptionDictionaryDraft(const TranscriptionDictionaryEntry& entry);

    // The entry to store, stamped `now`; none while the trimmed surface is empty.
    // Notes are left as typed (the store trims them).
    std::optional<TranscriptionDictionaryEntry> makeEntry(host::Date now) const;
    // The text trimmed of Unicode white space; none when nothing is left.
    static std::optional<std::string> emptyToNil(std::string_view text);
    // The aliases of an aliases text: split at "|", trimmed, blanks dropped, order kept.
    static std::vector<std::string> aliases(std::string_view aliasesText);

    friend bool operator==(const TranscriptionDictionaryDraft&, const TranscriptionDictionaryDraft&) = default;
};

// The entries whose surface, locale, category, reading and aliases (joined by single
// spaces) contain the trimmed query, ignoring letter case only; model order kept. A
// blank query keeps every entry.
std::vector<TranscriptionDictionaryEntry> filteredDictionaryEntries(const std::vector<TranscriptionDictionaryEntry>& entries,
                                                                    std::string_view searchText);
// "有効 N / 全体 M" over the whole dictionary.
std::string dictionarySummaryText(const std::vector<TranscriptionDictionaryEntry>& entries);
// The status line of the dictionary header: dictionary messages of the application
// model, and the dictionary store's own errors (so a failed save is seen); none else.
std::optional<std::string> dictionaryStatusText(std::string_view statusMessage);

// The entry list.
std::string dictionaryEntryCountText(std::size_t count);  // "N件"
// What the empty list says: nothing stored, or nothing matching the search.
std::string dictionaryEmptyListText(std::string_view searchText);

struct DictionaryRowLabel {
    std::string title;
    std::string symbol;
    friend bool operator==(const DictionaryRowLabel&, const DictionaryRowLabel&) = default;
};

struct DictionaryEntryRowState {
    std::string surface;
    std::optional<std::string> localeBadge;  // the identifier itself; none for none or ""
    std::vector<DictionaryRowLabel> labels;  // reading, aliases " / ", category
    std::string toggleHelp;                  // 無効にする / 有効にする
    bool enabled = true;
    friend bool operator==(const DictionaryEntryRowState&, const DictionaryEntryRowState&) = default;
};

DictionaryEntryRowState dictionaryEntryRowState(const TranscriptionDictionaryEntry& entry);

// The editor form.
struct DictionaryLocaleOption {
    std::string title;
    std::string identifier;
    friend bool operator==(const DictionaryLocaleOption&, const DictionaryLocaleOption&) = default;
};

struct DictionaryEditorState {
    std::string title;       // 追加 / 編集
    std::string saveTitle;   // 追加 / 保存
    bool saveEnabled = false;
    std::string saveDisabledReason{};  // "追加には正式表記が必要です"; empty while enabled
    // The selectable locales, then the draft's own when it is another one.
    std::vector<DictionaryLocaleOption> localeOptions;
    std::size_t selectedLocale = 0;
    friend bool operator==(const DictionaryEditorState&, const DictionaryEditorState&) = default;
};

DictionaryEditorState dictionaryEditorState(const TranscriptionDictionaryDraft& draft);

// Sizes of the management view and its sheet.
struct DictionaryViewMetrics {
    static constexpr int editorWidth = 330;
    static constexpr int sheetWidth = 760;
    static constexpr int sheetHeight = 540;
    static constexpr int priorityMinimum = 0;
    static constexpr int priorityMaximum = 100;
    static constexpr int priorityStep = 5;
};

}  // namespace kestovy
