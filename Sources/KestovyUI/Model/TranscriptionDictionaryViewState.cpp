/*
 * Converts between stored dictionary entries and the editor's all-text draft, and derives what the
 * management view shows: the filtered list, summary and status lines, row labels and the editor
 * form. A draft holds every field as text. makeEntry trims those fields and turns blank ones into
 * absent fields. A draft built from an entry joins its aliases with " | ", and aliases() splits
 * them back apart. The free functions take entries or a draft and return plain values, with no
 * state kept between calls.
 */
#include "KestovyUI/Model/TranscriptionDictionaryViewState.hpp"

#include "Host/Crypto/UUID.hpp"
#include "Host/Text/Text.hpp"
#include "KestovyRecordingTranscribe/TranscriptionTypes.hpp"

#include <algorithm>

namespace kestovy {
namespace {

// The separator goes only between parts: {"a","b"} with " / " gives "a / b", and an empty vector
// gives "".
std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += separator;
        out += parts[i];
    }
    return out;
}

}  // namespace

TranscriptionDictionaryDraft::TranscriptionDictionaryDraft(std::string locale)
    : id(host::UUID::random().uuidString()), locale(std::move(locale)) {}

TranscriptionDictionaryDraft::TranscriptionDictionaryDraft(const TranscriptionDictionaryEntry& entry)
    : id(entry.id),
      surface(entry.surface),
      locale(entry.locale.value_or(TranscribeLocale::japanese().rawValue)),
      enabled(entry.enabled),
      category(entry.category.value_or("")),
      aliasesText(joined(entry.aliases, " | ")),
      reading(entry.reading.value_or("")),
      pronunciation(entry.pronunciation.value_or("")),
      priority(entry.priority),
      notes(entry.notes),
      isEditing(true) {}

std::optional<std::string> TranscriptionDictionaryDraft::emptyToNil(std::string_view text) {
    std::string trimmed = host::Text::trimmingWhitespaceAndNewlines(text);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

std::vector<std::string> TranscriptionDictionaryDraft::aliases(std::string_view aliasesText) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // The loop runs once past the last bar so that the text after it is read. Example: "a | | b|"
    // gives the pieces "a ", " ", " b" and "", and keeps only "a" and "b".
    while (start <= aliasesText.size()) {
        // When no bar is left, find returns npos; the min turns that into the end of the text, so
        // the last piece ends there.
        const std::size_t bar = std::min(aliasesText.find('|', start), aliasesText.size());
        if (auto alias = emptyToNil(aliasesText.substr(start, bar - start))) out.push_back(std::move(*alias));
        start = bar + 1;
    }
    return out;
}

std::optional<TranscriptionDictionaryEntry> TranscriptionDictionaryDraft::makeEntry(host::Date now) const {
    auto trimmedSurface = emptyToNil(surface);
    // A surface of white space only gives no entry, which saveDraft takes as nothing to save.
    if (!trimmedSurface) return std::nullopt;
    TranscriptionDictionaryEntry entry;
    entry.id = id;
    entry.surface = std::move(*trimmedSurface);
    // A blank locale is stored as absent.
    entry.locale = emptyToNil(locale);
    entry.enabled = enabled;
    entry.category = emptyToNil(category);
    entry.aliases = aliases(aliasesText);
    entry.reading = emptyToNil(reading);
    entry.pronunciation = emptyToNil(pronunciation);
    entry.priority = priority;
    entry.notes = notes;
    // Both stamps take now, even when the draft edits an existing entry, because the draft carries
    // no earlier creation date.
    entry.createdAt = now;
    entry.updatedAt = now;
    return entry;
}

