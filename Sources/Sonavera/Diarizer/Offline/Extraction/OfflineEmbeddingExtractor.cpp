// Which windows and local speakers are embedded, batching, mask choice and reuse.
#include "Sonavera/Diarizer/Offline/Extraction/OfflineEmbeddingExtractor.hpp"

#include "Host/Concurrency/Cancellation.hpp"
#include "Host/Text/NumberText.hpp"
#include "Sonavera/Diarizer/Offline/Utils/ModelArrays.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <numeric>
#include <string>

namespace sonavera {

namespace {

using Clock = std::chrono::steady_clock;
using host::Text::formatFixed;

// Holds what a window needs once its FBANK input has run in a batch: its chunk index, the offset
// used for record times, the frame duration, and the speaker weight rows moved out of the chunk.
// processChunk reads these in the same order the inputs were queued.
struct ChunkBatchInfo {
    std::int64_t chunkIndex;
    double chunkOffsetSeconds;
    double frameDuration;
    FrameRows speakerWeights;
};

// Holds, per local speaker slot, the mask (before resizing) and the embedding from the last
// network run. The next window's mask for the same slot is compared against this entry.
struct CachedSpeakerEmbedding {
    std::vector<float> mask;
    std::vector<float> embedding;
};

// Accumulates in float, starting from 0.0f, so the mask tests below compare float sums.
float sum(std::span<const float> v) { return std::accumulate(v.begin(), v.end(), 0.0f); }

double milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Gives an average to three decimals, or 0 when the count is zero, so the timing line never
// divides by zero.
std::string perUnit(double total, std::int64_t count) {
    return formatFixed(count > 0 ? total / static_cast<double>(count) : 0.0, 3);
}

}  // namespace

// Wraps the whole recording in a sample source and queues every chunk that has speaker weights. It
// finishes the queue and then hands both to the streaming overload, so all chunks are queued
// before extraction starts.
std::vector<TimedEmbedding> OfflineEmbeddingExtractor::extractEmbeddings(std::vector<float> audio,
                                                                         const SegmentationOutput& segmentation,
                                                                         std::stop_token stopToken) const {
    const ArrayAudioSampleSource source(std::move(audio));
    SegmentationChunkQueue queue;
    for (std::int64_t i = 0; i < segmentation.numChunks; ++i) {
        const auto index = static_cast<std::size_t>(i);
        const std::span<const float> weights = segmentation.chunkSpeakerWeights(i);
        if (weights.empty()) continue;
        SegmentationChunk chunk;
        chunk.chunkIndex = i;
        // When chunkOffsets is shorter than numChunks, the offset is the window duration times the
        // index. For example, with a 5 s window, chunk 3 starts at 15 s.
        chunk.chunkOffsetSeconds = index < segmentation.chunkOffsets.size()
                                       ? segmentation.chunkOffsets[index]
                                       : config_.segmentation.windowDurationSeconds * static_cast<double>(i);
        chunk.frameDuration = segmentation.frameDuration;
        chunk.logProbs = FrameRows(segmentation.logProbs.width);
        chunk.logProbs.append(segmentation.chunkLogProbs(i));
        chunk.speakerWeights = FrameRows(segmentation.speakerWeights.width);
        chunk.speakerWeights.append(weights);
        queue.push(std::move(chunk));
    }
    // finish() marks the end of the stream, so the read loop in the streaming overload stops after
    // the last queued chunk.
    queue.finish();
    return extractEmbeddings(source, queue, std::move(stopToken));
}

// For each chunk, cuts W samples at its offset and queues an FBANK input. After each batch of up
// to B inputs, it builds one mask per local speaker and gets an embedding for it. Embeddings wait
// in a second batch of up to B for the PLDA projection. Records reach results only when that
// projection runs, which keeps window and slot order.
std::vector<TimedEmbedding> OfflineEmbeddingExtractor::extractEmbeddings(const AudioSampleSource& audioSource,
                                                                         SegmentationChunkSequence& segmentationStream,
                                                                         std::stop_token stopToken) const {
    // make() clamps the batch limit to between 1 and 32.
    const std::int64_t B = modelBatchLimit_;
    const double windowSeconds = config_.segmentation.windowDurationSeconds;
    const auto sampleRate = static_cast<double>(config_.segmentation.sampleRate);
    const std::int64_t W = config_.samplesPerWindow();
    const std::int64_t N = audioSource.sampleCount();
    const bool reuseEnabled = config_.embedding.skipStrategy.kind ==
                              OfflineDiarizerConfig::EmbeddingSkipStrategy::Kind::maskSimilarity;
    const float reuseThreshold = config_.embedding.skipStrategy.threshold;

    std::vector<TimedEmbedding> results;
    // This is only a capacity guess: batchSize is clamped to [0, 1024], then multiplied by 8. For
    // example, 32 gives 256 records.
    results.reserve(static_cast<std::size_t>(std::clamp<std::int64_t>(config_.embedding.batchSize, 0, 1024) * 8));
    // One window buffer is reused for every window. It is zeroed before each copy, so a window cut
    // short at the end of the audio keeps zeros in its tail.
    std::vector<float> window(static_cast<std::size_t>(std::max<std::int64_t>(W, 0)), 0.0f);

    Clock::duration fbankTotal{}, maskPrepTotal{}, resampleTotal{}, embeddingTotal{}, pldaTotal{};
    std::int64_t windows = 0, maskEvaluations = 0, validMasks = 0, fallbackMasks = 0, emptyMasks = 0;
    std::int64_t skipped = 0, fbankBatches = 0, pldaBatches = 0;
    double activitySum = 0;
    std::map<std::int64_t, CachedSpeakerEmbedding> cache;

    // A failed warmup is only logged. Extraction goes on, and the real runs raise their own
    // errors.
    try {
        performEmbeddingWarmup();
    } catch (const std::exception& error) {
        logger_.debug(std::string("Embedding warmup skipped due to error: ") + error.what());
    }

    std::vector<MultiArrayPtr> pendingInputs;
    std::vector<ChunkBatchInfo> pendingInfos;
    std::vector<std::vector<float>> pendingEmbeddings;
    std::vector<TimedEmbedding> pendingRecords;

    // Projects all pending embeddings in one call and gives each record its rho row by position.
    // Records move to results only here, so a size mismatch throws before any of them are
    // appended.
    const auto flushPLDA = [&] {
        if (pendingEmbeddings.empty()) return;
        const auto start = Clock::now();
        auto rows = pldaProjection_(pendingEmbeddings, stopToken);
        pldaTotal += Clock::now() - start;
        ++pldaBatches;
        if (rows.size() != pendingRecords.size())
            throw OfflineDiarizationError::processingFailed("PldaRho batch size mismatch (expected " +
                                                            std::to_string(pendingRecords.size()) + ", got " +
                                                            std::to_string(rows.size()) + ")");
        for (std::size_t i = 0; i < pendingRecords.size(); ++i) {
            pendingRecords[i].rho128 = std::move(rows[i]);
            results.push_back(std::move(pendingRecords[i]));
        }
        pendingEmbeddings.clear();
        pendingRecords.clear();
    };

    // Returns at once when the window has no frames or no speaker slots. Otherwise, each slot goes
    // through these steps: mask, overlap removal, activity tests, resizing to the network's frame
    // count, reuse or a network run, then a record pending for PLDA.
    const auto processChunk = [&](const ChunkBatchInfo& info, const MultiArrayPtr& fbankFeatures) {
        const auto F = static_cast<std::int64_t>(info.speakerWeights.rows());
        const auto S = static_cast<std::int64_t>(info.speakerWeights.width);
        if (F == 0 || S == 0) return;
        const double d = info.frameDuration;
        // The minimum is the shortest segment duration in frames, rounded up and at least 1. For
        // example, 0.5 s over 0.017 s frames gives ceil(29.4) = 30. A frame duration of zero or
        // less gives 1.
        const auto minimumActive =
            static_cast<float>(d > 0 ? std::max(1.0, std::ceil(config_.embedding.minSegmentDurationSeconds / d)) : 1.0);
        const auto weightAt = [&](std::int64_t f, std::int64_t s) {
            return info.speakerWeights.values[static_cast<std::size_t>(f * S + s)];
        };
        // A frame counts as overlapped when two or more slots weigh above 0.001 in it. This is
        // computed only when excludeOverlap is set.
        std::vector<bool> overlap(static_cast<std::size_t>(F), false);
        if (config_.embedding.excludeOverlap) {
            for (std::int64_t f = 0; f < F; ++f) {
                int active = 0;
                for (std::int64_t s = 0; s < S; ++s) active += weightAt(f, s) > 0.001f ? 1 : 0;
                overlap[static_cast<std::size_t>(f)] = active >= 2;
            }
        }
        // The weights are transposed to slot-major order, so each slot's mask is a contiguous
        // span. The buffer is pooled by S and F, so windows of the same size share it. Rows are
        // addressed through strides()[0] rather than F.
        auto transposed = memoryOptimizer_->getPooledBuffer(
            "offline_embedding_transposed_" + std::to_string(S) + "_" + std::to_string(F), {S, F},
            MultiArrayDataType::float32);
        const std::int64_t rowStride = transposed->strides()[0];
        for (std::int64_t s = 0; s < S; ++s)
            for (std::int64_t f = 0; f < F; ++f) transposed->data<float>()[s * rowStride + f] = weightAt(f, s);

        for (std::int64_t j = 0; j < S; ++j) {
            const auto slotStart = Clock::now();
            const std::span<const float> mask(transposed->data<float>() + j * rowStride, static_cast<std::size_t>(F));
            const float a = sum(mask);
            // The slot has no weight in this window, so it gets no embedding.
            if (a <= 0) {
                ++emptyMasks;
                maskPrepTotal += Clock::now() - slotStart;
                continue;
            }
            std::vector<float> clean(mask.begin(), mask.end());
            if (config_.embedding.excludeOverlap)
                for (std::int64_t f = 0; f < F; ++f)
                    if (overlap[static_cast<std::size_t>(f)]) clean[static_cast<std::size_t>(f)] = 0;
            const float c = sum(clean);
            // This 20% test applies to the mask after overlap removal, even when the full mask is
            // used later. A slot that is mostly overlapped is dropped, not passed on as a
            // fallback. For example, with F = 589 the clean sum must reach 117.8.
            if (c < 0.2f * static_cast<float>(F)) {
                ++emptyMasks;
                maskPrepTotal += Clock::now() - slotStart;
                continue;
            }
            std::vector<float> chosen;
            float activity;
            // The clean mask is used only when its weight reaches minimumActive. Otherwise the
            // full mask, overlap included, is used and counted as a fallback. Since c is already
            // at least 0.2·F here, a fallback happens only when minimumActive exceeds that.
            if (c >= minimumActive) {
                chosen = std::move(clean);
                activity = c;
            } else {
                chosen.assign(mask.begin(), mask.end());
                activity = a;
                ++fallbackMasks;
            }
            const auto resampleStart = Clock::now();
            maskPrepTotal += resampleStart - slotStart;
            // Only the network's copy is interpolated to weightFrameCount_ frames. The chosen mask
            // keeps F frames for the record and for the reuse comparison.
            std::vector<float> resized = F == weightFrameCount_
                                             ? chosen
                                             : WeightInterpolation::InterpolationCoefficients(F, weightFrameCount_)
                                                   .interpolate(chosen);
            resampleTotal += Clock::now() - resampleStart;
            if (sum(resized) <= 0) {
                ++emptyMasks;
                continue;
            }

            std::vector<float> embedding;
            bool reused = false;
            // Reuse needs a cached entry for the same slot whose mask has a cosine similarity with
            // the chosen mask of at least the threshold. A zero norm or a length mismatch allows
            // reuse only when the threshold is zero or less. The dot products accumulate in float
            // before widening to double.
            if (reuseEnabled) {
                const auto cached = cache.find(j);
                if (cached != cache.end()) {
                    const auto& y = cached->second.mask;
                    bool reuse;
                    if (y.size() == chosen.size()) {
                        const double xx = std::inner_product(chosen.begin(), chosen.end(), chosen.begin(), 0.0f);
                        const double yy = std::inner_product(y.begin(), y.end(), y.begin(), 0.0f);
                        const double norm = std::sqrt(xx) * std::sqrt(yy);
                        reuse = norm > 0
                                    ? std::inner_product(chosen.begin(), chosen.end(), y.begin(), 0.0f) / norm >= reuseThreshold
                                    : reuseThreshold <= 0;
                    } else {
                        reuse = reuseThreshold <= 0;
                    }
                    if (reuse) {
                        embedding = cached->second.embedding;
                        reused = true;
                        ++skipped;
                    }
                }
            }
            // Only a fresh run refreshes the cache. A reused embedding leaves the cached mask as
            // it was, so later windows are still compared with the mask that produced the
            // embedding.
            if (!reused) {
                const auto embedStart = Clock::now();
                embedding = runEmbeddingModel(fbankFeatures, prepareWeightsInput(resized));
                embeddingTotal += Clock::now() - embedStart;
                if (reuseEnabled) cache[j] = CachedSpeakerEmbedding{chosen, embedding};
            }

            // The record spans the first to the last frame above 0.001 in the chosen mask. For
            // example, [0, 0, 0.5, 0.9, 0] gives frames 2 to 3. Both stay 0 when no frame passes.
            std::int64_t startFrame = 0, endFrame = 0;
            const auto firstActive = std::find_if(chosen.begin(), chosen.end(), [](float v) { return v > 0.001f; });
            if (firstActive != chosen.end()) {
                startFrame = firstActive - chosen.begin();
                endFrame = static_cast<std::int64_t>(
                    chosen.rend() - std::find_if(chosen.rbegin(), chosen.rend(), [](float v) { return v > 0.001f; }) - 1);
            }
            ++validMasks;
            activitySum += activity;
            TimedEmbedding record;
            record.chunkIndex = info.chunkIndex;
            record.speakerIndex = j;
            record.startFrame = startFrame;
            record.endFrame = endFrame;
            record.startTime = info.chunkOffsetSeconds + d * static_cast<double>(startFrame);
            // Adding 1 to endFrame counts the last active frame in full. For example, an offset of
            // 10 s, a frame duration of 0.02 and endFrame 3 give 10.08 s.
            record.endTime = info.chunkOffsetSeconds + d * static_cast<double>(endFrame + 1);
            record.frameWeights = std::move(chosen);
            // The embedding is copied into the record, then moved into the PLDA batch.
            record.embedding256 = embedding;
            pendingEmbeddings.push_back(std::move(embedding));
            pendingRecords.push_back(std::move(record));
            // The PLDA batch can fill and flush partway through a window's slots.
            if (static_cast<std::int64_t>(pendingEmbeddings.size()) >= B) flushPLDA();
        }
        // This counts every slot evaluated, including those dropped as empty. It is the divisor
        // for maskPrep per evaluation.
        maskEvaluations += S;
    };

    // Runs the queued FBANK inputs and processes their windows in queue order. Only afterwards
    // does it clear the pending lists. The pooled input arrays are then free to be refilled for
    // the next batch.
    const auto flushFbank = [&] {
        if (pendingInputs.empty()) return;
        const auto start = Clock::now();
        const auto outputs = runFbankBatch(pendingInputs);
        fbankTotal += Clock::now() - start;
        ++fbankBatches;
        if (outputs.size() != pendingInputs.size())
            throw OfflineDiarizationError::processingFailed("FBANK batch produced mismatched output count (" +
                                                            std::to_string(outputs.size()) + " vs " +
                                                            std::to_string(pendingInputs.size()) + ")");
        for (std::size_t i = 0; i < pendingInfos.size(); ++i) processChunk(pendingInfos[i], outputs[i]);
        // Clearing the cache means reuse only compares windows within the same FBANK batch. The
        // first window of each batch always runs the network.
        if (reuseEnabled) cache.clear();
        pendingInputs.clear();
        pendingInfos.clear();
    };

    while (true) {
        // Cancellation is tested before each window.
        host::throwIfStopRequested(stopToken);
        std::optional<SegmentationChunk> chunk = segmentationStream.next(stopToken);
        if (!chunk) break;
        const auto F = static_cast<std::int64_t>(chunk->speakerWeights.rows());
        if (F == 0) continue;
        // When a chunk gives no frame duration, the window duration is spread over its F frames.
        const double d = chunk->frameDuration > 0 ? chunk->frameDuration : windowSeconds / static_cast<double>(F);
        const double o = std::isfinite(chunk->chunkOffsetSeconds)
                             ? chunk->chunkOffsetSeconds
                             : windowSeconds * static_cast<double>(chunk->chunkIndex);
        // Clamped as a double first: an offset far outside the audio must not overflow.
        const double startValue = std::clamp(std::round(o * sampleRate), 0.0, static_cast<double>(N));
        // The isfinite test guards a NaN start, which std::clamp passes through unchanged. The
        // resulting s lies in [0, N].
        const auto s = std::isfinite(startValue) ? static_cast<std::int64_t>(startValue) : 0;
        // The window ends at the audio's end. A chunk starting at or past N yields no samples and
        // is skipped.
        const std::int64_t e = std::min(N, s + W);
        if (e - s <= 0) continue;
        std::fill(window.begin(), window.end(), 0.0f);
        audioSource.copySamples(window.data(), s, W);
        // The slot is the current place in the batch, so each place refills its own pooled array.
        // Only e − s samples are written into it.
        pendingInputs.push_back(prepareFbankInput(window.data(), e - s, pendingInputs.size()));
        ++windows;
        pendingInfos.push_back({chunk->chunkIndex, o, d, std::move(chunk->speakerWeights)});
        if (static_cast<std::int64_t>(pendingInputs.size()) >= B) flushFbank();
    }
    // The FBANK flush comes first, because processing its windows adds the last embeddings to the
    // PLDA batch.
    flushFbank();
    flushPLDA();

    if (validMasks == 0) {
        logger_.debug("Embedding extractor produced no valid speaker masks");
    } else {
        logger_.debug("Embedding masks generated: " + std::to_string(results.size()) +
                      " (meanActiveFrames=" + formatFixed(activitySum / static_cast<double>(validMasks), 2) +
                      ", fallbackMasks=" + std::to_string(fallbackMasks) + ", emptyMasks=" + std::to_string(emptyMasks) + ")");
    }
    // Timings are logged only when at least one window was cut.
    if (windows > 0) {
        const double t1 = milliseconds(fbankTotal), t2 = milliseconds(maskPrepTotal), t3 = milliseconds(resampleTotal),
                     t4 = milliseconds(embeddingTotal), t5 = milliseconds(pldaTotal);
        std::string line = "Embedding timings: fbankTotal=" + formatFixed(t1, 2) + "ms (perWindow=" + perUnit(t1, windows) +
                           "ms), maskPrepTotal=" + formatFixed(t2, 2) + "ms (perEval=" + perUnit(t2, maskEvaluations) +
                           "ms), resampleTotal=" + formatFixed(t3, 2) + "ms (perValid=" + perUnit(t3, validMasks) +
                           "ms), embeddingTotal=" + formatFixed(t4, 2) + "ms (perValid=" + perUnit(t4, validMasks) +
                           "ms), pldaTotal=" + formatFixed(t5, 2) + "ms (perValid=" + perUnit(t5, validMasks) +
                           "ms), batches(fbank=" + std::to_string(fbankBatches) + ", plda=" + std::to_string(pldaBatches) + ")";
        if (skipped > 0) line += ", skipped=" + std::to_string(skipped) + "/" + std::to_string(validMasks);
        logger_.debug(line);
        OfflineModelArrays::emitProfileLog(line, "OfflineEmbedding");
    }
    return results;
}

}  // namespace sonavera
