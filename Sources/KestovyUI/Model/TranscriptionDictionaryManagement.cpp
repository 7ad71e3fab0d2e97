/*
 * Holds the dictionary editor's draft and search text, and turns the view's actions into calls on
 * the application model. The list, summary and status are computed from the model again on each
 * call. A draft replaced as a whole goes through replaceDraft, so the registered handler is told;
 * setDraft edits do not notify it. A save finishes in a callback that reaches this object only
 * through a weak copy of self_.
 */
#include "KestovyUI/Model/TranscriptionDictionaryManagement.hpp"

#include "KestovyUI/Model/AppModel.hpp"

namespace kestovy {

TranscriptionDictionaryManagement::TranscriptionDictionaryManagement(AppModel& model)
    : model_(model),
      draft_(model.transcriptionLocale().rawValue),
      self_(std::make_shared<TranscriptionDictionaryManagement*>(this)) {}

TranscriptionDictionaryManagement::~TranscriptionDictionaryManagement() = default;

std::vector<TranscriptionDictionaryEntry> TranscriptionDictionaryManagement::filteredEntries() const {
    return filteredDictionaryEntries(model_.transcriptionDictionaryEntries(), searchText_);
}

std::string TranscriptionDictionaryManagement::summaryText() const {
    return dictionarySummaryText(model_.transcriptionDictionaryEntries());
}

std::optional<std::string> TranscriptionDictionaryManagement::statusText() const {
    return dictionaryStatusText(model_.statusMessage());
}

void TranscriptionDictionaryManagement::saveDraft() {
    auto entry = draft_.makeEntry(model_.now());
    if (!entry) return;
    model_.upsertTranscriptionDictionaryEntry(
        std::move(*entry), [weak = std::weak_ptr(self_), saved = draft_](bool stored) {
            const auto self = weak.lock();
            // A destroyed manager or a failed store leaves the draft as it was typed.
            if (!self || !stored) return;
            // Something typed or picked since the save stays.
            if ((*self)->draft_ == saved) (*self)->resetDraft();
        });
}

void TranscriptionDictionaryManagement::resetDraft() {
    replaceDraft(TranscriptionDictionaryDraft(model_.transcriptionLocale().rawValue));
}

void TranscriptionDictionaryManagement::edit(const TranscriptionDictionaryEntry& entry) {
    replaceDraft(TranscriptionDictionaryDraft(entry));
}

void TranscriptionDictionaryManagement::toggle(const TranscriptionDictionaryEntry& entry, bool isOn) {
    TranscriptionDictionaryEntry copy = entry;
    copy.enabled = isOn;
    // No completion is passed here, so the draft is left alone whatever the store answers.
    model_.upsertTranscriptionDictionaryEntry(std::move(copy));
}

void TranscriptionDictionaryManagement::remove(const TranscriptionDictionaryEntry& entry) {
    model_.deleteTranscriptionDictionaryEntry(entry.id);
    // Only a draft of the deleted entry is reset; a draft of another entry is kept. The check does
    // not wait for the deletion's outcome.
    if (draft_.id == entry.id) resetDraft();
}

void TranscriptionDictionaryManagement::reload() { model_.reloadTranscriptionDictionary(); }

void TranscriptionDictionaryManagement::replaceDraft(TranscriptionDictionaryDraft draft) {
    draft_ = std::move(draft);
    if (draftReplaced_) draftReplaced_();
}

}  // namespace kestovy
