#include "Host/Crypto/UUID.hpp"
#include "Host/FileSystem/AppFolders.hpp"
#include "Host/FileSystem/FileSystem.hpp"
#include "Host/Time/TimeZone.hpp"
#include "KestovyRecordingStore/RecordingStore.hpp"

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <chrono>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace {

namespace fs = std::filesystem;
using kestovy::Recording;
using kestovy::RecordingStore;

constexpr int recordedSessionCount = 1000;
constexpr int freshSessionCount = 10000;

// A level summary with one bucket per second, as the audio layer writes them.
kestovy::RecordingAudioLevelSummary levelSummary(int seconds) {
    kestovy::RecordingAudioLevelSummary summary;
    summary.sampleRate = 48000;
    summary.channelCount = 1;
    summary.frameCount = static_cast<std::int64_t>(seconds) * 48000;
    summary.durationSeconds = seconds;
    summary.overallRMS = 0.0731;
    summary.peak = 0.912;
    summary.activeRMS = 0.101;
    summary.p95Peak = 0.55;
    summary.activeDurationSeconds = seconds * 0.8;
    summary.audioFileByteCount = summary.frameCount * 2;
    kestovy::RecordingAudioLevelProfile profile;
    profile.bucketDurationSeconds = 1.0;
    for (int i = 0; i < seconds; ++i) {
        profile.buckets.push_back({i, static_cast<std::int64_t>(i) * 48000, 48000, 0.05 + (i % 7) * 0.01,
                                   0.3 + (i % 5) * 0.1});
    }
    summary.levelProfile = profile;
    return summary;
}

// A library of `sessionCount` sessions in a fresh folder inside the private temporary
// folder, removed at exit.
// trackSeconds == 0 gives records as create() leaves them; otherwise each session
// has two tracks of that length with their level profiles, a transcript and notes.
class Library {
public:
    Library(int trackSeconds, int sessionCount) : sessionCount_(sessionCount) {
        std::string folder = (host::privateTemporaryDirectory() / "store-benchmark-XXXXXX").string();
        if (::mkdtemp(folder.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + folder);
        path_ = fs::path(folder) / "Recordings";
        store_ = std::make_unique<RecordingStore>(path_);
        for (int i = 0; i < sessionCount; ++i) {
            const host::Date created = host::Date::fromSecondsSince1970(1735787045.0 + i * 3600);
            const std::string id = RecordingStore::makeSessionID(created, host::UUID::random(),
                                                                 host::TimeZone::utc());
            store_->create(id, kestovy::RecordingStatus::recording, kestovy::RecordingStorageLocation::local,
                           created);
            if (trackSeconds == 0) continue;
            store_->update(id, created, [&](Recording& recording) {
                recording.status = kestovy::RecordingStatus::transcribed;
                recording.startedAt = created;
                recording.stoppedAt = created.addingSeconds(trackSeconds);
                recording.durationSeconds = trackSeconds;
                recording.audio.relativePath = "mic.m4a";
                recording.audio.sampleRate = 48000;
                recording.audio.channelCount = 1;
                recording.audio.framesWritten = static_cast<std::int64_t>(trackSeconds) * 48000;
                recording.audio.durationSeconds = trackSeconds;
                recording.artifacts.micAudioPath = "mic.m4a";
                recording.artifacts.speakerAudioPath = "speaker.m4a";
                recording.artifacts.audioLevelSummaries["mic.m4a"] = levelSummary(trackSeconds);
                recording.artifacts.audioLevelSummaries["speaker.m4a"] = levelSummary(trackSeconds);
                recording.artifacts.transcript =
                    kestovy::RecordingTranscriptArtifacts{"transcript.json", created.addingSeconds(900)};
                recording.captureDiagnostics.notes = {"マイク音声と PC 音声を文字起こししました。",
                                                      "重複する 3 件のセグメントを除外しました。"};
            });
        }
        // A library's records are mostly old; the store reads again those written in
        // the last second, so the records are dated back as a library's would be.
        for (const host::DirectoryEntry& entry : host::listDirectory(path_)) {
            fs::last_write_time(path_ / entry.name / "metadata.json",
                                fs::file_time_type::clock::now() - std::chrono::hours(1));
        }
    }
    ~Library() {
        std::error_code ignored;
        fs::remove_all(path_.parent_path(), ignored);
    }

    RecordingStore& store() { return *store_; }
    const fs::path& path() const { return path_; }
    int sessionCount() const { return sessionCount_; }

private:
    int sessionCount_;
    fs::path path_;
    std::unique_ptr<RecordingStore> store_;
};

Library& library(int trackSeconds) {
    if (trackSeconds == 0) {
        static Library fresh(0, freshSessionCount);
        return fresh;
    }
    static Library recorded(300, recordedSessionCount);
    return recorded;
}

void BM_List(benchmark::State& state) {
    Library& lib = library(static_cast<int>(state.range(0)));
    std::size_t listed = 0;
    for (auto _ : state) {
        const kestovy::RecordingListResult result = lib.store().list();
        listed = result.sessions.size();
        benchmark::DoNotOptimize(listed);
    }
    if (listed != static_cast<std::size_t>(lib.sessionCount())) state.SkipWithError("list() lost sessions");
    state.counters["sessions"] = static_cast<double>(listed);
}
// 0: 10,000 records as created; 300: 1,000 with two 5-minute tracks with per-second
// level profiles.
BENCHMARK(BM_List)->Arg(0)->Arg(300)->Unit(benchmark::kMillisecond);

// The first listing of a store: every record read and decoded, none remembered from
// an earlier listing (BM_List measures the listings after it).
void BM_ListFirst(benchmark::State& state) {
    Library& lib = library(static_cast<int>(state.range(0)));
    std::size_t listed = 0;
    for (auto _ : state) {
        RecordingStore store(lib.path());
        const kestovy::RecordingListResult result = store.list();
        listed = result.sessions.size();
        benchmark::DoNotOptimize(listed);
    }
    if (listed != static_cast<std::size_t>(lib.sessionCount())) state.SkipWithError("list() lost sessions");
}
BENCHMARK(BM_ListFirst)->Arg(0)->Arg(300)->Unit(benchmark::kMillisecond);

// Reference in the same process: only reading the same record files, the floor any
// listing that opens every record must pay.
void BM_ReadRecordFilesReference(benchmark::State& state) {
    Library& lib = library(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        std::size_t bytes = 0;
        for (const host::DirectoryEntry& entry : host::listDirectory(lib.path())) {
            bytes += host::readFileContents(lib.path() / entry.name / "metadata.json").size();
        }
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(BM_ReadRecordFilesReference)->Arg(0)->Arg(300)->Unit(benchmark::kMillisecond);

// Reference: reading the same files and parsing each into simdjson's DOM, the bar
// list() is held to (it also decodes every record and checks it).
void BM_SimdjsonDOMReference(benchmark::State& state) {
    Library& lib = library(static_cast<int>(state.range(0)));
    simdjson::dom::parser parser;
    for (auto _ : state) {
        std::size_t elements = 0;
        for (const host::DirectoryEntry& entry : host::listDirectory(lib.path())) {
            const simdjson::padded_string text(
                host::readFileContents(lib.path() / entry.name / "metadata.json"));
            simdjson::dom::element root;
            if (parser.parse(text).get(root) != simdjson::SUCCESS) state.SkipWithError("unparsable record");
            elements += root.is_object() ? 1 : 0;
        }
        benchmark::DoNotOptimize(elements);
    }
}
BENCHMARK(BM_SimdjsonDOMReference)->Arg(0)->Arg(300)->Unit(benchmark::kMillisecond);

// CPU time of every thread of the process so far.
double processCPUSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The first listing of a library made elsewhere, named by KESTOVY_BENCH_LIBRARY (e.g. the
// 10,000 sessions of the application's start benchmark, kept with its
// KESTOVY_BENCH_LIBRARY_HOME), against reading its record files: what the listing adds to
// a start beyond the reads. Registered only when a library is named.
//
// With `kept`, each store takes the records from the listing an earlier store kept, as
// the application's starts after the first do (made here once, before the timing).
void BM_ListFirstOfGivenLibrary(benchmark::State& state, const fs::path& given, bool kept) {
    std::optional<fs::path> keptIn;
    if (kept) {
        std::string folder = (host::privateTemporaryDirectory() / "kept-listing-XXXXXX").string();
        if (::mkdtemp(folder.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + folder);
        keptIn = fs::path(folder) / "Recordings.listing";
        RecordingStore keeping(given);
        keeping.keepListingIn(*keptIn);
        keeping.sessionCount();
        keeping.waitForFolderWatches();
    }
    std::size_t listed = 0;
    const double cpuBefore = processCPUSeconds();
    for (auto _ : state) {
        RecordingStore store(given);
        if (keptIn) store.keepListingIn(*keptIn);
        listed = store.sessionCount();
        benchmark::DoNotOptimize(listed);
    }
    state.counters["sessions"] = static_cast<double>(listed);
    // The listing reads on several threads: the CPU of all of them, a listing.
    state.counters["process_cpu_ms"] =
        (processCPUSeconds() - cpuBefore) * 1000 / static_cast<double>(state.iterations());
    if (keptIn) {
        std::error_code ignored;
        fs::remove_all(keptIn->parent_path(), ignored);
    }
}

void BM_ReadGivenLibraryFilesReference(benchmark::State& state, const fs::path& given) {
    for (auto _ : state) {
        std::size_t bytes = 0;
        for (const host::DirectoryEntry& entry : host::listDirectory(given)) {
            bytes += host::readFileContents(given / entry.name / "metadata.json").size();
        }
        benchmark::DoNotOptimize(bytes);
    }
}

const bool givenLibraryRegistered = [] {
    const char* given = std::getenv("KESTOVY_BENCH_LIBRARY");
    if (given == nullptr || *given == '\0') return false;
    benchmark::RegisterBenchmark("BM_ListFirstOfGivenLibrary", BM_ListFirstOfGivenLibrary, fs::path(given), false)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_ListFirstOfGivenLibraryFromKeptListing", BM_ListFirstOfGivenLibrary,
                                 fs::path(given), true)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_ReadGivenLibraryFilesReference", BM_ReadGivenLibraryFilesReference,
                                 fs::path(given))
        ->Unit(benchmark::kMillisecond);
    return true;
}();

}  // namespace

BENCHMARK_MAIN();
