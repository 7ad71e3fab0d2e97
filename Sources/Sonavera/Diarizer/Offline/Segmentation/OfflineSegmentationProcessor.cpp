/*
 * Runs the segmentation model over the audio in overlapping fixed-length windows, up to
 * maxWindowsPerBatch at a time, and turns each window's per-frame class scores into
 * log-probabilities and 0/1 weights for three speakers. process checks the window size, runs a
 * zero warm-up, then loops over batches: collect window starts, fill a pooled [windows, 1,
 * chunkSize] buffer, predict, find the score output, check its shape against the first batch, and
 * convert every frame. Each chunk is appended to the returned SegmentationOutput and, while the
 * handler keeps asking for more, also passed to it. The Statistics gathered on the way feed only
 * the debug and profile logs at the end.
 */
#include "Sonavera/Diarizer/Offline/Segmentation/OfflineSegmentationProcessor.hpp"

#include "Host/Concurrency/Cancellation.hpp"
#include "Host/Text/NumberText.hpp"
#include "Sonavera/Diarizer/Offline/Utils/ModelArrays.hpp"
#include "Sonavera/Diarizer/Offline/Utils/VDSPOperations.hpp"
#include "Sonavera/Shared/ErrorDescription.hpp"
#include "Sonavera/Shared/ModelOutputChecks.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <string>

