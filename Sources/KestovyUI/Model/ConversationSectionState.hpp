#pragma once

#include "KestovyUI/Model/LibraryPresentation.hpp"
#include "KestovyUI/Model/ProofreadingExport.hpp"
#include "KestovyUI/Model/RecordingContentPreview.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host {
class MainExecutor;
class TimerHandle;
}  // namespace host

namespace kestovy {

// The detail pane's conversation section: which layer it shows, its header texts and
// menus, the texts of both layers' rows and the speaker edits. Pure values and
// functions of the content preview; the widget only draws them.

// --- Layer rules -----------------------------------------------------------------

struct ConversationInputs {
    RecordingContentPreview preview;
    bool isProofreading = false;
    int focusRequestID = 0;
};

// The card shows only for a built preview with transcript rows.
bool conversationCardVisible(const RecordingContentPreview& preview);
bool proofreadLayerOffered(const RecordingContentPreview& preview, bool isProofreading);
// The layer drawn: the proofread one only while it is offered and chosen.
ConversationLayer shownConversationLayer(const ConversationLayerSelection& selection,
                                         const RecordingContentPreview& preview, bool isProofreading);

// The rules over explicit events. Each takes the selection and gives the next one.
namespace conversation_layer {
ConversationLayerSelection applyDefault(ConversationLayerSelection selection, const RecordingContentPreview& preview);
ConversationLayerSelection handleFocusRequest(ConversationLayerSelection selection,
                                              const RecordingContentPreview& preview, int focusRequestID);
ConversationLayerSelection cardAppeared(ConversationLayerSelection selection, const RecordingContentPreview& preview,
                                        int focusRequestID);
ConversationLayerSelection sessionChanged(const RecordingContentPreview& preview, int focusRequestID);
ConversationLayerSelection revisionChanged(ConversationLayerSelection selection,
                                           const RecordingContentPreview& preview);
ConversationLayerSelection userPicked(ConversationLayerSelection selection, ConversationLayer layer);
}  // namespace conversation_layer

// Turns the section's successive inputs into the events above. Changes are events only
// between two updates with the card on screen; the first value a card sees, and what
// changed while it was away, are not.
class ConversationLayerTracker {
public:
    void update(const ConversationInputs& inputs);
    void pick(ConversationLayer layer) { selection_ = conversation_layer::userPicked(selection_, layer); }
    const ConversationLayerSelection& selection() const { return selection_; }
    bool cardOnScreen() const { return onScreen_; }

private:
    ConversationLayerSelection selection_{};
    bool onScreen_ = false;
    std::optional<std::string> sessionID_;
    std::optional<std::string> revisionID_;
    int focusRequestID_ = 0;
};

// --- Header ----------------------------------------------------------------------

bool showsSpeakerBadges(const RecordingContentPreview& preview);
// "変更なし" or "変更N件".
std::string changeCountText(const RecordingContentPreview& preview);
// The header's count: the change count on the proofread layer, else "N件" of the rows.
std::string conversationCountText(const RecordingContentPreview& preview, ConversationLayer shown);
// One "time  [label: ]text" line per row, joined by "\n", nothing trimmed.
std::string transcriptCopyText(const RecordingContentPreview& preview);

struct ConversationCopyItem {
    std::string title;
    std::string text;  // what is copied
    bool enabled = false;
    friend bool operator==(const ConversationCopyItem&, const ConversationCopyItem&) = default;
};
std::vector<ConversationCopyItem> conversationCopyItems(const RecordingContentPreview& preview);

struct ConversationExportItem {
    std::string title;
    ProofreadingExportFormat format;
    friend bool operator==(const ConversationExportItem&, const ConversationExportItem&) = default;
};
// The export menu exists only with a revision; it is enabled while its text is not blank.
bool conversationExportMenuShown(const RecordingContentPreview& preview);
bool conversationExportMenuEnabled(const RecordingContentPreview& preview);
inline constexpr std::string_view conversationExportBlankReason = "AI校正後のテキストが空のため書き出せません";
const std::vector<ConversationExportItem>& conversationExportItems();

struct CopyMenuLabel {
    std::string_view title;
    std::string_view symbol;
    std::string_view accessibleName;
};
CopyMenuLabel copyMenuLabel(bool didCopy);

// The "copied" mark: set by every copy, cleared when the first pending wait ends.
class CopyMark {
public:
    static constexpr auto duration = std::chrono::milliseconds(1400);

    explicit CopyMark(host::MainExecutor& executor);
    ~CopyMark();
    CopyMark(const CopyMark&) = delete;
    CopyMark& operator=(const CopyMark&) = delete;

    void setOnChange(std::function<void()> onChange) { onChange_ = std::move(onChange); }
    void mark();
    bool isMarked() const { return marked_; }

private:
    void set(bool marked);

