#pragma once

#include "Host/Concurrency/ThreadPool.hpp"

#include <chrono>
#include <functional>
#include <future>
#include <stop_token>
#include <type_traits>
#include <utility>

namespace host {

// A function run on a pool with a stop token of its own, joined like std::jthread:
// destroying or reassigning a running Task requests a stop and waits for it.
// The function sees the request through its token; it decides how soon to return.
template <class Result = void>
class Task {
public:
    Task() = default;

    template <class Function>
        requires std::is_invocable_r_v<Result, Function&, std::stop_token>
    static Task start(ThreadPool& pool, Function function) {
        Task task;
        task.future_ = pool.submit([token = task.stop_.get_token(), function = std::move(function)]() mutable {
            return function(token);
        });
        return task;
    }

    Task(Task&& other) noexcept = default;
    Task& operator=(Task&& other) noexcept {
        if (this != &other) {
            finish();
            stop_ = std::move(other.stop_);
            future_ = std::move(other.future_);
        }
        return *this;
    }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task() { finish(); }

    bool valid() const noexcept { return future_.valid(); }
    void cancel() noexcept { stop_.request_stop(); }
    bool isCancelled() const noexcept { return stop_.stop_requested(); }
    void wait() const { future_.wait(); }
    bool isFinished() const {
        return future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }
    // Waits, then returns the result or rethrows the function's exception. Once only.
    Result get() { return future_.get(); }

private:
    void finish() noexcept {
        if (future_.valid()) {
            stop_.request_stop();
            future_.wait();
        }
    }

    std::stop_source stop_;
    std::future<Result> future_;
};

}  // namespace host
