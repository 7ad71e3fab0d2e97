/*
 * Drives RecordingProofreadingService end to end against a temporary recording store, an in-memory
 * key store and a scripted provider client. A virtual clock, a sleeper that only records, and
 * seeded jitter make each run repeatable. RunTest::makeRecording writes settings, a key, a
 * recording and its transcript, and service() wires these fakes together. Tests then call
 * proofreadSession or proofreadChunk and inspect events, the job file, revision files, log lines,
 * request counts and recorded pauses. A final group checks the static rules: which failures are
 * retried or split, which messages reach the user, and how many requests a run may make.
 */
#include "KestovyCore/KestovyJSON.hpp"
#include "KestovyCore/Recording.hpp"
#include "KestovyProofreading/APIKeyStore.hpp"
#include "KestovyProofreading/ProofreadingArtifactStore.hpp"
#include "KestovyProofreading/ProofreadingError.hpp"
#include "KestovyProofreading/ProofreadingSettingsStore.hpp"
#include "KestovyProofreading/RecordingProofreadingService.hpp"
#include "KestovyRecordingStore/RecordingStore.hpp"
#include "KestovyRecordingTranscribe/TranscriptionDictionaryEntry.hpp"
#include "Host/FileSystem/FileSystem.hpp"
#include "Host/Log/LogSink.hpp"
#include "Host/Time/Clock.hpp"
#include "ProofreadingTestSupport.hpp"
#include "Support/HostileFiles.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <random>
#include <string>

namespace kestovy {
namespace {
namespace KESTOVY_UNITY_ID {

using testing::segment;

// Answers through a script; by default echoes the target utterances line by line.
class ScriptedClient final : public ProofreadingProviderClient {
public:
    using Script = std::function<ProofreadingProviderResponse(const ProofreadingProviderRequest&, int call)>;
    // Holds the reply text for each utterance id. echo looks texts up with at, so an unregistered
    // target id makes it throw.
    std::map<std::string, std::string> texts;  // utterance id -> text
    Script script;
    // proofread is const and may run on several threads, so the call log is mutable and guarded by
    // this mutex.
    mutable std::mutex mutex;
    // Stores how many target segments each call carried. Its size is the call count, and tests
    // compare it to trace how chunks were split.
    mutable std::vector<std::size_t> targetCounts;

    ProofreadingProviderResponse echo(const ProofreadingProviderRequest& request) const {
        std::string reply;
        // Replies with each target's text on its own line, in the prompt's id order, and with
        // default usage.
        for (const auto& id : request.prompt.targetSegmentIDs) reply += texts.at(id) + "\n";
        return {reply, {}};
    }

    ProofreadingProviderResponse proofread(const ProofreadingProviderRequest& request, const std::string&,
                                           std::stop_token) const override {
        int call = 0;
        {
            std::lock_guard lock(mutex);
            targetCounts.push_back(request.prompt.targetSegmentIDs.size());
            call = static_cast<int>(targetCounts.size());
        }
        // Without a script, every call echoes.
        return script ? script(request, call) : echo(request);
    }
    int calls() const {
        std::lock_guard lock(mutex);
        return static_cast<int>(targetCounts.size());
    }
};

// Supplies no dictionary entries.
struct NoDictionary final : TranscriptionDictionaryProviding {
    std::vector<TranscriptionDictionaryEntry> dictionaryEntries() override { return {}; }
};

// Starts from the default profile and changes only the retry limit.
ProofreadingProfile chunkProfile(std::int64_t retries) {
    auto profile = ProofreadingSettingsStore::defaultProfile({});
    profile.maxRetryCount = retries;
    return profile;
}

// The chunk has index 4, one dictionary term, and count one-second utterances named u0 onward, so
// split tests can check that halves keep the index and the terms.
ProofreadingChunk chunkOf(std::size_t count) {
    ProofreadingChunk chunk;
    chunk.index = 4;
    chunk.languageCode = "ja";
    chunk.dictionaryTerms = {ProofreadingDictionaryTerm{"t1", "議事録", std::nullopt, {}, std::nullopt, ""}};
    for (std::size_t i = 0; i < count; ++i) {
        chunk.targetUtterances.push_back(
            testing::utterance(segment("u" + std::to_string(i), double(i), double(i) + 1, "発言" + std::to_string(i) + "です。")));
    }
    return chunk;
}

struct RunTest : ::testing::Test {
    test::TempDirectory temp;
    // The clock is fixed, so the time stamp at the start of the revision id checked below is known
    // in advance.
    host::VirtualClock clock{host::Date::fromSecondsSince1970(1741912205)};  // 2025-03-14 00:30:05 UTC
    std::shared_ptr<RecordingStore> store = std::make_shared<RecordingStore>(temp.path() / "Recordings");
    std::shared_ptr<ProofreadingSettingsStore> settings =
        std::make_shared<ProofreadingSettingsStore>(temp.path() / "proofreading-settings.json", &clock);
    std::shared_ptr<InMemoryAPIKeyStore> keys = std::make_shared<InMemoryAPIKeyStore>();
    std::shared_ptr<ScriptedClient> client = std::make_shared<ScriptedClient>();
    std::vector<double> pauses;
    // A fixed seed makes the jitter, and so the recorded pauses, the same on every run.
    std::mt19937_64 random{7};
    std::string sessionID = "20250314-093005-ABCDEF12";

