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
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace kestovy;

constexpr int sessionCount = 500;
constexpr int requestCount = 1000;

// Counts a directory's entries. For /proc/self/fd this includes the descriptor the iterator itself
// holds open; that extra one is present in both readings, so only the difference between readings
// matters.
std::size_t entriesIn(const char* folder) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++count;
    return count;
}

// Uses one connection per request: sends request exactly as given, so it must carry its own
// newline, then reads until the server closes. A short send throws.
std::string exchange(const fs::path& socket, const std::string& request) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        throw std::runtime_error("connect failed");
    }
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

// Adjacent literals join, so each request ends in the newline the servers read up to.
const std::string listRequest = R"({"jsonrpc":"2.0","id":1,"method":"recordings.list"})" "\n";
const std::string statusRequest = R"({"jsonrpc":"2.0","id":1,"method":"status"})" "\n";

std::string listOnce(const fs::path& socket) { return exchange(socket, listRequest); }

// The floor: a server that reads the request line and answers with fixed bytes, the
// least any server can do for the same exchange.
class EchoServer {
public:
    // Binds and listens on path, throwing if either fails, then serves on a background thread. The
    // same reply goes out whatever the request says.
    EchoServer(fs::path path, std::string reply) : path_(std::move(path)), reply_(std::move(reply)) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 16) != 0) {
            throw std::runtime_error("echo server failed");
        }
        thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
    }
    // Shutdown makes the blocked accept4 fail, so serve returns and join can finish; close comes
    // only after join.
    ~EchoServer() {
        thread_.request_stop();
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    const fs::path& path() const { return path_; }

private:
    void serve(const std::stop_token& stop) {
        while (!stop.stop_requested()) {
            const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) return;
            std::string line;
            char buffer[4096];
            ssize_t n = 0;
            // Reading up to the newline consumes the request before the reply is sent.
            while (line.find('\n') == std::string::npos && (n = ::read(client, buffer, sizeof buffer)) > 0) {
                line.append(buffer, static_cast<std::size_t>(n));
            }
            std::size_t sent = 0;
            while (sent < reply_.size()) {
                const ssize_t w = ::send(client, reply_.data() + sent, reply_.size() - sent, MSG_NOSIGNAL);
                // A failed or zero-byte send drops the rest of the reply; closing the connection
                // marks the end of the reply for the client.
                if (w <= 0) break;
                sent += static_cast<std::size_t>(w);
            }
            ::close(client);
        }
    }

    fs::path path_;
    std::string reply_;
    int fd_ = -1;
    std::jthread thread_;
};

void BM_SequentialRecordingsList(benchmark::State& state) {
    char pattern[] = "/tmp/kestovy-bench-XXXXXX";
    const fs::path folder = ::mkdtemp(pattern);
    auto store = std::make_shared<RecordingStore>(folder / "Recordings");
    // Creates 500 sessions through the store itself, one second apart. Each ID holds the index as
    // six decimal and eight hex digits, 24 characters within the 32-byte buffer.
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
        // One untimed request first checks that the reply holds a recordings array and starts the
        // server's workers before anything is counted. The waits below use poll with no
        // descriptors as a 1 ms sleep.
        if (listOnce(server.socketURL()).find("\"recordings\":[") == std::string::npos) {
            state.SkipWithError("the server did not list the library");
            return;
        }
        // Counted with the server up and its workers started, so any difference
        // below is left behind by the requests.
        while (server.activeConnectionCount() != 0) ::poll(nullptr, 0, 1);
        descriptorsBefore = entriesIn("/proc/self/fd");
        threadsBefore = entriesIn("/proc/self/task");
        // Three iterations run, but latencies is cleared and seconds overwritten each time, so the
        // reported figures come from the last iteration's 1,000 requests.
        for (auto _ : state) {
            latencies.clear();
            const auto start = std::chrono::steady_clock::now();
            // Each request is timed alone and also within the batch total; requests_per_s is 1,000
            // divided by that total.
            for (int i = 0; i < requestCount; ++i) {
                const auto begin = std::chrono::steady_clock::now();
                benchmark::DoNotOptimize(listOnce(server.socketURL()));
                latencies.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
            }
            seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }
        // A connection is counted down just after its reply is written.
        while (server.activeConnectionCount() != 0) ::poll(nullptr, 0, 1);
        // Counted again once every connection has finished; fds_after or threads_after above the
        // matching before value is what the requests left open or started.
        descriptorsAfter = entriesIn("/proc/self/fd");
        threadsAfter = entriesIn("/proc/self/task");
    }
    fs::remove_all(folder);

    // After sorting, index 500 is the median and index 990 (1000 × 99 / 100) is the 99th
    // percentile.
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

