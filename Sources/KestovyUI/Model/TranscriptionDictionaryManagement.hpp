#pragma once

#include "KestovyUI/Model/TranscriptionDictionaryViewState.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kestovy {

class AppModel;

// What the dictionary management view keeps of its own, the draft in the editor and
// the search text, with the steps its controls start over the application model.
// Main executor only; lives no longer than the model.
//
// A save keeps the draft until the store answers: it is reset when the entry was
// stored and the draft is still the one saved, and kept as typed when the save
// failed, whose error the header then shows.
class TranscriptionDictionaryManagement {
public:
    explicit TranscriptionDictionaryManagement(AppModel& model);
    ~TranscriptionDictionaryManagement();
    TranscriptionDictionaryManagement(const TranscriptionDictionaryManagement&) = delete;
    TranscriptionDictionaryManagement& operator=(const TranscriptionDictionaryManagement&) = delete;

    // Called whenever the draft is replaced as a whole (not on setDraft), so an editor
    // can show the new one.
    void setDraftReplacedHandler(std::function<void()> handler) { draftReplaced_ = std::move(handler); }

    const TranscriptionDictionaryDraft& draft() const { return draft_; }
    // The editor's field edits.
    void setDraft(TranscriptionDictionaryDraft draft) { draft_ = std::move(draft); }
    const std::string& searchText() const { return searchText_; }
    void setSearchText(std::string text) { searchText_ = std::move(text); }

    // Derived from the model on every call.
    std::vector<TranscriptionDictionaryEntry> filteredEntries() const;
    std::string summaryText() const;
    std::optional<std::string> statusText() const;

    // Stores the draft's entry; a blank surface does nothing.
    void saveDraft();
    // A new draft in the transcription locale of this moment.
    void resetDraft();
    void edit(const TranscriptionDictionaryEntry& entry);
    // Stores the entry again with only `enabled` changed; the draft stays.
    void toggle(const TranscriptionDictionaryEntry& entry, bool isOn);
    // Deletes at once; a draft of that entry is reset.
    void remove(const TranscriptionDictionaryEntry& entry);
    void reload();

private:
    void replaceDraft(TranscriptionDictionaryDraft draft);

    AppModel& model_;
    TranscriptionDictionaryDraft draft_;
    std::string searchText_;
    std::function<void()> draftReplaced_;
    // Completions of the model's operations hold this weakly: they may land after the
    // view is gone.
    std::shared_ptr<TranscriptionDictionaryManagement*> self_;
};

}  // namespace kestovy
