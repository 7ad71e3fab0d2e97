// kestovy-app as a user starts it (offscreen, the command line enabled), over an empty
// library and over one of 1,000 sessions: time from the start of the process until
// "status" answers (the tray and the windows are built before the server listens),
// the peak resident memory, the processor time it uses while idle over 10 s, and the
// time an idle quit (SIGTERM) takes until the process has ended.
//
// And the processor time a start burns until "status" answers, against a bare Qt program
// answering one line on a local socket (BareQtSocketPeer.cpp), the two started in turn.
//
// And a library of 10,000 sessions (and of 1,500) against an empty one, started in turn:
// the time until "status" answers and the resident memory once the start-up work has
// settled; over the listing the application kept at its last quit, and without one (its
// first start over the library).

#include "Host/Time/Date.hpp"
#include "KestovyCore/KestovyJSON.hpp"
#include "KestovyRecordingStore/RecordingStore.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace kestovy;

// The build's kestovy-app, or another build's (a copy of an earlier tree, to alternate
// before and after a change) named by KESTOVY_BENCH_APP.
std::string applicationBinary() {
    const char* other = std::getenv("KESTOVY_BENCH_APP");
    return other != nullptr && *other != '\0' ? other : KESTOVY_APP_BINARY;
}

bool statusAnswers(const fs::path& socket) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    bool answered = false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        const std::string request = R"({"jsonrpc":"2.0","id":1,"method":"status"})" "\n";
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            char buffer[4096];
            answered = ::read(fd, buffer, sizeof buffer) > 0;
        }
    }
    ::close(fd);
    return answered;
}

// utime + stime of a process, seconds.
double processorSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    std::vector<std::string> values;
    while (fields >> field) values.push_back(field);
    // After the name: state is field 3, utime 14 and stime 15 of the whole line.
    return (std::stod(values.at(11)) + std::stod(values.at(12))) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double peakResidentMegabytes(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
}

struct Run {
    double startSeconds = 0;
    double peakMegabytes = 0;
    double idleProcessorPercent = 0;
    double quitSeconds = 0;
};

// Starts `program` as a user would, headless with the command line enabled, over `home`.
pid_t startApplication(std::string program, const fs::path& home) {
    std::vector<std::string> environment{"HOME=" + home.string(), "QT_QPA_PLATFORM=offscreen", "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string flag = "-KestovyCLIEnabled";
    std::string yes = "YES";
    char* argv[] = {program.data(), flag.data(), yes.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int failed = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) throw std::runtime_error("cannot start kestovy-app");
    return pid;
}

Run runApplication(const fs::path& home) {
    Run run;
    const auto started = Clock::now();
    const pid_t pid = startApplication(applicationBinary(), home);
    const fs::path socket = home / ".local/share/Kestovy/CLI/kestovy.sock";
    while (!statusAnswers(socket)) {
        if (Clock::now() - started > std::chrono::seconds(60)) throw std::runtime_error("no answer");
        ::poll(nullptr, 0, 2);
    }
    run.startSeconds = std::chrono::duration<double>(Clock::now() - started).count();

    // Let the start-up work (library listing, permissions) end, then watch it idle.
    ::poll(nullptr, 0, 3000);
    const double before = processorSeconds(pid);
    ::poll(nullptr, 0, 10000);
    run.idleProcessorPercent = (processorSeconds(pid) - before) / 10.0 * 100.0;
    run.peakMegabytes = peakResidentMegabytes(pid);

    const auto quitAt = Clock::now();
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.quitSeconds = std::chrono::duration<double>(Clock::now() - quitAt).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("kestovy-app did not exit with 0");
    return run;
}

void BM_ColdStartOverALibrary(benchmark::State& state) {
    const auto sessions = static_cast<int>(state.range(0));
    char pattern[] = "/tmp/kestovy-app-bench-XXXXXX";
    const fs::path home = ::mkdtemp(pattern);
    {
        RecordingStore store(home / ".local/share/Kestovy/Recordings");
        for (int i = 0; i < sessions; ++i) {
            store.create(std::nullopt, RecordingStatus::ready, RecordingStorageLocation::local,
                         host::Date{1'780'000'000.0 + i * 3600.0});
        }
    }
    Run run;
    for (auto _ : state) {
        run = runApplication(home);
        state.SetIterationTime(run.startSeconds);
    }
    state.counters["start_s"] = run.startSeconds;
    state.counters["peak_rss_MB"] = run.peakMegabytes;
    state.counters["idle_cpu_%"] = run.idleProcessorPercent;
    state.counters["quit_ms"] = run.quitSeconds * 1000.0;
    fs::remove_all(home);
}
BENCHMARK(BM_ColdStartOverALibrary)->Arg(0)->Arg(1000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Starts `argv` with the given environment, waits until a line sent to `socket` is
// answered, then kills it at once: the processor time (user + system, every thread) it
// used until its answer, read from the kernel's accounting at its end.
struct Answer {
    double seconds = 0;
    double processorSeconds = 0;
};

Answer startUntilAnswer(std::vector<std::string> argv, std::vector<std::string> environment, const fs::path& socket) {
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const auto started = Clock::now();
    pid_t pid = -1;
    if (::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) {
        throw std::runtime_error("cannot start " + argv[0]);
    }
    posix_spawn_file_actions_destroy(&actions);
    while (!statusAnswers(socket)) {
        if (Clock::now() - started > std::chrono::seconds(60)) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            throw std::runtime_error("no answer from " + argv[0]);
        }
        ::poll(nullptr, 0, 2);
    }
    Answer answer;
    answer.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    ::kill(pid, SIGKILL);
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    answer.processorSeconds = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                              double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    return answer;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// kestovy-app over an empty library and the bare Qt peer, started in turn (each run in a
// fresh home); the ratio of their median processor times until the first answer.
void BM_StartProcessorAgainstBareQt(benchmark::State& state) {
    std::vector<double> appCPU, peerCPU, appWall, peerWall;
    for (auto _ : state) {
        char pattern[] = "/tmp/kestovy-app-bench-XXXXXX";
        const fs::path home = ::mkdtemp(pattern);
        const std::vector<std::string> environment{"HOME=" + home.string(), "QT_QPA_PLATFORM=offscreen",
                                                   "PATH=/usr/bin:/bin"};
        const Answer app = startUntilAnswer({applicationBinary(), "-KestovyCLIEnabled", "YES"}, environment,
                                            home / ".local/share/Kestovy/CLI/kestovy.sock");
        const fs::path peerSocket = home / "peer.sock";
        const Answer peer = startUntilAnswer({KESTOVY_PEER_BINARY, peerSocket.string()}, environment, peerSocket);
        fs::remove_all(home);
        appCPU.push_back(app.processorSeconds);
        peerCPU.push_back(peer.processorSeconds);
        appWall.push_back(app.seconds);
        peerWall.push_back(peer.seconds);
        state.SetIterationTime(app.seconds);
    }
    state.counters["app_cpu_ms"] = median(appCPU) * 1000.0;
    state.counters["peer_cpu_ms"] = median(peerCPU) * 1000.0;
    state.counters["cpu_ratio"] = median(appCPU) / median(peerCPU);
    state.counters["app_answer_ms"] = median(appWall) * 1000.0;
    state.counters["peer_answer_ms"] = median(peerWall) * 1000.0;
}
BENCHMARK(BM_StartProcessorAgainstBareQt)->Iterations(9)->UseManualTime()->Unit(benchmark::kMillisecond);

// A record as a library of a few years holds it: recorded from both sources, cleaned,
// transcribed and mostly summarised, written as the store writes it (about 0.8 KB).
Recording typicalRecord(int index) {
    const host::Date started{1'700'000'000.0 + index * 7'200.0};
    char id[32];
    std::snprintf(id, sizeof id, "2023%04d-%06d-%08X", 1000 + index / 24, 100000 + index % 24, 0x1A2B0000u + index);
    Recording r;
    r.sessionID = id;
    r.status = index % 5 == 0 ? RecordingStatus::transcribed : RecordingStatus::summarized;
    if (index % 5 != 0) r.generatedTitle = "週次定例ミーティング " + std::to_string(index);
    if (index % 7 == 0) r.customTitle = "Design review " + std::to_string(index);
    r.createdAt = started;
    r.startedAt = started;
    r.stoppedAt = host::Date{started.secondsSince1970 + 1'800.0 + index % 600};
    r.updatedAt = host::Date{r.stoppedAt->secondsSince1970 + 120.0};
    r.durationSeconds = r.stoppedAt->secondsSince1970 - started.secondsSince1970;
    r.audio.relativePath = "speaker.m4a";
    r.audio.sampleRate = 48'000;
    r.audio.channelCount = 1;
    r.audio.framesWritten = static_cast<std::int64_t>(*r.durationSeconds * 48'000);
    r.audio.durationSeconds = r.durationSeconds;
    r.artifacts.speakerAudioPath = "speaker.m4a";
    r.artifacts.micAudioPath = "mic.m4a";
    r.artifacts.micCleanAudioPath = "mic-clean.m4a";
    r.artifacts.waveform = RecordingWaveformArtifacts{"waveform.json", *r.stoppedAt,
                                                      static_cast<int>(*r.durationSeconds / 0.05), 0.05};
    r.artifacts.transcript = RecordingTranscriptArtifacts{"transcript.json", r.updatedAt};
    if (index % 5 != 0) r.artifacts.summary = RecordingSummaryArtifacts{"summary.json", r.updatedAt};
    r.captureDiagnostics.startedAt = started;
    r.captureDiagnostics.stoppedAt = r.stoppedAt;
    return r;
}

void writeSessions(const fs::path& home, int count) {
    const fs::path library = home / ".local/share/Kestovy/Recordings";
    fs::create_directories(library);
    ::chmod(library.c_str(), 0700);
    const JSONEncoder encoder = KestovyJSON::makeEncoder(true);
    for (int i = 0; i < count; ++i) {
        const Recording record = typicalRecord(i);
        const fs::path folder = library / record.sessionID;
        fs::create_directory(folder);
        ::chmod(folder.c_str(), 0700);
        std::ofstream(folder / "metadata.json", std::ios::binary) << encoder.encode(record);
        ::chmod((folder / "metadata.json").c_str(), 0600);
    }
}

// Written directly (no fsync per file, as the store's atomic writes do): each library is
// made once per run and removed at its end. KESTOVY_BENCH_LIBRARY_HOME names a home to
// keep for the 10,000 sessions instead (made when it has no library), e.g. to look at
// the window.
struct FixtureHome {
    fs::path path;
    bool kept = false;
    ~FixtureHome() {
        if (!kept && !path.empty()) fs::remove_all(path);
    }
};

// `copy` tells apart libraries of the same size that must not share a kept listing.
const fs::path& libraryHome(int sessions, int copy = 0) {
    static std::map<std::pair<int, int>, FixtureHome> homes;
    if (const auto found = homes.find({sessions, copy}); found != homes.end()) return found->second.path;
    FixtureHome& home = homes[{sessions, copy}];
    if (const char* kept = std::getenv("KESTOVY_BENCH_LIBRARY_HOME");
        sessions == 10'000 && copy == 0 && kept != nullptr && *kept != '\0') {
        home.path = kept;
        home.kept = true;
        if (!fs::exists(home.path / ".local/share/Kestovy/Recordings")) writeSessions(home.path, sessions);
        return home.path;
    }
    char pattern[] = "/tmp/kestovy-app-bench-XXXXXX";
    home.path = ::mkdtemp(pattern);
    writeSessions(home.path, sessions);
    return home.path;
}

void removeKeptListing(const fs::path& home) { fs::remove(home / ".cache/Kestovy/Recordings.listing"); }

long residentKilobytes(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
}

struct SettledStart {
    double answerSeconds = 0;
    double residentMegabytes = 0;
    // Processor time (user and system) until the answer and until settled: what a
    // scheme saving system calls or page faults shows even on a busy machine.
    double answerProcessorSeconds = 0;
    double settledProcessorSeconds = 0;
};

// Starts the application over `home` until "status" answers, waits until it has used
// under 5 ms of processor time in each of two quarter-seconds (its start-up work done),
// reads its resident memory and asks it to quit.
SettledStart startAndSettle(const std::string& program, const fs::path& home) {
    const auto started = Clock::now();
    const pid_t pid = startApplication(program, home);
    const fs::path socket = home / ".local/share/Kestovy/CLI/kestovy.sock";
    while (!statusAnswers(socket)) {
        if (Clock::now() - started > std::chrono::seconds(60)) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            throw std::runtime_error("no answer");
        }
        ::poll(nullptr, 0, 2);
    }
    SettledStart run;
    run.answerSeconds = std::chrono::duration<double>(Clock::now() - started).count();
    run.answerProcessorSeconds = processorSeconds(pid);
    int quiet = 0;
    double before = run.answerProcessorSeconds;
    while (quiet < 2 && Clock::now() - started < std::chrono::seconds(60)) {
        ::poll(nullptr, 0, 250);
        const double now = processorSeconds(pid);
        quiet = now - before < 0.005 ? quiet + 1 : 0;
        before = now;
    }
    run.residentMegabytes = static_cast<double>(residentKilobytes(pid)) / 1024.0;
    run.settledProcessorSeconds = before;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("kestovy-app did not exit with 0");
    return run;
}

struct LibraryStarts {
    std::vector<double> emptyAnswer, fullAnswer, emptyResident, fullResident, fullAnswerProcessor, fullSettledProcessor;

    void add(const std::string& program, const fs::path& full, bool keptListing) {
        char pattern[] = "/tmp/kestovy-app-bench-XXXXXX";
        const fs::path home = ::mkdtemp(pattern);
        const SettledStart empty = startAndSettle(program, home);
        fs::remove_all(home);
        if (!keptListing) removeKeptListing(full);
        const SettledStart library = startAndSettle(program, full);
        emptyAnswer.push_back(empty.answerSeconds);
        fullAnswer.push_back(library.answerSeconds);
        emptyResident.push_back(empty.residentMegabytes);
        fullResident.push_back(library.residentMegabytes);
        fullAnswerProcessor.push_back(library.answerProcessorSeconds);
        fullSettledProcessor.push_back(library.settledProcessorSeconds);
    }

    void report(benchmark::State& state, const std::string& prefix, int sessions) const {
        state.counters[prefix + "empty_answer_ms"] = median(emptyAnswer) * 1000.0;
        state.counters[prefix + "library_answer_ms"] = median(fullAnswer) * 1000.0;
        state.counters[prefix + "answer_ratio"] = median(fullAnswer) / median(emptyAnswer);
        state.counters[prefix + "empty_rss_MB"] = median(emptyResident);
        state.counters[prefix + "library_rss_MB"] = median(fullResident);
        state.counters[prefix + "library_answer_cpu_ms"] = median(fullAnswerProcessor) * 1000.0;
        state.counters[prefix + "library_settled_cpu_ms"] = median(fullSettledProcessor) * 1000.0;
        state.counters[prefix + "KB_per_session"] =
            (median(fullResident) - median(emptyResident)) * 1024.0 / sessions;
    }
};

// An empty library (a fresh home each time) and one of range(0) sessions, started in
// turn; over the listing kept at the last quit where range(1) is 1, else with none (it is
// removed before each start). With KESTOVY_BENCH_BASELINE_APP naming another build's
// kestovy-app, that one is started the same way in each iteration too (counters prefixed
// "base_"), so before and after alternate under the same load; it has a copy of the
// library of its own, as another build may keep its listing in another format.
void BM_LibraryStartAgainstEmpty(benchmark::State& state) {
    const int sessions = static_cast<int>(state.range(0));
    const bool keptListing = state.range(1) != 0;
    const fs::path& full = libraryHome(sessions);
    const char* baseline = std::getenv("KESTOVY_BENCH_BASELINE_APP");
    const bool withBaseline = baseline != nullptr && *baseline != '\0';
    const fs::path& baseFull = withBaseline ? libraryHome(sessions, 1) : full;
    if (keptListing) {  // leaves the kept listing
        startAndSettle(applicationBinary(), full);
        if (withBaseline) startAndSettle(baseline, baseFull);
    }
    LibraryStarts ours, theirs;
    for (auto _ : state) {
        if (withBaseline) theirs.add(baseline, baseFull, keptListing);
        ours.add(applicationBinary(), full, keptListing);
        state.SetIterationTime(ours.fullAnswer.back());
    }
    ours.report(state, "", sessions);
    if (withBaseline) theirs.report(state, "base_", sessions);
}
BENCHMARK(BM_LibraryStartAgainstEmpty)
    ->ArgNames({"sessions", "kept"})
    ->Args({10'000, 1})
    ->Args({10'000, 0})
    ->Args({1'500, 1})
    ->Iterations(7)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
