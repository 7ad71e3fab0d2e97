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

// Waits while `value` holds `old`: spinning first, since the next run or the end of
// this one usually comes within microseconds, then asleep on the value.
void awaitChange(const std::atomic<std::uint32_t>& value, std::uint32_t old) {
    constexpr auto spinFor = std::chrono::microseconds(50);
    const auto deadline = std::chrono::steady_clock::now() + spinFor;
    for (unsigned i = 1;; ++i) {
        if (value.load(std::memory_order_acquire) != old) return;
        relax();
        if (i % 64 == 0 && std::chrono::steady_clock::now() > deadline) break;
    }
    while (value.load(std::memory_order_acquire) == old) value.wait(old, std::memory_order_acquire);
}

}  // namespace

ParallelTeam::ParallelTeam(std::size_t parts)
    : claimed_(std::make_unique<Claim[]>(std::max<std::size_t>(parts, 1))),
      errors_(std::max<std::size_t>(parts, 1)) {
    const std::size_t workers = std::max<std::size_t>(parts, 1) - 1;
    workers_.reserve(workers);
    for (std::size_t k = 1; k <= workers; ++k) workers_.emplace_back([this, k] { work(k); });
}

ParallelTeam::~ParallelTeam() {
    stopping_.store(true, std::memory_order_relaxed);
    generation_.fetch_add(1, std::memory_order_release);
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

void ParallelTeam::takeParts(std::size_t first, std::uint32_t run) noexcept {
    const std::size_t n = parts();
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t part = (first + i) % n;
        std::uint32_t before = run - 1;
        // A look first: a failed exchange would still take the line from its owner.
        if (claimed_[part].run.load(std::memory_order_relaxed) != before) continue;
        if (!claimed_[part].run.compare_exchange_strong(before, run, std::memory_order_acq_rel)) continue;
        // The run cannot end before this part does, so its function is still the one set.
        try {
            trampoline_(function_, part);
        } catch (...) {
            errors_[part] = std::current_exception();
        }
        if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) pending_.notify_one();
    }
}

void ParallelTeam::runErased(void* function, Trampoline trampoline) {
    const std::lock_guard lock(runMutex_);
    function_ = function;
    trampoline_ = trampoline;
    pending_.store(static_cast<std::uint32_t>(parts()), std::memory_order_relaxed);
    const std::uint32_t run = generation_.fetch_add(1, std::memory_order_release) + 1;
    if (!workers_.empty()) generation_.notify_all();
    takeParts(0, run);
    for (std::uint32_t left = pending_.load(std::memory_order_acquire); left != 0;
         left = pending_.load(std::memory_order_acquire)) {
        awaitChange(pending_, left);
    }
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
        awaitChange(generation_, seen);
        seen = generation_.load(std::memory_order_acquire);
        if (stopping_.load(std::memory_order_relaxed)) return;
        takeParts(part, seen);
    }
}

}  // namespace host