std::vector<TranscriptionDictionaryEntry> filteredDictionaryEntries(const std::vector<TranscriptionDictionaryEntry>& entries,
                                                                    std::string_view searchText) {
    const std::string query = host::Text::trimmingWhitespaceAndNewlines(searchText);
    // A blank query returns a copy of every entry.
    if (query.empty()) return entries;
    std::vector<TranscriptionDictionaryEntry> kept;
    std::string text;
    for (const TranscriptionDictionaryEntry& entry : entries) {
        text.clear();
        text += entry.surface;
        // Fields are joined with single spaces into one text to search; an absent field adds only
        // its separator. Notes and pronunciation are not searched.
        text += ' ';
        text += entry.locale.value_or("");
        text += ' ';
        text += entry.category.value_or("");
        text += ' ';
        text += entry.reading.value_or("");
        text += ' ';
        text += joined(entry.aliases, " ");
        if (host::Text::localizedCaseInsensitiveContains(text, query)) kept.push_back(entry);
    }
    return kept;
}

std::string dictionarySummaryText(const std::vector<TranscriptionDictionaryEntry>& entries) {
    // Example: three entries, two of them enabled, give "有効 2 / 全体 3".
    const auto enabled = std::count_if(entries.begin(), entries.end(),
                                       [](const TranscriptionDictionaryEntry& entry) { return entry.enabled; });
    return "有効 " + std::to_string(enabled) + " / 全体 " + std::to_string(entries.size());
}

std::optional<std::string> dictionaryStatusText(std::string_view statusMessage) {
    // The store's own descriptions are English; without them a failed save or delete
    // would leave the header silent.
    for (std::string_view prefix : {std::string_view("辞書"), std::string_view("Transcription dictionary "),
                                    std::string_view("Invalid transcription dictionary entry: ")}) {
        // Matching looks at the prefix only, and the whole message is returned unchanged.
        if (statusMessage.starts_with(prefix)) return std::string(statusMessage);
    }
    return std::nullopt;
}

std::string dictionaryEntryCountText(std::size_t count) { return std::to_string(count) + "件"; }

std::string dictionaryEmptyListText(std::string_view searchText) {
    // Text of white space only counts as no search, in line with the trimmed query of
    // filteredDictionaryEntries.
    return host::Text::isBlank(searchText) ? "登録語がありません" : "一致する登録語がありません";
}

DictionaryEntryRowState dictionaryEntryRowState(const TranscriptionDictionaryEntry& entry) {
    DictionaryEntryRowState state;
    state.surface = entry.surface;
    // An empty locale string gets no badge, the same as no locale.
    if (entry.locale && !entry.locale->empty()) state.localeBadge = *entry.locale;
    if (entry.reading && !entry.reading->empty()) state.labels.push_back({*entry.reading, "textformat"});
    // Labels come in a fixed order: reading, aliases, category, each added only when present and
    // non-empty.
    if (!entry.aliases.empty()) state.labels.push_back({joined(entry.aliases, " / "), "arrow.triangle.2.circlepath"});
    if (entry.category && !entry.category->empty()) state.labels.push_back({*entry.category, "tag"});
    state.enabled = entry.enabled;
    state.toggleHelp = entry.enabled ? "無効にする" : "有効にする";
    return state;
}

DictionaryEditorState dictionaryEditorState(const TranscriptionDictionaryDraft& draft) {
    DictionaryEditorState state;
    state.title = draft.isEditing ? "編集" : "追加";
    state.saveTitle = draft.isEditing ? "保存" : "追加";
    state.saveEnabled = !host::Text::isBlank(draft.surface);
    if (!state.saveEnabled) state.saveDisabledReason = state.saveTitle + "には正式表記が必要です";
    for (const TranscribeLocale& locale : TranscribeLocale::selectableLocales()) {
        // The index is taken before the push, so it is the position this option is about to
        // occupy.
        if (locale.rawValue == draft.locale) state.selectedLocale = state.localeOptions.size();
        state.localeOptions.push_back({locale.displayName(), locale.rawValue});
    }
    const bool known = std::any_of(state.localeOptions.begin(), state.localeOptions.end(),
                                   [&](const DictionaryLocaleOption& option) { return option.identifier == draft.locale; });
    // A draft locale outside the selectable ones is appended as its own option, titled by its
    // identifier, and selected. Example: with two selectable locales and such a draft, a third
    // option is added and selectedLocale becomes 2.
    if (!known) {
        state.selectedLocale = state.localeOptions.size();
        state.localeOptions.push_back({draft.locale, draft.locale});
    }
    return state;
}

}  // namespace kestovy