    RecordingProofreadingService service() {
        ProofreadingServiceEnvironment environment;
        environment.clock = &clock;
        environment.timeZone = host::TimeZone::named("Asia/Tokyo");
        // The sleeper records the requested pause and returns at once, so retry tests take no real
        // time and can check each delay.
        environment.sleeper = [this](double seconds, std::stop_token) { pauses.push_back(seconds); };
        // Returns a uniform value in [0, upper) drawn from the seeded generator.
        environment.jitter = [this](double upper) { return std::uniform_real_distribution<double>(0, upper)(random); };
        return RecordingProofreadingService(store, settings, keys, std::make_shared<NoDictionary>(), client,
                                            ProofreadingChunkBuilder(), ProofreadingPromptBuilder(),
                                            ProofreadingResponseValidator(), environment);
    }

    // Three utterances of 401 characters: one chunk each at the smallest budget.
    void makeRecording(int utterances = 3) {
        auto profile = ProofreadingSettingsStore::defaultProfile({});
        // With a 500-character budget and utterances over 400 characters, each utterance gets a
        // chunk of its own. Zero retries means any failure ends the run.
        profile.maxInputCharactersPerChunk = 500;
        profile.maxRetryCount = 0;
        ProofreadingSettingsDocument document = ProofreadingSettingsStore::defaultDocument({});
        document.profiles = {profile};
        settings->save(document, clock.now());
        // The key is stored under the profile id "default", which the run uses to look it up.
        keys->saveKey("sk-test", "default");

        store->create(sessionID, RecordingStatus::ready, RecordingStorageLocation{}, clock.now());
        std::vector<TranscriptSegment> segments;
        for (int i = 0; i < utterances; ++i) {
            std::string text;
            // The middle utterance uses different words, so the three texts are not identical.
            for (int k = 0; k < 200; ++k) text += i == 1 ? "会議" : "議題";
            text += std::to_string(i) + "。";
            segments.push_back(segment("s" + std::to_string(i), i * 10.0, i * 10.0 + 5, text));
            // echo finds replies by target id; these ids are the segment ids, because utterances
            // this long are not merged.
            client->texts["s" + std::to_string(i)] = text;
        }
        auto transcript = testing::transcript(segments, std::string("ja-JP"));
        transcript.sessionID = sessionID;
        // The transcript file is written straight to its artifact path and then registered on the
        // recording, since a run without the artifact entry is refused.
        host::writeFileAtomically(store->artifactURL(sessionID, "transcript.json"),
                                  KestovyJSON::makeEncoder(true).encode(transcript));
        store->update(sessionID, clock.now(), [&](Recording& record) {
            record.artifacts.transcript = RecordingTranscriptArtifacts{"transcript.json", clock.now()};
        });
    }

    // Collects every path under the session folder, at any depth, whose file name starts with
    // prefix.
    std::vector<std::filesystem::path> files(const std::string& prefix) {
        std::vector<std::filesystem::path> found;
        const auto folder = store->sessionDirectory(sessionID);
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
            if (entry.path().filename().string().rfind(prefix, 0) == 0) found.push_back(entry.path());
        }
        return found;
    }
    nlohmann::json onlyJob() {
        // Exactly one job file is expected; paths.at throws if the folder is empty.
        const auto jobs = std::filesystem::directory_iterator(store->sessionDirectory(sessionID) / "proofreading-jobs");
        std::vector<std::filesystem::path> paths;
        for (const auto& e : jobs) paths.push_back(e.path());
        EXPECT_EQ(paths.size(), 1u);
        return nlohmann::json::parse(host::readFileContents(paths.at(0)));
    }
};

TEST_F(RunTest, ASuccessfulRunReportsInOrderAndWritesJobAndRevision) {
    makeRecording();
    nlohmann::json startJob;
    client->script = [&](const ProofreadingProviderRequest& request, int call) {
        // Reading the job during the first request shows it was written as running, with empty
        // usage, before any chunk was sent.
        if (call == 1) startJob = onlyJob();
        return client->echo(request);
    };
    std::vector<ProofreadingEvent> events;
    host::LogCapture log;
    const auto result = service().proofreadSession(sessionID, std::nullopt, [&](const ProofreadingEvent& e) { events.push_back(e); });

    EXPECT_EQ(events, (std::vector<ProofreadingEvent>{ProofreadingEvent::preparing(), ProofreadingEvent::buildingContext(),
                                                      ProofreadingEvent::sendingChunk(0, 3), ProofreadingEvent::sendingChunk(1, 3),
                                                      ProofreadingEvent::sendingChunk(2, 3), ProofreadingEvent::writingOutput(),
                                                      ProofreadingEvent::completedEvent()}));
    EXPECT_EQ(startJob["status"], "running");
    EXPECT_EQ(startJob["usage"], nlohmann::json::object());
    EXPECT_EQ(startJob["completed_chunk_count"], 0);

    const std::string& revisionID = result.revision.revisionID;
    const std::string stamp = "20250314-093005-";
    // The id is the clock's local time stamp, which depends on the Asia/Tokyo zone set in
    // service(), followed by eight uppercase hexadecimal digits.
    EXPECT_TRUE(revisionID.size() == stamp.size() + 8 && revisionID.starts_with(stamp) &&
                revisionID.find_first_not_of("0123456789ABCDEF", stamp.size()) == std::string::npos)
        << revisionID;
    EXPECT_EQ(result.revisionURL.filename(), "transcript-proofread-" + result.revision.revisionID + ".json");
    EXPECT_EQ(result.revision.segments.size(), 3u);
    EXPECT_EQ(result.revision.sourceRevisionID, "original");
    // The revision file is readable and writable by its owner only.
    EXPECT_EQ(host::fileStatusNoFollow(result.revisionURL)->permissions, 0600u);
    const auto job = onlyJob();
    EXPECT_EQ(job["status"], "completed");
    EXPECT_EQ(job["completed_chunk_count"], 3);
    EXPECT_EQ(job["provider_request_count"], 3);
    // The final job has explicit zero token counts, because echo reports no usage, even though the
    // starting job held an empty object.
    EXPECT_EQ(job["usage"], (nlohmann::json{{"input_tokens", 0}, {"output_tokens", 0}}));
    EXPECT_EQ(job["revision_id"], result.revision.revisionID);
    EXPECT_EQ(ProofreadingArtifactStore::latestRevision(sessionID, *store), result.revision);

    std::vector<std::string> lines;
    for (const auto& record : log.records()) {
        if (record.category == "Proofreading") lines.push_back(record.message);
    }
    // The expected lines are one start line, one line per provider request (three) and one
    // completion line.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "Proofreading started recording=" + sessionID + " provider=openai model=gpt-5.5 chunks=3");
    EXPECT_EQ(lines[1],
              "Proofreading provider request provider=openai model=gpt-5.5 attempt=1 total_requests=1 target_segments=1");
    EXPECT_EQ(lines[4], "Proofreading completed recording=" + sessionID + " chunks=3 provider_requests=3");
}

TEST_F(RunTest, AFailingChunkFailsTheRunWithoutARevision) {
    makeRecording();
    client->script = [&](const ProofreadingProviderRequest& request, int call) {
        // The second call fails with HTTP 400, and its body holds the key text. The expected
        // message shows only the status, so the body never reaches the user.
        if (call == 2) throw ProofreadingProviderHTTPError(400, "bad sk-test", std::nullopt);
        return client->echo(request);
    };
    std::vector<ProofreadingEvent> events;
    host::LogCapture log;
    try {
        service().proofreadSession(sessionID, std::nullopt, [&](const ProofreadingEvent& e) { events.push_back(e); });
        FAIL();
    } catch (const ProofreadingError& error) {
        EXPECT_STREQ(error.what(), "AI校正リクエストに失敗しました: HTTP 400.");
    }
    // The events are preparing, buildingContext and the sends for chunks 0 and 1; nothing is
    // reported after the failure.
    EXPECT_EQ(events.size(), 4u);
    EXPECT_EQ(events.back(), ProofreadingEvent::sendingChunk(1, 3));
    const auto job = onlyJob();
    EXPECT_EQ(job["status"], "failed");
    // The first chunk had finished, so the job records one completed chunk.
    EXPECT_EQ(job["completed_chunk_count"], 1);
    EXPECT_EQ(job["error"], "AI校正リクエストに失敗しました: HTTP 400.");
    EXPECT_FALSE(job.contains("revision_id"));
    EXPECT_TRUE(files("transcript-proofread-").empty());
    // The error text is logged as <private>, not spelled out.
    EXPECT_EQ(log.records().back().message, "Proofreading failed recording=" + sessionID +
                                                " provider_requests=2 error=<private>");
    // The lock was released: the next run may start.
    client->script = nullptr;
    EXPECT_NO_THROW(service().proofreadSession(sessionID, std::nullopt, nullptr));
}

TEST_F(RunTest, AFinalJobWriteFailureFailsTheRunAndKeepsTheRevision) {
    makeRecording(1);
    // A plain file placed where the jobs folder belongs makes job writes fail.
    host::writeFileAtomically(store->sessionDirectory(sessionID) / "proofreading-jobs", "not a folder");
    try {
        service().proofreadSession(sessionID, std::nullopt, nullptr);
        FAIL();
    } catch (const ProofreadingError& error) {
        EXPECT_EQ(error.code(), ProofreadingError::Code::writeFailed);
    }
    // The run still ends with writeFailed, and the revision file written before the failing job
    // write remains.
    EXPECT_EQ(files("transcript-proofread-").size(), 1u);
}

TEST_F(RunTest, AHeldRecordingIsRefusedWithoutEventsOrFiles) {
    makeRecording();
    // Another operation holds the recording, so the run must be refused before any event, request
    // or job folder appears.
    store->beginSessionOperation(sessionID, RecordingStoreSessionOperation::summarizing);
    int events = 0;
    try {
        service().proofreadSession(sessionID, std::nullopt, [&](const ProofreadingEvent&) { ++events; });
        FAIL();
    } catch (const ProofreadingError& error) {
        EXPECT_STREQ(error.what(), "この録音は別の処理中です。");
    }
    EXPECT_EQ(events, 0);
    EXPECT_EQ(client->calls(), 0);
    EXPECT_FALSE(std::filesystem::exists(store->sessionDirectory(sessionID) / "proofreading-jobs"));
    // The summary still holds its lock.
    EXPECT_THROW(store->beginSessionOperation(sessionID, RecordingStoreSessionOperation::editing), std::exception);
}

TEST_F(RunTest, ChecksBeforeTheFirstRequestLeaveNoFiles) {
    makeRecording();
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::optional<std::string> profileID;
        std::string expected;
    };
    // The cases run in order on one recording and each changes state: "no transcript" restores the
    // key that the previous case deleted, so only the missing transcript can stop it.
    const std::vector<Case> cases = {
        {"unknown profile", [] {}, std::string("other"), "AI校正のモデル設定が未完了です。"},
        {"no key", [&] { keys->deleteKey("default"); }, std::nullopt, "AI校正のAPIキーが未設定です。"},
        {"no transcript",
         [&] {
             keys->saveKey("k", "default");
             store->update(sessionID, clock.now(), [](Recording& r) { r.artifacts.transcript.reset(); });
         },
         std::nullopt, "文字起こしが必要です。"},
    };
    for (const Case& c : cases) {
        c.arrange();
        try {
            service().proofreadSession(sessionID, c.profileID, nullptr);
            ADD_FAILURE() << c.name;
        } catch (const std::exception& error) {
            EXPECT_EQ(std::string(error.what()), c.expected) << c.name;
        }
    }
    EXPECT_EQ(client->calls(), 0);
    EXPECT_FALSE(std::filesystem::exists(store->sessionDirectory(sessionID) / "proofreading-jobs"));
}

// A transcript or revision that is a FIFO, or far larger than any document the
// application writes, is refused without blocking and without being read; nothing is
// sent and no job is started.
TEST_F(RunTest, HostileDocumentsAreRefusedUnread) {
    makeRecording();
    const std::filesystem::path folder = store->sessionDirectory(sessionID);
    for (const bool fifo : {true, false}) {
        const std::filesystem::path transcript = folder / "transcript.json";
        std::filesystem::remove(transcript);
        // A plain read of a FIFO would block, and the sparse file is one byte over
        // maximumDocumentByteCount while taking almost no disk space.
        fifo ? test::makeFIFO(transcript)
             : test::makeSparseFile(transcript, RecordingStore::maximumDocumentByteCount + 1);
        const std::uint64_t before = test::bytesReadSoFar();
        EXPECT_THROW(service().proofreadSession(sessionID, std::nullopt, nullptr), std::exception);
        // Reading less than 1 MiB shows that neither file's content was read.
        EXPECT_LT(test::bytesReadSoFar() - before, std::uint64_t{1} << 20);

        const std::filesystem::path revision = folder / "transcript-proofread-x.json";
        std::filesystem::remove(revision);
        fifo ? test::makeFIFO(revision) : test::makeSparseFile(revision, RecordingStore::maximumDocumentByteCount + 1);
        if (fifo) {
            // latestRevision skips a FIFO because it is not a regular file, but throws on an
            // oversized regular file.
            EXPECT_EQ(ProofreadingArtifactStore::latestRevision(sessionID, *store), std::nullopt);  // not a file
        } else {
            EXPECT_THROW(ProofreadingArtifactStore::latestRevision(sessionID, *store), std::exception);
        }
        EXPECT_LT(test::bytesReadSoFar() - before, std::uint64_t{1} << 20);
    }
    EXPECT_EQ(client->calls(), 0);
    EXPECT_FALSE(std::filesystem::exists(folder / "proofreading-jobs"));
}

TEST_F(RunTest, ACancelledRunSendsNothingMoreAndItsJobSaysFailed) {
    makeRecording();
    std::stop_source stop;
    client->script = [&](const ProofreadingProviderRequest& request, int) {
        // Stop is requested during the first request, so no second request is sent and the job
        // ends as failed.
        stop.request_stop();
        return client->echo(request);
    };
    EXPECT_THROW(service().proofreadSession(sessionID, std::nullopt, nullptr, stop.get_token()), ProofreadingError);
    EXPECT_EQ(client->calls(), 1);
    EXPECT_EQ(onlyJob()["status"], "failed");
}

TEST_F(RunTest, RetriesPauseWithBackoffOrTheRequestedWait) {
    auto svc = service();
    // The counter allows 24 requests in total across the calls in this test; value() returns how
    // many have been made so far.
    ProofreadingRequestCounter counter(24);
    client->script = [&](const ProofreadingProviderRequest& request, int call) {
        // Three HTTP 500 failures and then success, with three retries allowed, give four requests
        // and three pauses.
        if (call <= 3) throw ProofreadingProviderHTTPError(500, "", std::nullopt);
        return client->echo(request);
    };
    for (std::size_t i = 0; i < 1; ++i) client->texts["u" + std::to_string(i)] = "発言" + std::to_string(i) + "です。";
    svc.proofreadChunk(chunkOf(1), chunkProfile(3), "k", counter);
    EXPECT_EQ(counter.value(), 4);
    ASSERT_EQ(pauses.size(), 3u);
    // Pauses of 1, 2 and 4 s double each time, and each may add up to a quarter of itself in
    // jitter, hence the ranges.
    EXPECT_GE(pauses[0], 1.0);
    EXPECT_LE(pauses[0], 1.25);
    EXPECT_GE(pauses[1], 2.0);
    EXPECT_LE(pauses[1], 2.5);
    EXPECT_GE(pauses[2], 4.0);
    EXPECT_LE(pauses[2], 5.0);

    pauses.clear();
    // The requested waits are used after clamping: 120 is cut to 60, a negative wait becomes 0,
    // and 2.5 is kept. Calls 5–7 fail because the earlier part of the test used four calls.
    const std::vector<double> waits = {120, -5, 2.5};
    client->script = [&](const ProofreadingProviderRequest& request, int call) {
        if (call >= 5 && call <= 7) throw ProofreadingProviderHTTPError(429, "", waits[std::size_t(call - 5)]);
        return client->echo(request);
    };
    svc.proofreadChunk(chunkOf(1), chunkProfile(3), "k", counter);
    EXPECT_EQ(pauses, (std::vector<double>{60, 0, 2.5}));

    // No retries allowed: a 503 fails at once.
    client->script = [](const ProofreadingProviderRequest&, int) -> ProofreadingProviderResponse {
        throw ProofreadingProviderHTTPError(503, "", std::nullopt);
    };
    EXPECT_THROW(svc.proofreadChunk(chunkOf(1), chunkProfile(0), "k", counter), ProofreadingProviderHTTPError);
    // Nine requests are 4 + 4 + 1: the failing 503 call is counted even though it is not retried.
    EXPECT_EQ(counter.value(), 9);
}

TEST_F(RunTest, TooLargeChunksAreSplitUntilOneUtteranceFails) {
    auto svc = service();
    ProofreadingRequestCounter counter(24);
    client->script = [](const ProofreadingProviderRequest&, int) -> ProofreadingProviderResponse {
        // Every call fails with 413, which is split but never retried.
        throw ProofreadingProviderHTTPError(413, "", std::nullopt);
    };
    EXPECT_THROW(svc.proofreadChunk(chunkOf(5), chunkProfile(2), "k", counter), ProofreadingProviderHTTPError);
    // The full chunk of 5 is sent, then its first half of 2, then that half's first half of 1.
    // Once a single utterance fails there is nothing left to split, the error is thrown, and no
    // pause happens.
    EXPECT_EQ(client->targetCounts, (std::vector<std::size_t>{5, 2, 1}));
    EXPECT_TRUE(pauses.empty());
}

TEST_F(RunTest, TheRequestBudgetEndsARunOfRetriesAndSplits) {
    auto svc = service();
    // With one chunk, the budget is 24 requests.
    ProofreadingRequestCounter counter(RecordingProofreadingService::requestBudget(1));
    client->script = [](const ProofreadingProviderRequest&, int) -> ProofreadingProviderResponse {
        throw ProofreadingProviderHTTPError(504, "", std::nullopt);
    };
    try {
        // A steady 504 with five retries and 16 utterances uses the whole budget before the splits
        // finish, and the exposed error names the limit.
        svc.proofreadChunk(chunkOf(16), chunkProfile(5), "k", counter);
        FAIL();
    } catch (...) {
        const auto exposed = RecordingProofreadingService::exposedProofreadingError(std::current_exception());
        EXPECT_STREQ(exposed.what(), "AI校正リクエストに失敗しました: provider request limit exceeded (24)");
    }
    EXPECT_EQ(client->calls(), 24);
    EXPECT_EQ(client->targetCounts.front(), 16u);
    // The first request carries all 16 utterances; by the last request, splitting has reached
    // halves of 2.
    EXPECT_EQ(client->targetCounts.back(), 2u);
}

TEST_F(RunTest, SplitHalvesKeepTermsIndexAndSumUsage) {
    auto svc = service();
    ProofreadingRequestCounter counter(24);
    for (int i = 0; i < 3; ++i) client->texts["u" + std::to_string(i)] = "発言" + std::to_string(i) + "です。";
    client->script = [&](const ProofreadingProviderRequest& request, int call) {
        if (call == 1) throw ProofreadingError::providerRequestFailed("The request timed out.");
        return client->echo(request);
    };
    // Splitting 3 utterances gives halves of 1 and 2, and both halves keep index 4 and the
    // dictionary term.
    const auto parts = RecordingProofreadingService::splitChunk(chunkOf(3));
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].targetUtterances.size(), 1u);
    EXPECT_EQ(parts[1].index, 4);
    EXPECT_EQ(parts[1].dictionaryTerms.size(), 1u);
    const auto result = svc.proofreadChunk(chunkOf(3), chunkProfile(2), "k", counter);
    // A timeout splits the chunk instead of retrying it whole: the calls carry 3, then 1, then 2.
    // The result is joined back in utterance order with usage summed.
    EXPECT_EQ(client->targetCounts, (std::vector<std::size_t>{3, 1, 2}));
    ASSERT_EQ(result.segments.size(), 3u);
    EXPECT_EQ(result.segments[0].segmentID, "u0");
    EXPECT_EQ(result.usage, (ProofreadingUsage{0, 0}));
}

