// The command line as a user runs it: `kestovy recordings list` over libraries of 500,
// 1,000 and 10,000 sessions and `kestovy status`, each a whole process from its start
// to its exit, against the floor of the same exchanges: a C client that writes the
// same request lines and prints the reply bytes, served by a server that reads the
// line and answers the same bytes. Both servers run in this process; the clients run
// in turn (ours, floor, ours, ...), and the median of the pairs' ratios of wall time
// and of processor time (the client's plus this process's, the server's share) is
// reported, with the load of the machine and the median of each client's minor page
// faults. The floor client is also run against our server, which splits our time into
// the server's share and the client's.
// KESTOVY_CLI_BEFORE=<path of another kestovy> runs that one in the same turns too
// (`before_` figures), for a change measured before and after under the same load.

#include "Host/Time/Date.hpp"
#include "KestovyCLIBridge/KestovyCLIRequestBridge.hpp"
#include "KestovyCLIBridge/KestovyCLISocketServer.hpp"
#include "KestovyCore/KestovyJSON.hpp"
#include "KestovyCore/Recording.hpp"
#include "KestovyRecordingStore/RecordingStore.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace kestovy;
using Clock = std::chrono::steady_clock;

// The floor server recognizes a request only by exact text match with one of these lines; anything
// else gets {}.
const std::string helloLine = R"({"id":1,"jsonrpc":"2.0","method":"hello","params":{"client_version":"bench"}})";
const std::string statusLine = R"({"id":2,"jsonrpc":"2.0","method":"status","params":{}})";
const std::string listLine = R"({"id":1,"jsonrpc":"2.0","method":"recordings.list","params":{}})";

// A library as a user's looks: ready recordings with audio, no title of their own, so
// each shows its default title.
void makeLibrary(const fs::path& root, int count) {
    fs::create_directories(root);
    ::chmod(root.c_str(), 0700);
    for (int i = 0; i < count; ++i) {
        char id[40];
        // IDs are the index zero-padded to six digits, then i × 2654435761 wrapped to 32 bits as
        // eight hex digits. That is 24 characters, well within the 40-byte buffer.
        std::snprintf(id, sizeof id, "20250101-%06d-%08X", i, static_cast<unsigned>(i * 2654435761u));
        Recording recording;
        recording.sessionID = id;
        recording.status = RecordingStatus::ready;
        // Recordings start an hour apart and each lasts 1800 s; 86,400,000 frames is 1800 × 48000,
        // matching that duration and rate.
        recording.createdAt = host::Date(1'700'000'000.0 + i * 3600);
        recording.updatedAt = recording.createdAt;
        recording.startedAt = recording.createdAt;
        recording.stoppedAt = host::Date(recording.createdAt.secondsSince1970 + 1800);
        recording.durationSeconds = 1800;
        recording.targetStorage = RecordingStorageLocation::local;
        recording.currentStorage = RecordingStorageLocation::local;
        recording.audio.relativePath = "mic.m4a";
        recording.audio.sampleRate = 48000.0;
        recording.audio.channelCount = 1;
        recording.audio.framesWritten = 86'400'000;
        recording.audio.durationSeconds = 1800;
        recording.artifacts.micAudioPath = "mic.m4a";
        recording.artifacts.speakerAudioPath = "speaker.m4a";
        recording.captureDiagnostics.notes = {"Microphone capture started."};
        const fs::path folder = root / id;
        fs::create_directory(folder);
        ::chmod(folder.c_str(), 0700);
        std::ofstream(folder / "metadata.json") << KestovyJSON::makeEncoder(true).encode(recording);
    }
}

// Answers each known request line with fixed bytes, the least a server can do.
class FloorServer {
public:
    // Binds a Unix socket at path and throws if bind or listen fails, for example when the path
    // already exists. It then serves on a background thread. replies maps a request line, without
    // its newline, to the exact bytes to answer.
    FloorServer(fs::path path, std::map<std::string, std::string> replies)
        : path_(std::move(path)), replies_(std::move(replies)) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 16) != 0) {
            throw std::runtime_error("floor server failed");
        }
        thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
    }
    // request_stop alone cannot wake a thread blocked in accept4. Shutting the listening socket
    // down makes accept4 fail, so serve returns and join finishes. The descriptor is closed only
    // after join, so the thread never touches a closed or reused number.
    ~FloorServer() {
        thread_.request_stop();
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    const fs::path& path() const { return path_; }

private:
    // Handles one connection at a time. It reads until a newline or end of input, keeps the text
    // before the first newline, and answers with the matching reply or unknown_. It then closes
    // the connection, which is how the client learns the reply is complete.
    void serve(const std::stop_token& stop) {
        std::vector<char> buffer(1 << 16);
        while (!stop.stop_requested()) {
            const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            // Any accept error ends the thread, including the one caused by the destructor's
            // shutdown.
            if (client < 0) return;
            std::string line;
            ssize_t n = 0;
            while (line.find('\n') == std::string::npos && (n = ::read(client, buffer.data(), buffer.size())) > 0) {
                line.append(buffer.data(), static_cast<std::size_t>(n));
            }
            // If no newline arrived because the client closed early, the whole text read is the
            // key.
            line.resize(line.find('\n') == std::string::npos ? line.size() : line.find('\n'));
            const auto reply = replies_.find(line);
            const std::string& bytes = reply == replies_.end() ? unknown_ : reply->second;
            std::size_t sent = 0;
            while (sent < bytes.size()) {
                // MSG_NOSIGNAL stops a vanished client from raising SIGPIPE in this process; a
                // failed or zero-byte send drops the rest of the reply.
                const ssize_t w = ::send(client, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
                if (w <= 0) break;
                sent += static_cast<std::size_t>(w);
            }
            ::close(client);
        }
    }

    fs::path path_;
    std::map<std::string, std::string> replies_;
    // Reply for any line not found in replies_.
    std::string unknown_ = "{}\n";
    int fd_ = -1;
    std::jthread thread_;
};

// Uses one connection per request: sends line plus a newline, then reads until the server closes
// and returns every byte. The send's result is ignored, so a short send shows up only as a wrong
// reply.
std::string exchange(const fs::path& socket, const std::string& line) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        throw std::runtime_error("connect failed");
    }
    const std::string request = line + "\n";
    (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string reply;
    char buffer[65536];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) reply.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return reply;
}

// Figures from one client run as runProcess fills them; times are in seconds.
struct RunFigures {
    double wallSeconds = 0;
    double processorSeconds = 0;  // the client's and this process's (the server's)
    double clientProcessorSeconds = 0;
    std::size_t outputBytes = 0;
    double clientPageFaults = 0;  // minor ones: first touches of fresh memory
    // Stays -1 unless the client exited normally.
    int exitCode = -1;
};

// User plus system time of this whole process across all its threads, so it includes the servers'
// threads.
double processorSecondsOfThisProcess() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Spawns command with exactly environment as its whole environment, stdin and stderr on /dev/null,
// and stdout into a pipe whose bytes are only counted. It waits for the child and returns its wall
// time, its own processor time and page faults, and that processor time plus this process's over
// the same span.
RunFigures runProcess(const std::vector<std::string>& command, const std::vector<std::string>& environment) {
    int output[2];
    // Both ends are close-on-exec; the dup2 onto descriptor 1 gives the child a copy without that
    // flag, so the child keeps only the write end, as its stdout.
    if (::pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const std::string& argument : command) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& variable : environment) envp.push_back(const_cast<char*>(variable.c_str()));
    envp.push_back(nullptr);

    RunFigures figures;
    const double serverBefore = processorSecondsOfThisProcess();
    const auto start = Clock::now();
    pid_t pid = -1;
    // posix_spawn does not search PATH, so command[0] must be a path; it returns an error number
    // rather than -1.
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(output[1]);
    if (spawned != 0) {
        ::close(output[0]);
        throw std::runtime_error("cannot start " + command[0]);
    }
    char buffer[65536];
    ssize_t n = 0;
    while ((n = ::read(output[0], buffer, sizeof buffer)) > 0) figures.outputBytes += static_cast<std::size_t>(n);
    ::close(output[0]);
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    figures.wallSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    figures.clientProcessorSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    figures.clientPageFaults = static_cast<double>(usage.ru_minflt);
    // The server's share is this process's processor time from just before the spawn until now; it
    // also counts this thread's own spawn, read and wait work.
    figures.processorSeconds = figures.clientProcessorSeconds + (processorSecondsOfThisProcess() - serverBefore);
    figures.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return figures;
}

