#pragma once

#include <exception>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

namespace host {

// Housekeeping nobody waits for (sweeps of what crashed runs left) runs at the
// scheduler's idle priority: it gets only the CPU time the application and the rest
// of the desktop leave unused, so it never slows a window coming up.

// Lowers the calling thread for good: an unprivileged thread cannot raise itself
// again, so call it only on a thread of its own.
void lowerCurrentThreadPriority() noexcept;

// Lowers the calling thread to the lowest nice value, for good, but keeps it in the
// normal class: for a thread that holds locks others wait for, which the idle class
// could keep off the processors while they wait.
void lowerCurrentThreadShare() noexcept;

// Runs `function` on a thread of its own at that priority and waits for it; its
// result or exception is the caller's. Without a thread to spare it runs here.
template <class Function>
std::invoke_result_t<Function&> runAtBackgroundPriority(Function&& function) {
    using Result = std::invoke_result_t<Function&>;
    std::exception_ptr failure;
    std::conditional_t<std::is_void_v<Result>, bool, std::optional<Result>> result{};
    const auto run = [&] {
        try {
            if constexpr (std::is_void_v<Result>) {
                function();
            } else {
                result.emplace(function());
            }
        } catch (...) {
            failure = std::current_exception();
        }
    };
    try {
        std::thread([&] {
            lowerCurrentThreadPriority();
            run();
        }).join();
    } catch (const std::system_error&) {
        run();
    }
    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<Result>) return std::move(*result);
}

}  // namespace host
