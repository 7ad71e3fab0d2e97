/*
 * Runs `RecordingSummaryService` end to end against a real `RecordingStore` in a temporary folder
 * and a `ScriptedLanguageModel` whose replies are chosen by call options. The fixture creates one
 * transcribed recording, writes transcripts on demand, and records every progress event the
 * service reports. Tests cover the event sequence and stored files on success, refusal of hostile
 * files, the quality-rejection retry and its fallbacks, keeping or replacing a stored summary,
 * title choice, write failures, an unavailable model, one run per session, and missing or short
 * transcripts. The final test calls the service's static regeneration and title rules directly.
 */
#include "KestovyRecordingSummary/FoundationModelsMeetingSummaryGenerator.hpp"
#include "KestovyRecordingSummary/RecordingSummaryMarkdown.hpp"
#include "KestovyRecordingSummary/RecordingSummaryService.hpp"
#include "KestovyRecordingSummary/TranscriptSummaryText.hpp"
#include "SummaryTestSupport.hpp"

#include "Host/FileSystem/FileSystem.hpp"
#include "Host/LanguageModel/LanguageModel.hpp"
#include "KestovyCore/KestovyJSON.hpp"
#include "KestovyRecordingStore/RecordingStore.hpp"
#include "Support/HostileFiles.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace kestovy {
namespace {
namespace KESTOVY_UNITY_ID {

using G = FoundationModelsMeetingSummaryGenerator;
using host::ScriptedLanguageModel;
using K = RecordingSummaryEvent::Kind;
using testing::segment;

// A final reply with a title, an overview and one decision. It passes the quality check and yields
// the recording title "Quarterly budget review".
const char* const goodFinal =
    "TITLE: Quarterly budget review\nOVERVIEW:\nThe team reviewed the quarterly budget and the hiring plan.\n"
    "DECISIONS:\n- quarterly budget approved";
// Rejected by the quality gate for repeating itself.
const char* const repetitiveFinal =
    "OVERVIEW:\nWe reviewed the quarterly budget. We reviewed the quarterly budget. We reviewed the quarterly budget.";
// Reply for every chunk call, matched in `replies` by its response-token limit.
const char* const chunkNotes = "KEY POINTS:\n- quarterly budget review\nRISKS:\n- hiring delay";

// A meeting of `minutes` minutes, one line every 100 s: 10 minutes make one chunk.
TranscriptDocument meeting(int minutes) {
    // minutes*60/100 lines, so `meeting(20)` gives 12 lines starting at 0, 100, …, 1100 s, each 8
    // s long, and the tests assert that this makes 2 chunks.
    std::vector<TranscriptSegment> segments;
    for (int i = 0; i < minutes * 60 / 100; ++i)
        segments.push_back(segment(i * 100.0, i * 100.0 + 8,
                                   "We reviewed the quarterly budget and the hiring plan item " + std::to_string(i)));
    return testing::transcript(segments);
}

// A generator without progress reporting, for the run's own chunk events.
class PlainGenerator final : public MeetingSummaryGenerating {
public:
    explicit PlainGenerator(std::shared_ptr<const G> inner) : inner_(std::move(inner)) {}
    RecordingSummaryDocument generateSummary(const TranscriptDocument& t, const std::vector<TranscriptSummaryChunk>& c,
                                             host::Date now) const override {
        return inner_->generateSummary(t, c, now);
    }
    std::shared_ptr<const MeetingSummaryGenerating> qualityRetryGenerator() const override {
        return inner_->qualityRetryGenerator();
    }

private:
    std::shared_ptr<const G> inner_;
};

class SummaryServiceTest : public ::testing::Test {
protected:
    // `later` is after `created`, and summaries written in runs are stamped with it.
    const host::Date created = host::Date::fromSecondsSince1970(1735787045);
    const host::Date later = host::Date::fromSecondsSince1970(1735790000);
    test::TempDirectory folder;
    RecordingStore store{folder.path()};
    // A well-formed recording id. The invalid-id test below uses a path-like one instead.
    const std::string id = "20250102-030405-1A2B3C4D";
    std::shared_ptr<ScriptedLanguageModel> model = std::make_shared<ScriptedLanguageModel>();
    std::vector<RecordingSummaryEvent> events;
    // Captures events in order for exact comparison. Tests clear `events` between runs that they
    // compare.
    RecordingSummaryEventHandler handler = [this](const RecordingSummaryEvent& e) { events.push_back(e); };

    void SetUp() override {
        // The recording starts as transcribed with no transcript artifact, so a run before
        // `storeTranscript` reports the transcript missing.
        store.create(id, RecordingStatus::transcribed, RecordingStorageLocation::local, created);
        // Final replies by temperature: tests script the first attempt and the retry.
        replies(goodFinal, goodFinal);
    }

    void replies(std::string first, std::string retry) {
        // Calls with a 420-token limit are chunk calls and always get `chunkNotes`. Other calls
        // get `first` below temperature 0.3 and `retry` otherwise, so `first` answers the first
        // final attempt and `retry` answers the retry.
        model->setResponder([first, retry](const ScriptedLanguageModel::Call& call, std::size_t) {
            if (call.options.maximumResponseTokens == 420) return std::string(chunkNotes);
            return call.options.temperature < 0.3 ? first : retry;
        });
    }

    void storeTranscript(const TranscriptDocument& transcript) {
        // Writes the JSON first, then points the record's transcript artifact at it with `created`
        // as its time, so the stored summary's age is compared against that time.
        host::writeFileAtomically(store.artifactURL(id, "transcript.json"),
                                  KestovyJSON::makeEncoder(true).encode(transcript));
        store.update(id, created, [&](Recording& r) {
            r.artifacts.transcript = RecordingTranscriptArtifacts{"transcript.json", created};
        });
    }

