// The application model's hot paths:
// - a level sample taken in on a capture thread beside 15 Hz snapshots: heap
//   allocations and the 99.9th-percentile time of one accept;
// - one pass of the 15 Hz level timer (snapshot, compare, publish, one change heard):
//   allocations and time per pass;
// - the start-up over a library of 1,000 ten-minute sessions: time until the library
//   is published and the executor time spent, beside the store's own listing;
// - reloading and selecting in a library of 1,000 sessions: time on the main thread;
// - a speaker rename in a 10 MB transcript: time until saved and shown again, and
//   the longest the main thread was busy at once; and the steps of such an edit apart;
// - 10,000 stop events applied on the executor;
// - 100,000 transcription events of one run, and a 1 GB model download reported every
//   16 KiB, while the executor turns beside them: its time in all, the turns, the
//   changes heard and the most work ever waiting in its queue.

#include "KestovyAudioIO/AllocationCounter.hpp"

#include "Host/Concurrency/MainExecutor.hpp"
#include "Host/Concurrency/ManualExecutor.hpp"
#include "Host/Concurrency/ThreadPool.hpp"
#include "Host/Defaults/UserDefaults.hpp"
#include "KestovyCore/KestovyJSON.hpp"
#include "Host/FileSystem/FileSystem.hpp"
#include "KestovyPlatform/LaunchAtLogin.hpp"
#include "KestovyRecordingCapture/SystemAudioCapturePermissionRequester.hpp"
#include "KestovyRecordingStore/RecordingStore.hpp"
#include "KestovyRecordingTranscribe/TranscriptionDictionary.hpp"
#include "KestovyUI/Model/AppModel.hpp"
#include "KestovyUI/Model/AppSettingsModel.hpp"
#include "KestovyUI/Model/ContentPreviewBuilder.hpp"
#include "KestovyUI/Model/DiarizationModelAssets.hpp"
#include "KestovyUI/Model/LiveWaveform.hpp"
#include "Support/FakePermissionProviders.hpp"
#include "Support/TempDirectory.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <time.h>

