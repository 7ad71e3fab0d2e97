#pragma once

#include "KestovyCore/Recording.hpp"
#include "KestovyCore/RecordingSummaryDocument.hpp"
#include "KestovyCore/TranscriptDocument.hpp"
#include "KestovyProofreading/ProofreadingModels.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestovy {

enum class RecordingContentDiagnosticSeverity { note, warning, error };

std::string_view severityName(RecordingContentDiagnosticSeverity severity);

struct RecordingContentDiagnostic {
    std::string id{};
    std::string message{};
    RecordingContentDiagnosticSeverity severity = RecordingContentDiagnosticSeverity::note;

    // Without an identifier: the severity's name, "-", the message.
    RecordingContentDiagnostic(std::string message, RecordingContentDiagnosticSeverity severity,
                               std::optional<std::string> id = std::nullopt);
    friend bool operator==(const RecordingContentDiagnostic&, const RecordingContentDiagnostic&) = default;
};

struct RecordingTranscriptDictionarySuggestion {
    std::string id{};
    std::string segmentID{};
    std::string matchedText{};
    std::string replacementText{};

    // Without an identifier: the three texts joined by U+001F.
    RecordingTranscriptDictionarySuggestion(std::string segmentID, std::string matchedText, std::string replacementText,
                                            std::optional<std::string> id = std::nullopt);
    friend bool operator==(const RecordingTranscriptDictionarySuggestion&,
                           const RecordingTranscriptDictionarySuggestion&) = default;
};

struct RecordingTranscriptPreviewSegment {
    std::string id{};
    std::string timeRange{};
    std::string channelID{};
    std::optional<std::string> speakerID{};  // diarized speakers only
    std::string speakerLabel{};
    std::string text{};
    std::vector<RecordingTranscriptDictionarySuggestion> dictionarySuggestions{};
    friend bool operator==(const RecordingTranscriptPreviewSegment&, const RecordingTranscriptPreviewSegment&) = default;
};

struct RecordingProofreadingPreviewSegment {
    std::string id{};
    std::string timeRange{};
    std::optional<std::string> speakerLabel{};
    std::string originalText{};
    std::string correctedText{};
    double confidence = 0;
    ProofreadingChangeType changeType = ProofreadingChangeType::none;
    std::string reason{};
    bool requiresReview = false;
    std::vector<std::string> reviewNotes{};
    friend bool operator==(const RecordingProofreadingPreviewSegment&,
                           const RecordingProofreadingPreviewSegment&) = default;
};

struct RecordingProofreadingUtterancePreview {
    std::string segmentID{};
    std::string timeRange{};
    std::string text{};  // untrimmed
    std::string originalText{};
    std::optional<std::string> speakerID{};
    std::string speakerLabel{};
    std::optional<std::string> channelID{};
    bool hasChange = false;
    bool straddlesSpeakers = false;
    const std::string& id() const noexcept { return segmentID; }
    friend bool operator==(const RecordingProofreadingUtterancePreview&,
                           const RecordingProofreadingUtterancePreview&) = default;
};

// What the detail pane shows of the selected recording.
struct RecordingContentPreview {
    std::optional<std::string> sessionID{};
    bool isLoading = false;
    std::vector<RecordingTranscriptPreviewSegment> transcriptSegments{};
    std::size_t transcriptSegmentCount = 0;
    bool hasDiarizedSpeakers = false;
    std::optional<std::string> summaryTitle{};
    std::vector<RecordingSummarySection> summarySections{};
    std::optional<std::string> summaryMarkdown{};
    std::vector<float> waveformBuckets{};
    std::optional<std::string> proofreadingRevisionID{};
    std::optional<std::string> proofreadingText{};
    std::optional<std::string> proofreadingSpeakerText{};
    std::vector<RecordingProofreadingPreviewSegment> proofreadingSegments{};
    std::vector<RecordingProofreadingUtterancePreview> proofreadingUtterances{};
    bool proofreadingHasSpeakerStraddle = false;
    std::vector<RecordingContentDiagnostic> diagnostics{};
    std::optional<std::string> errorMessage{};

    static const RecordingContentPreview empty;
    friend bool operator==(const RecordingContentPreview&, const RecordingContentPreview&) = default;
};

// --- The proofread layer ------------------------------------------------------------

// "m:ss-m:ss": whole seconds rounded half away from zero, negatives as 0, minutes unbounded.
std::string previewTimeRange(double startTime, double endTime);

// The first badge resolved for each segment identifier; empty without a transcript.
std::map<std::string, std::string> resolvedProofreadingSpeakerLabels(const ProofreadingRevisionDocument& revision,
                                                                     const TranscriptDocument* transcript);

// Revision segments that were changed or flagged, in time order.
std::vector<RecordingProofreadingPreviewSegment> proofreadingPreviewSegments(
    const ProofreadingRevisionDocument* revision, const TranscriptDocument* transcript);

// The corrected text with "badge: " prefixes per resolved utterance; plain lines
// without a transcript. No final line break.
std::string proofreadingSpeakerText(const ProofreadingRevisionDocument& revision, const TranscriptDocument* transcript);

// Fills the proofread fields of `preview`; without a revision they stay empty.
void applyProofreadLayer(RecordingContentPreview& preview, const ProofreadingRevisionDocument* revision,
                         const TranscriptDocument* transcript);

// --- Diagnostics --------------------------------------------------------------------

bool summaryArtifactIsOlderThanTranscript(const Recording& recording);
// The line a start that no system audio reached leads with, in the popup and before
// the record's own failure text in the library.
inline constexpr std::string_view systemAudioNeverArrivedStartFailure =
    "PC音声が届かず、録音できませんでした。";

std::string displayCaptureWarning(const std::string& warning);
std::vector<RecordingContentDiagnostic> captureContentDiagnostics(const Recording& recording);
// Staleness, capture entries, `artifactDiagnostics`, the transcript's and the summary's notes.
std::vector<RecordingContentDiagnostic> contentDiagnostics(const Recording& recording,
                                                           const TranscriptDocument* transcript,
                                                           const RecordingSummaryDocument* summary,
                                                           std::vector<RecordingContentDiagnostic> artifactDiagnostics);

}  // namespace kestovy
