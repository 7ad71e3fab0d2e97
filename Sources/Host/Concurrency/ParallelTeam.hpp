#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace host {

// A fixed team of threads for short fork-joins that come microseconds apart (a pass
// over a large matrix split by rows), where a job queue's hand-offs would cost more
// than the work. The caller takes part 0 and each worker one fixed part, so part k runs
// on the same thread every time and the data it touched is still in that core's cache.
// Workers spin briefly between runs, then sleep; they are joined by the destructor.
class ParallelTeam {
public:
    // `parts` threads in all, the caller included; 0 counts as 1 (no workers: every run
    // is a plain call).
    explicit ParallelTeam(std::size_t parts);
    ~ParallelTeam();

    ParallelTeam(const ParallelTeam&) = delete;
    ParallelTeam& operator=(const ParallelTeam&) = delete;

    std::size_t parts() const noexcept { return workers_.size() + 1; }

    // Calls part(k) once for every k in [0, parts()), part 0 on the calling thread, and
    // returns when all have returned. When parts throw, the exception of the lowest such
    // part is rethrown after all have ended. Runs from several threads take turns; a part
    // must not start a run on the same team.
    template <class Part>
        requires std::is_invocable_v<Part&, std::size_t>
    void run(Part&& part) {
        using Stored = std::remove_reference_t<Part>;
        runErased(const_cast<void*>(static_cast<const void*>(&part)),
                  [](void* function, std::size_t k) { (*static_cast<Stored*>(function))(k); });
    }

    // The rows [begin, end) of part k when `count` rows are split over `parts` parts in
    // runs of whole multiples of `granule` rows (the last part takes the remainder).
    struct Range {
        std::size_t begin = 0;
        std::size_t end = 0;
    };
    static Range split(std::size_t count, std::size_t parts, std::size_t k, std::size_t granule = 1);

private:
    using Trampoline = void (*)(void*, std::size_t);

    void runErased(void* function, Trampoline trampoline);
    void work(std::size_t part);
    void callPart(std::size_t part) noexcept;

    std::mutex runMutex_;  // one run at a time
    void* function_ = nullptr;
    Trampoline trampoline_ = nullptr;
    std::atomic<std::uint32_t> generation_{0};  // bumped to start a run, and to stop
    std::atomic<std::uint32_t> remaining_{0};   // workers still in the current run
    std::atomic<bool> stopping_{false};
    std::vector<std::exception_ptr> errors_;  // per part, written only by that part
    std::vector<std::thread> workers_;
};

}  // namespace host
