// A whole proofreading run of 130 chunks against an instant loopback service, and the
// summary's substitute transcript over a long transcript and a large revision.
#include "KestovyCore/KestovyJSON.hpp"
#include "KestovyCore/Recording.hpp"
#include "KestovyProofreading/APIKeyStore.hpp"
#include "KestovyProofreading/ProofreadingArtifactStore.hpp"
#include "KestovyProofreading/ProofreadingSettingsStore.hpp"
#include "KestovyProofreading/ProofreadingSummaryTranscriptSourceProvider.hpp"
#include "KestovyProofreading/RecordingProofreadingService.hpp"
#include "KestovyRecordingStore/RecordingStore.hpp"
#include "KestovyRecordingTranscribe/TranscriptionDictionaryEntry.hpp"
#include "Host/FileSystem/FileSystem.hpp"
#include "Host/Log/LogSink.hpp"
#include "Host/Net/HttpClient.hpp"

#include <benchmark/benchmark.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

namespace {

using namespace kestovy;

// Supplies no dictionary entries to the service.
struct NoDictionary final : TranscriptionDictionaryProviding {
    std::vector<TranscriptionDictionaryEntry> dictionaryEntries() override { return {}; }
};

std::filesystem::path makeTemporaryFolder() {
    // mkdtemp replaces the six X's with unique characters and creates the folder. On failure the
    // process aborts, since nothing can run without the folder.
    std::string pattern = (std::filesystem::temp_directory_path() / "kestovy-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    return pattern;
}

// The log goes to syslog by default; a benchmark measures the run, not the logger.
struct QuietLog {
    // The capture lasts as long as the QuietLog. Each benchmark declares it first, so it covers
    // setup, the runs and cleanup.
    host::LogCapture capture;
};

void BM_ProofreadingRun130Chunks(benchmark::State& state) {
    QuietLog quiet;
    const auto folder = makeTemporaryFolder();
    std::vector<std::string> texts;
    for (int i = 0; i < 130; ++i) {
        std::string text;
        // Odd texts repeat one two-character word 200 times and even texts repeat the other. The
        // index suffix makes all 130 texts distinct, so a reply can name exactly the texts that a
        // prompt contains.
        for (int k = 0; k < 200; ++k) text += (i % 2) ? "会議" : "議題";
        texts.push_back(text + std::to_string(i) + "。");
    }
    httplib::Server server;
    // The high keep-alive count lets the client reuse a connection across requests, and
    // TCP_NODELAY sends small replies without delay.
    server.set_keep_alive_max_count(100000);
    server.set_tcp_nodelay(true);
    std::mutex mutex;
    std::set<int> ports;
    server.Post("/v1/responses", [&](const httplib::Request& request, httplib::Response& response) {
        // at() throws if the request body has no input field.
        const std::string input = nlohmann::json::parse(request.body).at("input");
        std::string reply;
        // Echoes every known text found in the input, one per line, so the reply repeats the
        // chunk's lines unchanged.
        for (const auto& text : texts) {
            if (input.find(text) != std::string::npos) reply += text + "\n";
        }
        {
            // Handlers can run on server threads, so the port set is guarded by the mutex. Its
            // size is the number of distinct client ports seen, reported as connections.
            std::lock_guard lock(mutex);
            ports.insert(request.remote_port);
        }
        response.set_content(nlohmann::json{{"output_text", reply}}.dump(), "application/json");
    });
    // Binds a free port on the loopback address.
    const int port = server.bind_to_any_port("127.0.0.1");
    // Listening runs on its own thread. The loop after it waits until the server is running, so
    // the first request cannot arrive before the server is ready.
    std::thread serving([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::yield();
    const std::string base = "http://127.0.0.1:" + std::to_string(port);

    auto store = std::make_shared<RecordingStore>(folder / "Recordings");
    auto settings = std::make_shared<ProofreadingSettingsStore>(folder / "settings" / "proofreading-settings.json");
    auto profile = ProofreadingSettingsStore::defaultProfile({});
    // Sets 500-character chunks and no surrounding context; the saved document holds only this
    // profile.
    profile.maxInputCharactersPerChunk = 500;
    profile.useSurroundingContext = false;
    auto document = ProofreadingSettingsStore::defaultDocument({});
    document.profiles = {profile};
    // The settings are saved through the store before the service is built.
    settings->save(document, {});
    auto keys = std::make_shared<InMemoryAPIKeyStore>();
    keys->saveKey("sk-bench", "default");
    const std::string session = "20250101-000000-BBBBBBBB";
    // The session is created in the ready state with a default storage location.
    store->create(session, RecordingStatus::ready, RecordingStorageLocation{}, {});
    TranscriptDocument transcript;
    transcript.sessionID = session;
    transcript.channels["mic"].locale = "ja-JP";
    for (std::size_t i = 0; i < texts.size(); ++i) {
        TranscriptSegment s;
        s.id = "s" + std::to_string(i);
        s.channelID = "mic";
        // Segments are 10 s apart and each is 5 s long.
        s.startTime = double(i) * 10;
        s.endTime = s.startTime + 5;
        s.text = texts[i];
        transcript.segments.push_back(s);
    }
    // The transcript file is written first and the recording is pointed at it afterwards, so the
    // session only ever names a file that exists.
    host::writeFileAtomically(store->artifactURL(session, "transcript.json"), KestovyJSON::makeEncoder(true).encode(transcript));
    store->update(session, {}, [](Recording& r) { r.artifacts.transcript = RecordingTranscriptArtifacts{"transcript.json", {}}; });

    host::HttpClientOptions options;
    options.insecureLoopbackBase = base;
    auto client = std::make_shared<DefaultProofreadingProviderClient>(std::make_shared<host::HttpClient>(options),
                                                                      ProofreadingProviderEndpoints::allAt(base));
    std::shared_ptr<const ProofreadingProviderClient> used = client;
    // Argument 0 swaps in a mock client that builds the same reply in process. The server still
    // runs but receives no requests, so connections reports 0.
    if (state.range(0) == 0) {
        // The same run without the network: what the run itself costs (files, validation).
        used = std::make_shared<MockProofreadingProviderClient>([&](const ProofreadingProviderRequest& request) {
            std::string reply;
            for (const auto& text : texts) {
                if (request.prompt.userInput.find(text) != std::string::npos) reply += text + "\n";
            }
            return reply;
        });
    }
    RecordingProofreadingService service(store, settings, keys, std::make_shared<NoDictionary>(), used);
    for (auto _ : state) {
        // Every iteration proofreads the same session again.
        benchmark::DoNotOptimize(service.proofreadSession(session, std::nullopt, nullptr));
    }
    // ports is read only after all iterations have finished.
    state.counters["connections"] = static_cast<double>(ports.size());
    state.counters["chunks"] = 130;
    // Stop the server, join its thread, then remove the folder.
    server.stop();
    serving.join();
    std::filesystem::remove_all(folder);
}
// Argument 1: over loopback HTTP; 0: an in-process client.
BENCHMARK(BM_ProofreadingRun130Chunks)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_SummarySubstituteTranscript(benchmark::State& state) {
    QuietLog quiet;
    const auto folder = makeTemporaryFolder();
    RecordingStore store(folder / "Recordings");
    const std::string session = "S";
    // The session's directory is created before the revision is written into it.
    std::filesystem::create_directories(store.sessionDirectory(session));
    TranscriptDocument transcript;
    for (int i = 0; i < 15000; ++i) {
        TranscriptSegment s;
        s.id = "seg-" + std::to_string(i);
        s.channelID = "mic";
        // Segments are one second apart and each is 0.9 s long.
        s.startTime = i;
        s.endTime = i + 0.9;
        s.text = "これは会議の発言です。番号" + std::to_string(i);
        transcript.segments.push_back(s);
    }
    ProofreadingRevisionDocument revision;
    revision.revisionID = "r";
    revision.sourceRevisionID = "original";
    // The fingerprint is taken from this same transcript, which is also passed to the provider
    // below.
    revision.transcriptFingerprint = ProofreadingTranscriptFingerprint::make(transcript);
    for (int i = 0; i < 2000; ++i) {
        ProofreadingRevisionSegment s;
        s.segmentID = "seg-" + std::to_string(i * 7);
        // Revision i covers seg-(7i) and seg-(7i+1). Its end time of 7i + 1.9 is where seg-(7i+1)
        // ends: start 7i + 1 plus 0.9.
        s.segmentIDs = std::vector<std::string>{s.segmentID, "seg-" + std::to_string(i * 7 + 1)};
        s.originalText = "これは会議の発言です。";
        s.correctedText = "これは会議での発言です。";
        s.changeType = ProofreadingChangeType::grammar;
        s.endTime = i * 7 + 1.9;
        revision.segments.push_back(s);
    }
    // Written once before the loop, so only transcriptForSummary is timed.
    ProofreadingArtifactStore::writeRevision(revision, session, store);
    const ProofreadingSummaryTranscriptSourceProvider provider;
    for (auto _ : state) {
        benchmark::DoNotOptimize(provider.transcriptForSummary(session, transcript, store));
    }
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_SummarySubstituteTranscript)->Unit(benchmark::kMillisecond);

}  // namespace
