// The parallel chunk run. The chunks are laid out first; each recogniser of the pool then
// has a thread of its own for the run, which takes the next chunk as soon as it has
// finished one, reads that chunk's samples straight into its own window array and decodes
// them with a fresh decoder state. The calling thread reports progress as chunks are
// taken and collects the tokens by chunk index. Every thread is joined before the run
// returns or fails.

#include "Host/Concurrency/Cancellation.hpp"
#include "Sonavera/ASR/Parakeet/SlidingWindow/TDT/AsrManager.hpp"
#include "Sonavera/ASR/Parakeet/SlidingWindow/TDT/ChunkDecoding.hpp"
#include "Sonavera/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

namespace sonavera {

namespace {

constexpr std::int64_t frameSamples = 1280;
constexpr std::int64_t maxModelSamples = 240000;

struct PlannedChunk {
    ChunkJob job;
    std::optional<double> progress;  // reported once the chunk is taken; none for the last
};

// The chunks in order, from the first start decision until one reaches the end.
std::vector<PlannedChunk> planChunks(const ChunkLayout& layout, const std::vector<ChunkStartDecision>& starts,
                                     std::int64_t total) {
    std::vector<PlannedChunk> plan;
    std::int64_t index = 0;
    std::int64_t start = starts.front().start;
    bool warmup = starts.front().useWarmupPrefix;
    while (true) {
        const std::int64_t prefix = (index > 0 && warmup) ? std::min(start, layout.warmupPrefixSamples) : 0;
        const std::int64_t length = std::max(layout.chunkSamples - prefix, frameSamples);
        const std::int64_t end = start + length;
        const std::int64_t clampedEnd = std::min(end, total);
        if (start >= clampedEnd) break;
        const std::int64_t context = prefix >= 1 ? prefix : (index > 0 ? layout.melContextSamples : 0);
        PlannedChunk& planned = plan.emplace_back();
        ChunkJob& job = planned.job;
        job.readOffset = start - context;
        job.readCount = clampedEnd - job.readOffset;
        job.contextCount = prefix < 1 ? context : 0;
        job.globalStart = prefix >= 1 ? start - prefix : start;
        job.isLastChunk = end >= total;
        if (prefix >= 1) job.emissionStart = start / frameSamples;
        if (end < total) {
            const double fraction = static_cast<double>(clampedEnd) / static_cast<double>(total);
            planned.progress = std::isnan(fraction) ? 0 : std::clamp(fraction, 0.0, 1.0);
        }
        ++index;
        if (end >= total) break;
        if (index < static_cast<std::int64_t>(starts.size())) {
            start = starts[static_cast<std::size_t>(index)].start;
            warmup = starts[static_cast<std::size_t>(index)].useWarmupPrefix;
        } else {
            start += layout.strideSamples;
            warmup = false;
        }
        if (start >= total) break;
    }
    return plan;
}

}  // namespace

ASRResult ChunkProcessor::process(AsrManager& manager, Clock::time_point startTime, const ProgressHandler& progress,
                                  std::optional<Language> language, std::stop_token stopToken) {
    const ASRConfig& config = manager.config();
    const auto poolSize = static_cast<std::size_t>(std::max<std::int64_t>(config.parallelChunkConcurrency, 1));
    const std::shared_ptr<const AsrModels> models = manager.models();
    std::vector<std::unique_ptr<AsrManager>> extra;
    std::vector<AsrManager*> pool{&manager};
    if (models) {
        for (std::size_t k = 1; k < poolSize; ++k) {
            extra.push_back(std::make_unique<AsrManager>(config, models, AsrManager::PoolMember{}));
            pool.push_back(extra.back().get());
        }
        if (poolSize > 1) logger_.debug("ChunkProcessor using worker pool of size " + std::to_string(pool.size()));
    }
    const std::optional<AsrModelVersion> version = models ? std::optional(models->version) : std::nullopt;
    const std::int64_t decoderLayers = version == AsrModelVersion::tdtCtc110m ? 1 : 2;

    if (config.dualDecodeArbitration && !config.melChunkContext && version == AsrModelVersion::v3) {
        return processWithDualDecodeArbitration(manager, pool, decoderLayers, maxModelSamples, version, startTime,
                                                progress, language, std::move(stopToken));
    }

    const ChunkLayout layout = chunkLayout(config.melChunkContext, version);
    const std::vector<ChunkStartDecision> starts =
        (!config.melChunkContext && version == AsrModelVersion::v3) || layout.warmupPrefixSamples >= 1
            ? silenceAlignedChunkStarts(layout.chunkSamples, layout.strideSamples, layout.warmupPrefixSamples >= 1)
            : regularChunkStarts(layout.strideSamples);
    const std::vector<PlannedChunk> chunks = planChunks(layout, starts, totalSamples_);
    std::vector<std::optional<std::vector<TokenRecord>>> results(chunks.size());
    const AudioSampleSource& source = *sampleSource_;

    // Nothing could run beside a single member: its chunks are decoded here, in order.
    // Otherwise one thread per member, but no more threads than chunks.
    const std::size_t threadCount = std::min(pool.size(), chunks.size());
    if (threadCount <= 1) {
        ChunkWindow window;
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            host::throwIfStopRequested(stopToken);
            results[i] =
                decodeChunk(source, manager, window, chunks[i].job, maxModelSamples, decoderLayers, language, stopToken);
            if (progress && chunks[i].progress) progress(*chunks[i].progress);
        }
        return buildResult(manager, mergeRun(results), startTime);
    }

