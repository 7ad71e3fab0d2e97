#pragma once

// Runs the summary of one recorded session: under the store's per-session operation
// lock it reads the record and transcript, picks and cleans the transcript, decides
// whether a stored summary still fits, chunks, generates, checks the result (one
// retry after a quality rejection), falls back to the stored summary or a local
// topic outline, writes summary.json and titles the recording. Every outcome is a
// status; nothing throws. Events are delivered by calling the handler in place.

#include "KestovyCore/Recording.hpp"
#include "KestovyRecordingSummary/MeetingSummaryRecords.hpp"
#include "KestovyRecordingSummary/RecordingTitleService.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kestovy {

class RecordingStore;

class RecordingSummaryService final : public RecordingSummaryServicing {
public:
    // Without a title service one over the same store is made.
    RecordingSummaryService(RecordingStore& store, std::shared_ptr<const MeetingSummaryGenerating> generator,
                            std::shared_ptr<RecordingTitleService> titleService = nullptr,
                            std::shared_ptr<const RecordingSummaryTranscriptSourceProviding> transcriptSourceProvider =
                                nullptr,
                            TranscriptPrimaryLanguageDetector languageDetector = transcriptLanguageDetector());

    using RecordingSummaryServicing::generateSummary;
    RecordingSummaryRunResult generateSummary(const std::string& sessionID, bool forceRegenerate, host::Date now,
                                              const RecordingSummaryEventHandler& eventHandler) override;

    // --- Regeneration rules (pure) ----------------------------------------------------
    static std::vector<std::string> existingSummaryRegenerationReasons(
        const RecordingSummaryDocument& document, const RecordingSummaryArtifacts& summaryArtifact,
        const TranscriptDocument& transcript, const RecordingTranscriptArtifacts& transcriptArtifact,
        const TranscriptPrimaryLanguageDetector& languageDetector = transcriptLanguageDetector());
    static bool canKeepExistingSummary(const RecordingSummaryDocument& document, const TranscriptDocument& transcript,
                                       const TranscriptPrimaryLanguageDetector& languageDetector =
                                           transcriptLanguageDetector());
    static bool shouldPreserveGeneratedTitle(const Recording& recording,
                                             const std::optional<std::string>& generatorName,
                                             bool shouldPreserveExistingGeneratedTitle);
    // Appends each text the target does not hold yet, in order.
    static void appendUnique(const std::vector<std::string>& items, std::vector<std::string>& target);

private:
    struct Failure {
        RecordingSummaryFailureReason reason;
        std::string message;
        bool timedOut = false;  // the model's endpoint did not answer in time
    };
    struct Run;

    RecordingSummaryRunResult generateSummaryUnlocked(const std::string& sessionID, bool forceRegenerate,
                                                      host::Date now, const RecordingSummaryEventHandler& eventHandler);
    RecordingSummaryRunResult finish(Run& run, RecordingSummaryDocument document,
                                     std::optional<std::string> titleCandidate, std::optional<std::string> retryNote);
    RecordingSummaryRunResult handleGenerationFailure(const Failure& failure, Run& run);
    void recordSummaryFailure(const std::string& sessionID, const RecordingSummaryRunStatus& status, host::Date now);
    std::optional<RecordingSummaryDocument> readStoredSummary(const std::string& sessionID,
                                                              const RecordingSummaryArtifacts& artifact);

    RecordingStore& store_;
    std::shared_ptr<const MeetingSummaryGenerating> generator_;
    std::shared_ptr<RecordingTitleService> titleService_;
    std::shared_ptr<const RecordingSummaryTranscriptSourceProviding> transcriptSourceProvider_;
    TranscriptPrimaryLanguageDetector languageDetector_;

    std::mutex activeMutex_;
    std::set<std::string, std::less<>> activeSessionIDs_;
};

// The proofread transcript, when its newest revision still matches, as the summary's
// transcript source.
class ProofreadingTranscriptSourceForSummary final : public RecordingSummaryTranscriptSourceProviding {
public:
    std::optional<RecordingSummaryTranscriptSource> transcriptForSummary(const std::string& sessionID,
                                                                         const TranscriptDocument& originalTranscript,
                                                                         RecordingStore& store) const override;
};

}  // namespace kestovy
