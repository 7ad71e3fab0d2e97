/*
 * Runs jobs on a fixed set of workers that share one mutex-guarded deque. enqueue appends a job
 * and wakes one worker, and each worker pops the front job and runs it with the lock released.
 * shutdown sets stopping_, wakes every worker and joins them once. Workers return only when the
 * deque is empty, so jobs queued before shutdown still run.
 */
#include "Host/Concurrency/ThreadPool.hpp"

#include <sched.h>

#include <algorithm>

namespace host {

std::size_t usableProcessorCount() noexcept {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    // Pid 0 asks for the calling thread's affinity mask; hardware_concurrency may return 0, so the
    // fallback is raised to 1.
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        if (const int count = CPU_COUNT(&allowed); count > 0) return static_cast<std::size_t>(count);
    }
    return std::max(1U, std::thread::hardware_concurrency());
}

// A requested count of 0 becomes 1.
ThreadPool::ThreadPool(std::size_t threadCount) : threadCount_(std::max<std::size_t>(threadCount, 1)) {
    workers_.reserve(threadCount_);
    for (std::size_t i = 0; i < threadCount_; ++i) {
        workers_.emplace_back([this] { work(); });
    }
}

ThreadPool::~ThreadPool() { shutdown(); }

void ThreadPool::enqueue(std::function<void()> job) {
    {
        const std::lock_guard lock(mutex_);
        if (stopping_) {
            return;  // the job's packaged task dies unrun: its future is broken
        }
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void ThreadPool::shutdown() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    std::call_once(joined_, [this] {
        for (auto& worker : workers_) {
            worker.join();
        }
    });
}

void ThreadPool::work() {
    std::unique_lock lock(mutex_);
    while (true) {
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) {
            return;  // stopping, and nothing left to run
        }
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();
        // Clearing the job drops the packaged task and its captured state before the lock is taken
        // again.
        job = nullptr;
        lock.lock();
    }
}

}  // namespace host
