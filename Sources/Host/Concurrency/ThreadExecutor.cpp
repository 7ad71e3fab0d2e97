/*
 * Runs posted work and due timers one at a time on a single private thread. post and schedule add
 * work under the mutex and wake that thread. run moves due timers onto the FIFO queue, runs one
 * item with the lock released, then sleeps until a wake or the earliest deadline. shutdown sets
 * stopping_; after that run drops timers, drains the queue and returns, and the thread is joined
 * once.
 */
#include "Host/Concurrency/ThreadExecutor.hpp"

#include <pthread.h>

#include <algorithm>

namespace host {

ThreadExecutor::ThreadExecutor(std::string name) {
    thread_ = std::thread([this] { run(); });
    if (!name.empty()) {
        // Linux thread names hold 15 bytes plus the terminator, and a longer name makes the call
        // fail, so the name is cut to fit.
        name.resize(std::min<std::size_t>(name.size(), 15));
        pthread_setname_np(thread_.native_handle(), name.c_str());
    }
}

ThreadExecutor::~ThreadExecutor() { shutdown(); }

void ThreadExecutor::post(Work work) {
    {
        const std::lock_guard lock(mutex_);
        if (stopping_) {
            return;
        }
        queue_.push_back(std::move(work));
    }
    wake_.notify_one();
}

MainExecutor::TimePoint ThreadExecutor::now() const { return std::chrono::steady_clock::now(); }

void ThreadExecutor::schedule(TimePoint deadline, Work work) {
    {
        const std::lock_guard lock(mutex_);
        if (stopping_) {
            return;
        }
        // The sequence number keeps keys unique, so two timers with the same deadline both stay in
        // the map and become due in the order they were scheduled.
        timers_.emplace(std::make_pair(deadline, nextSequence_++), std::move(work));
    }
    wake_.notify_one();
}

void ThreadExecutor::shutdown() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    std::call_once(joined_, [this] { thread_.join(); });
}

bool ThreadExecutor::isCurrentThread() const noexcept { return std::this_thread::get_id() == thread_.get_id(); }

void ThreadExecutor::run() {
    std::unique_lock lock(mutex_);
    while (true) {
        if (stopping_) {
            // Once stopping, pending timers are discarded, while work already in the queue still
            // runs below.
            timers_.clear();
        }
        const TimePoint current = now();
        // The map is ordered by deadline and then by sequence, so due timers join the queue
        // earliest first.
        while (!timers_.empty() && timers_.begin()->first.first <= current) {
            queue_.push_back(std::move(timers_.begin()->second));
            timers_.erase(timers_.begin());
        }
        if (!queue_.empty()) {
            Work work = std::move(queue_.front());
            queue_.pop_front();
            // The lock is released while work runs, so work may call post or schedule on this
            // executor without deadlocking on the non-recursive mutex.
            lock.unlock();
            work();
            work = nullptr;  // captured state dies outside the lock too
            lock.lock();
            continue;
        }
        if (stopping_) {
            return;
        }
        if (timers_.empty()) {
            wake_.wait(lock);
        } else {
            // Sleeps only until the earliest deadline; an early or spurious wake just goes round
            // the loop again.
            wake_.wait_until(lock, timers_.begin()->first.first);
        }
    }
}

}  // namespace host
