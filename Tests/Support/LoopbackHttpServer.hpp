#pragma once

// A cpp-httplib server on 127.0.0.1 with a free port, serving on its own thread for
// the lifetime of the object. Test targets that include this link PkgConfig::HTTPLIB.

#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace kestovy::test {

class LoopbackHttpServer {
public:
    LoopbackHttpServer() {
        // Answers go out as two writes; without this the second waits ~40 ms for the
        // client's delayed acknowledgement of the first.
        server_.set_tcp_nodelay(true);
        port_ = server_.bind_to_any_port("127.0.0.1");
        // The socket listens from here on; connections queue until accept starts.
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // stop() only ends a server that already runs; one stopped before its loop
        // started would serve forever and the join below would never return.
        while (!server_.is_running()) std::this_thread::yield();
    }
    ~LoopbackHttpServer() {
        releaseStalls();
        server_.stop();
        thread_.join();
    }
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    httplib::Server& server() { return server_; }
    int port() const { return port_; }
    // "http://127.0.0.1:<port>"
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::string url(const std::string& path) const { return base() + path; }

    // For handlers that must hold a response open until the test lets go: waitForRelease()
    // blocks the serving thread until releaseStalls() (also called on destruction).
    void waitForRelease() {
        std::unique_lock lock(mutex_);
        released_.wait(lock, [this] { return stallsReleased_; });
    }
    void releaseStalls() {
        {
            std::lock_guard lock(mutex_);
            stallsReleased_ = true;
        }
        released_.notify_all();
    }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable released_;
    bool stallsReleased_ = false;
};

}  // namespace kestovy::test
