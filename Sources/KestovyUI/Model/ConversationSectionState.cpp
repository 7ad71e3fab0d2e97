/*
 * Derives the conversation section's state from a RecordingContentPreview: which layer, original
 * or proofread, is drawn, the header's count and menu entries, the badge and change texts of rows,
 * and the subjects of the speaker rename and merge dialogs. Layer choice is a set of pure
 * transitions over ConversationLayerSelection; ConversationLayerTracker compares each update's
 * preview and focus counter with the values it last saw and feeds the differences to those
 * transitions, in the order session, revision, focus request. CopyMark is the one helper holding
 * timers: each copy sets the mark and schedules its clearing on the main executor.
 */
#include "KestovyUI/Model/ConversationSectionState.hpp"

#include "Host/Concurrency/MainExecutor.hpp"
#include "Host/Text/Text.hpp"

#include <cmath>
#include <limits>
#include <set>

namespace kestovy {

// --- Layer rules -----------------------------------------------------------------

namespace {

// A revision with no utterances does not count: the default opens the proofread layer only when a
// revision exists and holds at least one utterance.
bool defaultIsProofread(const RecordingContentPreview& preview) {
    return preview.proofreadingRevisionID.has_value() && !preview.proofreadingUtterances.empty();
}

// Trimming makes a text of only spaces and newlines count as empty, which disables its copy item
// and the export menu.
std::string blankToEmpty(const std::optional<std::string>& text) {
    return text ? host::Text::trimmingWhitespaceAndNewlines(*text) : std::string{};
}

}  // namespace

bool conversationCardVisible(const RecordingContentPreview& preview) {
    return !preview.isLoading && !preview.transcriptSegments.empty();
}

// Offered while proofreading runs, even before any revision exists.
bool proofreadLayerOffered(const RecordingContentPreview& preview, bool isProofreading) {
    return preview.proofreadingRevisionID.has_value() || isProofreading;
}

ConversationLayer shownConversationLayer(const ConversationLayerSelection& selection,
                                         const RecordingContentPreview& preview, bool isProofreading) {
    // A stored proofread choice shows as original while the layer is not offered, but the
    // selection keeps proofread, so that layer returns once it is offered again.
    return proofreadLayerOffered(preview, isProofreading) && selection.layer == ConversationLayer::proofread
               ? ConversationLayer::proofread
               : ConversationLayer::original;
}

namespace conversation_layer {

ConversationLayerSelection applyDefault(ConversationLayerSelection selection, const RecordingContentPreview& preview) {
    // Runs once per selection: after the first default, later previews leave the layer alone until
    // revisionChanged or a pick sets it.
    if (selection.didInitializeLayer) return selection;
    selection.didInitializeLayer = true;
    selection.layer = defaultIsProofread(preview) ? ConversationLayer::proofread : ConversationLayer::original;
    return selection;
}

ConversationLayerSelection handleFocusRequest(ConversationLayerSelection selection,
                                              const RecordingContentPreview& preview, int focusRequestID) {
    // Only a newer request acts: with 3 handled, request 3 leaves the selection unchanged and
    // request 4 switches to proofread.
    if (selection.handledProofreadFocusRequestID >= focusRequestID) return selection;
    selection.handledProofreadFocusRequestID = focusRequestID;
    selection.layer = ConversationLayer::proofread;
    selection.didInitializeLayer = true;
    // Without a revision the request stays pending, so a revision that arrives later still
    // switches to proofread in revisionChanged.
    selection.pendingProofreadFocus = !preview.proofreadingRevisionID.has_value();
    return selection;
}

ConversationLayerSelection cardAppeared(ConversationLayerSelection selection, const RecordingContentPreview& preview,
                                        int focusRequestID) {
    return handleFocusRequest(applyDefault(selection, preview), preview, focusRequestID);
}

ConversationLayerSelection sessionChanged(const RecordingContentPreview& preview, int focusRequestID) {
    // A fresh selection marks the current focus request as handled, so a request made for the
    // previous session does not carry into the new one.
    ConversationLayerSelection selection;
    selection.handledProofreadFocusRequestID = focusRequestID;
    return applyDefault(selection, preview);
}

ConversationLayerSelection revisionChanged(ConversationLayerSelection selection,
                                           const RecordingContentPreview& preview) {
    // Without a pending request, a revision change reapplies the default, replacing even a user's
    // pick; with one pending, an arriving revision fulfils and clears it, while a revision going
    // away shows the original and keeps it pending.
    selection.didInitializeLayer = true;
    if (!selection.pendingProofreadFocus) {
        selection.layer = defaultIsProofread(preview) ? ConversationLayer::proofread : ConversationLayer::original;
    } else if (preview.proofreadingRevisionID) {
        selection.layer = ConversationLayer::proofread;
        selection.pendingProofreadFocus = false;
    } else {
        selection.layer = ConversationLayer::original;
    }
    return selection;
}

ConversationLayerSelection userPicked(ConversationLayerSelection selection, ConversationLayer layer) {
    // Marking initialized keeps a later applyDefault from overriding the user's choice.
    selection.layer = layer;
    selection.didInitializeLayer = true;
    return selection;
}

}  // namespace conversation_layer

void ConversationLayerTracker::update(const ConversationInputs& inputs) {
    const auto& preview = inputs.preview;
    const bool visible = conversationCardVisible(preview);
    // A card coming on screen runs cardAppeared instead of the change events below.
    if (visible && !onScreen_) {
        selection_ = conversation_layer::cardAppeared(selection_, preview, inputs.focusRequestID);
    } else if (visible) {
        // In the order the card's watchers are attached: session, revision, counter.
        if (preview.sessionID != sessionID_) {
            // Because sessionChanged marks the current focus ID as handled, a focus request
            // arriving in the same update as a session change is ignored by the check below.
            selection_ = conversation_layer::sessionChanged(preview, inputs.focusRequestID);
        }
        if (preview.proofreadingRevisionID != revisionID_) {
            selection_ = conversation_layer::revisionChanged(selection_, preview);
        }
        if (inputs.focusRequestID != focusRequestID_) {
            selection_ = conversation_layer::handleFocusRequest(selection_, preview, inputs.focusRequestID);
        }
    }
    // Stored on every update, hidden or not, so changes made while the card was away are not
    // replayed as events when it returns.
    onScreen_ = visible;
    sessionID_ = preview.sessionID;
    revisionID_ = preview.proofreadingRevisionID;
    focusRequestID_ = inputs.focusRequestID;
}

// --- Header ----------------------------------------------------------------------

bool showsSpeakerBadges(const RecordingContentPreview& preview) {
    // Without diarized speakers, badges appear only when two different non-empty labels occur:
    // labels "A", "", "A" give false, "A", "B" give true.
    if (preview.hasDiarizedSpeakers) return true;
    const std::string* first = nullptr;
    for (const auto& segment : preview.transcriptSegments) {
        if (segment.speakerLabel.empty()) continue;
        if (first == nullptr) {
            first = &segment.speakerLabel;
        } else if (*first != segment.speakerLabel) {
            return true;
        }
    }
    return false;
}

std::string changeCountText(const RecordingContentPreview& preview) {
    // Counts proofreading segments: three of them give "変更3件".
    if (preview.proofreadingSegments.empty()) return "変更なし";
    return "変更" + std::to_string(preview.proofreadingSegments.size()) + "件";
}

std::string conversationCountText(const RecordingContentPreview& preview, ConversationLayer shown) {
    if (shown == ConversationLayer::proofread) return changeCountText(preview);
    // Uses the stored transcriptSegmentCount, not the size of transcriptSegments.
    return std::to_string(preview.transcriptSegmentCount) + "件";
}

std::string transcriptCopyText(const RecordingContentPreview& preview) {
    const bool badges = showsSpeakerBadges(preview);
    std::string text;
    bool first = true;
    for (const auto& segment : preview.transcriptSegments) {
        if (!first) text += '\n';
        first = false;
        text += segment.timeRange;
        text += "  ";
        // Labels are written only while badges show, so a single-speaker transcript copies without
        // names.
        if (badges && !segment.speakerLabel.empty()) {
            text += segment.speakerLabel;
            text += ": ";
        }
        text += segment.text;
    }
    return text;
}

std::vector<ConversationCopyItem> conversationCopyItems(const RecordingContentPreview& preview) {
    std::vector<ConversationCopyItem> items;
    std::string original = transcriptCopyText(preview);
    // An empty transcript still lists this item, disabled.
    const bool originalEnabled = !original.empty();
    items.push_back({"原文（タイムスタンプ付き）", std::move(original), originalEnabled});
    // The two proofread items exist only with a revision; each copies its trimmed text and is
    // disabled when that text is empty.
    if (preview.proofreadingRevisionID) {
        std::string text = blankToEmpty(preview.proofreadingText);
        std::string speakerText = blankToEmpty(preview.proofreadingSpeakerText);
        const bool textEnabled = !text.empty();
        const bool speakerEnabled = !speakerText.empty();
        items.push_back({"校正済みテキスト", std::move(text), textEnabled});
        items.push_back({"校正済みテキスト（話者付き）", std::move(speakerText), speakerEnabled});
    }
    return items;
}

bool conversationExportMenuShown(const RecordingContentPreview& preview) {
    return preview.proofreadingRevisionID.has_value();
}

bool conversationExportMenuEnabled(const RecordingContentPreview& preview) {
    return !blankToEmpty(preview.proofreadingText).empty();
}

const std::vector<ConversationExportItem>& conversationExportItems() {
    static const std::vector<ConversationExportItem> items{
        {"校正済みテキスト", ProofreadingExportFormat::text},
        {"校正済みテキスト（自分/PC音声付き）", ProofreadingExportFormat::speakerText},
        {"校正済みJSON", ProofreadingExportFormat::json},
    };
    return items;
}

CopyMenuLabel copyMenuLabel(bool didCopy) {
    if (didCopy) return {"コピー済み", "checkmark", "本文をコピー済み"};
    return {"コピー", "doc.on.doc", "本文をコピー"};
}

CopyMark::CopyMark(host::MainExecutor& executor) : executor_(executor) {}

CopyMark::~CopyMark() {
    // Cancels every pending wait, since each one's callback captures this.
    for (const auto& wait : waits_) wait.cancel();
}

void CopyMark::mark() {
    // Drops waits that already ran, as each cancels its own handle when it fires, so waits_ does
    // not grow with every copy.
    std::erase_if(waits_, [](const host::TimerHandle& wait) { return wait.isCancelled(); });
    set(true);
    // Every copy waits on its own; whichever wait ends first clears the mark.
    auto handle = std::make_shared<host::TimerHandle>();
    *handle = executor_.postAfter(duration, [this, handle] {
        // The handle lives in a shared_ptr because the callback is created before postAfter
        // returns it; cancelling it here lets the next mark() prune this wait.
        handle->cancel();
        set(false);
    });
    waits_.push_back(*handle);
}

void CopyMark::set(bool marked) {
    // Notifies only on a real change: a second copy while marked calls no onChange.
    if (marked_ == marked) return;
    marked_ = marked;
    if (onChange_) onChange_();
}

// --- Row texts -------------------------------------------------------------------

namespace {

std::optional<SpeakerBadgeState> badgeFor(const std::string& label, const std::optional<std::string>& speakerID,
                                          bool straddles, bool showsBadges) {
    // A labelled row's badge carries its speakerID; an unlabelled row gets a muted badge with help
    // text and no speakerID, mixed when it straddles speakers and undetermined otherwise.
    if (!showsBadges) return std::nullopt;
    if (!label.empty()) return SpeakerBadgeState{label, false, {}, speakerID};
    if (straddles) return SpeakerBadgeState{std::string(mixedSpeakersLabel), true, mixedSpeakersHelp, std::nullopt};
    return SpeakerBadgeState{std::string(undeterminedSpeakerLabel), true, undeterminedSpeakerHelp, std::nullopt};
}

}  // namespace

std::optional<SpeakerBadgeState> speakerBadge(const RecordingTranscriptPreviewSegment& segment, bool showsBadges) {
    // Transcript segments are passed as never straddling, so an unlabelled one is always
    // undetermined.
    return badgeFor(segment.speakerLabel, segment.speakerID, false, showsBadges);
}

std::optional<SpeakerBadgeState> speakerBadge(const RecordingProofreadingUtterancePreview& utterance,
                                              bool showsBadges) {
    return badgeFor(utterance.speakerLabel, utterance.speakerID, utterance.straddlesSpeakers, showsBadges);
}

std::string_view proofreadingChangeTitle(ProofreadingChangeType type) {
    switch (type) {
        case ProofreadingChangeType::none: return "変更なし";
        case ProofreadingChangeType::punctuation: return "句読点";
        case ProofreadingChangeType::orthography: return "表記";
        case ProofreadingChangeType::properNoun: return "固有名詞";
        case ProofreadingChangeType::terminology: return "用語";
        case ProofreadingChangeType::grammar: return "文法";
        case ProofreadingChangeType::spacing: return "空白";
        case ProofreadingChangeType::other: return "その他";
    }
    // Reached only for a value outside the listed enumerators.
    return "その他";
}

std::optional<std::string> confidenceText(double confidence) {
    const double percent = std::round(confidence * 100.0);  // halves away from zero
    // Checked before the cast, since converting a double outside int's range is undefined and NaN
    // or infinity fails isfinite: 0.876 gives 87.6, then 88, then "88%", while 1e10 gives none.
    if (!std::isfinite(percent) || percent < static_cast<double>(std::numeric_limits<int>::min()) ||
        percent > static_cast<double>(std::numeric_limits<int>::max())) {
        return std::nullopt;
    }
    return std::to_string(static_cast<int>(percent)) + "%";
}

std::string reviewNotesText(const RecordingProofreadingPreviewSegment& segment) {
    std::string text;
    const auto add = [&](const std::string& part) {
        // Empty parts add no separator: reason "" with notes "a", "", "b" gives "a / b".
        if (part.empty()) return;
        if (!text.empty()) text += " / ";
        text += part;
    };
    add(segment.reason);
    for (const auto& note : segment.reviewNotes) add(note);
    return text;
}

bool strikesOriginal(const RecordingProofreadingPreviewSegment& segment) {
    // Compared exactly, so a difference only in whitespace still strikes the original.
    return segment.originalText != segment.correctedText;
}

std::string changesDisclosureTitle(std::size_t count) { return "変更点 " + std::to_string(count) + "件"; }

std::string dictionarySuggestionText(const RecordingTranscriptDictionarySuggestion& suggestion) {
    return "辞書候補: " + suggestion.matchedText + " → " + suggestion.replacementText;
}

// --- Speakers --------------------------------------------------------------------

namespace {

template <typename Rows, typename SameChannel>
std::vector<DiarizedSpeakerOption> otherSpeakers(const Rows& rows, const std::string& excluding,
                                                 SameChannel sameChannel) {
    std::vector<DiarizedSpeakerOption> options;
    std::set<std::string> taken;
    for (const auto& row : rows) {
        // Skips rows of other channels, rows without a speakerID and the excluded speaker; the set
        // keeps the first row per speaker, so that row's label is used.
        if (!sameChannel(row) || !row.speakerID || *row.speakerID == excluding) continue;
        if (!taken.insert(*row.speakerID).second) continue;
        options.push_back({*row.speakerID, row.speakerLabel});
    }
    return options;
}

}  // namespace

std::vector<DiarizedSpeakerOption> otherDiarizedSpeakers(const std::vector<RecordingTranscriptPreviewSegment>& rows,
                                                         const std::string& channelID, const std::string& excluding) {
    return otherSpeakers(rows, excluding, [&](const auto& row) { return row.channelID == channelID; });
}

std::vector<DiarizedSpeakerOption> otherDiarizedUtteranceSpeakers(
    const std::vector<RecordingProofreadingUtterancePreview>& rows, const std::optional<std::string>& channelID,
    const std::string& excluding) {
    return otherSpeakers(rows, excluding, [&](const auto& row) { return row.channelID == channelID; });
}

std::string mergeDialogMessage(const SpeakerMergeRequest& request) {
    return request.sourceLabel + "の発話をすべて" + request.targetLabel +
           "にまとめます。元に戻すには再度話者分離を実行してください。";
}

void SpeakerEditState::beginRename(const std::string& speakerID, const std::string& label) {
    // The draft starts as the current label, while the request keeps the label as captured.
    renameDraft = label;
    renameRequest = SpeakerRenameRequest{speakerID, label};
}

void SpeakerEditState::beginMerge(const std::string& speakerID, const std::string& label,
                                  const DiarizedSpeakerOption& target) {
    mergeRequest = SpeakerMergeRequest{speakerID, label, target.speakerID, target.label};
}

void SpeakerEditState::saveRename(const SpeakerEditActions& actions) {
    if (!renameRequest) return;
    // Copied before calling out, so the action receives the captured values even if it changes
    // this state; the request is then cleared, closing the dialog even without an action.
    const auto request = *renameRequest;
    if (actions.rename) actions.rename(request.speakerID, renameDraft);
    renameRequest.reset();
}

void SpeakerEditState::confirmMerge(const SpeakerEditActions& actions) {
    if (!mergeRequest) return;
    // As in saveRename, the captured pair is used and the dialog closes whether or not a merge
    // action is set.
    const auto request = *mergeRequest;
    if (actions.merge) actions.merge(request.sourceSpeakerID, request.targetSpeakerID);
    mergeRequest.reset();
}

void SpeakerEditState::setRenamePresented(bool presented) {
    if (!presented) renameRequest.reset();
}

void SpeakerEditState::setMergePresented(bool presented) {
    if (!presented) mergeRequest.reset();
}

}  // namespace kestovy