// "recordings.list" and "status" over 500 sessions against the echo floor of the same
// reply bytes, in alternating pairs; the median of the pairs' ratios is reported.
void BM_RequestsAgainstEchoFloor(benchmark::State& state, const std::string& request) {
    char pattern[] = "/tmp/kestovy-bench-XXXXXX";
    const fs::path folder = ::mkdtemp(pattern);
    auto store = std::make_shared<RecordingStore>(folder / "Recordings");
    for (int i = 0; i < sessionCount; ++i) {
        char id[32];
        std::snprintf(id, sizeof id, "20250101-%06d-%08X", i, static_cast<unsigned>(i));
        store->create(std::string(id), RecordingStatus::ready, RecordingStorageLocation::local,
                      host::Date(1'700'000'000.0 + i));
        // A library's records are mostly old; the store re-reads those written in the last second.
        fs::last_write_time(store->metadataURL(id), fs::file_time_type::clock::now() - std::chrono::hours(1));
    }
    // Per pair, all in ms: our request's time, the echo server's time, their ratio, and the
    // store's listing timed on its own.
    std::vector<double> ours, floor, ratios, listing;
    {
        KestovyCLIRequestBridge::Options options;
        options.allowedCLIOutputDirectories = {{folder}};
        options.allowedCLISourceAudioDirectories = {{folder}};
        KestovyCLISocketServer server(folder / "CLI/kestovy.sock",
                                      std::make_shared<KestovyCLIRequestBridge>(store, std::move(options)), 8);
        server.start();
        // Our server's reply is captured once, handed to the echo server and checked against it,
        // so both exchanges move identical bytes.
        const std::string reply = exchange(server.socketURL(), request);
        EchoServer echo(folder / "echo.sock", reply);
        if (exchange(echo.path(), request) != reply) {
            state.SkipWithError("the echo server did not answer the same bytes");
            return;
        }
        using Clock = std::chrono::steady_clock;
        for (auto _ : state) {
            // 25 pairs per iteration over four iterations gives 100 pairs; in each pair ours runs
            // first and the echo right after.
            for (int i = 0; i < 25; ++i) {
                const auto a = Clock::now();
                benchmark::DoNotOptimize(exchange(server.socketURL(), request));
                const auto b = Clock::now();
                benchmark::DoNotOptimize(exchange(echo.path(), request));
                const auto c = Clock::now();
                ours.push_back(std::chrono::duration<double, std::milli>(b - a).count());
                floor.push_back(std::chrono::duration<double, std::milli>(c - b).count());
                // Taking the ratio within each pair cancels slow drifts in machine speed.
                ratios.push_back(ours.back() / floor.back());
                const auto d = Clock::now();
                // listSnapshot is called directly, without the socket, to show how much of ours_ms
                // the store accounts for. It is timed after c, outside both pair timings.
                benchmark::DoNotOptimize(store->listSnapshot());
                listing.push_back(std::chrono::duration<double, std::milli>(Clock::now() - d).count());
            }
        }
        // Length of the captured reply, which both servers send.
        state.counters["reply_bytes"] = static_cast<double>(reply.size());
    }
    fs::remove_all(folder);
    // Same upper-middle median as above: index 50 of 100 values.
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    state.counters["ours_ms"] = median(ours);
    state.counters["floor_ms"] = median(floor);
    state.counters["ratio"] = median(ratios);
    state.counters["store_listing_ms"] = median(listing);
}

// The third argument becomes the request parameter.
BENCHMARK_CAPTURE(BM_RequestsAgainstEchoFloor, list, listRequest)->Iterations(4)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RequestsAgainstEchoFloor, status, statusRequest)->Iterations(4)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