    host::MainExecutor& executor_;
    std::vector<host::TimerHandle> waits_;
    std::function<void()> onChange_;
    bool marked_ = false;
};

// --- Row texts -------------------------------------------------------------------

inline constexpr std::string_view undeterminedSpeakerLabel = "話者未確定";
inline constexpr std::string_view undeterminedSpeakerHelp = "話者を判定できなかった発話です。";
inline constexpr std::string_view mixedSpeakersLabel = "複数話者";
inline constexpr std::string_view mixedSpeakersHelp = "複数の話者にまたがるブロックです。再校正すると話者ごとに分かれます。";
inline constexpr std::string_view proofreadingRunningText = "AI校正中です";
inline constexpr std::string_view straddleNoticeText =
    "一部の校正ブロックで話者を確定できません。話者ごとに表示するには再校正してください。";
inline constexpr std::string_view emptyProofreadNoticeText = "AI校正結果はありますが、本文が空です。再校正してください。";

// The badge a row carries, if any; `speakerID` set means it opens the speaker menu.
struct SpeakerBadgeState {
    std::string label;
    bool isMuted = false;
    std::string_view help;
    std::optional<std::string> speakerID;
    friend bool operator==(const SpeakerBadgeState&, const SpeakerBadgeState&) = default;
};
std::optional<SpeakerBadgeState> speakerBadge(const RecordingTranscriptPreviewSegment& segment, bool showsBadges);
std::optional<SpeakerBadgeState> speakerBadge(const RecordingProofreadingUtterancePreview& utterance,
                                              bool showsBadges);

std::string_view proofreadingChangeTitle(ProofreadingChangeType type);
// confidence × 100 rounded half away from zero, then "%"; none when that is not a finite
// number an int holds.
std::optional<std::string> confidenceText(double confidence);
// The reason and the review notes, empty ones left out, joined by " / ".
std::string reviewNotesText(const RecordingProofreadingPreviewSegment& segment);
bool strikesOriginal(const RecordingProofreadingPreviewSegment& segment);
std::string changesDisclosureTitle(std::size_t count);
std::string dictionarySuggestionText(const RecordingTranscriptDictionarySuggestion& suggestion);

// --- Speakers --------------------------------------------------------------------

struct DiarizedSpeakerOption {
    std::string speakerID;
    std::string label;
    friend bool operator==(const DiarizedSpeakerOption&, const DiarizedSpeakerOption&) = default;
};

struct SpeakerRenameRequest {
    std::string speakerID;
    std::string currentName;
    friend bool operator==(const SpeakerRenameRequest&, const SpeakerRenameRequest&) = default;
};

struct SpeakerMergeRequest {
    std::string sourceSpeakerID;
    std::string sourceLabel;
    std::string targetSpeakerID;
    std::string targetLabel;
    std::string id() const { return sourceSpeakerID + "->" + targetSpeakerID; }
    friend bool operator==(const SpeakerMergeRequest&, const SpeakerMergeRequest&) = default;
};

// Every other diarized speaker of the channel once, in the order of its first row,
// with that row's label. Utterance channels match when both are absent or equal.
std::vector<DiarizedSpeakerOption> otherDiarizedSpeakers(const std::vector<RecordingTranscriptPreviewSegment>& rows,
                                                         const std::string& channelID, const std::string& excluding);
std::vector<DiarizedSpeakerOption> otherDiarizedUtteranceSpeakers(
    const std::vector<RecordingProofreadingUtterancePreview>& rows, const std::optional<std::string>& channelID,
    const std::string& excluding);

inline constexpr std::string_view renameDialogTitle = "名前を変更";
inline constexpr std::string_view renameDialogMessage =
    "この話者に表示する名前を入力してください。空欄にすると元のラベルに戻ります。";
inline constexpr std::string_view mergeDialogTitle = "話者を統合しますか？";
std::string mergeDialogMessage(const SpeakerMergeRequest& request);

struct SpeakerEditActions {
    std::function<void(const std::string& speakerID, const std::string& name)> rename;
    std::function<void(const std::string& speakerID)> markAsSelf;
    std::function<void(const std::string& source, const std::string& target)> merge;
};

// The rename and merge dialogs' subjects. Each acts on what was captured when its
// dialog opened.
struct SpeakerEditState {
    std::optional<SpeakerRenameRequest> renameRequest;
    std::string renameDraft;
    std::optional<SpeakerMergeRequest> mergeRequest;

    void beginRename(const std::string& speakerID, const std::string& label);
    void beginMerge(const std::string& speakerID, const std::string& label, const DiarizedSpeakerOption& target);
    // Sends the draft exactly as typed, then closes.
    void saveRename(const SpeakerEditActions& actions);
    void confirmMerge(const SpeakerEditActions& actions);
    // The dialog bindings: writing false clears the request, true does nothing.
    void setRenamePresented(bool presented);
    void setMergePresented(bool presented);
    bool renamePresented() const { return renameRequest.has_value(); }
    bool mergePresented() const { return mergeRequest.has_value(); }
};

}  // namespace kestovy
