#pragma once

#include <exception>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

namespace host {

// Housekeeping nobody waits for (sweeps of what crashed runs left) runs at the lowest
// priority of the normal class: it gets little CPU time while the application and the
// rest of the desktop want it, so it never slows a window coming up.
//
// Never the idle class (SCHED_IDLE): such work takes locks others wait for (the
// store's, folder after folder; the kernel's on a folder it changes), and a thread of
// that class gets no CPU at all while every core is busy, holding the lock while
// everyone waiting on it stalls. At the lowest priority it still gets its small share
// and lets the lock go.

// Lowers the calling thread to the lowest priority (nice 19) in the normal class, for
// good: an unprivileged thread cannot raise itself again, so call it only on a thread
// of its own.
void lowerCurrentThreadShare() noexcept;

// Runs `function` on a thread of its own at that priority and waits for it; its
// result or exception is the caller's. Without a thread to spare it runs here, at the
// caller's priority.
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
            lowerCurrentThreadShare();
            run();
        }).join();
    } catch (const std::system_error&) {
        run();
    }
    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<Result>) return std::move(*result);
}

}  // namespace host