namespace {

using namespace kestovy;
using Clock = std::chrono::steady_clock;

// Times the level handler one call at a time while a second thread takes a snapshot about every
// 1/15 s (66,666,667 ns). Both time vectors are reserved once and only cleared between iterations,
// so recording a time never allocates inside the counted window, and the allocation count covers
// the handler and the clock reads only.
void BM_LevelAcceptBesideSnapshots(benchmark::State& state) {
    auto aggregator = std::make_shared<LiveWaveformAggregator>();
    aggregator->start("session");
    const auto handler = RecordingLevelBridge(aggregator).handler();
    const RecordingLevelSample sample{"session", "mic", 0.1F, 0.3F, host::Date{}};
    std::atomic<bool> stop{false};
    std::thread snapshots([&] {
        while (!stop) {
            benchmark::DoNotOptimize(aggregator->snapshot());
            std::this_thread::sleep_for(std::chrono::nanoseconds(66'666'667));
        }
    });
    constexpr int samplesPerIteration = 200'000;
    // The same timing around nothing, interleaved: on a busy machine the tail is the
    // scheduler's, and this shows how much of it.
    std::vector<std::int64_t> nanoseconds;
    std::vector<std::int64_t> emptyNanoseconds;
    nanoseconds.reserve(samplesPerIteration);
    emptyNanoseconds.reserve(samplesPerIteration);
    std::uint64_t allocations = 0;
    // The vectors are cleared at each iteration, so the percentiles below come from the last
    // iteration's 200,000 samples, while allocations add up over all iterations.
    for (auto _ : state) {
        nanoseconds.clear();
        emptyNanoseconds.clear();
        const auto before = bench::allocationCount();
        for (int i = 0; i < samplesPerIteration; ++i) {
            auto start = Clock::now();
            handler(sample);
            nanoseconds.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
            start = Clock::now();
            benchmark::ClobberMemory();
            emptyNanoseconds.push_back(
                std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
        }
        allocations += bench::allocationCount() - before;
    }
    // The snapshot thread checks the flag only between sleeps, so the join can wait up to one
    // snapshot interval.
    stop = true;
    snapshots.join();
    std::sort(nanoseconds.begin(), nanoseconds.end());
    std::sort(emptyNanoseconds.begin(), emptyNanoseconds.end());
    // Picks the sample at index p × (size − 1), truncated, and converts nanoseconds to
    // microseconds. For 200,000 samples, 0.999 gives index 199,799 and 0.5 gives index 99,999.
    const auto percentile = [](const std::vector<std::int64_t>& sorted, double p) {
        return static_cast<double>(sorted[static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1))]) / 1000.0;
    };
    state.counters["allocations"] = static_cast<double>(allocations);
    state.counters["p50_us"] = percentile(nanoseconds, 0.5);
    state.counters["p99_9_us"] = percentile(nanoseconds, 0.999);
    state.counters["empty_p99_9_us"] = percentile(emptyNanoseconds, 0.999);
    state.counters["accepted"] = static_cast<double>(aggregator->acceptedSampleCount());
    // With five iterations this reports 5 × 200,000 = 1,000,000 items.
    state.SetItemsProcessed(state.iterations() * samplesPerIteration);
}
BENCHMARK(BM_LevelAcceptBesideSnapshots)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_LevelTimerPass(benchmark::State& state) {
    host::ManualExecutor executor;
    auto aggregator = std::make_shared<LiveWaveformAggregator>();
    LiveWaveformViewModel viewModel(executor, aggregator);
    int heard = 0;
    auto subscription = viewModel.subscribe([&] { ++heard; });
    viewModel.start("session");
    // Drains the work posted by start before the loop, so it is not charged to the first pass.
    executor.runUntilIdle();
    RecordingLevelSample loud{"session", "mic", 0.05F, 0.1F, host::Date{}};
    std::uint64_t allocations = 0;
    std::int64_t passes = 0;
    for (auto _ : state) {
        // Alternate loud and silent windows so most passes publish.
        aggregator->accept(loud);
        // Switches between 0.05 and 0.02 after every accept, so consecutive passes see different
        // levels.
        loud.rms = loud.rms == 0.05F ? 0.02F : 0.05F;
        const auto before = bench::allocationCount();
        viewModel.tick();
        allocations += bench::allocationCount() - before;
        ++passes;
    }
    state.counters["allocations"] = static_cast<double>(allocations);
    // The share of passes that published; for example, 900 snapshots over 1,000 passes gives 0.9.
    state.counters["published_share"] = static_cast<double>(viewModel.publishedSnapshotCount()) / static_cast<double>(passes);
    state.counters["changes_heard"] = heard;
}
BENCHMARK(BM_LevelTimerPass);

// Processor time used by the calling thread. Unlike the wall clock, it does not advance while the
// thread is descheduled.
std::chrono::nanoseconds threadCPUTime() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// A main executor that records how long its own thread spends running posted work.
class BusyTimingExecutor final : public host::MainExecutor {
public:
    // Queues the work under the lock and records the deepest the queue has been. It notifies after
    // the lock is released, so the woken thread need not wait for the mutex.
    void post(Work work) override {
        {
            const std::lock_guard lock(mutex_);
            queue_.push_back(std::move(work));
            mostQueued = std::max(mostQueued, queue_.size());
        }
        posted_.notify_all();
    }
    TimePoint now() const override { return Clock::now(); }

    // The calling thread acts as the main thread. The predicate is checked before each turn, so
    // the call returns at once if it already holds; otherwise it blocks until work is posted, and
    // it keeps waiting as long as nothing is posted and the predicate stays false. Work runs
    // outside the lock, so it can post further work without deadlock. The timing fields are
    // written only here, on this thread.
    template <class Predicate>
    void runUntil(Predicate done) {
        while (!done()) {
            Work work;
            {
                std::unique_lock lock(mutex_);
                posted_.wait(lock, [this] { return !queue_.empty(); });
                work = std::move(queue_.front());
                queue_.pop_front();
            }
            const auto start = Clock::now();
            const auto cpuStart = threadCPUTime();
            work();
            const auto spent = Clock::now() - start;
            busy += spent;
            longest = std::max(longest, spent);
            longestCPU = std::max(longestCPU, threadCPUTime() - cpuStart);
            ++turns;
        }
    }
    // mostQueued restarts at the number of items already waiting, so pending work counts toward
    // the next measurement.
    void resetCounts() {
        const std::lock_guard lock(mutex_);
        busy = {};
        longest = {};
        longestCPU = {};
        turns = 0;
        mostQueued = queue_.size();
    }