// Sorts a copy and returns the element at size / 2. That is the true median for an odd count (21
// values give index 10) and the upper middle value for an even count. Must not be called with an
// empty vector.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// One-minute load average, or -1 if it cannot be read.
double loadAverage() {
    double load[1] = {0};
    return ::getloadavg(load, 1) == 1 ? load[0] : -1;
}

// `arguments` of kestovy against the floor client sending `lines`.
void measureAgainstFloor(benchmark::State& state, int sessionCount, const std::vector<std::string>& arguments,
                         const std::vector<std::string>& lines) {
    // mkdtemp rewrites XXXXXX in place, so pattern must be a writable array.
    char pattern[] = "/tmp/kestovy-e2e-XXXXXX";
    const fs::path folder = ::mkdtemp(pattern);
    const fs::path data = folder / "data";
    makeLibrary(data / "Kestovy/Recordings", sessionCount);
    // The clients run with only these variables: a fresh HOME and a fixed PATH. XDG_DATA_HOME
    // names the data folder, which holds both the library and our server's socket.
    // KESTOVY_APP_PATH points at a path that is never created.
    const std::vector<std::string> environment = {"HOME=" + (folder / "home").string(),
                                                  "XDG_DATA_HOME=" + data.string(), "PATH=/usr/bin:/bin",
                                                  "KESTOVY_APP_PATH=" + (folder / "no-app").string()};
    std::vector<double> wallRatios, processorRatios, oursWall, floorWall, oursProcessor, floorProcessor, oursClient,
        floorClient, ourServerWall, beforeWall, beforeClient, beforeRatios, oursFaults, floorFaults, beforeFaults;
    std::size_t oursBytes = 0, floorBytes = 0;
    // When set, this other binary runs with the same arguments as a further client in every turn.
    const char* before = std::getenv("KESTOVY_CLI_BEFORE");
    {
        // The servers live inside this block, so both are destroyed before the folder is removed.
        auto store = std::make_shared<RecordingStore>(data / "Kestovy/Recordings");
        KestovyCLIRequestBridge::Options options;
        options.appVersion = "1.0";
        options.appBuild = "1";
        options.allowedCLIOutputDirectories = {{folder}};
        options.allowedCLISourceAudioDirectories = {{folder}};
        KestovyCLISocketServer server(data / "Kestovy/CLI/kestovy.sock",
                                      std::make_shared<KestovyCLIRequestBridge>(store, std::move(options)), 8);
        server.start();
        std::map<std::string, std::string> replies;
        // Our server's real reply to each line is recorded first, so the floor server answers the
        // same bytes and both clients print the same output.
        for (const std::string& line : lines) replies[line] = exchange(server.socketURL(), line);
        FloorServer floor(folder / "floor.sock", replies);

        // The floor client takes the floor socket's path and then the request lines to send.
        std::vector<std::string> ours{KESTOVY_CLI_BINARY};
        ours.insert(ours.end(), arguments.begin(), arguments.end());
        std::vector<std::string> peer{KESTOVY_FLOOR_CLIENT, floor.path().string()};
        peer.insert(peer.end(), lines.begin(), lines.end());
        // Run against our server, the floor client's time is nearly all server time; this splits
        // ours_ms into the server's share and the client's.
        std::vector<std::string> peerOnOurServer{KESTOVY_FLOOR_CLIENT, server.socketURL().string()};
        peerOnOurServer.insert(peerOnOurServer.end(), lines.begin(), lines.end());
        std::vector<std::string> earlier;
        if (before != nullptr) {
            earlier = ours;
            // Same arguments; only the program is swapped.
            earlier.front() = before;
        }
        // Neither warm-up run is recorded.
        runProcess(ours, environment);  // warm-up: caches, the server's first listing
        runProcess(peer, environment);
        for (auto _ : state) {
            // 21 turns per iteration with one iteration per benchmark, so each median is the 11th
            // of 21 samples. Running the clients back to back in each turn exposes all of them to
            // the same machine load.
            for (int pair = 0; pair < 21; ++pair) {
                const RunFigures a = runProcess(ours, environment);
                const RunFigures b = runProcess(peer, environment);
                const RunFigures c = runProcess(peerOnOurServer, environment);
                // On any failure the error is recorded and the turns stop; the turns already
                // completed are still reported.
                if (a.exitCode != 0 || b.exitCode != 0 || c.exitCode != 0) {
                    state.SkipWithError("a client failed");
                    break;
                }
                ourServerWall.push_back(c.wallSeconds * 1000);
                if (!earlier.empty()) {
                    const RunFigures d = runProcess(earlier, environment);
                    // The earlier binary must print as many bytes as ours, a cheap check that both
                    // produced the same output.
                    if (d.exitCode != 0 || d.outputBytes != a.outputBytes) {
                        state.SkipWithError("the earlier client failed or printed other bytes");
                        break;
                    }
                    beforeWall.push_back(d.wallSeconds * 1000);
                    beforeClient.push_back(d.clientProcessorSeconds * 1000);
                    // Each ratio uses that turn's own floor run, and the median is taken over the
                    // ratios, so load that shifts slowly between turns mostly cancels.
                    beforeRatios.push_back(d.wallSeconds / b.wallSeconds);
                    beforeFaults.push_back(d.clientPageFaults);
                }
                oursFaults.push_back(a.clientPageFaults);
                floorFaults.push_back(b.clientPageFaults);
                // Byte counts are taken from the last turn.
                oursBytes = a.outputBytes;
                floorBytes = b.outputBytes;
                oursWall.push_back(a.wallSeconds * 1000);
                floorWall.push_back(b.wallSeconds * 1000);
                oursProcessor.push_back(a.processorSeconds * 1000);
                floorProcessor.push_back(b.processorSeconds * 1000);
                oursClient.push_back(a.clientProcessorSeconds * 1000);
                floorClient.push_back(b.clientProcessorSeconds * 1000);
                wallRatios.push_back(a.wallSeconds / b.wallSeconds);
                processorRatios.push_back(a.processorSeconds / b.processorSeconds);
            }
        }
    }
    fs::remove_all(folder);
    // Nothing is reported if the first turn failed, since median must not receive an empty vector.
    if (wallRatios.empty()) return;
    state.counters["sessions"] = sessionCount;
    state.counters["ours_ms"] = median(oursWall);
    state.counters["floor_ms"] = median(floorWall);
    state.counters["ratio"] = median(wallRatios);
    state.counters["ours_cpu_ms"] = median(oursProcessor);
    state.counters["floor_cpu_ms"] = median(floorProcessor);
    state.counters["cpu_ratio"] = median(processorRatios);
    state.counters["ours_client_cpu_ms"] = median(oursClient);
    state.counters["floor_on_our_server_ms"] = median(ourServerWall);
    state.counters["ours_page_faults"] = median(oursFaults);
    state.counters["floor_page_faults"] = median(floorFaults);
    if (!beforeWall.empty()) {
        state.counters["before_ms"] = median(beforeWall);
        state.counters["before_client_cpu_ms"] = median(beforeClient);
        state.counters["before_ratio"] = median(beforeRatios);
        state.counters["before_page_faults"] = median(beforeFaults);
    }
    state.counters["floor_client_cpu_ms"] = median(floorClient);
    state.counters["ours_out_bytes"] = static_cast<double>(oursBytes);
    state.counters["floor_out_bytes"] = static_cast<double>(floorBytes);
    // Load is read once, after all turns.
    state.counters["load"] = loadAverage();
}

void BM_RecordingsList(benchmark::State& state) {
    // state.range(0) is the session count set by Arg.
    measureAgainstFloor(state, static_cast<int>(state.range(0)), {"recordings", "list"}, {listLine});
}
BENCHMARK(BM_RecordingsList)->Arg(500)->Arg(1000)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Status(benchmark::State& state) {
    // Status sends two lines, hello and then status, and the floor server holds a recorded reply
    // for each.
    measureAgainstFloor(state, static_cast<int>(state.range(0)), {"status"}, {helloLine, statusLine});
}
BENCHMARK(BM_Status)->Arg(500)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
