/*
 * Runs one summary request for a recording session, from guarding against concurrent runs to
 * writing summary.json and updating the recording. Two guards apply: a per-service set of active
 * sessions and a store-level session operation, and both are released on every exit. The
 * transcript is read, optionally swapped for a proofread source, de-duplicated across channels and
 * coalesced. A stored summary is either returned as is or regenerated, for the reasons collected
 * here. Generated output is judged (language, grounding, quality gate), retried once on rejection
 * when a retry generator exists, and otherwise replaced by a local topic outline, the stored
 * summary or a failure. Progress goes to the caller's event handler through a per-run Run value.
 */
#include "KestovyRecordingSummary/RecordingSummaryService.hpp"

#include "Host/Bundle/Bundle.hpp"
#include "Host/FileSystem/FileSystem.hpp"
#include "Host/Log/Logger.hpp"
#include "Host/Process/HeapTrim.hpp"
#include "KestovyCore/KestovyJSON.hpp"
#include "KestovyCore/TranscriptSegmentCoalescer.hpp"
#include "KestovyProofreading/ProofreadingSummaryTranscriptSourceProvider.hpp"
#include "KestovyRecordingStore/RecordingStore.hpp"
#include "KestovyRecordingStore/RecordingStoreError.hpp"
#include "KestovyRecordingSummary/RecordingSummaryChecks.hpp"
#include "KestovyRecordingSummary/RecordingSummaryMarkdown.hpp"
#include "KestovyRecordingSummary/RecordingSummaryPartialTopicBuilder.hpp"
#include "KestovyRecordingSummary/SummaryTranscriptMemo.hpp"
#include "KestovyRecordingSummary/TranscriptSummaryText.hpp"
#include "KestovyRecordingTranscribe/TranscriptCrossChannelDuplicateFilter.hpp"

#include <algorithm>

namespace kestovy {

namespace st = summary_text;
using Kind = RecordingSummaryEvent::Kind;

namespace {

const host::Logger& logger() {
    // Falls back to a fixed subsystem string when the bundle has no identifier; the static is
    // built on first use.
    static const host::Logger log(host::Bundle::main().identifier().value_or("app.kestovy.Kestovy"), "Summary");
    return log;
}

// Documents from these generators are never accepted as existing summaries, and only they may keep
// a record's earlier generated title.
bool isLocalGenerator(const std::optional<std::string>& name) {
    return name && (*name == "local-extractive-fallback" || *name == "local-topic-outline");
}

// A freshly detected language wins; the summary's stored primary language is used only when
// detection gives nothing.
std::optional<std::string> checkLanguage(const RecordingSummaryDocument& document, const TranscriptDocument& transcript,
                                         const TranscriptPrimaryLanguageDetector& detector) {
    auto code = detector ? detector(transcript) : std::nullopt;
    return code ? code : document.metadata.primaryLanguage;
}

bool languageMismatch(const RecordingSummaryDocument& document, const std::optional<std::string>& code) {
    return TranscriptSummaryLanguagePolicy::isLanguageMismatch(TranscriptSummaryLanguagePolicy::summaryText(document),
                                                               code);
}

// Prefers the document's own normalized title and falls back to the first usable title in its
// final Markdown.
std::optional<std::string> titleCandidateOf(const RecordingSummaryDocument& document) {
    if (auto title = Recording::normalizedTitle(document.title)) return title;
    return RecordingSummaryTitleExtractor::title(document.final.markdown);
}

// Matches the "Summary rejected: …" and "Summary rejected after retry: …" messages built below,
// but not "Summary generation failed", "Summary retry failed" or "Summary model unavailable".
bool isQualityRejection(const std::string& message) { return st::containsIgnoringCase(message, "summary rejected"); }

}  // namespace

// What one run carries from preparation to its end.
struct RecordingSummaryService::Run {
    std::string sessionID;
    host::Date now;
    // Held by reference: it is the caller's handler and must outlive the run.
    const RecordingSummaryEventHandler& eventHandler;
    Recording record;
    TranscriptDocument transcript;
    std::vector<TranscriptSummaryChunk> chunks;
    // Notes from the transcript source and the duplicate filter; finish appends them to the
    // written document.
    std::vector<std::string> inputDiagnostics;
    // Filled only when an existing summary was read and regeneration was not forced.
    std::vector<std::string> regenerationReasons;
    std::optional<RecordingSummaryDocument> existing;
    // False once a proofread substitute is used, which stops finish from keeping the record's
    // earlier generated title.
    bool originalTranscript = true;

    void send(const RecordingSummaryEvent& event) const {
        // An empty handler makes every event a no-op.
        if (eventHandler) eventHandler(event);
    }
};

// Without a title service, one is built on the same store.
RecordingSummaryService::RecordingSummaryService(
    RecordingStore& store, std::shared_ptr<const MeetingSummaryGenerating> generator,
    std::shared_ptr<RecordingTitleService> titleService,
    std::shared_ptr<const RecordingSummaryTranscriptSourceProviding> transcriptSourceProvider,
    TranscriptPrimaryLanguageDetector languageDetector)
    : store_(store),
      generator_(std::move(generator)),
      titleService_(titleService ? std::move(titleService) : std::make_shared<RecordingTitleService>(store)),
      transcriptSourceProvider_(std::move(transcriptSourceProvider)),
      languageDetector_(std::move(languageDetector)) {}

// --- Regeneration rules --------------------------------------------------------------

std::vector<std::string> RecordingSummaryService::existingSummaryRegenerationReasons(
    const RecordingSummaryDocument& document, const RecordingSummaryArtifacts& summaryArtifact,
    const TranscriptDocument& transcript, const RecordingTranscriptArtifacts& transcriptArtifact,
    const TranscriptPrimaryLanguageDetector& languageDetector) {
    // Each check adds its own reason, so several can apply at once; an empty result means the
    // stored summary can be returned unchanged. A missing stored hash adds no reason here.
    std::vector<std::string> reasons;
    if (summaryArtifact.createdAt < transcriptArtifact.createdAt) {
        reasons.emplace_back("Existing summary is older than the transcript; regenerated.");
    }
    if (document.metadata.transcriptHash &&
        *document.metadata.transcriptHash != SummaryTranscriptMemo::fingerprint(transcript)) {
        reasons.emplace_back("Existing summary transcript hash did not match; regenerated.");
    }
    if (auto reason = RecordingSummaryQualityGate::rejectionReason(document)) {
        reasons.push_back("Existing summary failed quality check (" + *reason + "); regenerated.");
    }
    // The language check runs only when a code is known from detection or metadata.
    const auto code = checkLanguage(document, transcript, languageDetector);
    if (code && languageMismatch(document, code)) {
        reasons.emplace_back("Existing summary language did not match transcript; regenerated.");
    }
    return reasons;
}

// Stricter than the reasons above about local generators and missing hashes, but it ignores the
// creation-time order; with no known language the summary is kept.
bool RecordingSummaryService::canKeepExistingSummary(const RecordingSummaryDocument& document,
                                                     const TranscriptDocument& transcript,
                                                     const TranscriptPrimaryLanguageDetector& languageDetector) {
    if (isLocalGenerator(document.metadata.generatorName)) return false;
    if (!document.metadata.transcriptHash) return false;
    if (*document.metadata.transcriptHash != SummaryTranscriptMemo::fingerprint(transcript)) {
        return false;
    }
    if (RecordingSummaryQualityGate::rejectionReason(document)) return false;
    const auto code = checkLanguage(document, transcript, languageDetector);
    return !code || !languageMismatch(document, code);
}

bool RecordingSummaryService::shouldPreserveGeneratedTitle(const Recording& recording,
                                                           const std::optional<std::string>& generatorName,
                                                           bool shouldPreserveExistingGeneratedTitle) {
    // All three must hold. For example, a topic-outline document made from the original transcript
    // keeps a record title that is already set.
    return shouldPreserveExistingGeneratedTitle && isLocalGenerator(generatorName) &&
           Recording::normalizedTitle(recording.generatedTitle).has_value();
}

// Keeps target order and adds each new item once, including repeats within `items`.
void RecordingSummaryService::appendUnique(const std::vector<std::string>& items, std::vector<std::string>& target) {
    for (const auto& item : items)
        if (std::find(target.begin(), target.end(), item) == target.end()) target.push_back(item);
}

// --- The request ------------------------------------------------------------------------

RecordingSummaryRunResult RecordingSummaryService::generateSummary(const std::string& sessionID, bool forceRegenerate,
                                                                   host::Date now,
                                                                   const RecordingSummaryEventHandler& eventHandler) {
    const host::HeapTrimOnExit trim;  // the transcript's working copies and the model's state
    {
        // Checked before touching the store, so an in-flight run's store operation is never ended
        // by a duplicate request.
        std::lock_guard lock(activeMutex_);
        if (activeSessionIDs_.count(sessionID) != 0) {
            return RecordingSummaryRunResult(RecordingSummaryRunStatus::skipped(RecordingSummarySkipReason::alreadySummarizing));
        }
    }
    try {
        // Failures here return before the end path, so they are neither ended in the store nor
        // recorded as warnings.
        store_.beginSessionOperation(sessionID, RecordingStoreSessionOperation::summarizing);
    } catch (const RecordingStoreError& error) {
        if (error.errorCase() == RecordingStoreError::Case::operationAlreadyActive) {
            return RecordingSummaryRunResult(RecordingSummaryRunStatus::skipped(RecordingSummarySkipReason::alreadySummarizing));
        }
        return RecordingSummaryRunResult(RecordingSummaryRunStatus::failed(RecordingSummaryFailureReason::summaryGenerationFailed));
    } catch (...) {
        return RecordingSummaryRunResult(RecordingSummaryRunStatus::failed(RecordingSummaryFailureReason::summaryGenerationFailed));
    }
    std::optional<RecordingSummaryRunResult> result;
    try {
        result = generateSummaryUnlocked(sessionID, forceRegenerate, now, eventHandler);
    } catch (const std::exception& error) {
        // A handler or store fault must not leave the session locked.
        logger().error("Summary run threw session=%{public}s error=%{public}s", {sessionID, error.what()});
        result.emplace(RecordingSummaryRunStatus::failed(RecordingSummaryFailureReason::summaryGenerationFailed));
    }
    // Errors from ending the operation are ignored so that the run's own result is still returned.
    try {
        store_.endSessionOperation(sessionID, RecordingStoreSessionOperation::summarizing);
    } catch (...) {
    }
    // Only failed runs leave a warning; skipped ones do not. `result` is always set by this point.
    if (result->status.kind() == RecordingSummaryRunStatus::Kind::failed) {
        recordSummaryFailure(sessionID, result->status, now);
    }
    return *result;
}

void RecordingSummaryService::recordSummaryFailure(const std::string& sessionID, const RecordingSummaryRunStatus& status,
                                                   host::Date now) {
    // The same message is added at most once; finish clears every warning with this prefix after a
    // successful write.
    const std::string warning = "Summary failed: " + status.message();
    logger().error("Summary failed for %{public}s: %{private}s", {sessionID, status.message()});
    try {
        // Store errors while recording the warning are swallowed.
        store_.update(sessionID, now, [&](Recording& record) {
            auto& warnings = record.captureDiagnostics.warnings;
            if (std::find(warnings.begin(), warnings.end(), warning) == warnings.end()) warnings.push_back(warning);
        });
    } catch (...) {
    }
}

std::optional<RecordingSummaryDocument> RecordingSummaryService::readStoredSummary(
    const std::string& sessionID, const RecordingSummaryArtifacts& artifact) {
    // Any failure in resolving, reading (capped at the store's maximum size) or decoding yields
    // nullopt.
    try {
        const auto path = store_.artifactURL(sessionID, artifact.jsonPath);
        return KestovyJSON::makeDecoder().decode<RecordingSummaryDocument>(
            host::readRegularFile(path, RecordingStore::maximumDocumentByteCount));
    } catch (...) {
        return std::nullopt;
    }
}

// --- The run ----------------------------------------------------------------------------

RecordingSummaryRunResult RecordingSummaryService::generateSummaryUnlocked(
    const std::string& sessionID, bool forceRegenerate, host::Date now,
    const RecordingSummaryEventHandler& eventHandler) {
    using Status = RecordingSummaryRunStatus;
    using Result = RecordingSummaryRunResult;
    {
        std::lock_guard lock(activeMutex_);
        // Refuses a session this service already lists as active.
        if (activeSessionIDs_.count(sessionID) != 0) {
            return Result(Status::skipped(RecordingSummarySkipReason::alreadySummarizing));
        }
    }
    // The preparing event is sent before the session is marked active.
    if (eventHandler) eventHandler(RecordingSummaryEvent::of(Kind::preparing));
    {
        std::lock_guard lock(activeMutex_);
        activeSessionIDs_.insert(sessionID);
    }
    // Removes the session from the active set on every return and on an exception. It holds a
    // reference to sessionID, which outlives it.
    struct Leave {
        RecordingSummaryService& service;
        const std::string& id;
        ~Leave() {
            std::lock_guard lock(service.activeMutex_);
            service.activeSessionIDs_.erase(id);
        }
    } leave{*this, sessionID};

    logger().info("Summary started session=%{public}s force=%{bool,public}d", {sessionID, forceRegenerate});
    Run run{sessionID, now, eventHandler, {}, {}, {}, {}, {}, std::nullopt, true};
    try {
        // Any load error is reported as a missing transcript.
        run.record = store_.load(sessionID);
    } catch (...) {
        logger().error("Summary missing recording session=%{public}s", {sessionID});
        return Result(Status::failed(RecordingSummaryFailureReason::transcriptMissing));
    }
    const auto summaryArtifact = run.record.artifacts.summary;
    const auto transcriptArtifact = run.record.artifacts.transcript;
    if (!transcriptArtifact) {
        // With no transcript but a stored summary, an unforced request returns that summary
        // (nullopt if unreadable) as already existing.
        if (summaryArtifact && !forceRegenerate) {
            return Result(Status::skipped(RecordingSummarySkipReason::alreadyExists), summaryArtifact,
                          readStoredSummary(sessionID, *summaryArtifact));
        }
        return Result(Status::failed(RecordingSummaryFailureReason::transcriptMissing));
    }

    TranscriptDocument stored;
    try {
        const auto path = store_.artifactURL(sessionID, transcriptArtifact->jsonPath);
        stored = KestovyJSON::makeDecoder().decode<TranscriptDocument>(
            host::readRegularFile(path, RecordingStore::maximumDocumentByteCount));
    } catch (...) {
        logger().error("Summary transcript unreadable session=%{public}s", {sessionID});
        return Result(Status::failed(RecordingSummaryFailureReason::transcriptUnreadable));
    }

    // Captured before `stored` may be moved, for the log line below.
    const auto storedSegmentCount = stored.segments.size();
    std::optional<RecordingSummaryTranscriptSource> source;
    if (transcriptSourceProvider_) source = transcriptSourceProvider_->transcriptForSummary(sessionID, stored, store_);
    // The substitute replaces the stored transcript entirely, and its diagnostics become the first
    // input notes.
    run.originalTranscript = !source.has_value();
    run.transcript = source ? std::move(source->document) : std::move(stored);
    if (source) run.inputDiagnostics = source->diagnostics;
    logger().info(
        "Summary input session=%{public}s source=%{public}s original_segments=%{public}ld input_segments=%{public}ld",
        {sessionID, source ? "corrected" : "original", static_cast<long>(storedSegmentCount),
         static_cast<long>(run.transcript.segments.size())});

    auto filtered = TranscriptCrossChannelDuplicateFilter::filter(
        std::move(run.transcript), TranscriptCrossChannelDuplicateFilterPolicy{12, 0.78, 0.78, 0.86});
    run.transcript = std::move(filtered.document);
    run.transcript.segments = TranscriptSegmentCoalescer::coalesce(std::move(run.transcript.segments),
                                                                   TranscriptSegmentCoalescingPolicy::timestampFragments);
    // Each removal note from the filter becomes a "Summary input: " diagnostic.
    for (const auto& note : filtered.notes) run.inputDiagnostics.push_back("Summary input: " + note);
    // The transcript stays as it is from here on.
    const SummaryTranscriptMemo memo(run.transcript);
    if (!filtered.notes.empty()) {
        logger().info("Summary duplicate filter session=%{public}s notes=%{public}ld remaining_segments=%{public}ld",
                      {sessionID, static_cast<long>(filtered.notes.size()),
                       static_cast<long>(run.transcript.segments.size())});
    }

    // Read even when forced, so a failed run can attach it or keep it.
    if (summaryArtifact) run.existing = readStoredSummary(sessionID, *summaryArtifact);
    // An unreadable stored summary leads to regeneration with no recorded reasons.
    if (summaryArtifact && !forceRegenerate && run.existing) {
        run.regenerationReasons = existingSummaryRegenerationReasons(*run.existing, *summaryArtifact, run.transcript,
                                                                     *transcriptArtifact, languageDetector_);
        if (run.regenerationReasons.empty()) {
            return Result(Status::skipped(RecordingSummarySkipReason::alreadyExists), summaryArtifact, run.existing);
        }
    }

    // Eligibility and chunking read one coalescing of the transcript, which the chunks share.
    const auto coalesced = TranscriptSegmentCoalescer::coalescedList(run.transcript.segments,
                                                                     TranscriptSegmentCoalescingPolicy::timestampFragments);
    const auto eligibility = TranscriptSummaryEligibility::evaluate(coalesced);
    // A too-short transcript is skipped, not failed, so no warning is recorded.
    if (eligibility.status == TranscriptSummaryEligibility::Status::ineligible) {
        logger().info(
            "Summary skipped short transcript session=%{public}s meaningful_segments=%{public}ld duration=%{public}f",
            {sessionID, static_cast<long>(eligibility.meaningfulSegmentCount), eligibility.meaningfulDuration});
        return Result(Status::skipped(RecordingSummarySkipReason::transcriptTooShort));
    }

    run.chunks = TranscriptSummaryChunker::chunk(coalesced, 80, 600.0, 2000);
    logger().info("Summary chunked session=%{public}s chunks=%{public}ld segments=%{public}ld",
                  {sessionID, static_cast<long>(run.chunks.size()), static_cast<long>(run.transcript.segments.size())});

    // The first call, then judging, retry and fallbacks.
    const auto total = static_cast<std::int64_t>(run.chunks.size());
    // A generator that reports its own progress gets the handler; for the others the service sends
    // chunk progress 0/total before the call and total/total plus composingFinal after it.
    const auto* reporting = dynamic_cast<const MeetingSummaryProgressReporting*>(generator_.get());
    std::optional<RecordingSummaryDocument> document;
    std::optional<Failure> failure;
    // Turns a thrown value into a Failure. Only a timed-out generation error sets the timed-out
    // flag, and only modelUnavailable gets its own reason.
    auto classify = [&](std::exception_ptr thrown) -> Failure {
        try {
            std::rethrow_exception(thrown);
        } catch (const MeetingSummaryGenerationError& error) {
            if (error.kind() == MeetingSummaryGenerationError::Kind::modelUnavailable) {
                logger().error("Summary model unavailable session=%{public}s reason=%{public}s",
                               {sessionID, error.message()});
                return {RecordingSummaryFailureReason::modelUnavailable, "Summary model unavailable: " + error.message()};
            }
            logger().error("Summary generation failed session=%{public}s reason=%{public}s", {sessionID, error.message()});
            return {RecordingSummaryFailureReason::summaryGenerationFailed,
                    "Summary generation failed: " + error.message(),
                    error.kind() == MeetingSummaryGenerationError::Kind::timedOut};
        } catch (const std::exception& error) {
            logger().error("Summary generation threw session=%{public}s error=%{public}s", {sessionID, error.what()});
            return {RecordingSummaryFailureReason::summaryGenerationFailed,
                    std::string("Summary generation failed: ") + error.what()};
        } catch (...) {
            logger().error("Summary generation threw session=%{public}s error=%{public}s", {sessionID, "unknown error"});
            return {RecordingSummaryFailureReason::summaryGenerationFailed, "Summary generation failed: unknown error"};
        }
    };
    try {
        if (reporting) {
            document = reporting->generateSummary(run.transcript, run.chunks, now, eventHandler);
        } else {
            run.send(RecordingSummaryEvent::generatingChunks(0, total));
            document = generator_->generateSummary(run.transcript, run.chunks, now);
        }
    } catch (...) {
        // A throw leaves `document` empty and `failure` set, which skips straight to the fallback
        // decision.
        failure = classify(std::current_exception());
    }

    // Judging fills the language, grounds the items and applies the gate.
    std::optional<TranscriptSummaryGroundingSource> grounding;  // built on the first judgement
    // Fills the language only when the candidate lacks one and a detector exists. Grounding may
    // rewrite the candidate, and the gate's reason (or nullopt) decides acceptance.
    auto judge = [&](RecordingSummaryDocument& candidate) -> std::optional<std::string> {
        run.send(RecordingSummaryEvent::of(Kind::validating));
        if (!candidate.metadata.primaryLanguage && languageDetector_) {
            candidate.metadata.primaryLanguage = languageDetector_(run.transcript);
        }
        // The normalized grounding source is built once and reused when a retry is judged.
        if (!grounding) grounding = TranscriptSummaryGroundingValidator::normalizedSource(run.transcript);
        candidate = TranscriptSummaryGroundingValidator::validate(std::move(candidate), *grounding);
        return RecordingSummaryQualityGate::rejectionReason(candidate);
    };

    if (document) {
        if (!reporting) {
            run.send(RecordingSummaryEvent::generatingChunks(total, total));
            run.send(RecordingSummaryEvent::of(Kind::composingFinal));
        }
        logger().info("Summary generator returned session=%{public}s generator=%{public}s",
                      {sessionID, document->metadata.generatorName.value_or("unknown")});
        // Taken before judging because grounding validation may change the document's title or
        // Markdown.
        auto candidate = titleCandidateOf(*document);
        const auto rejection = judge(*document);
        if (!rejection) return finish(run, std::move(*document), std::move(candidate), std::nullopt);
        logger().error("Summary generator output rejected session=%{public}s reason=%{public}s", {sessionID, *rejection});
        // The retry gets an empty event handler, so its own progress is not reported beyond the
        // retrying event.
        if (auto retry = generator_->qualityRetryGenerator()) {
            logger().info("Summary retrying after quality rejection session=%{public}s", {sessionID});
            run.send(RecordingSummaryEvent::of(Kind::retrying));
            std::optional<RecordingSummaryDocument> retried;
            try {
                if (const auto* retryReporting = dynamic_cast<const MeetingSummaryProgressReporting*>(retry.get())) {
                    retried = retryReporting->generateSummary(run.transcript, run.chunks, now,
                                                              RecordingSummaryEventHandler{});
                } else {
                    retried = retry->generateSummary(run.transcript, run.chunks, now);
                }
            } catch (...) {
                std::string description = "unknown error";
                auto reason = RecordingSummaryFailureReason::summaryGenerationFailed;
                bool timedOut = false;
                try {
                    // Rethrows inside the catch-all so the exception can be sorted by type.
                    throw;
                } catch (const MeetingSummaryGenerationError& error) {
                    description = error.what();
                    if (error.kind() == MeetingSummaryGenerationError::Kind::modelUnavailable) {
                        reason = RecordingSummaryFailureReason::modelUnavailable;
                    }
                    timedOut = error.kind() == MeetingSummaryGenerationError::Kind::timedOut;
                } catch (const std::exception& error) {
                    description = error.what();
                } catch (...) {
                }
                logger().error("Summary retry threw session=%{public}s error=%{public}s", {sessionID, description});
                // This message does not count as a quality rejection, so a thrown retry never
                // leads to the outline or to keeping the stored summary; it ends in a failure.
                failure = Failure{reason, "Summary retry failed: " + description, timedOut};
            }
            if (retried) {
                auto retryCandidate = titleCandidateOf(*retried);
                if (const auto retryRejection = judge(*retried)) {
                    logger().error("Summary retry output rejected session=%{public}s reason=%{public}s",
                                   {sessionID, *retryRejection});
                    failure = Failure{RecordingSummaryFailureReason::summaryGenerationFailed,
                                      "Summary rejected after retry: " + *retryRejection};
                } else {
                    logger().info("Summary retry passed quality check session=%{public}s", {sessionID});
                    // The note records why the first output was replaced and is placed first in
                    // the diagnostics.
                    return finish(run, std::move(*retried), std::move(retryCandidate),
                                  "First summary output failed quality check (" + *rejection +
                                      "); regenerated with retry settings.");
                }
            }
        } else {
            // Without a retry generator, a rejection goes straight to the fallback decision.
            failure = Failure{RecordingSummaryFailureReason::summaryGenerationFailed, "Summary rejected: " + *rejection};
        }
    }

    // A failed generation: keep the stored summary, or outline a long transcript.
    const bool rejection = failure->reason == RecordingSummaryFailureReason::summaryGenerationFailed &&
                           isQualityRejection(failure->message);
    const bool keepable = run.existing && summaryArtifact &&
                          canKeepExistingSummary(*run.existing, run.transcript, languageDetector_);
    // The outline is used only for a quality rejection, with no keepable stored summary, and at
    // least four chunks. It is not judged, and the failure message becomes its second diagnostic
    // line.
    if (rejection && !keepable && run.chunks.size() >= 4) {
        logger().error("Summary using local recovery document session=%{public}s reason=%{public}s",
                       {sessionID, failure->message});
        auto outline =
            RecordingSummaryPartialTopicBuilder::makeDocument(run.transcript, run.chunks, now, failure->message,
                                                              languageDetector_);
        auto candidate = titleCandidateOf(outline);
        return finish(run, std::move(outline), std::move(candidate), std::nullopt);
    }
    return handleGenerationFailure(*failure, run);
}

RecordingSummaryRunResult RecordingSummaryService::handleGenerationFailure(const Failure& failure, Run& run) {
    const auto& artifact = run.record.artifacts.summary;
    // Only a quality rejection lets the stored summary stand as the outcome; a model
    // or endpoint failure is reported as a failure, with the stored summary attached.
    if (run.existing && artifact && isQualityRejection(failure.message) &&
        canKeepExistingSummary(*run.existing, run.transcript, languageDetector_)) {
        logger().error("Summary kept existing document after generation failure session=%{public}s reason=%{public}s",
                       {run.sessionID, failure.message});
        // Reported as completed and skipped, with the stored artifact and document returned.
        run.send(RecordingSummaryEvent::of(Kind::completed));
        return RecordingSummaryRunResult(
            RecordingSummaryRunStatus::skipped(RecordingSummarySkipReason::keptExistingAfterRegenerationFailure),
            artifact, run.existing);
    }
    logger().error("Summary failed without fallback session=%{public}s cause=%{public}s reason=%{public}s",
                   {run.sessionID, std::string(enumRawValue(failure.reason)), failure.message});
    // The failed result carries the stored artifact and summary when present, and generateSummary
    // then records the warning.
    run.send(RecordingSummaryEvent::failed(failure.message));
    RecordingSummaryRunResult result(RecordingSummaryRunStatus::failed(failure.reason), artifact, run.existing);
    result.requestTimedOut = failure.timedOut;
    return result;
}

RecordingSummaryRunResult RecordingSummaryService::finish(Run& run, RecordingSummaryDocument document,
                                                          std::optional<std::string> titleCandidate,
                                                          std::optional<std::string> retryNote) {
    // Diagnostics are appended in order: retry note, input notes, regeneration reasons. Duplicates
    // are dropped.
    if (retryNote) appendUnique({*retryNote}, document.diagnostics);
    appendUnique(run.inputDiagnostics, document.diagnostics);
    appendUnique(run.regenerationReasons, document.diagnostics);
    const bool preserve =
        shouldPreserveGeneratedTitle(run.record, document.metadata.generatorName, run.originalTranscript);
    // When the record's title is kept, the Markdown and sections are rebuilt around it, reusing
    // the overview paragraph from the current Markdown.
    if (preserve) {
        if (auto title = Recording::normalizedTitle(run.record.generatedTitle)) {
            document.title = title;
            const auto overview = RecordingSummaryMarkdownBuilder::overviewText(document.final.markdown);
            document.final.markdown = RecordingSummaryMarkdownBuilder::renderMarkdown(
                title, overview, document.final, document.metadata.primaryLanguage);
            document.sections =
                RecordingSummaryMarkdownBuilder::sections(document.final, document.metadata.primaryLanguage);
        }
    }
    run.send(RecordingSummaryEvent::of(Kind::writingOutput));

    // The artifact's creation time is the document's, which later regeneration checks compare with
    // the transcript's.
    RecordingSummaryArtifacts artifact{"summary.json", document.createdAt};
    // Record title order: the document title, then the candidate taken before judging, then a
    // title parsed from the final Markdown.
    auto recordTitle = Recording::normalizedTitle(document.title);
    if (!recordTitle) recordTitle = titleCandidate;
    if (!recordTitle) recordTitle = RecordingSummaryTitleExtractor::title(document.final.markdown);
    try {
        const auto path = store_.artifactURL(run.sessionID, "summary.json");
        // The file is written before the record is updated, so a failed write leaves the record as
        // it was.
        host::writeFileAtomically(path, KestovyJSON::makeEncoder(true).encode(document));
        store_.update(run.sessionID, run.now, [&](Recording& record) {
            record.status = RecordingStatus::summarized;
            record.artifacts.summary = artifact;
            auto& warnings = record.captureDiagnostics.warnings;
            // A successful write clears earlier "Summary failed: " warnings.
            warnings.erase(std::remove_if(warnings.begin(), warnings.end(),
                                          [](const std::string& w) { return w.rfind("Summary failed: ", 0) == 0; }),
                           warnings.end());
            // Rechecked against the record as loaded inside the update, so a title kept by the
            // preserve rule is not overwritten.
            if (recordTitle && !shouldPreserveGeneratedTitle(record, document.metadata.generatorName,
                                                             run.originalTranscript)) {
                record.generatedTitle = recordTitle;
            }
        });
    } catch (const std::exception& error) {
        // Reported as a write failure; generateSummary then records it as a warning.
        logger().error("Summary write failed session=%{public}s error=%{public}s", {run.sessionID, error.what()});
        run.send(RecordingSummaryEvent::failed(error.what()));
        return RecordingSummaryRunResult(
            RecordingSummaryRunStatus::failed(RecordingSummaryFailureReason::summaryWriteFailed));
    }
    // Only when no title came from any source is the title service asked to derive one from the
    // transcript.
    if (!recordTitle) titleService_->generateTitleIfNeeded(run.sessionID, run.transcript, run.now);
    logger().info("Summary written session=%{public}s generator=%{public}s",
                  {run.sessionID, document.metadata.generatorName.value_or("unknown")});
    run.send(RecordingSummaryEvent::of(Kind::completed));
    return RecordingSummaryRunResult(RecordingSummaryRunStatus::generated(), artifact, std::move(document));
}

std::optional<RecordingSummaryTranscriptSource> ProofreadingTranscriptSourceForSummary::transcriptForSummary(
    const std::string& sessionID, const TranscriptDocument& originalTranscript, RecordingStore& store) const {
    // Passes through the proofreading provider's result, moving its document and diagnostics into
    // the summary source type; nullopt means the original transcript is used.
    auto substitute = ProofreadingSummaryTranscriptSourceProvider{}.transcriptForSummary(sessionID, originalTranscript,
                                                                                        store);
    if (!substitute) return std::nullopt;
    return RecordingSummaryTranscriptSource{std::move(substitute->document), std::move(substitute->diagnostics)};
}

}  // namespace kestovy