namespace sonavera {

namespace {

using Clock = std::chrono::steady_clock;
using host::Text::formatFixed;

// Cutoffs for the winning-class probability; each counts the speech frames whose winner reaches
// it.
constexpr std::array<float, 9> thresholds{0.5f, 0.7f, 0.8f, 0.9f, 0.95f, 0.98f, 0.99f, 0.995f, 0.999f};

// Accumulators for the closing logs only; nothing here changes the output.
struct Statistics {
    std::array<std::int64_t, OfflineSegmentationProcessor::powersetSize> argMaxCounts{};
    std::array<float, OfflineSegmentationProcessor::powersetSize> probabilitySums{};
    std::array<std::int64_t, thresholds.size()> thresholdCounts{};
    std::int64_t speechFrames = 0;
    double winningSum = 0;
    double nonSpeechSum = 0;
    // Starting min at 1 and max at 0 lets the first speech frame set both.
    float minWinning = 1.0f;
    float maxWinning = 0.0f;
    std::int64_t onsetFrames = 0;
    std::int64_t windows = 0;
    Clock::duration preparation{};
    Clock::duration prediction{};
};

std::string shapeLiteral(const host::ml::Shape& shape) { return host::ml::shapeText(shape); }

// Formats names as a bracketed, quoted, comma-separated list, such as ["a", "b"] for a and b.
std::string namesLiteral(const std::vector<std::string>& names) {
    std::string text = "[";
    for (std::size_t i = 0; i < names.size(); ++i) text += (i ? ", \"" : "\"") + names[i] + "\"";
    return text + "]";
}

double milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

// Maps each powerset class to the 0-based speakers it contains: class 0 is nobody, 1 to 3 are
// single speakers, 4 to 6 are pairs and 7 is all three.
const std::array<std::vector<int>, OfflineSegmentationProcessor::powersetSize>& OfflineSegmentationProcessor::powerset() {
    static const std::array<std::vector<int>, powersetSize> table{
        std::vector<int>{}, {0}, {1}, {2}, {0, 1}, {0, 2}, {1, 2}, {0, 1, 2}};
    return table;
}

SegmentationOutput OfflineSegmentationProcessor::process(const AudioSampleSource& audioSource,
                                                         const host::ml::Model& segmentationModel,
                                                         const OfflineDiarizerConfig& config,
                                                         const SegmentationChunkHandler& chunkHandler,
                                                         std::stop_token stopToken) {
    const std::int64_t totalSamples = audioSource.sampleCount();
    // Empty audio is reported as no speech before any model runs.
    if (totalSamples <= 0) throw OfflineDiarizationError::noSpeechDetected();
    const std::int64_t chunkSize = config.samplesPerWindow();
    const std::int64_t stepSize = config.samplesPerStep();
    // A full batch holds chunkSize × maxWindowsPerBatch input elements, which must fit
    // maximumInputElements.
    if (chunkSize < 1 || chunkSize * maxWindowsPerBatch > OfflineModelArrays::maximumInputElements)
        throw OfflineDiarizationError::processingFailed("Segmentation window of " + std::to_string(chunkSize) +
                                                        " samples is outside the supported range");
    logger_.debug("Offline segmentation: chunkSize=" + std::to_string(chunkSize) + ", stepSize=" +
                  std::to_string(stepSize) + ", totalSamples=" + std::to_string(totalSamples));
    const auto sampleRate = static_cast<double>(config.segmentation.sampleRate);
    const auto& table = powerset();

    // Warm-up errors are only logged; the batches below still run and report their own errors.
    try {
        auto warmup = memoryOptimizer_->getPooledBuffer("offline_segmentation_warmup_" + std::to_string(chunkSize),
                                                        {1, 1, chunkSize}, MultiArrayDataType::float32);
        reset(*warmup, 0);
        (void)segmentationModel.prediction(ZeroCopyDiarizerFeatureProvider({{"audio", host::ml::FeatureValue(warmup)}}));
    } catch (const std::exception& error) {
        logger_.debug(std::string("Segmentation warmup skipped due to error: ") + error.what());
    }

    SegmentationOutput output;
    output.numSpeakers = 3;
    output.speakerWeights = FrameRows(3);
    // Ceiling of totalSamples / stepSize, used only to size reservations; 100 samples with step 30
    // give 3 + 1 = 4 windows, starting at 0, 30, 60 and 90.
    const std::int64_t windowCount = totalSamples / stepSize + (totalSamples % stepSize > 0 ? 1 : 0);
    Statistics stats;
    std::vector<float> window(static_cast<std::size_t>(chunkSize), 0.0f);
    std::vector<std::int64_t> starts;
    starts.reserve(maxWindowsPerBatch);
    std::int64_t nextStart = 0;
    bool haveNextStart = true;
    std::optional<std::int64_t> previousStart;
    std::int64_t chunkIndex = 0;
    // After the handler answers stop, chunks are no longer passed to it, but processing continues
    // and the returned output stays complete.
    bool emitting = static_cast<bool>(chunkHandler);
    std::vector<float> scores;
    std::vector<float> probs;
    const float onset = config.segmentation.speechOnsetThreshold;

    // Fills window with chunkSize samples from s, zero-padding past the end of the audio; window
    // and previousStart persist across batches.
    const auto fillWindow = [&](std::int64_t s) {
        float* buffer = window.data();
        // Overlap is reused only when this start is exactly one step after the previous one and
        // the windows overlap; the overflow test keeps previousStart + stepSize from wrapping.
        const bool reuse = previousStart && stepSize < chunkSize && *previousStart <= std::numeric_limits<std::int64_t>::max() - stepSize &&
                           s == *previousStart + stepSize;
        if (reuse) {
            // With chunk 10 and step 4, the previous window's last 6 samples move to the front and
            // 4 new samples are read from s + 6.
            const std::int64_t keep = chunkSize - stepSize;
            std::memmove(buffer, buffer + stepSize, static_cast<std::size_t>(keep) * sizeof(float));
            const std::int64_t readOffset = s + keep;
            const std::int64_t count = std::min(stepSize, totalSamples - readOffset);
            std::int64_t filled = keep;
            // Near the end of the audio count can be zero or negative; then only the zero tail is
            // written.
            if (count > 0 && readOffset != totalSamples) {
                audioSource.copySamples(buffer + keep, readOffset, count);
                filled += count;
            }
            std::fill(buffer + filled, buffer + chunkSize, 0.0f);
        } else {
            // Without reuse the whole window is read; a start at or past the end gives count 0 and
            // an all-zero window.
            const std::int64_t count = std::max<std::int64_t>(0, std::min(totalSamples - s, chunkSize));
            if (count > 0) audioSource.copySamples(buffer, s, count);
            std::fill(buffer + count, buffer + chunkSize, 0.0f);
        }
        // Recorded on both paths so the next call can test for reuse.
        previousStart = s;
    };

    // Each pass handles one batch; first marks the pass that fixes the output shape and
    // reservations.
    for (bool first = true;; first = false) {
        host::throwIfStopRequested(stopToken);
        starts.clear();
        // Collects starts until the audio ends or the batch is full; if advancing would overflow,
        // haveNextStart stops the walk but the current start is still used.
        while (haveNextStart && nextStart < totalSamples && static_cast<std::int64_t>(starts.size()) < maxWindowsPerBatch) {
            starts.push_back(nextStart);
            if (nextStart > std::numeric_limits<std::int64_t>::max() - stepSize) haveNextStart = false;
            else nextStart += stepSize;
        }
        if (starts.empty()) {
            // No windows on the first pass is an error; on later passes it means every window has
            // been processed.
            if (first) throw OfflineDiarizationError::processingFailed("Segmentation produced no analysis windows");
            break;
        }
        const auto windows = static_cast<std::int64_t>(starts.size());

        const auto prepareStart = Clock::now();
        // The pool key includes the window count, so a shorter final batch gets its own buffer of
        // matching shape.
        auto input = memoryOptimizer_->getPooledBuffer(
            "offline_segmentation_audio_" + std::to_string(windows) + "_" + std::to_string(chunkSize),
            {windows, 1, chunkSize}, MultiArrayDataType::float32);
        // Rows are placed by the buffer's row stride, which can exceed chunkSize.
        const std::int64_t rowStride = input->strides()[0];
        for (std::int64_t w = 0; w < windows; ++w) {
            // Starts arrive in increasing order one step apart, so fillWindow can reuse overlap
            // even across batch boundaries.
            fillWindow(starts[static_cast<std::size_t>(w)]);
            std::memcpy(input->data<float>() + w * rowStride, window.data(), static_cast<std::size_t>(chunkSize) * sizeof(float));
        }
        stats.preparation += Clock::now() - prepareStart;
        stats.windows += windows;

        const ZeroCopyDiarizerFeatureProvider provider({{"audio", host::ml::FeatureValue(input)}});
        host::ml::OutputFeatures result;
        {
            const auto interval = signposter_.beginInterval("Segmentation Model Prediction");
            // Cancellation is tested again right before prediction, after the buffer has been
            // filled.
            host::throwIfStopRequested(stopToken);
            const auto predictStart = Clock::now();
            result = segmentationModel.prediction(provider);
            stats.prediction += Clock::now() - predictStart;
        }

        // The score output is looked up as "segments", then "log_probs", then the first feature
        // name that yields a multiarray; scoresName follows the lookup for error text.
        std::string scoresName = "segments";
        MultiArrayPtr scoresArray = result.multiArray(scoresName);
        if (!scoresArray) scoresArray = result.multiArray(scoresName = "log_probs");
        const std::vector<std::string> names = result.featureNames();
        for (std::size_t i = 0; !scoresArray && i < names.size(); ++i) scoresArray = result.multiArray(scoresName = names[i]);
        if (!scoresArray)
            throw OfflineDiarizationError::processingFailed(
                "Segmentation model missing expected multiarray output. Available: " + namesLiteral(names));

        const host::ml::Shape& shape = scoresArray->shape();
        std::int64_t chunks, frames, classes;
        // A 2-D output is read as one chunk of [frames, classes]; a 3-D one as [chunks, frames,
        // classes].
        if (shape.size() == 2) {
            chunks = 1;
            frames = shape[0];
            classes = shape[1];
        } else if (shape.size() == 3) {
            chunks = shape[0];
            frames = shape[1];
            classes = shape[2];
        } else {
            throw OfflineDiarizationError::processingFailed("Unexpected segmentation output shape " + shapeLiteral(shape));
        }
        // The output must pair with the windows sent: one chunk per window, some frames and
        // classes; anything else would silently drop or invent windows.
        if (chunks != windows || frames < 1 || classes < 1)
            throw OfflineDiarizationError::processingFailed("Segmentation output shape " + shapeLiteral(shape) +
                                                            " does not match " + std::to_string(windows) +
                                                            (windows == 1 ? " window" : " windows"));
        // Every chunk is stored in one block of equal frames; windows of one length give the
        // same frames and classes in every batch.
        if (first) {
            // The first batch fixes frames and classes; later batches must match them.
            output.numFrames = frames;
            output.logProbs = FrameRows(static_cast<std::size_t>(classes));
            const double rows = static_cast<double>(windowCount) * static_cast<double>(frames);
            // Reserves only when the estimated total, with classes log-probs plus 3 weights per
            // row, fits maximumInputElements; 4 windows of 10 frames and 7 classes give 40 rows ×
            // 10 = 400 values.
            if (rows * static_cast<double>(classes + 3) <= static_cast<double>(OfflineModelArrays::maximumInputElements)) {
                if (keepLogProbs_) output.logProbs.values.reserve(static_cast<std::size_t>(rows) * static_cast<std::size_t>(classes));
                output.speakerWeights.values.reserve(static_cast<std::size_t>(rows) * 3);
            }
        } else if (frames != output.numFrames || static_cast<std::size_t>(classes) != output.logProbs.width) {
            throw OfflineDiarizationError::processingFailed(
                "Segmentation output shape " + shapeLiteral(shape) + " differs from the first batch's " +
                std::to_string(output.numFrames) + " frames of " + std::to_string(output.logProbs.width) + " classes");
        }
        // Classes past the powerset name no speakers, and a NaN wins no frame: either would
        // read as audio without speech.
        if (classes > static_cast<std::int64_t>(powersetSize))
            throw OfflineDiarizationError::processingFailed(modelOutputMismatchText(
                "Segmentation model", segmentationModel, scoresName, std::to_string(classes) + " classes",
                "at most " + std::to_string(powersetSize) +
                    " (none, {1}, {2}, {3}, {1, 2}, {1, 3}, {2, 3}, {1, 2, 3})"));
        if (auto text = nonFiniteOutputText("Segmentation model", segmentationModel, scoresName, *scoresArray))
            throw OfflineDiarizationError::processingFailed(*text);
        // Frames spread evenly over the window, so 5 seconds over 250 frames gives 0.02 seconds
        // per frame.
        const double frameDuration = config.segmentation.windowDurationSeconds / static_cast<double>(frames);
        const auto C = static_cast<std::size_t>(classes);
        // The class check above keeps C at or below powersetSize, so the per-class statistics
        // never index past their arrays.
        const std::size_t tracked = std::min(C, powersetSize);
        scores.resize(C);
        probs.resize(C);

        for (std::int64_t b = 0; b < chunks; ++b) {
            SegmentationChunk chunk;
            chunk.chunkIndex = chunkIndex;
            // The offset converts the start sample to seconds; sample 32000 at 16000 Hz is 2
            // seconds.
            chunk.chunkOffsetSeconds = static_cast<double>(starts[static_cast<std::size_t>(b)]) / sampleRate;
            chunk.frameDuration = frameDuration;
            chunk.logProbs = FrameRows(C);
            chunk.logProbs.values.resize(static_cast<std::size_t>(frames) * C);
            chunk.speakerWeights = FrameRows(3);
            chunk.speakerWeights.values.assign(static_cast<std::size_t>(frames) * 3, 0.0f);
            for (std::int64_t f = 0; f < frames; ++f) {
                float* logProbs = chunk.logProbs.values.data() + static_cast<std::size_t>(f) * C;
                float* weights = chunk.speakerWeights.values.data() + static_cast<std::size_t>(f) * 3;
                // Reads the class scores of chunk b, frame f from its flat position in [chunks,
                // frames, classes] order.
                OfflineModelArrays::readFloats(*scoresArray, (b * frames + f) * classes, classes, scores.data());
                std::size_t winner = 0;
                // Strict greater-than keeps the lowest class on ties.
                float best = -std::numeric_limits<float>::max();
                for (std::size_t c = 0; c < C; ++c) {
                    if (scores[c] > best) {
                        best = scores[c];
                        winner = c;
                    }
                }
                // Subtracting the log-sum-exp turns raw scores into log-probabilities whose
                // exponentials sum to 1.
                const float lse = VDSPOperations::logSumExp(scores);
                for (std::size_t c = 0; c < C; ++c) {
                    logProbs[c] = scores[c] - lse;
                    probs[c] = std::exp(logProbs[c]);
                }
                for (std::size_t c = 0; c < tracked; ++c) stats.probabilitySums[c] += probs[c];
                if (winner < powersetSize) ++stats.argMaxCounts[winner];

                // Clamping keeps the table lookup in range.
                const std::size_t k = std::min<std::size_t>(winner, powersetSize - 1);
                // Class 0 leaves all weights at 0; otherwise each speaker in the winning set is
                // marked 1, so winner 5 marks speakers 0 and 2.
                if (!table[k].empty()) {
                    for (const int speaker : table[k]) weights[static_cast<std::size_t>(speaker)] = 1.0f;
                    ++stats.speechFrames;
                    // w is the winning class's own probability, used only for the statistics.
                    const float w = k < C ? probs[k] : 0.0f;
                    stats.minWinning = std::min(stats.minWinning, w);
                    stats.maxWinning = std::max(stats.maxWinning, w);
                    stats.winningSum += w;
                    stats.nonSpeechSum += probs[0];
                    for (std::size_t t = 0; t < thresholds.size(); ++t)
                        if (thresholds[t] <= w) ++stats.thresholdCounts[t];
                }
                // Speech probability is 1 − P(no speech), clamped against rounding, and compared
                // with the onset threshold for the logs only.
                const float speech = std::clamp(1.0f - probs[0], 0.0f, 1.0f);
                if (speech >= onset) ++stats.onsetFrames;
            }

            output.chunkOffsets.push_back(chunk.chunkOffsetSeconds);
            // Without keepLogProbs_, output.logProbs keeps its width but gets no values.
            if (keepLogProbs_) output.logProbs.append(chunk.logProbs.values);
            output.speakerWeights.append(chunk.speakerWeights.values);
            // Weights are 0 or 1, so for an onset in (0, 1] these are the frames where each
            // speaker is marked in the first chunk.
            if (chunkIndex == 0) {
                std::array<std::int64_t, 3> counts{};
                for (std::size_t f = 0; f < chunk.speakerWeights.rows(); ++f)
                    for (std::size_t s = 0; s < 3; ++s) counts[s] += chunk.speakerWeights.row(f)[s] >= onset ? 1 : 0;
                logger_.debug("Chunk 0 speaker frame counts: [" + std::to_string(counts[0]) + ", " +
                              std::to_string(counts[1]) + ", " + std::to_string(counts[2]) + "]");
            }
            // The chunk is moved into the handler only after its values were appended above; a
            // stop answer ends emitting but not the loop.
            if (emitting && chunkHandler(std::move(chunk)) == SegmentationChunkContinuation::stop) emitting = false;
            ++chunkIndex;
        }
        // Every batch has the same frame count, so this value is the same on each pass.
        output.frameDuration = frameDuration;
    }
    // One chunk per window, so numChunks is the total number of windows processed.
    output.numChunks = chunkIndex;

    // Every frame's winner is within the powerset after the class check, so T is the total frame
    // count and S the frames whose winner is not class 0.
    const std::int64_t T = std::accumulate(stats.argMaxCounts.begin(), stats.argMaxCounts.end(), std::int64_t{0});
    if (T > 0) {
        const std::int64_t S = T - stats.argMaxCounts[0];
        logger_.debug("Segmentation histogram: speechFrames=" + std::to_string(S) + " totalFrames=" + std::to_string(T) +
                      " speechRatio=" + formatFixed(double(S) / double(T), 3) +
                      " avgNonSpeechProb=" + formatFixed(double(stats.probabilitySums[0]) / double(T), 3));
    }
    // M counts all frames across chunks and K the frames at or above the onset threshold.
    const std::int64_t M = output.numChunks * output.numFrames;
    if (M > 0) {
        const std::int64_t K = stats.onsetFrames;
        logger_.debug("Segmentation mask speech frames = " + std::to_string(K) + " / " + std::to_string(M) +
                      " (ratio=" + formatFixed(double(K) / double(M), 3) +
                      ", speechSeconds≈" + formatFixed(double(K) * output.frameDuration, 1) + "s)");
    }
    if (stats.speechFrames > 0) {
        const auto N = static_cast<double>(stats.speechFrames);
        logger_.debug("Winning speaker probability stats: count=" + std::to_string(stats.speechFrames) +
                      ", avg=" + formatFixed(stats.winningSum / N, 3) + ", min=" + formatFixed(stats.minWinning, 3) +
                      ", max=" + formatFixed(stats.maxWinning, 3));
        std::string distribution = "Winning probability distribution ";
        for (std::size_t t = 0; t < thresholds.size(); ++t)
            distribution += (t ? ", ≥" : "≥") + formatFixed(thresholds[t], 3) + ":" + std::to_string(stats.thresholdCounts[t]);
        logger_.debug(distribution);
        logger_.debug("Empty-class probability on speech frames: avg=" + formatFixed(stats.nonSpeechSum / N, 3));
    }
    // Timings cover buffer filling and prediction separately, totalled and per window.
    if (stats.windows > 0) {
        const double prepare = milliseconds(stats.preparation);
        const double predict = milliseconds(stats.prediction);
        const auto W = static_cast<double>(stats.windows);
        const std::string line = "Segmentation timings: windows=" + std::to_string(stats.windows) +
                                 " prepareTotal=" + formatFixed(prepare, 2) + "ms (perWindow=" + formatFixed(prepare / W, 4) +
                                 "ms) predictionTotal=" + formatFixed(predict, 2) + "ms (perWindow=" +
                                 formatFixed(predict / W, 4) + "ms)";
        logger_.debug(line);
        // The same timing line also goes to the profile log under "OfflineSegmentation".
        OfflineModelArrays::emitProfileLog(line, "OfflineSegmentation");
    }
    return output;
}

}  // namespace sonavera