    std::shared_ptr<const G> generator() {
        // The production temperature is used so the first attempt falls below 0.3 in `replies`.
        // The language is fixed to "en" so detection cannot vary.
        return std::make_shared<G>(model, G::productionTemperature, std::nullopt,
                                   testing::fixedLanguage(std::string("en")));
    }
    RecordingSummaryService service(std::shared_ptr<const MeetingSummaryGenerating> generator) {
        // Passes the same fixed language as the generator, and leaves the second and third
        // dependencies empty.
        return RecordingSummaryService(store, std::move(generator), nullptr, nullptr,
                                       testing::fixedLanguage(std::string("en")));
    }
    std::size_t chunkCount(const TranscriptDocument& t) {
        // Asserts the chunk counts these meetings produce with these settings, because the
        // fallback tests depend on 2, 3 and 4 chunks.
        return TranscriptSummaryChunker::chunk(t, 80, 600.0, 2000).size();
    }
    bool summaryFileExists() { return std::filesystem::exists(store.artifactURL(id, "summary.json")); }
};

TEST_F(SummaryServiceTest, ReportingGeneratorWritesTheSummary) {
    storeTranscript(meeting(20));
    ASSERT_EQ(chunkCount(meeting(20)), 2U);
    store.update(id, created, [](Recording& r) {
        // A warning left by an earlier failure, next to an unrelated one. Success must drop only
        // the first.
        r.captureDiagnostics.warnings = {"Summary failed: Summary could not be generated", "keep me"};
    });
    auto svc = service(generator());
    const auto result = svc.generateSummary(id, false, later, handler);
    ASSERT_EQ(result.status, RecordingSummaryRunStatus::generated());
    // Reporting generator: the chunk events count 1 and 2 of 2, then the fixed sequence through
    // completed.
    EXPECT_EQ(events, (std::vector<RecordingSummaryEvent>{
                          RecordingSummaryEvent::of(K::preparing), RecordingSummaryEvent::generatingChunks(1, 2),
                          RecordingSummaryEvent::generatingChunks(2, 2), RecordingSummaryEvent::of(K::composingFinal),
                          RecordingSummaryEvent::of(K::validating), RecordingSummaryEvent::of(K::writingOutput),
                          RecordingSummaryEvent::of(K::completed)}));
    const auto onDisk = KestovyJSON::makeDecoder().decode<RecordingSummaryDocument>(
        host::readFileContents(store.artifactURL(id, "summary.json")));
    EXPECT_EQ(onDisk, *result.document);
    EXPECT_EQ(onDisk.metadata.generatorName, "foundation-models");
    const auto record = store.load(id);
    EXPECT_EQ(record.status, RecordingStatus::summarized);
    EXPECT_EQ(record.artifacts.summary, result.artifact);
    EXPECT_EQ(result.artifact->jsonPath, "summary.json");
    // The title comes from the reply's TITLE label.
    EXPECT_EQ(record.generatedTitle, "Quarterly budget review");
    EXPECT_EQ(record.captureDiagnostics.warnings, std::vector<std::string>{"keep me"});

    // A second request finds the stored summary fitting.
    events.clear();
    // Without force, the stored summary still matches the transcript, so the run stops right after
    // preparing and returns the stored document.
    const auto again = svc.generateSummary(id, false, later, handler);
    EXPECT_EQ(again.status, RecordingSummaryRunStatus::skipped(RecordingSummarySkipReason::alreadyExists));
    EXPECT_EQ(again.document, result.document);
    EXPECT_EQ(events, std::vector<RecordingSummaryEvent>{RecordingSummaryEvent::of(K::preparing)});
}

// A transcript or stored summary that is a FIFO, or far larger than any document the
// application writes, is refused without blocking and without being read: the run
// fails as for an unreadable transcript, and a summary that cannot be read is none.
TEST_F(SummaryServiceTest, HostileDocumentsAreRefusedUnread) {
    storeTranscript(meeting(20));
    const std::filesystem::path transcript = store.artifactURL(id, "transcript.json");
    // The good transcript is moved aside so hostile files can take its place, and it is restored
    // later.
    const std::filesystem::path saved = folder / "saved.json";
    std::filesystem::rename(transcript, saved);
    auto svc = service(generator());
    for (const bool fifo : {true, false}) {
        std::filesystem::remove(transcript);
        // A FIFO would block a plain read, and the sparse file is one byte over the store's limit
        // while using no disk space.
        fifo ? test::makeFIFO(transcript) : test::makeSparseFile(transcript, RecordingStore::maximumDocumentByteCount + 1);
        const std::uint64_t before = test::bytesReadSoFar();
        const auto result = svc.generateSummary(id, false, later, handler);
        // Less than 1 MiB read shows the file was refused without being read through.
        EXPECT_LT(test::bytesReadSoFar() - before, std::uint64_t{1} << 20);
        EXPECT_EQ(result.status, RecordingSummaryRunStatus::failed(RecordingSummaryFailureReason::transcriptUnreadable));
    }

    std::filesystem::remove(transcript);
    // With the real transcript back, a normal run writes `summary.json`, which is then swapped for
    // an oversized one.
    std::filesystem::copy_file(saved, transcript);
    ASSERT_EQ(svc.generateSummary(id, false, later, handler).status, RecordingSummaryRunStatus::generated());
    const std::filesystem::path summary = store.artifactURL(id, "summary.json");
    std::filesystem::remove(summary);
    test::makeSparseFile(summary, RecordingStore::maximumDocumentByteCount + 1);
    const std::uint64_t before = test::bytesReadSoFar();
    // The stored summary cannot be read, so it is not kept: a new one is written.
    EXPECT_EQ(svc.generateSummary(id, false, later, handler).status, RecordingSummaryRunStatus::generated());
    EXPECT_LT(test::bytesReadSoFar() - before, std::uint64_t{1} << 20);
}

TEST_F(SummaryServiceTest, RejectedThenRetriedAtHigherTemperature) {
    storeTranscript(meeting(20));
    // The first final reply fails the repetition check and the retry reply passes.
    replies(repetitiveFinal, goodFinal);
    auto svc = service(std::make_shared<PlainGenerator>(generator()));
    const auto result = svc.generateSummary(id, false, later, handler);
    ASSERT_EQ(result.status, RecordingSummaryRunStatus::generated());
    EXPECT_EQ(events, (std::vector<RecordingSummaryEvent>{
                          RecordingSummaryEvent::of(K::preparing), RecordingSummaryEvent::generatingChunks(0, 2),
                          RecordingSummaryEvent::generatingChunks(2, 2), RecordingSummaryEvent::of(K::composingFinal),
                          RecordingSummaryEvent::of(K::validating), RecordingSummaryEvent::of(K::retrying),
                          RecordingSummaryEvent::of(K::validating), RecordingSummaryEvent::of(K::writingOutput),
                          RecordingSummaryEvent::of(K::completed)}));
    const auto& diagnostics = result.document->diagnostics;
    const std::string note = "First summary output failed quality check (summary contains repeated sentences); regenerated with retry settings.";
    EXPECT_EQ(std::count(diagnostics.begin(), diagnostics.end(), note), 1);
    // The retry note is last because this run has no source notes and no regeneration reasons.
    EXPECT_EQ(diagnostics.back(), note);  // no input notes or reasons here
    std::size_t retried = 0;
    // The retry runs at temperature 0.45 and redoes the chunk calls too, not only the final call.
    for (const auto& call : model->calls()) retried += call.options.temperature == 0.45 ? 1 : 0;
    EXPECT_EQ(retried, 3U);  // two chunks and the final summary
}

// Hands back the stored transcript as a corrected one, with one note.
class NotingSource final : public RecordingSummaryTranscriptSourceProviding {
public:
    std::optional<RecordingSummaryTranscriptSource> transcriptForSummary(const std::string&,
                                                                         const TranscriptDocument& original,
                                                                         RecordingStore&) const override {
        // Returns the transcript unchanged with one note, which must appear in the summary
        // diagnostics.
        return RecordingSummaryTranscriptSource{original, {"Proofread revision used."}};
    }
};

TEST_F(SummaryServiceTest, RetryNoteComesBeforeInputNotesAndReasons) {
    storeTranscript(meeting(20));
    auto svc = service(generator());
    ASSERT_EQ(svc.generateSummary(id, false, later).status, RecordingSummaryRunStatus::generated());
    // The transcript is re-made later: the stored summary is older, so it is regenerated.
    store.update(id, later, [&](Recording& r) {
        // The new transcript time (…010) is later than the stored summary's `later` (…000), which
        // triggers "older than the transcript".
        r.artifacts.transcript->createdAt = host::Date::fromSecondsSince1970(1735790010);
    });
    replies(repetitiveFinal, goodFinal);
    RecordingSummaryService withSource(store, generator(), nullptr, std::make_shared<NotingSource>(),
                                       testing::fixedLanguage(std::string("en")));
    const auto result = withSource.generateSummary(id, false, later);
    ASSERT_EQ(result.status, RecordingSummaryRunStatus::generated());
    const auto& d = result.document->diagnostics;
    ASSERT_GE(d.size(), 3U);
    // Order of the last three entries: the retry note, then the source's notes, then the
    // regeneration reasons.
    EXPECT_EQ(std::vector<std::string>(d.end() - 3, d.end()),
              (std::vector<std::string>{
                  "First summary output failed quality check (summary contains repeated sentences); regenerated "
                  "with retry settings.",
                  "Proofread revision used.", "Existing summary is older than the transcript; regenerated."}));
}

TEST_F(SummaryServiceTest, RejectionFallbacks) {
    // Both attempts are repetitive, so every run here is rejected after its retry.
    replies(repetitiveFinal, repetitiveFinal);
    // 3 chunks: failed, the warning lands once after two runs.
    storeTranscript(meeting(30));
    ASSERT_EQ(chunkCount(meeting(30)), 3U);
    auto svc = service(generator());
    // With 3 chunks there is no fallback: the run fails and the last event names the rejection
    // reason.
    auto result = svc.generateSummary(id, false, later, handler);
    EXPECT_EQ(result.status, RecordingSummaryRunStatus::failed(RecordingSummaryFailureReason::summaryGenerationFailed));
    EXPECT_EQ(events.back(), RecordingSummaryEvent::failed("Summary rejected after retry: summary contains repeated sentences"));
    // A forced second failure leaves one copy of the warning, not two.
    svc.generateSummary(id, true, later);
    EXPECT_EQ(store.load(id).captureDiagnostics.warnings,
              std::vector<std::string>{"Summary failed: Summary could not be generated"});
    EXPECT_FALSE(summaryFileExists());

    // 4 chunks: the local topic outline is written.
    storeTranscript(meeting(40));
    ASSERT_EQ(chunkCount(meeting(40)), 4U);
    // With 4 chunks, a rejected run writes the local topic outline instead, and success clears the
    // warning.
    result = svc.generateSummary(id, false, later);
    ASSERT_EQ(result.status, RecordingSummaryRunStatus::generated());
    EXPECT_EQ(result.document->metadata.generatorName, "local-topic-outline");
    EXPECT_TRUE(store.load(id).captureDiagnostics.warnings.empty());
}

TEST_F(SummaryServiceTest, StoredSummaryKeptOnlyAfterQualityRejection) {
    storeTranscript(meeting(40));
    auto svc = service(generator());
    const auto first = svc.generateSummary(id, false, later);
    ASSERT_EQ(first.status, RecordingSummaryRunStatus::generated());
    // Saved to prove that the later failed runs leave the file untouched.
    const auto storedBytes = host::readFileContents(store.artifactURL(id, "summary.json"));

    replies(repetitiveFinal, repetitiveFinal);
    events.clear();
    // A forced regeneration rejected on quality is reported as skipped: the stored summary is
    // returned and the run ends with completed, not failed.
    auto kept = svc.generateSummary(id, true, later, handler);
    EXPECT_EQ(kept.status,
              RecordingSummaryRunStatus::skipped(RecordingSummarySkipReason::keptExistingAfterRegenerationFailure));
    EXPECT_EQ(kept.document, first.document);
    EXPECT_EQ(events.back(), RecordingSummaryEvent::of(K::completed));

    // An endpoint failure is not a quality judgement: failed, the stored summary attached.
    model->setResponder([](const ScriptedLanguageModel::Call&, std::size_t) -> std::string {
        // A thrown model error is not a quality rejection, so the status is failed, yet the stored
        // document and artifact are still returned.
        throw host::LanguageModelError(host::LanguageModelError::Kind::failed, "HTTP status 500");
    });
    events.clear();
    auto failed = svc.generateSummary(id, true, later, handler);
    EXPECT_EQ(failed.status, RecordingSummaryRunStatus::failed(RecordingSummaryFailureReason::summaryGenerationFailed));
    EXPECT_EQ(failed.document, first.document);
    EXPECT_EQ(failed.artifact, first.artifact);
    EXPECT_EQ(events.back(), RecordingSummaryEvent::failed("Summary generation failed: HTTP status 500"));
    EXPECT_EQ(host::readFileContents(store.artifactURL(id, "summary.json")), storedBytes);
    EXPECT_FALSE(failed.requestTimedOut);

    // An endpoint that never answered is told apart, for callers that report time-outs.
    model->setResponder([](const ScriptedLanguageModel::Call&, std::size_t) -> std::string {
        // Same status as the HTTP failure; only `requestTimedOut` tells them apart.
        throw host::LanguageModelError(host::LanguageModelError::Kind::timedOut, "The request timed out.");
    });
    events.clear();
    auto timedOut = svc.generateSummary(id, true, later, handler);
    EXPECT_EQ(timedOut.status, RecordingSummaryRunStatus::failed(RecordingSummaryFailureReason::summaryGenerationFailed));
    EXPECT_TRUE(timedOut.requestTimedOut);
    EXPECT_EQ(events.back(), RecordingSummaryEvent::failed("Summary generation failed: The request timed out."));
}

TEST_F(SummaryServiceTest, UntitledSummaryAndWriteFailure) {
    storeTranscript(meeting(20));
    // The first final reply has no TITLE line and passes the check, so no retry happens.
    replies("OVERVIEW:\nThe team reviewed the quarterly budget and the hiring plan.", goodFinal);
    auto svc = service(generator());
    const auto untitled = svc.generateSummary(id, false, later);
    ASSERT_EQ(untitled.status, RecordingSummaryRunStatus::generated());
    EXPECT_FALSE(untitled.document->title);
    // The title service titles the recording from its transcript instead.
    EXPECT_EQ(store.load(id).generatedTitle, TranscriptTitleCandidateExtractor::makeTitle(meeting(20).segments));

    std::filesystem::remove(store.artifactURL(id, "summary.json"));
    // A non-empty directory at the summary path makes the write fail.
    std::filesystem::create_directory(store.artifactURL(id, "summary.json"));
    std::filesystem::create_directory(store.artifactURL(id, "summary.json/keep"));
    const auto failed = svc.generateSummary(id, true, later, handler);
    EXPECT_EQ(failed.status, RecordingSummaryRunStatus::failed(RecordingSummaryFailureReason::summaryWriteFailed));
    // On a write failure no document is returned, and the failure is recorded as a capture
    // warning.
    EXPECT_FALSE(failed.document);
    EXPECT_EQ(events.back().kind, K::failed);
    EXPECT_EQ(store.load(id).captureDiagnostics.warnings,
              std::vector<std::string>{"Summary failed: Summary could not be written"});
}

TEST_F(SummaryServiceTest, UnavailableModelSendsNothing) {
    storeTranscript(meeting(100));
    // Set before the run, so the service fails at the availability check.
    model->setUnavailableReason("No language model endpoint is configured.");
    auto svc = service(generator());
    const auto result = svc.generateSummary(id, false, later, handler);
    EXPECT_EQ(result.status, RecordingSummaryRunStatus::failed(RecordingSummaryFailureReason::modelUnavailable));
    EXPECT_EQ(events.back(),
              RecordingSummaryEvent::failed("Summary model unavailable: No language model endpoint is configured."));
    // No chunk or final request is sent when the model is unavailable.
    EXPECT_TRUE(model->calls().empty());
    EXPECT_FALSE(summaryFileExists());
}

TEST_F(SummaryServiceTest, OneRunPerSession) {
    storeTranscript(meeting(20));
    auto svc = service(generator());
    std::optional<RecordingSummaryRunResult> nested;
    const auto result = svc.generateSummary(id, false, later, [&](const RecordingSummaryEvent& e) {
        // The handler starts a second run for the same id during validation. That run must refuse
        // because the first one holds the session.
        if (e.kind == K::validating && !nested) nested = svc.generateSummary(id, false, later);
    });
    EXPECT_EQ(result.status, RecordingSummaryRunStatus::generated());
    ASSERT_TRUE(nested);
    EXPECT_EQ(nested->status, RecordingSummaryRunStatus::skipped(RecordingSummarySkipReason::alreadySummarizing));

    // Any other session operation on the recording blocks a summary too, even with force.
    store.beginSessionOperation(id, RecordingStoreSessionOperation::transcribing);
    EXPECT_EQ(svc.generateSummary(id, true, later).status,
              RecordingSummaryRunStatus::skipped(RecordingSummarySkipReason::alreadySummarizing));
    store.endSessionOperation(id, RecordingStoreSessionOperation::transcribing);

    // An id with a path escape fails outright and creates nothing outside the store folder.
    const auto invalid = svc.generateSummary("../escape", false, later);
    EXPECT_EQ(invalid.status, RecordingSummaryRunStatus::failed(RecordingSummaryFailureReason::summaryGenerationFailed));
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "escape"));
}

