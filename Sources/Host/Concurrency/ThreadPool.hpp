#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace host {

// The processors this process may run on (its affinity, as taskset or a container's
// CPU set limits it), at least one; the machine's count when the kernel won't say.
std::size_t usableProcessorCount() noexcept;

// A fixed set of worker threads taking jobs FIFO. A job's result or exception
// reaches its future.
class ThreadPool {
public:
    // At least one thread.
    explicit ThreadPool(std::size_t threadCount);
    ~ThreadPool();  // shutdown()

    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // After shutdown the job is not run and its future reports broken_promise.
    template <class Function>
    auto submit(Function&& function) -> std::future<std::invoke_result_t<std::decay_t<Function>&>> {
        using Result = std::invoke_result_t<std::decay_t<Function>&>;
        auto task = std::make_shared<std::packaged_task<Result()>>(std::forward<Function>(function));
        auto future = task->get_future();
        enqueue([task] { (*task)(); });
        return future;
    }

    // Stops taking jobs, lets the queued ones run, joins the workers. Idempotent and
    // safe from several threads;
    // never call it from a worker.
    void shutdown();
    std::size_t threadCount() const noexcept { return threadCount_; }

private:
    void enqueue(std::function<void()> job);
    void work();

    std::size_t threadCount_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::once_flag joined_;
    std::vector<std::thread> workers_;
};

}  // namespace host
