// The transcription, summary and repair handlers over a real store, with the
// services replaced where a run's outcome must be chosen.

#include "KestovyCLIBridge/KestovyCLIRequestBridge.hpp"

#include "KestovyCore/KestovyJSON.hpp"
#include "KestovyCore/RecordingSummaryDocument.hpp"
#include "KestovyCore/TranscriptDocument.hpp"
#include "KestovyRecordingStore/RecordingStore.hpp"
#include "KestovyRecordingSummary/MeetingSummaryRecords.hpp"
#include "KestovyRecordingTranscribe/TranscriptionTypes.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace kestovy::test {
namespace {
namespace KESTOVY_UNITY_ID {

namespace fs = std::filesystem;
using nlohmann::json;

TranscriptDocument oneSegmentDocument(const std::string& sessionID) {
    TranscriptDocument document;
    document.sessionID = sessionID;
    document.createdAt = host::Date(1'700'000'000);
    document.durationSeconds = 2.5;
    document.hasFullTimeline = true;
    TranscriptSegment segment;
    segment.id = "s1";
    segment.channelID = "audio";
    segment.startTime = 0;
    segment.endTime = 1;
    segment.text = "こんにちは";
    document.segments.push_back(segment);
    document.diagnostics.warnings = {"quiet"};
    return document;
}

// Records what it was asked, sends its events and answers a fixed document.
class FakeTranscription final : public RecordingTranscriptionServicing,
                                public EphemeralRecordingTranscriptionServicing {
public:
    std::vector<TranscribeEvent> events;
    // The outer optional tells whether any run happened; the inner one is the locale that was
    // passed. This keeps "ran without a locale" apart from "never ran".
    std::optional<std::optional<TranscribeLocale>> requestedLocale;
    // Set only by ephemeral runs, so it stays empty when the bridge refuses a path before running.
    std::optional<fs::path> sourceURL;

    // Records the locale, replays the scripted events through the handler in order, then answers
    // the fixed document for the requested session. The expectation on eventHandler checks that
    // the bridge passes a handler even when the request has no sink.
    TranscribeRunResult transcribeSession(const std::string& sessionID, const std::optional<TranscribeLocale>& locale,
                                          std::optional<std::int64_t>, const TranscribeEventHandler& eventHandler,
                                          std::stop_token) override {
        requestedLocale = locale;
        EXPECT_TRUE(eventHandler);
        for (const auto& event : events) eventHandler(event);
        TranscribeRunResult result;
        result.document = oneSegmentDocument(sessionID);
        return result;
    }

    // Same as the session run, but it also keeps the source path and always answers with the
    // session ID "ephemeral".
    TranscriptDocument transcribeEphemeral(const fs::path& source, const std::optional<TranscribeLocale>& locale,
                                           std::optional<std::int64_t>, const TranscribeEventHandler& eventHandler,
                                           std::stop_token) override {
        sourceURL = source;
        requestedLocale = locale;
        EXPECT_TRUE(eventHandler);
        for (const auto& event : events) eventHandler(event);
        return oneSegmentDocument("ephemeral");
    }
};

// Answers the same result on every call after replaying its events. calls lets a test prove that
// the bridge refused a request before reaching the service.
class FakeSummary final : public RecordingSummaryServicing {
public:
    explicit FakeSummary(RecordingSummaryRunResult result, std::vector<RecordingSummaryEvent> events = {})
        : result_(std::move(result)), events_(std::move(events)) {}
    int calls = 0;

    RecordingSummaryRunResult generateSummary(const std::string&, bool, host::Date,
                                              const RecordingSummaryEventHandler& eventHandler) override {
        ++calls;
        for (const auto& event : events_) eventHandler(event);
        return result_;
    }

private:
    RecordingSummaryRunResult result_;
    std::vector<RecordingSummaryEvent> events_;
};

// Each test gets its own temporary directory, a real store under "Recordings", and a shared fake
// transcription service.
class OperationHandlersTest : public ::testing::Test {
protected:
    // Downloads is created because it is the only folder the bridge allows for both source audio
    // and outputs.
    OperationHandlersTest() : store_(std::make_shared<RecordingStore>(dir_ / "Recordings")) {
        fs::create_directories(downloads());
    }

    fs::path downloads() const { return dir_ / "Downloads"; }

    // One fake serves both session and ephemeral transcription, so requestedLocale reflects
    // whichever ran last. The summary service stays null unless a test supplies one.
    KestovyCLIRequestBridge makeBridge(std::shared_ptr<RecordingSummaryServicing> summary = nullptr) {
        KestovyCLIRequestBridge::Options options;
        options.allowedCLIOutputDirectories = {{downloads()}};
        options.allowedCLISourceAudioDirectories = {{downloads()}};
        options.transcriptionService = transcription_;
        options.ephemeralTranscriptionService = transcription_;
        options.summaryService = std::move(summary);
        return KestovyCLIRequestBridge(store_, std::move(options));
    }

    // The response, with every notification before it collected.
    json ask(const KestovyCLIRequestBridge& bridge, const std::string& line, std::vector<json>* notifications = nullptr) {
        KestovyCLIRequestBridge::NotificationSink sink;
        // With no vector the sink stays empty, which exercises the bridge's path without
        // notifications.
        if (notifications) sink = [notifications](std::string_view n) { notifications->push_back(json::parse(n)); };
        return json::parse(bridge.handleRequest(line, sink));
    }

    // Builds a transcribe.ephemeral request with id 5, which is why the error expectations in the
    // path tests use 5. out_path is sent only when given.
    std::string ephemeral(const std::string& path, const std::optional<std::string>& outPath = std::nullopt) {
        json params{{"path", path}};
        if (outPath) params["out_path"] = *outPath;
        return json{{"jsonrpc", "2.0"}, {"id", 5}, {"method", "transcribe.ephemeral"}, {"params", params}}.dump();
    }

    void createSession(const std::string& id) {
        store_->create(id, RecordingStatus::ready, RecordingStorageLocation::local, host::Date(1'700'000'000));
    }

    // Every error answer has this shape: numeric code, message, and data.reason naming the kind of
    // error.
    static json error(std::int64_t id, std::int64_t code, const std::string& message, const std::string& reason) {
        return {{"jsonrpc", "2.0"},
                {"id", id},
                {"error", {{"code", code}, {"message", message}, {"data", {{"reason", reason}}}}}};
    }

    // dir_ is declared before store_, and members are built in declaration order, so the temporary
    // folder exists before the store's initializer uses it.
    TempDirectory dir_;
    std::shared_ptr<RecordingStore> store_;
    std::shared_ptr<FakeTranscription> transcription_ = std::make_shared<FakeTranscription>();
};

// Rounding traced through the cases: 0.125 gives 12.5 and then 13; 0.004 gives 0; -0.005 gives
// -0.5 and then -1, rounding away from zero. 1.5 gives 150 unclamped, while NaN, infinity and
// 1e300 (1e302 percent, beyond any integer) leave "percent" out.
TEST_F(OperationHandlersTest, ProgressPercentsAreRoundedHalvesAwayFromZeroAndNeverInvented) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        TranscribeEvent event;
        json params;
    };
    const std::vector<Case> cases{
        {TranscribeEvent::preparingSpeechRecognition(0.125), {{"phase", "speech_setup"}, {"percent", 13}}},
        {TranscribeEvent::transcribing(0.004), {{"phase", "transcribing"}, {"percent", 0}}},
        {TranscribeEvent::transcribing(-0.005), {{"phase", "transcribing"}, {"percent", -1}}},
        {TranscribeEvent::transcribing(1.5), {{"phase", "transcribing"}, {"percent", 150}}},  // not clamped
        {TranscribeEvent::transcribing(nan), {{"phase", "transcribing"}}},
        {TranscribeEvent::transcribing(inf), {{"phase", "transcribing"}}},
        {TranscribeEvent::transcribing(1e300), {{"phase", "transcribing"}}},
        {TranscribeEvent::preprocessingAudio(std::nullopt, std::nullopt), {{"phase", "preprocessing_audio"}}},
        {TranscribeEvent::preprocessingAudio("mic", 1.0),
         {{"phase", "preprocessing_audio"}, {"percent", 100}, {"channel", "mic"}}},
    };
    // Each event is sent for request 7 and must produce exactly one notification; the expected
    // params are completed with request_id before comparing.
    for (const Case& c : cases) {
        std::vector<json> sent;
        KestovyCLIRequestBridge::sendTranscribeNotification(
            7, c.event, [&sent](std::string_view n) { sent.push_back(json::parse(n)); });
        json params = c.params;
        params["request_id"] = 7;
        EXPECT_EQ(sent, std::vector<json>({{{"jsonrpc", "2.0"},
                                            {"method", "recordings.transcribe.progress"},
                                            {"params", params}}}))
            << c.params;
    }
    // A sink that fails loses its notification; the caller goes on.
    EXPECT_NO_THROW(KestovyCLIRequestBridge::sendTranscribeNotification(
        7, TranscribeEvent::completed(), [](std::string_view) { throw std::runtime_error("gone"); }));
}

// The three locales cover none, a plain tag, and one padded with spaces, which must reach the
// service unchanged. Session IDs are never created in the store here, yet the fake still answers
// with a result.
TEST_F(OperationHandlersTest, TranscribePassesTheLocaleAsSentAndAnswersTheTranscript) {
    const std::string id = "20250102-030405-1A2B3C4D";
    transcription_->events = {TranscribeEvent::preparing(), TranscribeEvent::transcribing(0.5),
                              TranscribeEvent::completed()};
    const auto bridge = makeBridge();
    for (const std::optional<std::string>& locale :
         {std::optional<std::string>(), std::optional<std::string>("en-US"), std::optional<std::string>(" ja-JP ")}) {
        json params{{"session_id", id}};
        if (locale) params["locale"] = *locale;
        std::vector<json> notifications;
        // A new vector is used for each locale, so the three notifications counted are those of
        // this run alone.
        const json response = ask(
            bridge, json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "recordings.transcribe"}, {"params", params}}.dump(),
            &notifications);
        ASSERT_TRUE(response.contains("result")) << response;
        EXPECT_EQ(response["result"]["session_id"], id);
        EXPECT_EQ(response["result"]["transcript"]["segments"][0]["text"], "こんにちは");
        ASSERT_TRUE(transcription_->requestedLocale);
        EXPECT_EQ(*transcription_->requestedLocale,
                  locale ? std::optional<TranscribeLocale>(TranscribeLocale{*locale}) : std::nullopt);
        // Three scripted events give three notifications; the middle one, transcribing(0.5),
        // carries 50.
        ASSERT_EQ(notifications.size(), 3u);
        EXPECT_EQ(notifications[1]["params"]["percent"], 50);
    }
    // Without a sink the run is the same and nothing is sent.
    EXPECT_TRUE(ask(bridge, R"({"jsonrpc":"2.0","id":2,"method":"recordings.transcribe","params":{"session_id":"x"}})")
                    .contains("result"));
}

// Generated and alreadyExists runs that carry a document answer with the summary's Markdown.
// Keeping the existing summary answers without a summary, and every other skip or failure becomes
// a -32000 operation error with a fixed message.
TEST_F(OperationHandlersTest, SummaryOutcomesMapToResultsOrOperationErrors) {
    const std::string id = "20250102-030405-1A2B3C4D";
    createSession(id);
    RecordingSummaryDocument existing;
    existing.sessionID = id;
    existing.final.markdown = "# 要約";
    using S = RecordingSummaryRunStatus;
    struct Case {
        RecordingSummaryRunResult run;
        json expected;
    };
    // The summary key is added only for runs that carry a document; the other cases build results
    // without one.
    const auto result = [&](const std::string& status, bool withSummary) {
        json r{{"session_id", id}, {"status", status}};
        if (withSummary) r["summary"] = {{"markdown", "# 要約"}};
        return json{{"jsonrpc", "2.0"}, {"id", 3}, {"result", r}};
    };
    const std::vector<Case> cases{
        {RecordingSummaryRunResult(S::generated(), std::nullopt, existing), result("Summary saved", true)},
        {RecordingSummaryRunResult(S::skipped(RecordingSummarySkipReason::alreadyExists), std::nullopt, existing),
         result("Summary already exists", true)},
        {RecordingSummaryRunResult(S::skipped(RecordingSummarySkipReason::keptExistingAfterRegenerationFailure)),
         result("Existing summary kept because regenerated summary was lower quality", false)},
        {RecordingSummaryRunResult(S::skipped(RecordingSummarySkipReason::alreadySummarizing)),
         error(3, -32000, "Summary is already running", "operation")},
        {RecordingSummaryRunResult(S::skipped(RecordingSummarySkipReason::transcriptTooShort)),
         error(3, -32000, "Transcript is too short for summary", "operation")},
        {RecordingSummaryRunResult(S::failed(RecordingSummaryFailureReason::transcriptMissing)),
         error(3, -32000, "Transcript is missing", "operation")},
        {RecordingSummaryRunResult(S::failed(RecordingSummaryFailureReason::transcriptUnreadable)),
         error(3, -32000, "Transcript could not be read", "operation")},
        {RecordingSummaryRunResult(S::failed(RecordingSummaryFailureReason::modelUnavailable)),
         error(3, -32000, "Summary model is unavailable", "operation")},
        {RecordingSummaryRunResult(S::failed(RecordingSummaryFailureReason::summaryGenerationFailed)),
         error(3, -32000, "Summary could not be generated", "operation")},
        {RecordingSummaryRunResult(S::failed(RecordingSummaryFailureReason::summaryWriteFailed)),
         error(3, -32000, "Summary could not be written", "operation")},
    };
    // force is true, so the requests differ only in the run result that the fake answers.
    const std::string request =
        R"({"jsonrpc":"2.0","id":3,"method":"recordings.summarize","params":{"session_id":")" + id +
        R"(","force":true}})";
    for (const Case& c : cases) {
        // A new bridge and fake are built per case because FakeSummary answers one fixed result.
        const json response = ask(makeBridge(std::make_shared<FakeSummary>(c.run)), request);
        // Only the Markdown of the summary is compared.
        json got = response;
        if (got.contains("result") && got["result"].contains("summary")) {
            got["result"]["summary"] = {{"markdown", got["result"]["summary"]["markdown"]}};
        }
        EXPECT_EQ(got, c.expected) << c.run.status.message();
    }

    // An unknown session is answered before the service is asked; "force" is required.
    auto summary = std::make_shared<FakeSummary>(RecordingSummaryRunResult(S::generated()));
    const auto bridge = makeBridge(summary);
    EXPECT_EQ(ask(bridge, R"({"jsonrpc":"2.0","id":3,"method":"recordings.summarize","params":{"session_id":")"
                          "20250101-000000-AAAAAAAA" R"(","force":false}})"),
              error(3, -32004, "20250101-000000-AAAAAAAA", "not_found"));
    EXPECT_EQ(ask(bridge, R"({"jsonrpc":"2.0","id":3,"method":"recordings.summarize","params":{"session_id":")" + id +
                              R"("}})")["error"]["code"],
              -32603);
    EXPECT_EQ(summary->calls, 0);
}

