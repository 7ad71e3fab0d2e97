// 1,000 sequential "recordings.list" requests over the socket, each on its own
// connection as the client sends them, against a library of 500 sessions. Reports
// requests per second and the 99th-percentile latency, and the descriptors and
// threads of the process before and after the run (the server must give back
// every connection's descriptor and start no thread per request).

#include "Host/Time/Date.hpp"
#include "KestovyCLIBridge/KestovyCLIRequestBridge.hpp"
#include "KestovyCLIBridge/KestovyCLISocketServer.hpp"
#include "KestovyRecordingStore/RecordingStore.hpp"

#include <benchmark/benchmark.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace kestovy;

constexpr int sessionCount = 500;
constexpr int requestCount = 1000;

std::size_t entriesIn(const char* folder) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++count;
    return count;
}

std::string listOnce(const fs::path& socket) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        throw std::runtime_error("connect failed");
    }
    static const std::string request = R"({"jsonrpc":"2.0","id":1,"method":"recordings.list"})" "\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        throw std::runtime_error("send failed");
    }
    std::string response;
    char buffer[65536];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) response.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return response;
}

void BM_SequentialRecordingsList(benchmark::State& state) {
    char pattern[] = "/tmp/kestovy-bench-XXXXXX";
    const fs::path folder = ::mkdtemp(pattern);
    auto store = std::make_shared<RecordingStore>(folder / "Recordings");
    for (int i = 0; i < sessionCount; ++i) {
        char id[32];
        std::snprintf(id, sizeof id, "20250101-%06d-%08X", i, static_cast<unsigned>(i));
        store->create(std::string(id), RecordingStatus::ready, RecordingStorageLocation::local,
                      host::Date(1'700'000'000.0 + i));
    }

    std::size_t descriptorsBefore = 0;
    std::size_t threadsBefore = 0;
    std::size_t descriptorsAfter = 0;
    std::size_t threadsAfter = 0;
    std::vector<double> latencies;
    latencies.reserve(requestCount);
    double seconds = 0;
    {
        KestovyCLIRequestBridge::Options options;
        options.allowedCLIOutputDirectories = {{folder}};
        options.allowedCLISourceAudioDirectories = {{folder}};
        KestovyCLISocketServer server(folder / "CLI/kestovy.sock",
                                      std::make_shared<KestovyCLIRequestBridge>(store, std::move(options)), 8);
        server.start();
        if (listOnce(server.socketURL()).find("\"recordings\":[") == std::string::npos) {
            state.SkipWithError("the server did not list the library");
            return;
        }
        // Counted with the server up and its workers started, so any difference
        // below is left behind by the requests.
        while (server.activeConnectionCount() != 0) ::poll(nullptr, 0, 1);
        descriptorsBefore = entriesIn("/proc/self/fd");
        threadsBefore = entriesIn("/proc/self/task");
        for (auto _ : state) {
            latencies.clear();
            const auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < requestCount; ++i) {
                const auto begin = std::chrono::steady_clock::now();
                benchmark::DoNotOptimize(listOnce(server.socketURL()));
                latencies.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
            }
            seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }
        // A connection is counted down just after its reply is written.
        while (server.activeConnectionCount() != 0) ::poll(nullptr, 0, 1);
        descriptorsAfter = entriesIn("/proc/self/fd");
        threadsAfter = entriesIn("/proc/self/task");
    }
    fs::remove_all(folder);

    std::sort(latencies.begin(), latencies.end());
    state.counters["requests_per_s"] = requestCount / seconds;
    state.counters["p50_ms"] = latencies[latencies.size() / 2] * 1000;
    state.counters["p99_ms"] = latencies[latencies.size() * 99 / 100] * 1000;
    state.counters["fds_before"] = static_cast<double>(descriptorsBefore);
    state.counters["fds_after"] = static_cast<double>(descriptorsAfter);
    state.counters["threads_before"] = static_cast<double>(threadsBefore);
    state.counters["threads_after"] = static_cast<double>(threadsAfter);
}

BENCHMARK(BM_SequentialRecordingsList)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
