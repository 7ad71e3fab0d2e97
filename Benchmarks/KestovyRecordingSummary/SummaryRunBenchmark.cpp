// The whole summary run over a two-hour transcript with an instant model, and the
// chat-completions adapter against a loopback server.

#include "Host/Concurrency/ThreadPool.hpp"
#include "Host/FileSystem/FileSystem.hpp"
#include "Host/Process/HeapTrim.hpp"
#include "Host/LanguageModel/LanguageModel.hpp"
#include "KestovyCore/KestovyJSON.hpp"
#include "KestovyRecordingStore/RecordingStore.hpp"
#include "KestovyRecordingSummary/FoundationModelsMeetingSummaryGenerator.hpp"
#include "KestovyRecordingSummary/RecordingSummaryService.hpp"
#include "KestovyRecordingTranscribe/TranscriptCrossChannelDuplicateFilter.hpp"
#include "Support/LoopbackHttpServer.hpp"

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using namespace kestovy;

// 20,000 segments of about 1 KB each: a 20 MB transcript.json.
TranscriptDocument bigMeeting() {
    TranscriptDocument document;
    document.sessionID = "20250102-030405-1A2B3C4D";
    const std::string filler =
        "We reviewed the quarterly budget, the hiring plan and the release schedule in some detail. ";
    for (int i = 0; i < 20000; ++i) {
        TranscriptSegment s;
        s.id = "seg-" + std::to_string(i);
        s.channelID = i % 2 == 0 ? "mic" : "system";
        s.startTime = i * 0.36;
        s.endTime = s.startTime + 0.3;
        for (int k = 0; k < 11; ++k) s.text += filler;
        s.text += '#';
        s.text += std::to_string(i);
        document.segments.push_back(std::move(s));
    }
    return document;
}

long statusKilobytes(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + std::string(field).size(), nullptr, 10);
    return 0;
}

// The resident memory one call adds at its peak. Freed heap pages are returned first, so
// the call cannot hide in pages an earlier one left behind. Timed iterations run after
// it on the warm heap, as a long-running application's would.
template <class Call>
long peakKilobytesOf(const Call& call) {
    ::malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    const long base = statusKilobytes("VmRSS:");
    benchmark::DoNotOptimize(call());
    return statusKilobytes("VmHWM:") - base;
}

struct Library {
    std::filesystem::path root;
    std::unique_ptr<RecordingStore> store;
    const std::string id = "20250102-030405-1A2B3C4D";
    std::uintmax_t transcriptBytes = 0;

    Library() {
        char pattern[] = "/tmp/kestovy-summary-bench-XXXXXX";
        root = ::mkdtemp(pattern);
        store = std::make_unique<RecordingStore>(root);
        const auto now = host::Date::fromSecondsSince1970(1735787045);
        store->create(id, RecordingStatus::transcribed, RecordingStorageLocation::local, now);
        const auto path = store->artifactURL(id, "transcript.json");
        host::writeFileAtomically(path, KestovyJSON::makeEncoder(true).encode(bigMeeting()));
        transcriptBytes = std::filesystem::file_size(path);
        store->update(id, now, [&](Recording& r) { r.artifacts.transcript = RecordingTranscriptArtifacts{"transcript.json", now}; });
    }
    ~Library() { std::filesystem::remove_all(root); }
};

std::shared_ptr<host::ScriptedLanguageModel> instantModel() {
    return std::make_shared<host::ScriptedLanguageModel>([](const host::ScriptedLanguageModel::Call& call, std::size_t) {
        return call.options.maximumResponseTokens == 420
                   ? std::string("KEY POINTS:\n- quarterly budget\n- hiring plan\nRISKS:\n- release schedule")
                   : std::string("TITLE: Quarterly budget\nOVERVIEW:\nThe team reviewed the quarterly budget and "
                                 "the hiring plan.\nDECISIONS:\n- quarterly budget reviewed");
    });
}

// Argument 0: a language detector that answers at once; 1: the application's, which
// reads the whole transcript (the generator, its retry and the outline each ask it).
void BM_SummaryRunTwoHours(benchmark::State& state) {
    static Library library;
    const auto detector = state.range(0) == 0 ? TranscriptPrimaryLanguageDetector([](const TranscriptDocument&) {
        return std::optional<std::string>("en");
    })
                                              : transcriptLanguageDetector();
    const auto generator =
        std::make_shared<FoundationModelsMeetingSummaryGenerator>(instantModel(), 0.15, std::nullopt, detector);
    RecordingSummaryService service(*library.store, generator, nullptr, nullptr, detector);
    const auto run = [&] { return service.generateSummary(library.id, true, host::Date::fromSecondsSince1970(1735790000)); };
    const long peakOverBase = peakKilobytesOf(run);
    for (auto _ : state) {
        if (run().status != RecordingSummaryRunStatus::generated()) state.SkipWithError("run did not generate");
    }
    state.counters["transcriptMB"] = static_cast<double>(library.transcriptBytes) / 1e6;
    state.counters["peakMB"] = static_cast<double>(peakOverBase) * 1024 / 1e6;
    state.counters["peak/file"] = static_cast<double>(peakOverBase) * 1024 / static_cast<double>(library.transcriptBytes);
}
BENCHMARK(BM_SummaryRunTwoHours)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);