TEST(ProofreadingFailureRules, RetryAndSplitJudgements) {
    auto failure = [](auto error) { return std::make_exception_ptr(error); };
    using S = RecordingProofreadingService;
    // A provider failure whose message mentions HTTP 502 anywhere is retried, but HTTP 501 is not.
    // An empty response is matched regardless of case. A 413 error and a plain runtime_error are
    // never retried, even when the message says HTTP 503.
    EXPECT_TRUE(S::isRetryable(failure(ProofreadingError::providerRequestFailed("x HTTP 502 y"))));
    EXPECT_FALSE(S::isRetryable(failure(ProofreadingError::providerRequestFailed("HTTP 501"))));
    EXPECT_TRUE(S::isRetryable(failure(ProofreadingError::invalidProviderResponse("Empty Provider Response"))));
    EXPECT_FALSE(S::isRetryable(failure(ProofreadingProviderHTTPError(413, "", std::nullopt))));
    EXPECT_FALSE(S::isRetryable(failure(std::runtime_error("HTTP 503"))));
    // Timeout messages and output cut short at the token limit lead to a split, while rate limits
    // and write failures do not.
    EXPECT_TRUE(S::shouldSplitChunk(failure(ProofreadingError::providerRequestFailed("接続がタイムアウトしました"))));
    EXPECT_TRUE(S::shouldSplitChunk(failure(ProofreadingError::invalidProviderResponse(
        "Gemini stopped before completing the response (MAX_TOKENS). Reduce chunk size or increase max_output_tokens."))));
    EXPECT_FALSE(S::shouldSplitChunk(failure(ProofreadingProviderHTTPError(429, "rate limit", 3.0))));
    EXPECT_FALSE(S::shouldSplitChunk(failure(ProofreadingError::writeFailed("context"))));

    // Only the status reaches the user. A retry-after value is rounded up to whole seconds, and an
    // absurdly large one is left out.
    EXPECT_EQ(S::exposedProviderHTTPErrorMessage(ProofreadingProviderHTTPError(503, "s", std::nullopt)), "HTTP 503.");
    EXPECT_EQ(S::exposedProviderHTTPErrorMessage(ProofreadingProviderHTTPError(429, "s", 119.5)),
              "HTTP 429. Retry after 120 seconds.");
    EXPECT_EQ(S::exposedProviderHTTPErrorMessage(ProofreadingProviderHTTPError(429, "s", 1e300)), "HTTP 429.");
    // An exception that is not a proofreading error is exposed as writeFailed.
    EXPECT_EQ(S::exposedProofreadingError(failure(std::runtime_error("disk full"))).code(),
              ProofreadingError::Code::writeFailed);

    // The budget is 12 requests per chunk with a minimum of 24, up to 50 chunks (600). Beyond
    // that, each extra chunk adds 2: 51 chunks give 602 and 100 give 700.
    const std::pair<std::int64_t, std::int64_t> budgets[] = {{1, 24}, {2, 24}, {3, 36}, {50, 600}, {51, 602}, {100, 700}};
    for (const auto& [chunks, budget] : budgets) EXPECT_EQ(S::requestBudget(chunks), budget) << chunks;
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy
