// The launch recovery pass over 500 sessions of which 5 were interrupted. Besides its
// time it counts, through inotify, every open of an audio file in the library: the
// pass must not read the audio of the 495 healthy sessions.

#include "Host/FileSystem/AppFolders.hpp"
#include "KestovyRecordingCapture/RecordingAudioRecoveryService.hpp"
#include "KestovyRecordingStore/RecordingStore.hpp"
#include "RecoveryFixture/RecoveryLibraryFixture.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace kestovy;

constexpr int sessionCount = 500;
constexpr int interruptedCount = 5;

bool isAudioFile(const std::string& name) {
    const std::string extension = fs::path(name).extension().string();
    return extension == ".caf" || extension == ".wav" || extension == ".m4a";
}

// Counts opens of audio files per session folder. inotify merges an open with the
// unread one before it when both name the same file, so a count is a lower bound; a
// count of 0 is exact.
class AudioOpenCounter {
public:
    explicit AudioOpenCounter(const std::vector<fs::path>& folders) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        for (std::size_t i = 0; i < folders.size(); ++i) {
            const int watch = ::inotify_add_watch(fd_, folders[i].c_str(), IN_OPEN);
            if (watch >= 0) sessionOfWatch_[watch] = static_cast<int>(i);
        }
    }
    ~AudioOpenCounter() { ::close(fd_); }
    bool watchesAll(std::size_t count) const { return fd_ >= 0 && sessionOfWatch_.size() == count; }

    // Opens since the last call, by session index.
    std::map<int, int> drain() {
        std::map<int, int> opens;
        alignas(inotify_event) char buffer[64 * 1024];
        for (;;) {
            const ssize_t length = ::read(fd_, buffer, sizeof buffer);
            if (length <= 0) break;
            for (ssize_t at = 0; at < length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (!(event->mask & IN_ISDIR) && event->len > 0 && isAudioFile(event->name)) {
                    ++opens[sessionOfWatch_[event->wd]];
                }
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return opens;
    }

private:
    int fd_;
    std::map<int, int> sessionOfWatch_;
};

void RecoveryPassOverLargeLibrary(benchmark::State& state) {
    std::string folder = (host::privateTemporaryDirectory() / "recovery-benchmark-XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const fs::path root = fs::path(folder) / "Recordings";
    fixture::buildLargeLibrary(root, sessionCount, interruptedCount);
    RecordingStore store(root);

    // Session i is "20250101-000000-%08d"; the first interruptedCount are interrupted.
    std::vector<fs::path> folders;
    std::vector<Recording> interruptedRecords;
    for (int i = 0; i < sessionCount; ++i) {
        char id[32];
        std::snprintf(id, sizeof id, "20250101-000000-%08d", i);
        folders.push_back(store.sessionDirectory(id));
        if (i < interruptedCount) interruptedRecords.push_back(store.load(id));
    }
    AudioOpenCounter counter(folders);
    if (!counter.watchesAll(folders.size())) {
        state.SkipWithError("inotify watches could not be set on every session folder");
        fs::remove_all(root.parent_path());
        return;
    }

    RecordingAudioRecoveryService service(store);
    int healthyOpens = 0;
    int interruptedOpens = 0;
    std::int64_t repaired = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (const Recording& record : interruptedRecords) store.save(record, record.updatedAt);
        counter.drain();
        state.ResumeTiming();

        const RecordingAudioRecoveryServiceResult result =
            service.recoverInterruptedSessions(host::Date::fromSecondsSince1970(1'750'000'000));

        state.PauseTiming();
        repaired = static_cast<std::int64_t>(result.repaired.size());
        for (const auto& [session, opens] : counter.drain()) {
            (session < interruptedCount ? interruptedOpens : healthyOpens) += opens;
        }
        state.ResumeTiming();
    }
    state.counters["sessions"] = sessionCount;
    state.counters["repaired"] = static_cast<double>(repaired);
    state.counters["healthyAudioOpens"] = healthyOpens;
    state.counters["interruptedAudioOpenEvents/pass"] =
        benchmark::Counter(interruptedOpens, benchmark::Counter::kAvgIterations);
    if (healthyOpens > 0) state.SkipWithError("the pass opened audio files of healthy sessions");
    if (repaired != interruptedCount) state.SkipWithError("not every interrupted session was repaired");
    fs::remove_all(root.parent_path());
}

BENCHMARK(RecoveryPassOverLargeLibrary)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