    // What the threads hand the calling thread, in the order it happened: a chunk taken
    // (its index, to report progress) or a chunk finished (its tokens or its error).
    struct Event {
        std::size_t index = 0;
        bool finished = false;
        std::vector<TokenRecord> tokens;
        std::exception_ptr error;
    };
    std::mutex mutex;
    std::condition_variable_any changed;
    std::deque<Event> events;
    std::size_t next = 0;  // the first chunk no thread has taken
    std::stop_source runStop;
    std::stop_callback forwardStop(stopToken, [&runStop] { runStop.request_stop(); });

    const auto work = [&](AsrManager& member) {
        const std::stop_token token = runStop.get_token();
        ChunkWindow window;
        while (true) {
            std::size_t index = 0;
            bool reportTaken = false;
            {
                std::lock_guard lock(mutex);
                if (token.stop_requested() || next == chunks.size()) return;
                index = next++;
                reportTaken = progress && chunks[index].progress;
                if (reportTaken) events.push_back(Event{index, false, {}, nullptr});
            }
            if (reportTaken) changed.notify_one();
            Event done{index, true, {}, nullptr};
            try {
                done.tokens =
                    decodeChunk(source, member, window, chunks[index].job, maxModelSamples, decoderLayers, language, token);
            } catch (...) {
                done.error = std::current_exception();
            }
            const bool failed = done.error != nullptr;
            {
                std::lock_guard lock(mutex);
                events.push_back(std::move(done));
            }
            changed.notify_one();
            // The others stop too; the calling thread sees this failure before theirs.
            if (failed) {
                runStop.request_stop();
                return;
            }
        }
    };
    std::vector<std::jthread> threads;
    // Declared after the threads, so destroyed first: on every exit the chunks still
    // running are stopped, then their threads joined.
    struct StopAndJoin {
        std::stop_source& stop;
        std::vector<std::jthread>& threads;
        ~StopAndJoin() {
            stop.request_stop();
            for (auto& thread : threads) {
                if (thread.joinable()) thread.join();
            }
        }
    } stopAndJoin{runStop, threads};
    threads.reserve(threadCount);
    for (std::size_t j = 0; j < threadCount; ++j) threads.emplace_back([&work, member = pool[j]] { work(*member); });

    std::size_t finished = 0;
    std::unique_lock lock(mutex);
    while (finished < chunks.size()) {
        host::throwIfStopRequested(stopToken);
        if (!changed.wait(lock, stopToken, [&] { return !events.empty(); })) throw host::CancellationError();
        Event event = std::move(events.front());
        events.pop_front();
        if (event.error) std::rethrow_exception(event.error);
        if (event.finished) {
            results[event.index] = std::move(event.tokens);
            ++finished;
        } else {
            lock.unlock();
            progress(*chunks[event.index].progress);
            lock.lock();
        }
    }
    lock.unlock();
    return buildResult(manager, mergeRun(results), startTime);
}

}  // namespace sonavera