TEST_F(SummaryServiceTest, MissingAndShortTranscripts) {
    auto svc = service(generator());
    // No transcript artifact on the record: the run fails as missing and a warning is stored.
    EXPECT_EQ(svc.generateSummary(id, false, later).status,
              RecordingSummaryRunStatus::failed(RecordingSummaryFailureReason::transcriptMissing));
    EXPECT_EQ(store.load(id).captureDiagnostics.warnings,
              std::vector<std::string>{"Summary failed: Transcript is missing"});
    // One short line is below the length needed, so the run is skipped, not failed.
    storeTranscript(testing::transcript({segment(0, 2, "Quarterly budget.")}));
    EXPECT_EQ(svc.generateSummary(id, false, later).status,
              RecordingSummaryRunStatus::skipped(RecordingSummarySkipReason::transcriptTooShort));
    // Malformed JSON is unreadable, not missing.
    host::writeFileAtomically(store.artifactURL(id, "transcript.json"), "{not json");
    EXPECT_EQ(svc.generateSummary(id, false, later).status,
              RecordingSummaryRunStatus::failed(RecordingSummaryFailureReason::transcriptUnreadable));
    // An id with no stored recording also reports the transcript missing.
    EXPECT_EQ(svc.generateSummary("20990101-000000-00000000", false, later).status,
              RecordingSummaryRunStatus::failed(RecordingSummaryFailureReason::transcriptMissing));
}

