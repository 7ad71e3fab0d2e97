#pragma once

// The vocabulary of a summary run: eligibility, transcript source, chunks, run
// outcome, progress events, the generators' error and the four interfaces through
// which the summary service, its generators and the transcript source meet.

#include "Host/Time/Date.hpp"
#include "KestovyCore/RawValueEnum.hpp"
#include "KestovyCore/RecordingArtifacts.hpp"
#include "KestovyCore/RecordingSummaryDocument.hpp"
#include "KestovyCore/TranscriptDocument.hpp"
#include "KestovyCore/TranscriptSegmentList.hpp"

#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestovy {

class RecordingStore;

struct TranscriptSummaryEligibility {
    enum class Status { eligible, ineligible };

    static constexpr std::int64_t minimumMeaningfulSegmentCount = 2;
    static constexpr double minimumMeaningfulDuration = 8.0;

    std::int64_t meaningfulSegmentCount = 0;
    double meaningfulDuration = 0;
    Status status = Status::ineligible;

    // Coalesces timestamp fragments, counts the non-blank segments and their summed
    // length (a negative or undefined length counts 0); eligible from 2 segments and
    // 8.0 s, both inclusive.
    static TranscriptSummaryEligibility evaluate(const TranscriptDocument& document);
    // The same for segments already coalesced, which the chunker can share.
    static TranscriptSummaryEligibility evaluate(const TranscriptSegmentList& coalesced);

    friend bool operator==(const TranscriptSummaryEligibility&, const TranscriptSummaryEligibility&) = default;
};

struct RecordingSummaryTranscriptSource {
    TranscriptDocument document;
    std::vector<std::string> diagnostics;
};

struct TranscriptSummaryChunk {
    std::string id;
    double startTime = 0;
    double endTime = 0;
    // Shared with the transcript the chunk was cut from, not copied.
    TranscriptSegmentList segments;

    friend bool operator==(const TranscriptSummaryChunk&, const TranscriptSummaryChunk&) = default;
};

enum class RecordingSummarySkipReason {
    alreadySummarizing,
    alreadyExists,
    transcriptTooShort,
    keptExistingAfterRegenerationFailure,
};

template <>
struct EnumRawValues<RecordingSummarySkipReason> {
    static constexpr std::string_view typeName = "RecordingSummarySkipReason";
    static constexpr std::array<std::pair<RecordingSummarySkipReason, std::string_view>, 4> table{{
        {RecordingSummarySkipReason::alreadySummarizing, "alreadySummarizing"},
        {RecordingSummarySkipReason::alreadyExists, "alreadyExists"},
        {RecordingSummarySkipReason::transcriptTooShort, "transcriptTooShort"},
        {RecordingSummarySkipReason::keptExistingAfterRegenerationFailure, "keptExistingAfterRegenerationFailure"},
    }};
};

enum class RecordingSummaryFailureReason {
    transcriptMissing,
    transcriptUnreadable,
    modelUnavailable,
    summaryGenerationFailed,
    summaryWriteFailed,
};

template <>
struct EnumRawValues<RecordingSummaryFailureReason> {
    static constexpr std::string_view typeName = "RecordingSummaryFailureReason";
    static constexpr std::array<std::pair<RecordingSummaryFailureReason, std::string_view>, 5> table{{
        {RecordingSummaryFailureReason::transcriptMissing, "transcriptMissing"},
        {RecordingSummaryFailureReason::transcriptUnreadable, "transcriptUnreadable"},
        {RecordingSummaryFailureReason::modelUnavailable, "modelUnavailable"},
        {RecordingSummaryFailureReason::summaryGenerationFailed, "summaryGenerationFailed"},
        {RecordingSummaryFailureReason::summaryWriteFailed, "summaryWriteFailed"},
    }};
};

// skipped(reason), failed(reason) or generated; equal when the case and the reason are.
class RecordingSummaryRunStatus {
public:
    enum class Kind { skipped, failed, generated };