    // Wall time summed over every turn since the last reset.
    Clock::duration busy{};
    Clock::duration longest{};  // the longest single turn
    // The same in processor time of the main thread: on a loaded machine the wall-clock
    // figure also holds the time the scheduler gave to other threads mid-turn.
    std::chrono::nanoseconds longestCPU{};
    // The number of work items run since the last reset.
    std::uint64_t turns = 0;
    std::size_t mostQueued = 0;  // guarded by mutex_ while work is posted

protected:
    // Nothing measured here runs on a timer; the level timer's ticks are dropped.
    void schedule(TimePoint, Work) override {}

private:
    std::mutex mutex_;
    std::condition_variable posted_;
    std::deque<Work> queue_;
};

class NoLaunchAtLogin final : public LaunchAtLoginServicing {
public:
    bool isEnabled() const override { return false; }
    void setEnabled(bool) override {}
};

// Answers every request with ready.
class ReadyRequester final : public SystemAudioCapturePermissionRequesting {
public:
    SystemAudioCapturePermissionStatus requestSystemAudioCapturePermission() override {
        return SystemAudioCapturePermissionStatus::ready;
    }
};

// start creates a live recording in the given store. stop reports eventCount events on the calling
// thread: one stoppingCapture, eventCount − 2 cleaning progress values from 0 up to 9,997/10,000,
// and one completed, 10,000 in all. It then returns an empty Recording.
class EventfulController final : public CaptureStopProgressReporting {
public:
    Recording start(RecordingStore& store, const std::optional<std::string>&, host::Date now) override {
        return store.create(std::nullopt, RecordingStatus::recording, RecordingStorageLocation::local, now);
    }
    using CaptureStopProgressReporting::stop;
    Recording stop(RecordingStore&, host::Date, const CaptureStopEventHandler& handler) override {
        handler(CaptureStopEvent::stoppingCapture());
        for (int i = 0; i < eventCount - 2; ++i) {
            handler(CaptureStopEvent::cleaningMicrophone(static_cast<double>(i) / eventCount));
        }
        handler(CaptureStopEvent::completed());
        return Recording{};
    }
    int eventCount = 10'000;
};

// Wires an AppModel's dependencies around the given executor, whose address is stored, so the
// executor must outlive this object and any model made from it. The store is shared, so a
// benchmark can write through store into the same library the model reads. The snapshot grants
// microphone and speech access, and system-audio requests answer ready.
struct BenchModel {
    explicit BenchModel(BusyTimingExecutor& executor, const std::filesystem::path& root) {
        store = std::make_shared<RecordingStore>(root / "Recordings");
        dependencies.executor = &executor;
        dependencies.workers = std::make_shared<host::ThreadPool>(4);
        dependencies.store = store;
        dependencies.transcriptionDictionaryStore = std::make_shared<TranscriptionDictionaryStore>(root / "dictionary.json");
        dependencies.settingsModel = std::make_shared<AppSettingsModel>(
            executor, std::make_shared<host::InMemoryUserDefaults>(), std::make_shared<NoLaunchAtLogin>());
        const AppPermissionSnapshot granted{MicrophonePermissionStatus::granted,
                                            SpeechRecognitionPermissionStatus::authorized,
                                            SystemAudioCapturePermissionStatus::undetermined};
        dependencies.permissionProvider = std::make_shared<test::FakeAppPermissionProvider>(granted, granted);
        dependencies.systemAudioPermissionRequester = std::make_shared<ReadyRequester>();
        dependencies.temporaryDirectory = root / "tmp";
        // Transcoding to ALAC is replaced with a step that does nothing.
        dependencies.transcodeSessionAudioToALAC = [](RecordingStore&, const std::string&, host::Date) {};
    }
    std::shared_ptr<RecordingStore> store;
    AppModelDependencies dependencies;
};

// A library of 1,000 ten-minute sessions under `root`; their IDs, oldest first.
std::vector<std::string> makeThousandSessions(const std::filesystem::path& root) {
    // A store separate from the model's, on the same folder. Sessions are created 900 s apart and
    // each is updated 600 s later with a 600-second duration; for example, i = 1 is created at
    // base + 900 and updated at base + 1,500.
    RecordingStore store(root / "Recordings");
    std::vector<std::string> ids;
    for (int i = 0; i < 1000; ++i) {
        const auto created = store.create(std::nullopt, RecordingStatus::ready, RecordingStorageLocation::local,
                                          host::Date{1'780'000'000.0 + i * 900});
        store.update(created.sessionID, host::Date{1'780'000'000.0 + i * 900 + 600},
                     [](Recording& recording) { recording.durationSeconds = 600; });
        ids.push_back(created.sessionID);
    }
    return ids;
}

// Each iteration first times a plain store listing as a baseline, then builds a fresh executor and
// model and times from AppModel::make until the first library reload is counted. Declaration order
// destroys the model first, then bench, then the executor, as the model's pointer to the executor
// needs.
void BM_StartupThousandSessions(benchmark::State& state) {
    test::TempDirectory temp;
    makeThousandSessions(temp.path());
    double publishedMs = 0;
    double busyMs = 0;
    double listMs = 0;
    for (auto _ : state) {
        const auto listStart = Clock::now();
        benchmark::DoNotOptimize(RecordingStore(temp / "Recordings").list());
        listMs += std::chrono::duration<double, std::milli>(Clock::now() - listStart).count();

        BusyTimingExecutor executor;
        BenchModel bench(executor, temp.path());
        const auto start = Clock::now();
        auto model = AppModel::make(bench.dependencies);
        executor.runUntil([&] { return model->libraryReloadCount() >= 1; });
        publishedMs += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        busyMs += std::chrono::duration<double, std::milli>(executor.busy).count();
        if (model->recordings().size() != 1000) {
            state.SkipWithError("library not published whole");
        }
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["published_ms"] = publishedMs / n;
    state.counters["executor_busy_ms"] = busyMs / n;
    state.counters["store_list_ms"] = listMs / n;
    // How many listings the start-up costs; for example, 30 ms published against 10 ms listed
    // gives 3.
    state.counters["published_per_list"] = publishedMs / listMs;
}
BENCHMARK(BM_StartupThousandSessions)->Unit(benchmark::kMillisecond)->Iterations(5);

double milliseconds(Clock::duration duration) { return std::chrono::duration<double, std::milli>(duration).count(); }

// Each pass reloads the library and selects the next session; the selection's preview
// is built on a worker and published on the main thread.
void BM_ReloadAndSelectThousandSessions(benchmark::State& state) {
    // The first library reload is awaited before the loop, so start-up is not counted in any pass.
    test::TempDirectory temp;
    const std::vector<std::string> ids = makeThousandSessions(temp.path());
    BusyTimingExecutor executor;
    BenchModel bench(executor, temp.path());
    auto model = AppModel::make(bench.dependencies);
    executor.runUntil([&] { return model->libraryReloadCount() >= 1; });
    double reloadBusyMs = 0;
    double selectBusyMs = 0;
    Clock::duration longest{};
    std::size_t next = 0;
    for (auto _ : state) {
        executor.resetCounts();
        const auto reloads = model->libraryReloadCount();
        model->reloadRecordings();
        // Runs main-thread work until the reload count rises past its value from before the call;
        // busy then holds the main-thread time of that reload.
        executor.runUntil([&] { return model->libraryReloadCount() > reloads; });
        reloadBusyMs += milliseconds(executor.busy);
        longest = std::max(longest, executor.longest);

        executor.resetCounts();
        // selectRecording runs on this thread, which stands in for the main thread, so its own
        // duration is added to the turns that follow.
        const auto selectStart = Clock::now();
        // Cycles through the ids in creation order; 20 iterations select the first 20 sessions.
        const std::string& id = ids[next++ % ids.size()];
        model->selectRecording(id);
        const auto selectCall = Clock::now() - selectStart;
        // Done once the preview shown belongs to this id and has finished loading.
        executor.runUntil([&] {
            const RecordingContentPreview& shown = model->selectedContentPreview();
            return shown.sessionID == id && !shown.isLoading;
        });
        selectBusyMs += milliseconds(selectCall + executor.busy);
        longest = std::max({longest, executor.longest, selectCall});
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["reload_main_ms"] = reloadBusyMs / n;
    state.counters["select_main_ms"] = selectBusyMs / n;
    state.counters["longest_turn_ms"] = milliseconds(longest);
}
BENCHMARK(BM_ReloadAndSelectThousandSessions)->Unit(benchmark::kMillisecond)->Iterations(20);

// A transcript of about 10 MB: 12,500 segments of three speakers with timed tokens.
void writeLargeTranscript(RecordingStore& store, const std::string& sessionID) {
    // Segments start 0.5 s apart and last 0.4 s, with speakers rotating through 1, 2 and 3. Four
    // 0.1 s tokens fill each segment; the segment at 1.0 has tokens 1.0–1.1, 1.1–1.2, 1.2–1.3 and
    // 1.3–1.4. The file is written with mode 0600, readable and writable by the owner only.
    TranscriptDocument transcript;
    transcript.sessionID = sessionID;
    transcript.channels["mic"].locale = "ja-JP";
    for (int i = 0; i < 12'500; ++i) {
        TranscriptSegment segment;
        segment.id = "seg-" + std::to_string(i);
        segment.channelID = "mic";
        segment.speakerID = "spk:mic:" + std::to_string(i % 3 + 1);
        segment.startTime = i * 0.5;
        segment.endTime = i * 0.5 + 0.4;
        segment.text = "次の四半期の数字を確認します。";
        segment.timedTokens.emplace();
        for (int t = 0; t < 4; ++t) {
            segment.timedTokens->push_back({"語" + std::to_string(t), segment.startTime + t * 0.1,
                                            segment.startTime + t * 0.1 + 0.1, 0.9});
        }
        transcript.segments.push_back(std::move(segment));
    }
    host::writeFileAtomicallyBeneath(store.sessionDirectory(sessionID), "transcript.json",
                                     KestovyJSON::makeEncoder(true).encode(transcript), 0600);
}

void BM_SpeakerRenameTenMegabytes(benchmark::State& state) {
    test::TempDirectory temp;
    BusyTimingExecutor executor;
    BenchModel bench(executor, temp.path());
    bench.store->create("S", RecordingStatus::transcribed, RecordingStorageLocation::local, host::Date{1'780'000'000});
    writeLargeTranscript(*bench.store, "S");
    bench.store->update("S", host::Date{1'780'000'000}, [](Recording& recording) {
        recording.artifacts.transcript = RecordingTranscriptArtifacts{"transcript.json", {}};
    });
    // Decimal megabytes, so 10,000,000 bytes shows as 10.
    const double megabytes =
        static_cast<double>(std::filesystem::file_size(bench.store->sessionDirectory("S") / "transcript.json")) / 1e6;
    auto model = AppModel::make(bench.dependencies);
    executor.runUntil([&] { return model->libraryReloadCount() >= 1; });
    model->selectRecording("S");
    // Waits until every preview build started so far has ended, so the first pass begins with
    // nothing in flight.
    executor.runUntil([&] { return model->contentPreviewBuildsEnded() >= model->contentPreviewGeneration(); });
    double totalMs = 0;
    double firstMs = 0;
    Clock::duration longest{};
    std::chrono::nanoseconds longestCPU{};
    int pass = 0;
    for (auto _ : state) {
        executor.resetCounts();
        const auto generation = model->contentPreviewGeneration();
        const auto start = Clock::now();
        const auto cpuStart = threadCPUTime();
        // Alternates between two names, so each pass sets a name different from the one before it.
        model->renameSpeaker("S", "spk:mic:1", pass++ % 2 ? "田中" : "佐藤");
        const auto call = Clock::now() - start;
        longestCPU = std::max(longestCPU, threadCPUTime() - cpuStart);
        // Done once a newer preview generation than the one read before the call exists and every
        // build up to it has ended.
        executor.runUntil([&] {
            return model->contentPreviewGeneration() > generation &&
                   model->contentPreviewBuildsEnded() >= model->contentPreviewGeneration();
        });
        // Measured from before the call until the preview is shown, so it covers both the call and
        // the turns that follow.
        totalMs += milliseconds(Clock::now() - start);
        // pass was already incremented in the rename call, so pass == 1 marks the first iteration.
        if (pass == 1) firstMs = milliseconds(Clock::now() - start);
        longest = std::max({longest, executor.longest, call});
        longestCPU = std::max(longestCPU, executor.longestCPU);
        if (model->statusMessage() != "話者名を変更しました") state.SkipWithError("the rename was not saved");
    }
    state.counters["transcript_MB"] = megabytes;
    state.counters["saved_and_shown_ms"] = totalMs / static_cast<double>(state.iterations());
    // The first edit after the recording was shown, whose memory is fresh.
    state.counters["first_saved_and_shown_ms"] = firstMs;
    state.counters["longest_turn_ms"] = milliseconds(longest);
    state.counters["longest_turn_cpu_ms"] = milliseconds(longestCPU);
}
BENCHMARK(BM_SpeakerRenameTenMegabytes)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

// The steps of one such edit apart: reading and decoding the file (which an edit skips
// while the shown preview's transcript is current), copying the document (paid only
// while something else holds it), encoding it into fresh memory and into a buffer kept
// from the last encoding, writing it, and building the preview from it.
void BM_TenMegabyteTranscriptSteps(benchmark::State& state) {
    // Times each step of an edit separately on this thread. kept lives across iterations, so from
    // the second pass on the buffered encoding writes into memory left from the previous pass.
    test::TempDirectory temp;
    RecordingStore store(temp / "Recordings");
    store.create("S", RecordingStatus::transcribed, RecordingStorageLocation::local, host::Date{1'780'000'000});
    writeLargeTranscript(store, "S");
    const auto folder = store.sessionDirectory("S");
    const Recording recording = store.update("S", host::Date{1'780'000'000}, [](Recording& r) {
        r.artifacts.transcript = RecordingTranscriptArtifacts{"transcript.json", {}};
    });
    double decodeMs = 0;
    double copyMs = 0;
    double encodeMs = 0;
    double encodeKeptMs = 0;
    double encodeKeptCPUMs = 0;
    double writeMs = 0;
    double previewMs = 0;
    JSONTextBuffer kept;
    for (auto _ : state) {
        auto start = Clock::now();
        auto document = KestovyJSON::makeDecoder().decode<TranscriptDocument>(host::readFileBeneath(folder, "transcript.json"));
        decodeMs += milliseconds(Clock::now() - start);
        start = Clock::now();
        TranscriptDocument copy = document;
        copyMs += milliseconds(Clock::now() - start);
        benchmark::DoNotOptimize(copy);
        start = Clock::now();
        std::string text = KestovyJSON::makeEncoder(true).encode(document);
        encodeMs += milliseconds(Clock::now() - start);
        // Empties the fresh encoding before the buffered one is timed.
        text = {};
        start = Clock::now();
        const auto cpuStart = threadCPUTime();
        KestovyJSON::makeEncoder(true).encode(document, kept);
        encodeKeptCPUMs += std::chrono::duration<double, std::milli>(threadCPUTime() - cpuStart).count();
        encodeKeptMs += milliseconds(Clock::now() - start);
        start = Clock::now();
        // Writes the buffered text over the same file, so the next pass decodes what was just
        // encoded.
        host::writeFileAtomicallyBeneath(folder, "transcript.json", kept.text, 0600);
        writeMs += milliseconds(Clock::now() - start);
        // The decoded transcript takes the identity of the file just written, and the document is
        // moved into it rather than copied. Only the preview build itself is timed.
        auto decoded = std::make_shared<DecodedTranscript>();
        decoded->sessionID = "S";
        decoded->jsonPath = "transcript.json";
        decoded->identity = *host::FolderReader(folder).identity("transcript.json");
        decoded->document = std::make_shared<TranscriptDocument>(std::move(document));
        start = Clock::now();
        benchmark::DoNotOptimize(makeContentPreview(recording, store, {}, {}, decoded));
        previewMs += milliseconds(Clock::now() - start);
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["decode_ms"] = decodeMs / n;
    state.counters["copy_ms"] = copyMs / n;
    state.counters["encode_ms"] = encodeMs / n;
    state.counters["encode_kept_ms"] = encodeKeptMs / n;
    state.counters["encode_kept_cpu_ms"] = encodeKeptCPUMs / n;
    state.counters["write_ms"] = writeMs / n;
    state.counters["preview_ms"] = previewMs / n;
}
BENCHMARK(BM_TenMegabyteTranscriptSteps)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

// temp is shared by all iterations, so each later iteration starts with the recordings that
// earlier ones created.
void BM_TenThousandStopEvents(benchmark::State& state) {
    test::TempDirectory temp;
    double busyMs = 0;
    for (auto _ : state) {
        BusyTimingExecutor executor;
        BenchModel bench(executor, temp.path());
        bench.dependencies.microphoneCaptureController = std::make_shared<EventfulController>();
        auto model = AppModel::make(bench.dependencies);
        executor.runUntil([&] { return model->libraryReloadCount() >= 1; });
        model->startRecording();
        executor.runUntil([&] { return model->isRecording(); });
        const auto before = model->libraryReloadCount();
        // Waits for one more library reload after recording begins, so that turn's work is done
        // before busy is cleared.
        executor.runUntil([&] { return model->libraryReloadCount() > before; });
        // Only busy is cleared; turns and the longest-turn fields keep counting from construction.
        executor.busy = {};
        model->stopRecording();
        executor.runUntil([&] { return !model->isCaptureActive(); });
        busyMs += std::chrono::duration<double, std::milli>(executor.busy).count();
    }
    state.counters["executor_busy_ms"] = busyMs / static_cast<double>(state.iterations());
}
BENCHMARK(BM_TenThousandStopEvents)->Unit(benchmark::kMillisecond)->Iterations(5);

// Reports 100,002 events on the calling thread: preparing, 100,000 transcribing values from 0 up
// to 99,999/100,000, and completed. Session, locale, limit and stop token are ignored.
class EventfulTranscription final : public RecordingTranscriptionServicing {
public:
    TranscribeRunResult transcribeSession(const std::string&, const std::optional<TranscribeLocale>&,
                                          std::optional<std::int64_t>, const TranscribeEventHandler& handler,
                                          std::stop_token) override {
        handler(TranscribeEvent::preparing());
        for (int i = 0; i < eventCount; ++i) {
            handler(TranscribeEvent::transcribing(static_cast<double>(i) / eventCount));
        }
        handler(TranscribeEvent::completed());
        return TranscribeRunResult{};
    }
    static constexpr int eventCount = 100'000;
};

// A model download of 1 GB reported every 16 KiB from the download's thread.
class ReportingModelAssets final : public DiarizationModelAssets {
public:
    // install reports at 0, 16,384, … up to 999,997,440, which makes 61,036 counted reports, then
    // one final 1,000,000,000 of 1,000,000,000 that is not counted. The asset always reads as not
    // installed, with no verified directory.
    static constexpr std::int64_t totalByteCount = 1'000'000'000;
    static constexpr std::int64_t reportByteCount = 16 * 1024;

    std::string version() const override { return "bench"; }
    ModelAssetState state() override { return ModelAssetNotInstalled{}; }
    std::optional<std::filesystem::path> verifiedInstalledDirectory() override { return std::nullopt; }
    std::filesystem::path install(const ModelAssetProgressHandler& progress, std::stop_token) override {
        for (std::int64_t received = 0; received < totalByteCount; received += reportByteCount) {
            progress(received, totalByteCount);
            ++reports;
        }
        progress(totalByteCount, totalByteCount);
        return "/models/bench";
    }
    void deleteAsset() override {}
    std::int64_t reports = 0;
};

// One transcribed session in a fresh library, the model started on it.
struct LongOperationBench {
    // Marks session S as transcribed with mic and transcript paths, though no file is written
    // under them. bench is built in the initializer list, so its store exists before the body uses
    // it.
    LongOperationBench(BusyTimingExecutor& executor, const std::filesystem::path& root) : bench(executor, root) {
        bench.store->create("S", RecordingStatus::transcribed, RecordingStorageLocation::local, host::Date{1'780'000'000});
        bench.store->update("S", host::Date{1'780'000'000}, [](Recording& recording) {
            recording.status = RecordingStatus::transcribed;
            recording.artifacts.micAudioPath = "mic.wav";
            recording.artifacts.transcript = RecordingTranscriptArtifacts{"transcript.json", {}};
        });
        // Previews and listings are measured elsewhere; these runs measure the events.
        bench.dependencies.buildContentPreview = [](const Recording&, RecordingStore&,
                                                    const std::vector<TranscriptionDictionaryEntry>&, std::stop_token,
                                                    const std::shared_ptr<const DecodedTranscript>&,
                                                    std::shared_ptr<const DecodedTranscript>*) {
            return std::optional<RecordingContentPreview>();
        };
    }
    // Waits for the first library reload and then clears the counters, so they hold only the
    // operation measured next.
    std::shared_ptr<AppModel> make(BusyTimingExecutor& executor) {
        auto model = AppModel::make(bench.dependencies);
        executor.runUntil([&] { return model->libraryReloadCount() >= 1; });
        executor.resetCounts();
        return model;
    }
    BenchModel bench;
};

// Busy time and turns are averaged per iteration, while changes_per_turn divides totals over all
// runs; for example, 3,000 changes over 1,500 turns gives 2. most_queued is the deepest queue seen
// in any run.
void reportTurns(benchmark::State& state, double busyMs, double turns, double changes, double mostQueued) {
    const auto n = static_cast<double>(state.iterations());
    state.counters["executor_busy_ms"] = busyMs / n;
    state.counters["turns"] = turns / n;
    state.counters["changes_per_turn"] = changes / turns;
    state.counters["most_queued"] = mostQueued;
}

// A fresh directory, executor and model per iteration, so every run starts from one session and
// zeroed counters.
void BM_HundredThousandTranscriptionEvents(benchmark::State& state) {
    double busyMs = 0;
    double turns = 0;
    double changes = 0;
    double mostQueued = 0;
    for (auto _ : state) {
        test::TempDirectory temp;
        BusyTimingExecutor executor;
        LongOperationBench run(executor, temp.path());
        run.bench.dependencies.transcriptionService = std::make_shared<EventfulTranscription>();
        auto model = run.make(executor);
        int heard = 0;
        const auto subscription = model->subscribe([&] { ++heard; });
        model->transcribeRecording("S");
        // Returns once no session is marked as transcribing.
        executor.runUntil([&] { return model->transcribingSessionIDs().empty(); });
        busyMs += std::chrono::duration<double, std::milli>(executor.busy).count();
        turns += static_cast<double>(executor.turns);
        changes += heard;
        mostQueued = std::max(mostQueued, static_cast<double>(executor.mostQueued));
        if (model->statusMessage() != "Transcript saved") {
            state.SkipWithError("the run did not end as saved");
        }
    }
    reportTurns(state, busyMs, turns, changes, mostQueued);
    state.counters["events"] = EventfulTranscription::eventCount;
}
BENCHMARK(BM_HundredThousandTranscriptionEvents)->Unit(benchmark::kMillisecond)->Iterations(5);

// Diarization itself is stubbed to return an empty document, so the executor's work is the
// download reports and the run's own events.
void BM_ModelDownloadReports(benchmark::State& state) {
    double busyMs = 0;
    double turns = 0;
    double changes = 0;
    double mostQueued = 0;
    std::int64_t reports = 0;
    for (auto _ : state) {
        test::TempDirectory temp;
        BusyTimingExecutor executor;
        LongOperationBench run(executor, temp.path());
        auto assets = std::make_shared<ReportingModelAssets>();
        run.bench.dependencies.diarizationModelAssets = assets;
        run.bench.dependencies.diarize = [](const std::shared_ptr<RecordingStore>&, const std::filesystem::path&,
                                            const std::string&, const std::string&, const DiarizationOptions&,
                                            const std::function<void(const DiarizationEvent&)>&) {
            return TranscriptDocument{};
        };
        auto model = run.make(executor);
        int heard = 0;
        const auto subscription = model->subscribe([&] { ++heard; });
        model->diarizeRecording("S", {false});
        executor.runUntil([&] { return model->diarizingSessionIDs().empty(); });
        busyMs += std::chrono::duration<double, std::milli>(executor.busy).count();
        turns += static_cast<double>(executor.turns);
        changes += heard;
        mostQueued = std::max(mostQueued, static_cast<double>(executor.mostQueued));
        // A fresh asset object each iteration, so this holds the count from the last run alone.
        reports = assets->reports;
        if (model->statusMessage() != "話者分離を保存しました") {
            state.SkipWithError("the run did not end as saved");
        }
    }
    reportTurns(state, busyMs, turns, changes, mostQueued);
    state.counters["reports"] = static_cast<double>(reports);
}
BENCHMARK(BM_ModelDownloadReports)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

// Defines main, which runs the benchmarks registered above.
BENCHMARK_MAIN();