// Ten summary runs of the two-hour meeting on a pool of workers, as the application runs
// them over a day, with its heap set up as the application sets it: resident memory
// after the last against after the first. (The setting stays for the rest of the
// process; run this one alone for its figure.)
void BM_TenSummaryRunsOnWorkers(benchmark::State& state) {
    host::useOneHeapArena();
    static Library library;
    const auto detector = transcriptLanguageDetector();
    const auto generator =
        std::make_shared<FoundationModelsMeetingSummaryGenerator>(instantModel(), 0.15, std::nullopt, detector);
    RecordingSummaryService service(*library.store, generator, nullptr, nullptr, detector);
    host::ThreadPool workers(4);
    long first = 0;
    long last = 0;
    for (auto _ : state) {
        for (int run = 0; run < 10; ++run) {
            const auto result = workers
                                    .submit([&] {
                                        return service.generateSummary(library.id, true,
                                                                       host::Date::fromSecondsSince1970(1735790000));
                                    })
                                    .get();
            if (result.status != RecordingSummaryRunStatus::generated()) state.SkipWithError("run did not generate");
            (run == 0 ? first : last) = statusKilobytes("VmRSS:");
        }
    }
    state.counters["rss_after_first_MB"] = static_cast<double>(first) / 1024;
    state.counters["rss_after_last_MB"] = static_cast<double>(last) / 1024;
    state.counters["rss_growth_MB"] = static_cast<double>(last - first) / 1024;
}
BENCHMARK(BM_TenSummaryRunsOnWorkers)->Unit(benchmark::kMillisecond)->Iterations(1);

// What the run spends reading transcript.json, to subtract from the run.
void BM_TranscriptDecodeTwoHours(benchmark::State& state) {
    static Library library;
    const auto path = library.store->artifactURL(library.id, "transcript.json");
    const auto decode = [&] { return KestovyJSON::makeDecoder().decode<TranscriptDocument>(host::readRegularFile(path)); };
    const long peakOverBase = peakKilobytesOf(decode);
    for (auto _ : state) benchmark::DoNotOptimize(decode());
    state.counters["peak/file"] = static_cast<double>(peakOverBase) * 1024 / static_cast<double>(library.transcriptBytes);
}
BENCHMARK(BM_TranscriptDecodeTwoHours)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ChatCompletionsLoopbackRequest(benchmark::State& state) {
    kestovy::test::LoopbackHttpServer server;
    // The server closes a connection after 5 requests by default; the adapter keeps one open.
    server.server().set_keep_alive_max_count(1000000);
    std::atomic<int> connections{0};
    std::atomic<int> lastPort{-1};
    const std::string reply = R"({"choices":[{"message":{"role":"assistant","content":"KEY POINTS:\n- budget"}}]})";
    server.server().Post("/v1/chat/completions", [&](const httplib::Request& request, httplib::Response& res) {
        if (lastPort.exchange(request.remote_port) != request.remote_port) ++connections;
        res.set_content(reply, "application/json");
    });
    {
        const auto model = host::makeChatCompletionsLanguageModel(
            {server.url("/v1"), "tiny", std::string("k"), std::chrono::seconds(30)});
        const std::string prompt(2000, 'a');
        model->respond("warm up", prompt, {0.15, 420});
        for (auto _ : state) benchmark::DoNotOptimize(model->respond("Summarize.", prompt, {0.15, 420}));
    }
    state.counters["connections"] = connections.load();
}
BENCHMARK(BM_ChatCompletionsLoopbackRequest)->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {

// The run's cross-channel duplicate pass alone, to tell its share of the run.
void BM_DuplicateFilterTwoHours(benchmark::State& state) {
    static const auto document = bigMeeting();
    for (auto _ : state) {
        benchmark::DoNotOptimize(kestovy::TranscriptCrossChannelDuplicateFilter::filter(
            document, kestovy::TranscriptCrossChannelDuplicateFilterPolicy{12, 0.78, 0.78, 0.86}));
    }
}
BENCHMARK(BM_DuplicateFilterTwoHours)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

namespace {

// The production language detector on the whole meeting, which the run asks more than once.
void BM_TranscriptLanguageTwoHours(benchmark::State& state) {
    static const auto document = bigMeeting();
    const auto detector = kestovy::transcriptLanguageDetector();
    for (auto _ : state) benchmark::DoNotOptimize(detector(document));
}
BENCHMARK(BM_TranscriptLanguageTwoHours)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
