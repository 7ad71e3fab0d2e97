// kestovy-app as a user starts it (offscreen, the command line enabled), over an empty
// library and over one of 1,000 sessions: time from the start of the process until
// "status" answers (the tray and the windows are built before the server listens),
// the peak resident memory, the processor time it uses while idle over 10 s, and the
// time an idle quit (SIGTERM) takes until the process has ended.

#include "Host/Time/Date.hpp"
#include "KestovyRecordingStore/RecordingStore.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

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
    std::string program = KESTOVY_APP_BINARY;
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

}  // namespace

BENCHMARK_MAIN();