TEST(SummaryRegenerationRules, ReasonsKeepAndTitle) {
    const auto transcript = meeting(20);
    RecordingSummaryDocument document;
    document.metadata.generatorName = "foundation-models";
    document.metadata.transcriptHash = TranscriptSummaryTextUtilities::transcriptFingerprint(transcript);
    document.final.markdown = "OVERVIEW:\nThe team reviewed the quarterly budget and the hiring plan.";
    document.sections = {{"overview", "Overview", "The team reviewed the quarterly budget and the hiring plan."}};
    const auto en = testing::fixedLanguage(std::string("en"));
    const auto t0 = host::Date::fromSecondsSince1970(1000);
    const auto t1 = host::Date::fromSecondsSince1970(1001);
    using S = RecordingSummaryService;
    // Same hash, same time and same language give no reasons, and a "foundation-models" summary
    // can be kept.
    EXPECT_TRUE(S::existingSummaryRegenerationReasons(document, {"summary.json", t0}, transcript, {"t", t0}, en).empty());
    EXPECT_TRUE(S::canKeepExistingSummary(document, transcript, en));

    auto stale = document;
    stale.metadata.transcriptHash = "other";
    // The reasons come in a fixed order: age (transcript t1 after summary t0), then hash, then
    // language.
    EXPECT_EQ(S::existingSummaryRegenerationReasons(stale, {"summary.json", t0}, transcript, {"t", t1},
                                                    testing::fixedLanguage(std::string("ja"))),
              (std::vector<std::string>{"Existing summary is older than the transcript; regenerated.",
                                        "Existing summary transcript hash did not match; regenerated.",
                                        "Existing summary language did not match transcript; regenerated."}));
    EXPECT_FALSE(S::canKeepExistingSummary(stale, transcript, en));
    auto noHash = document;
    noHash.metadata.transcriptHash.reset();
    // A missing hash adds no reason, but a summary without a hash cannot be kept.
    EXPECT_TRUE(S::existingSummaryRegenerationReasons(noHash, {"s", t0}, transcript, {"t", t0}, en).empty());
    EXPECT_FALSE(S::canKeepExistingSummary(noHash, transcript, en));
    auto local = document;
    local.metadata.generatorName = "local-topic-outline";
    // A local-topic-outline summary is never kept, even when everything matches.
    EXPECT_FALSE(S::canKeepExistingSummary(local, transcript, en));

    Recording recording;
    recording.generatedTitle = "  Budget  ";
    // A title is preserved only when the generator is "local-topic-outline" and the third argument
    // is true. A blank title, like the one set further down, is never preserved.
    EXPECT_TRUE(S::shouldPreserveGeneratedTitle(recording, std::string("local-topic-outline"), true));
    EXPECT_FALSE(S::shouldPreserveGeneratedTitle(recording, std::string("local-topic-outline"), false));
    EXPECT_FALSE(S::shouldPreserveGeneratedTitle(recording, std::string("foundation-models"), true));
    recording.generatedTitle = "  ";
    EXPECT_FALSE(S::shouldPreserveGeneratedTitle(recording, std::string("local-topic-outline"), true));

    std::vector<std::string> target{"A"};
    // Entries already in `target` are skipped and new ones are appended in their given order, so
    // "A" and "B" each appear once.
    S::appendUnique({"A", "B"}, target);
    S::appendUnique({"B", "C"}, target);
    EXPECT_EQ(target, (std::vector<std::string>{"A", "B", "C"}));
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy
