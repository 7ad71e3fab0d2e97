/*
 * Runs a whole-session proofread over HTTP against a loopback server that answers by echoing back
 * each known text found in the request input. The settings allow 500 characters per chunk with no
 * surrounding context, an in-memory store holds the key, and the recording's transcript has six
 * segments. The test checks that every segment comes back, that six requests share one client
 * port, and that usage is summed into the job file. It also checks that the key appears in no file
 * under the temp folder and in no captured log message.
 */
#include "KestovyCore/KestovyJSON.hpp"
#include "KestovyCore/Recording.hpp"
#include "KestovyProofreading/APIKeyStore.hpp"
#include "KestovyProofreading/ProofreadingSettingsStore.hpp"
#include "KestovyProofreading/RecordingProofreadingService.hpp"
#include "KestovyRecordingStore/RecordingStore.hpp"
#include "KestovyRecordingTranscribe/TranscriptionDictionaryEntry.hpp"
#include "Host/FileSystem/FileSystem.hpp"
#include "Host/Log/LogSink.hpp"
#include "Host/Net/HttpClient.hpp"
#include "Support/LoopbackHttpServer.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>

namespace kestovy {
namespace {
namespace KESTOVY_UNITY_ID {

// A provider with no entries, so no dictionary terms take part.
struct NoDictionary final : TranscriptionDictionaryProviding {
    std::vector<TranscriptionDictionaryEntry> dictionaryEntries() override { return {}; }
};

TEST(ProofreadingRunOverHttp, ChunksGoOutOverOneConnectionAndTheKeyStaysOutOfFilesAndLogs) {
    test::TempDirectory temp;
    test::LoopbackHttpServer server;
    const std::string key = "sk-integration-secret";
    std::vector<std::string> texts;
    // Each text is 200 repeats of a two-character word plus its index and a stop, 402 characters.
    // Two texts cannot fit in a 500-character chunk, which is why six requests are expected.
    for (int i = 0; i < 6; ++i) {
        std::string text;
        // Odd and even texts use different words, so neighbouring texts differ beyond their index.
        for (int k = 0; k < 200; ++k) text += (i % 2) ? "会議" : "議題";
        texts.push_back(text + std::to_string(i) + "。");
    }
    std::mutex mutex;
    std::set<int> ports;
    int requests = 0;
    // A long run of requests on one connection is needed for the single-port check at 289.
    server.server().set_keep_alive_max_count(1000);  // the server's default closes after 5
    // The reply lists, one per line, each text found in the input, whatever framing the client
    // puts around it.
    server.server().Post("/v1/responses", [&](const httplib::Request& request, httplib::Response& response) {
        const std::string input = nlohmann::json::parse(request.body).at("input");
        std::string reply;
        for (const auto& text : texts) {
            if (input.find(text) != std::string::npos) reply += text + "\n";
        }
        {
            // The handler runs on server threads, so the shared set and counter are locked.
            std::lock_guard lock(mutex);
            // The client port tells connections apart; a single port means one reused connection.
            ports.insert(request.remote_port);
            ++requests;
        }
        // Each reply reports 10 input and 4 output tokens, so six replies sum to 60 and 24, as
        // checked at 291.
        response.set_content(nlohmann::json{{"output_text", reply}, {"usage", {{"input_tokens", 10}, {"output_tokens", 4}}}}.dump(),
                             "application/json");
    });

    auto store = std::make_shared<RecordingStore>(temp.path() / "Recordings");
    auto settings = std::make_shared<ProofreadingSettingsStore>(temp.path() / "settings" / "proofreading-settings.json");
    auto profile = ProofreadingSettingsStore::defaultProfile({});
    profile.maxInputCharactersPerChunk = 500;
    profile.useSurroundingContext = false;
    auto document = ProofreadingSettingsStore::defaultDocument({});
    document.profiles = {profile};
    settings->save(document, host::Date::fromSecondsSince1970(1'750'000'000));
    auto keys = std::make_shared<InMemoryAPIKeyStore>();
    keys->saveKey(key, "default");

    const std::string session = "20250101-000000-AAAAAAAA";
    store->create(session, RecordingStatus::ready, RecordingStorageLocation{}, host::Date::fromSecondsSince1970(1'750'000'000));
    TranscriptDocument transcript;
    transcript.sessionID = session;
    transcript.channels["mic"].locale = "ja-JP";
    for (std::size_t i = 0; i < texts.size(); ++i) {
        TranscriptSegment s;
        s.id = "s" + std::to_string(i);
        s.channelID = "mic";
        s.startTime = double(i) * 10;
        s.endTime = s.startTime + 5;
        s.text = texts[i];
        transcript.segments.push_back(s);
    }
    // The transcript is written as an artifact file, then the recording is updated to point at it.
    host::writeFileAtomically(store->artifactURL(session, "transcript.json"), KestovyJSON::makeEncoder(true).encode(transcript));
    store->update(session, host::Date::fromSecondsSince1970(1'750'000'000), [](Recording& r) {
        r.artifacts.transcript = RecordingTranscriptArtifacts{"transcript.json", {}};
    });

    host::HttpClientOptions options;
    options.insecureLoopbackBase = server.base();
    // Every provider endpoint is aimed at the loopback server.
    auto client = std::make_shared<DefaultProofreadingProviderClient>(std::make_shared<host::HttpClient>(options),
                                                                      ProofreadingProviderEndpoints::allAt(server.base()));
    RecordingProofreadingService service(store, settings, keys, std::make_shared<NoDictionary>(), client);
    // Collects the log records emitted during the run, for the key check at 297.
    host::LogCapture log;
    const auto result = service.proofreadSession(session, std::nullopt, nullptr);

    EXPECT_EQ(result.revision.segments.size(), texts.size());
    EXPECT_EQ(requests, 6);
    EXPECT_EQ(ports.size(), 1u);  // one connection, reused
    const auto job = nlohmann::json::parse(host::readFileContents(result.jobURL));
    EXPECT_EQ(job["usage"], (nlohmann::json{{"input_tokens", 60}, {"output_tokens", 24}}));
    // Scans every regular file written under the temp folder, including recordings, settings and
    // the job file.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(temp.path())) {
        if (entry.is_regular_file()) {
            EXPECT_EQ(host::readFileContents(entry.path()).find(key), std::string::npos) << entry.path();
        }
    }
    for (const auto& record : log.records()) EXPECT_EQ(record.message.find(key), std::string::npos);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy
