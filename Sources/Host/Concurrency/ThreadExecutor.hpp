#pragma once

#include "Host/Concurrency/MainExecutor.hpp"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace host {

// A serial queue on one private thread, for code that has no GUI loop: posted work
// runs FIFO; timers use the steady clock and join the queue when due.
// Must not be destroyed from its own thread.
class ThreadExecutor final : public MainExecutor {
public:
    // `name` labels the thread for debuggers (first 15 bytes).
    explicit ThreadExecutor(std::string name = {});
    ~ThreadExecutor() override;

    ThreadExecutor(const ThreadExecutor&) = delete;
    ThreadExecutor& operator=(const ThreadExecutor&) = delete;

    void post(Work work) override;
    TimePoint now() const override;

    // Runs the work already posted, drops pending timers and joins the thread.
    // Work posted afterwards is dropped. Idempotent.
    void shutdown();
    bool isCurrentThread() const noexcept;

protected:
    void schedule(TimePoint deadline, Work work) override;

private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Work> queue_;
    std::map<std::pair<TimePoint, std::uint64_t>, Work> timers_;
    std::uint64_t nextSequence_ = 0;
    bool stopping_ = false;
    std::once_flag joined_;
    std::thread thread_;
};

}  // namespace host