// Summary events map onto transcribe progress messages: preparing gives 5. Chunk 1 of 3 gives 33
// (33.3), 2 of 3 gives 67 (66.7), and 3 of 3 gives 100, while 0 of 0 gives no percent instead of
// dividing by zero. A failed event becomes an error diagnostic, but the response is still a result
// because the run itself is generated.
TEST_F(OperationHandlersTest, SummaryProgressGoesOutBeforeTheResponse) {
    const std::string id = "20250101-000000-AAAAAAAA";
    createSession(id);
    using Kind = RecordingSummaryEvent::Kind;
    const auto bridge = makeBridge(std::make_shared<FakeSummary>(
        RecordingSummaryRunResult(RecordingSummaryRunStatus::generated()),
        std::vector<RecordingSummaryEvent>{RecordingSummaryEvent::of(Kind::preparing),
                                           RecordingSummaryEvent::generatingChunks(1, 3),
                                           RecordingSummaryEvent::generatingChunks(2, 3),
                                           RecordingSummaryEvent::generatingChunks(3, 3),
                                           RecordingSummaryEvent::generatingChunks(0, 0),
                                           RecordingSummaryEvent::failed("model said no")}));
    std::vector<json> notifications;
    const json response = ask(bridge,
                              R"({"jsonrpc":"2.0","id":4,"method":"recordings.summarize","params":{"session_id":")" +
                                  id + R"(","force":true}})",
                              &notifications);
    EXPECT_TRUE(response.contains("result")) << response;
    const auto progress = [](const std::string& phase, std::optional<int> percent) {
        json params{{"request_id", 4}, {"phase", phase}};
        if (percent) params["percent"] = *percent;
        return json{{"jsonrpc", "2.0"}, {"method", "recordings.transcribe.progress"}, {"params", params}};
    };
    EXPECT_EQ(notifications,
              (std::vector<json>{
                  progress("preparing", 5), progress("summarizing_chunks", 33), progress("summarizing_chunks", 67),
                  progress("summarizing_chunks", 100), progress("summarizing_chunks", std::nullopt),
                  json{{"jsonrpc", "2.0"},
                       {"method", "recordings.transcribe.diagnostic"},
                       {"params", {{"request_id", 4}, {"severity", "error"}, {"message", "model said no"}}}}}));
}

