#include "Host/Concurrency/ParallelTeam.hpp"

#include <algorithm>
#include <chrono>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace host {

namespace {

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#else
    std::this_thread::yield();
#endif
}

// How long a thread waits in a run before it takes the parts nobody has started. A
// running worker claims its part well within this; until then nothing reads the claims,
// so a claim finds its line where its owner left it.
constexpr auto takeOverAfter = std::chrono::microseconds(1);
// How long a wait spins before it sleeps: the next run or the end of this one usually
// comes within microseconds.
constexpr auto spinFor = std::chrono::microseconds(50);

// Waits while `value` holds `old`, spinning first, then asleep on the value; `lateWait`
// is called once if the wait lasts past takeOverAfter.
template <class LateWait>
void awaitChange(const std::atomic<std::uint32_t>& value, std::uint32_t old, LateWait lateWait) {
    const auto start = std::chrono::steady_clock::now();
    bool late = false;
    for (unsigned i = 1;; ++i) {
        if (value.load(std::memory_order_acquire) != old) return;
        relax();
        if (i % 64 != 0) continue;
        const auto waited = std::chrono::steady_clock::now() - start;
        if (!late && waited > takeOverAfter) {
            late = true;
            lateWait();
        }
        if (waited > spinFor) break;
    }
    while (value.load(std::memory_order_acquire) == old) value.wait(old, std::memory_order_acquire);
}

}  // namespace

ParallelTeam::ParallelTeam(std::size_t parts)
    : claimed_(std::make_unique<Mark[]>(std::max<std::size_t>(parts, 1))),
      ended_(std::make_unique<Mark[]>(std::max<std::size_t>(parts, 1))),
      errors_(std::max<std::size_t>(parts, 1)) {
    const std::size_t workers = std::max<std::size_t>(parts, 1) - 1;
    workers_.reserve(workers);
    for (std::size_t k = 1; k <= workers; ++k) workers_.emplace_back([this, k] { work(k); });
}

ParallelTeam::~ParallelTeam() {
    {
        const std::lock_guard lock(runMutex_);
        stopping_.store(true, std::memory_order_relaxed);
        generation_.store(generation_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }
    generation_.notify_all();
    for (auto& worker : workers_) worker.join();
}

ParallelTeam::Range ParallelTeam::split(std::size_t count, std::size_t parts, std::size_t k, std::size_t granule) {
    parts = std::max<std::size_t>(parts, 1);
    granule = std::max<std::size_t>(granule, 1);
    const std::size_t granules = (count + granule - 1) / granule;
    const auto edge = [&](std::size_t part) { return std::min(count, granules * part / parts * granule); };
    if (k >= parts) return {count, count};
    return {edge(k), k + 1 == parts ? count : edge(k + 1)};
}

void ParallelTeam::runPart(std::size_t part, std::uint32_t run) noexcept {
    std::uint32_t before = run - 1;
    if (!claimed_[part].run.compare_exchange_strong(before, run, std::memory_order_acq_rel)) return;
    // The run cannot end before this part does, so its function is still the one set.
    try {
        trampoline_(function_, part);
    } catch (...) {
        errors_[part] = std::current_exception();
    }
    ended_[part].run.store(run, std::memory_order_release);
    ended_[part].run.notify_one();
}

void ParallelTeam::takeOver(std::uint32_t run) noexcept {
    for (std::size_t k = 1; k < parts(); ++k) {
        // Looks first: an exchange would take the line from its owner even when it fails.
        if (ended_[k].run.load(std::memory_order_relaxed) != run &&
            claimed_[k].run.load(std::memory_order_relaxed) == run - 1) {
            runPart(k, run);
        }
    }
}

void ParallelTeam::join(std::uint32_t run) noexcept {
    const std::size_t n = parts();
    const auto start = std::chrono::steady_clock::now();
    bool late = false;
    for (unsigned i = 1;; ++i) {
        // Every line is read on every pass, so that the reads overlap.
        bool all = true;
        for (std::size_t k = 1; k < n; ++k) all &= ended_[k].run.load(std::memory_order_acquire) == run;
        if (all) return;
        relax();
        if (i % 64 != 0) continue;
        const auto waited = std::chrono::steady_clock::now() - start;
        if (!late && waited > takeOverAfter) {
            late = true;
            takeOver(run);
        }
        if (waited > spinFor) break;
    }
    // Every part is claimed by now: its thread wakes this one when it ends.
    for (std::size_t k = 1; k < n; ++k) {
        for (auto seen = ended_[k].run.load(std::memory_order_acquire); seen != run;
             seen = ended_[k].run.load(std::memory_order_acquire)) {
            ended_[k].run.wait(seen, std::memory_order_acquire);
        }
    }
}

void ParallelTeam::runErased(void* function, Trampoline trampoline) {
    const std::lock_guard lock(runMutex_);
    function_ = function;
    trampoline_ = trampoline;
    // Only a run, under the lock, writes the generation: a store lets the caller go on
    // to its own part while the line travels to the workers.
    const std::uint32_t run = generation_.load(std::memory_order_relaxed) + 1;
    generation_.store(run, std::memory_order_release);
    if (!workers_.empty()) generation_.notify_all();
    runPart(0, run);
    join(run);
    for (auto& error : errors_) {
        if (error) {
            const auto first = error;
            std::fill(errors_.begin(), errors_.end(), nullptr);
            std::rethrow_exception(first);
        }
    }
}

void ParallelTeam::work(std::size_t part) {
    std::uint32_t seen = 0;
    while (true) {
        // Left waiting in a run, a worker takes the parts nobody has started, as the caller does.
        awaitChange(generation_, seen, [this, seen] {
            if (seen != 0) takeOver(seen);
        });
        seen = generation_.load(std::memory_order_acquire);
        if (stopping_.load(std::memory_order_relaxed)) return;
        runPart(part, seen);
    }
}

}  // namespace host
