#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace host {

// A fixed team of threads for short fork-joins that come microseconds apart (a pass
// over a large matrix split by rows), where a job queue's hand-offs would cost more
// than the work. Part 0 is the caller's and each worker owns one other part, so part k
// normally runs on the same thread every time and finds the data it touched still in
// that core's cache. A part whose owner has not started it a microsecond or so into a
// thread's wait (the owner asleep, or not scheduled on a busy machine) is taken by that
// thread, so a run never waits for a thread that is not running. Workers spin briefly
// between runs, then sleep; they are joined by the destructor.
class ParallelTeam {
public:
    // `parts` threads in all, the caller included; 0 counts as 1 (no workers: every run
    // is a plain call).
    explicit ParallelTeam(std::size_t parts);
    ~ParallelTeam();

    ParallelTeam(const ParallelTeam&) = delete;
    ParallelTeam& operator=(const ParallelTeam&) = delete;

    std::size_t parts() const noexcept { return workers_.size() + 1; }

    // Calls part(k) once for every k in [0, parts()), each on one of the team's threads
    // (the caller included), and returns when all have returned. When parts throw, the exception of the lowest such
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
    // Runs `part` for `run` unless another thread claimed it.
    void runPart(std::size_t part, std::uint32_t run) noexcept;
    // Runs the parts of `run` after the first that no thread has claimed.
    void takeOver(std::uint32_t run) noexcept;
    // Returns once every worker's part of `run` has ended.
    void join(std::uint32_t run) noexcept;

    // A part's claim lies on a cache line that, while runs go as planned, only its owner
    // touches, so claiming costs the owner no transfer; its end is told on another line,
    // which the caller reads. A hand-off then costs one transfer each way, and no thread
    // waits on another's read-modify-write of a shared line.
    static constexpr std::size_t lineSize = 64;
    struct alignas(lineSize) Mark {
        // The last run that claimed (or ended) the part: a claim moves it from run - 1 to
        // run only, so a thread that woke for a run long over claims nothing.
        std::atomic<std::uint32_t> run{0};
    };

    std::mutex runMutex_;  // one run at a time
    void* function_ = nullptr;
    Trampoline trampoline_ = nullptr;
    std::atomic<bool> stopping_{false};
    alignas(lineSize) std::atomic<std::uint32_t> generation_{0};  // the current run; raised to start one, and to stop
    std::unique_ptr<Mark[]> claimed_;  // per part
    std::unique_ptr<Mark[]> ended_;    // per part
    std::vector<std::exception_ptr> errors_;  // per part, written by the thread that ran it
    std::vector<std::thread> workers_;
};

}  // namespace host