// An out_path of only spaces counts as absent, so the transcript comes back inline with counts
// taken from the fixed document. No locale was sent, so the service receives none.
TEST_F(OperationHandlersTest, EphemeralTranscriptsComeBackInlineOrAsAFile) {
    writeFile(downloads() / "talk.wav", "RIFF");
    const auto bridge = makeBridge();
    const std::string source = (downloads() / "talk.wav").string();

    json response = ask(bridge, ephemeral(source, std::string("   ")));
    ASSERT_TRUE(response.contains("result")) << response;
    EXPECT_EQ(response["result"]["source_path"], source);
    EXPECT_EQ(response["result"]["transcript"]["segments"][0]["text"], "こんにちは");
    EXPECT_FALSE(response["result"].contains("out_path"));
    EXPECT_EQ(response["result"]["segments"], 1);
    EXPECT_EQ(response["result"]["diagnostics"], 1);
    EXPECT_EQ(response["result"]["duration"], 2.5);
    EXPECT_EQ(transcription_->sourceURL, downloads() / "talk.wav");
    ASSERT_TRUE(transcription_->requestedLocale);
    EXPECT_EQ(*transcription_->requestedLocale, std::nullopt);

    // Missing folders are made and an existing file is replaced.
    const fs::path out = downloads() / "new/deeper/t.json";
    // The folder is made here only so that an existing file can be planted and then replaced.
    fs::create_directories(out.parent_path());
    writeFile(out, "old");
    // Surrounding spaces and a "./" component are removed: the answer names the normalized path,
    // and the file decodes to the document the fake returned.
    response = ask(bridge, ephemeral(source, " " + (downloads() / "new/./deeper/t.json").string() + " "));
    ASSERT_TRUE(response.contains("result")) << response;
    EXPECT_EQ(response["result"]["out_path"], out.string());
    EXPECT_FALSE(response["result"].contains("transcript"));
    EXPECT_EQ(KestovyJSON::makeDecoder().decode<TranscriptDocument>(readFile(out)), oneSegmentDocument("ephemeral"));
    // With the whole "new" tree removed, the same request must create the missing folders again.
    fs::remove_all(downloads() / "new");
    EXPECT_TRUE(ask(bridge, ephemeral(source, out.string())).contains("result"));
    EXPECT_TRUE(fs::is_regular_file(out));
}

// Every refusal here comes before the service runs, which the empty sourceURL at the end confirms.
TEST_F(OperationHandlersTest, EphemeralPathsAreCheckedBeforeAnyRun) {
    writeFile(downloads() / "talk.wav", "RIFF");
    writeFile(dir_ / "outside.wav", "RIFF");
    fs::create_symlink(dir_ / "outside.wav", downloads() / "link.wav");
    const auto bridge = makeBridge();
    const std::string source = (downloads() / "talk.wav").string();
    // A blank path is refused as not absolute, a ".txt" output is refused by extension, and a
    // trailing slash is refused as not naming a file; all three are -32602 protocol errors.
    EXPECT_EQ(ask(bridge, ephemeral("   ")), error(5, -32602, "Transcription source path must be absolute.", "protocol"));
    EXPECT_EQ(ask(bridge, ephemeral(source, (downloads() / "t.txt").string())),
              error(5, -32602, "Output file extension must be one of: json.", "protocol"));
    EXPECT_EQ(ask(bridge, ephemeral(source, downloads().string() + "/"))["error"]["message"],
              "Output path must be a file.");
    // A file outside Downloads and a link inside Downloads whose target lies outside are both
    // refused, so the check looks past the link to its target.
    for (const fs::path& refused : {dir_ / "outside.wav", downloads() / "link.wav"}) {
        const json response = ask(bridge, ephemeral(refused.string()));
        EXPECT_EQ(response["error"]["code"], -32602) << response;
    }
    // A file that is missing inside the allowed folder is an operation error (-32000), not a
    // protocol error.
    const json missing = ask(bridge, ephemeral((downloads() / "gone.wav").string()));
    EXPECT_EQ(missing["error"]["code"], -32000) << missing;
    EXPECT_EQ(missing["error"]["data"]["reason"], "operation");
    EXPECT_FALSE(transcription_->sourceURL);
}

// While the store has an operation open on the session, repair is refused with -32000 and the
// store's own wording in the message.
TEST_F(OperationHandlersTest, RepairRefusesABusySessionWithTheStoresMessage) {
    const std::string id = "20250102-030405-1A2B3C4D";
    createSession(id);
    store_->beginSessionOperation(id, RecordingStoreSessionOperation::transcribing);
    const json response =
        ask(makeBridge(), R"({"jsonrpc":"2.0","id":8,"method":"recordings.repair_mic_clean","params":{"session_id":")" +
                              id + R"("}})");
    EXPECT_EQ(response["error"]["code"], -32000) << response;
    EXPECT_NE(response["error"]["message"].get<std::string>().find("already has an active operation"),
              std::string::npos)
        << response;
    // The operation opened on the session is ended before the test returns.
    store_->endSessionOperation(id, RecordingStoreSessionOperation::transcribing);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy::test