    static RecordingSummaryRunStatus skipped(RecordingSummarySkipReason reason) {
        return RecordingSummaryRunStatus(Kind::skipped, reason, {});
    }
    static RecordingSummaryRunStatus failed(RecordingSummaryFailureReason reason) {
        return RecordingSummaryRunStatus(Kind::failed, {}, reason);
    }
    static RecordingSummaryRunStatus generated() { return RecordingSummaryRunStatus(Kind::generated, {}, {}); }

    Kind kind() const noexcept { return kind_; }
    // Set only for their own case.
    std::optional<RecordingSummarySkipReason> skipReason() const noexcept { return skip_; }
    std::optional<RecordingSummaryFailureReason> failureReason() const noexcept { return failure_; }

    // The English outcome text the caller shows.
    std::string message() const;

    friend bool operator==(const RecordingSummaryRunStatus&, const RecordingSummaryRunStatus&) = default;

private:
    RecordingSummaryRunStatus(Kind kind, std::optional<RecordingSummarySkipReason> skip,
                              std::optional<RecordingSummaryFailureReason> failure)
        : kind_(kind), skip_(skip), failure_(failure) {}

    Kind kind_;
    std::optional<RecordingSummarySkipReason> skip_;
    std::optional<RecordingSummaryFailureReason> failure_;
};

struct RecordingSummaryRunResult {
    RecordingSummaryRunStatus status;
    std::optional<RecordingSummaryArtifacts> artifact{};
    std::optional<RecordingSummaryDocument> document{};
    // A failure because the model's endpoint did not answer in time (the status says
    // summaryGenerationFailed): a caller that reports time-outs apart can tell.
    bool requestTimedOut = false;

    // Its own constructor, so that no empty optional is moved in: g++ 12 under
    // AddressSanitizer takes that move for a read of the absent document.
    explicit RecordingSummaryRunResult(RecordingSummaryRunStatus status) : status(status) {}
    explicit RecordingSummaryRunResult(RecordingSummaryRunStatus status, std::optional<RecordingSummaryArtifacts> artifact,
                              std::optional<RecordingSummaryDocument> document = std::nullopt)
        : status(status), artifact(std::move(artifact)), document(std::move(document)) {}
};

struct RecordingSummaryEvent {
    enum class Kind {
        preparing,
        generatingChunks,
        composingFinal,
        validating,
        retrying,
        writingOutput,
        completed,
        failed,
    };

    Kind kind = Kind::preparing;
    std::int64_t completed = 0;  // generatingChunks only
    std::int64_t total = 0;      // generatingChunks only
    std::string message{};       // failed only

    static RecordingSummaryEvent of(Kind kind) { return RecordingSummaryEvent{kind, 0, 0, {}}; }
    static RecordingSummaryEvent generatingChunks(std::int64_t completed, std::int64_t total) {
        return RecordingSummaryEvent{Kind::generatingChunks, completed, total, {}};
    }
    static RecordingSummaryEvent failed(std::string message) {
        return RecordingSummaryEvent{Kind::failed, 0, 0, std::move(message)};
    }

    friend bool operator==(const RecordingSummaryEvent&, const RecordingSummaryEvent&) = default;
};

// May be called from any thread; the run waits for it to return before going on.
using RecordingSummaryEventHandler = std::function<void(const RecordingSummaryEvent&)>;

class MeetingSummaryGenerationError : public std::exception {
public:
    // timedOut: generation failed because the model's endpoint did not answer in time.
    enum class Kind { modelUnavailable, generationFailed, timedOut };

    static MeetingSummaryGenerationError modelUnavailable(std::string message) {
        return MeetingSummaryGenerationError(Kind::modelUnavailable, std::move(message));
    }
    static MeetingSummaryGenerationError generationFailed(std::string message) {
        return MeetingSummaryGenerationError(Kind::generationFailed, std::move(message));
    }
    static MeetingSummaryGenerationError timedOut(std::string message) {
        return MeetingSummaryGenerationError(Kind::timedOut, std::move(message));
    }

    Kind kind() const noexcept { return kind_; }
    const std::string& message() const noexcept { return message_; }
    // "Summary model is unavailable: " / "Summary generation failed: " (also for
    // timedOut) + the message.
    const char* what() const noexcept override { return description_.c_str(); }

    friend bool operator==(const MeetingSummaryGenerationError& a, const MeetingSummaryGenerationError& b) {
        return a.kind_ == b.kind_ && a.message_ == b.message_;
    }

private:
    MeetingSummaryGenerationError(Kind kind, std::string message);

    Kind kind_;
    std::string message_;
    std::string description_;
};

// A summary generator. Implementations are immutable; one may serve concurrent runs.
class MeetingSummaryGenerating {
public:
    virtual ~MeetingSummaryGenerating() = default;

    // Blocking; `now` becomes the document's creation time. Throws
    // MeetingSummaryGenerationError (or whatever its model throws).
    virtual RecordingSummaryDocument generateSummary(const TranscriptDocument& transcript,
                                                     const std::vector<TranscriptSummaryChunk>& chunks,
                                                     host::Date now) const = 0;

    // The generator for the single retry after a quality rejection; none by default.
    virtual std::shared_ptr<const MeetingSummaryGenerating> qualityRetryGenerator() const { return nullptr; }
};

// A generator that reports its own chunk progress.
class MeetingSummaryProgressReporting : public MeetingSummaryGenerating {
public:
    virtual RecordingSummaryDocument generateSummary(const TranscriptDocument& transcript,
                                                     const std::vector<TranscriptSummaryChunk>& chunks,
                                                     host::Date now,
                                                     const RecordingSummaryEventHandler& eventHandler) const = 0;

    RecordingSummaryDocument generateSummary(const TranscriptDocument& transcript,
                                             const std::vector<TranscriptSummaryChunk>& chunks,
                                             host::Date now) const override {
        return generateSummary(transcript, chunks, now, RecordingSummaryEventHandler{});
    }
};

// The summary service as the application model and the command-line bridge see it.
// Never throws: every problem comes back as a status.
class RecordingSummaryServicing {
public:
    virtual ~RecordingSummaryServicing() = default;

    virtual RecordingSummaryRunResult generateSummary(const std::string& sessionID, bool forceRegenerate,
                                                      host::Date now,
                                                      const RecordingSummaryEventHandler& eventHandler) = 0;

    RecordingSummaryRunResult generateSummary(const std::string& sessionID, bool forceRegenerate, host::Date now) {
        return generateSummary(sessionID, forceRegenerate, now, RecordingSummaryEventHandler{});
    }
};

// Supplies a transcript to summarise in place of the stored one (none: use the stored one).
class RecordingSummaryTranscriptSourceProviding {
public:
    virtual ~RecordingSummaryTranscriptSourceProviding() = default;

    // Never throws.
    virtual std::optional<RecordingSummaryTranscriptSource> transcriptForSummary(
        const std::string& sessionID, const TranscriptDocument& originalTranscript, RecordingStore& store) const = 0;
};

// Stands in where no on-device language model can exist: every call throws
// modelUnavailable carrying `reason`.
class UnavailableMeetingSummaryGenerator final : public MeetingSummaryGenerating {
public:
    explicit UnavailableMeetingSummaryGenerator(std::string reason) : reason_(std::move(reason)) {}

    const std::string& reason() const noexcept { return reason_; }

    RecordingSummaryDocument generateSummary(const TranscriptDocument& transcript,
                                             const std::vector<TranscriptSummaryChunk>& chunks,
                                             host::Date now) const override;

private:
    std::string reason_;
};

// The transcript's primary language code ("ja", "en"), or none. The generators take
// the detector through this so tests can fix the language.
using TranscriptPrimaryLanguageDetector = std::function<std::optional<std::string>(const TranscriptDocument&)>;

// The transcription subsystem's detector (TranscriptLanguageDetector::primaryLanguage),
// asked once per transcript under a SummaryTranscriptMemo.
TranscriptPrimaryLanguageDetector transcriptLanguageDetector();

}  // namespace kestovy
