// The parallel chunk run: chunks are read only when a recogniser of the pool is free,
// each decoded on its own thread with a fresh decoder state, and every thread is joined
// before the run returns or fails.

#include "Host/Concurrency/Cancellation.hpp"
#include "Sonavera/ASR/Parakeet/SlidingWindow/TDT/AsrManager.hpp"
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

struct ChunkJob {
    std::int64_t index = 0;
    std::size_t worker = 0;
    std::vector<float>* samples = nullptr;  // the worker's own buffer
    std::int64_t contextCount = 0;
    std::int64_t globalStart = 0;
    bool isLastChunk = false;
    std::optional<std::int64_t> emissionStart;
};

std::vector<TokenRecord> decodeChunk(AsrManager& worker, ChunkJob& job, std::int64_t decoderLayers,
                                     std::optional<Language> language, const std::stop_token& stopToken) {
    TdtDecoderState state = TdtDecoderState::make(decoderLayers);
    state.reset();
    std::vector<float>& samples = *job.samples;
    const auto n = static_cast<std::int64_t>(samples.size());
    if (n == 0) return {};
    if (n < maxModelSamples) samples.resize(maxModelSamples, 0.0f);
    AsrManager::WindowRequest request;
    request.originalLength = n;
    request.actualAudioFrames = (n - job.contextCount + frameSamples - 1) / frameSamples;
    request.contextFrameAdjustment = job.contextCount / frameSamples;
    request.isLastChunk = job.isLastChunk;
    request.globalFrameOffset = job.globalStart / frameSamples;
    request.language = language;
    request.emitTokensAfterGlobalFrame = job.emissionStart;
    if (job.emissionStart) request.initialTimeIndexOverride = 0;
    const auto window = worker.executeMLInferenceWithTimings(samples, state, request, stopToken);
    return tokenRecords(window.hypothesis, window.encoderSequenceLength);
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

    // Shared with the chunk threads: completions only.
    struct Completion {
        std::int64_t index;
        std::size_t worker;
        std::vector<TokenRecord> tokens;
        std::exception_ptr error;
    };
    std::mutex mutex;
    std::condition_variable finished;
    std::deque<Completion> completions;
    std::stop_source runStop;
    std::stop_callback forwardStop(stopToken, [&runStop] { runStop.request_stop(); });
    // One window buffer per pool member, reused chunk after chunk: a member's buffer is
    // touched only by the chunk it is decoding.
    std::vector<std::vector<float>> buffers(pool.size());
    for (auto& buffer : buffers) buffer.reserve(maxModelSamples);
    std::vector<std::jthread> threads(pool.size());
    // Destroyed before the threads: a failure stops the chunks still running, then the
    // threads' destructors wait for them.
    struct StopOnExit {
        std::stop_source& stop;
        ~StopOnExit() { stop.request_stop(); }
    } stopOnExit{runStop};

    std::deque<std::size_t> free;
    for (std::size_t j = 0; j < pool.size(); ++j) free.push_back(j);
    std::size_t inFlight = 0;
    std::vector<std::optional<std::vector<TokenRecord>>> results;

    const auto waitForOne = [&] {
        if (inFlight == 0) return;
        Completion completion;
        {
            std::unique_lock lock(mutex);
            finished.wait(lock, [&] { return !completions.empty(); });
            completion = std::move(completions.front());
            completions.pop_front();
        }
        threads[completion.worker].join();
        --inFlight;
        free.push_back(completion.worker);
        if (completion.error) std::rethrow_exception(completion.error);
        results[static_cast<std::size_t>(completion.index)] = std::move(completion.tokens);
    };

    const std::int64_t total = totalSamples_;
    std::int64_t index = 0;
    std::int64_t start = starts.front().start;
    bool warmup = starts.front().useWarmupPrefix;
    while (true) {
        host::throwIfStopRequested(stopToken);
        const std::int64_t prefix = (index > 0 && warmup) ? std::min(start, layout.warmupPrefixSamples) : 0;
        const std::int64_t length = std::max(layout.chunkSamples - prefix, frameSamples);
        const std::int64_t end = start + length;
        const std::int64_t clampedEnd = std::min(end, total);
        if (start >= clampedEnd) break;
        const std::int64_t context = prefix >= 1 ? prefix : (index > 0 ? layout.melContextSamples : 0);
        ChunkJob job;
        job.index = index;
        if (free.empty()) waitForOne();
        if (free.empty()) free.push_back(0);
        job.worker = free.front();
        free.pop_front();
        job.samples = &buffers[job.worker];
        job.samples->assign(static_cast<std::size_t>(clampedEnd - (start - context)), 0.0f);
        sampleSource_->copySamples(job.samples->data(), start - context, clampedEnd - (start - context));
        results.emplace_back();
        job.contextCount = prefix < 1 ? context : 0;
        job.globalStart = prefix >= 1 ? start - prefix : start;
        job.isLastChunk = end >= total;
        if (prefix >= 1) job.emissionStart = start / frameSamples;
        AsrManager* worker = pool[job.worker];
        const std::size_t slot = job.worker;
        if (pool.size() == 1) {
            // Nothing could run beside it: decoded here, without a thread's start and hand-back.
            results.back() = decodeChunk(*worker, job, decoderLayers, language, runStop.get_token());
            free.push_back(slot);
        } else {
            threads[slot] = std::jthread([&, worker, job = std::move(job), token = runStop.get_token()]() mutable {
                Completion completion{job.index, job.worker, {}, nullptr};
                try {
                    completion.tokens = decodeChunk(*worker, job, decoderLayers, language, token);
                } catch (...) {
                    completion.error = std::current_exception();
                }
                std::lock_guard lock(mutex);
                completions.push_back(std::move(completion));
                finished.notify_one();
            });
            ++inFlight;
        }
        ++index;
        if (progress && end < total) {
            double fraction = static_cast<double>(clampedEnd) / static_cast<double>(total);
            fraction = std::isnan(fraction) ? 0 : std::clamp(fraction, 0.0, 1.0);
            progress(fraction);
        }
        if (end >= total) break;
        if (index < static_cast<std::int64_t>(starts.size())) {
            start = starts[static_cast<std::size_t>(index)].start;
            warmup = starts[static_cast<std::size_t>(index)].useWarmupPrefix;
        } else {
            start += layout.strideSamples;
            warmup = false;
        }
        if (free.empty() && inFlight > 0) waitForOne();
        if (start >= total) break;
    }
    while (inFlight > 0) {
        host::throwIfStopRequested(stopToken);
        waitForOne();
    }
    return buildResult(manager, mergeRun(results), startTime);
}

}  // namespace sonavera
