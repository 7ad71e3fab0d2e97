// kestovy-app as a user starts it (offscreen, the command line enabled), over an empty
// library and over one of 1,000 sessions: time from the start of the process until
// "status" answers (the tray and the windows are built before the server listens),
// the peak resident memory, the processor time it uses while idle over 10 s, and the
// time an idle quit (SIGTERM) takes until the process has ended.
//
// And the processor time a start burns until "status" answers, against a bare Qt program
// answering one line on a local socket (BareQtSocketPeer.cpp), the two started in turn.

#include "Host/Time/Date.hpp"
#include "KestovyRecordingStore/RecordingStore.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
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

Run runApplication(const fs::path& home) {
    std::vector<std::string> environment{"HOME=" + home.string(), "QT_QPA_PLATFORM=offscreen", "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = applicationBinary();
    std::string flag = "-KestovyCLIEnabled";
    std::string yes = "YES";
    char* argv[] = {program.data(), flag.data(), yes.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

    Run run;
    const auto started = Clock::now();
    pid_t pid = -1;
    if (::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) {
        throw std::runtime_error("cannot start kestovy-app");
    }
    posix_spawn_file_actions_destroy(&actions);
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

}  // namespace

BENCHMARK_MAIN();
