/*
 * Turns audio into per-frame CTC log-probabilities through a mel model and an encoder, then
 * searches them for custom-vocabulary terms. computeLogProbs sends audio of at most
 * maxModelSamples to computeWithStagedModels. That method fills the mel model's fixed input, feeds
 * the mel output to the encoder, and checks the CTC head's width against blankId_. It then
 * converts the head to log-softmax rows trimmed to the frames the real audio covers. Longer audio
 * goes through computeLogProbsChunked, which runs overlapping chunks and averages the overlapping
 * frames in probability space. searchTerms builds one token-major table and one Workspace for all
 * terms and runs the CtcDPAlgorithm spotter per term. ctcWordSpotConstrained scores one keyword
 * inside a frame window from the full DP tables.
 */
#include "Sonavera/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcKeywordSpotter.hpp"

#include "Host/ML/Feature.hpp"
#include "Host/ML/MultiArray.hpp"
#include "Host/Text/Text.hpp"
#include "Sonavera/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcDPAlgorithm.hpp"
#include "Sonavera/Shared/ASRError.hpp"
#include "Sonavera/Shared/ModelOutputChecks.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace sonavera {

namespace {

using host::ml::MultiArray;
using host::ml::MultiArrayDataType;

constexpr float negativeInfinity = -std::numeric_limits<float>::infinity();

// Element 0 as a number, truncated toward zero to an integer.
std::int64_t firstInteger(const MultiArray& array) { return static_cast<std::int64_t>(array.number(0)); }

host::ml::MultiArrayPtr int32Scalar(std::int64_t value) {
    auto array = MultiArray::make({1}, MultiArrayDataType::int32);
    array->setNumber(0, static_cast<double>(value));
    return array;
}

}  // namespace

CtcKeywordSpotter::CtcKeywordSpotter(CtcModels models, int blankId) : models_(std::move(models)), blankId_(blankId) {}

// Temperature divides the logits first. The maximum is subtracted before exponentiating so exp
// cannot overflow. [0, ln 3] gives [−ln 4, ln 3 − ln 4], about [−1.386, −0.288]. An empty row is
// returned unchanged.
std::vector<float> CtcKeywordSpotter::logSoftmax(std::span<const float> row, float temperature) {
    std::vector<float> result(row.begin(), row.end());
    if (result.empty()) return result;
    if (temperature != 1.0f) {
        for (float& value : result) value /= temperature;
    }
    const float m = *std::max_element(result.begin(), result.end());
    float sum = 0;
    for (const float value : result) sum += std::exp(value - m);
    const float logSum = std::log(sum);
    for (float& value : result) value = value - m - logSum;
    return result;
}

CtcLogProbs CtcKeywordSpotter::applyLogSoftmax(const CtcLogProbs& rawLogits, int blankId, float temperature,
                                               float blankBias) {
    CtcLogProbs rows;
    rows.reserve(rawLogits.size());
    for (const auto& raw : rawLogits) {
        std::vector<float> row = logSoftmax(raw, temperature);
        // The bias is subtracted after normalisation, so a nonzero bias leaves the row's
        // probabilities summing below 1. A blank outside the row is left alone.
        if (blankBias != 0 && blankId >= 0 && static_cast<std::size_t>(blankId) < row.size()) {
            row[static_cast<std::size_t>(blankId)] -= blankBias;
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

CtcLogProbs CtcKeywordSpotter::makeLogProbs(const MultiArray& output, float temperature, float blankBias,
                                            int blankId) {
    const auto& shape = output.shape();
    const auto& strides = output.strides();
    std::int64_t frames = 0;
    std::int64_t classes = 0;
    std::int64_t frameStride = 0;
    std::int64_t classStride = 0;
    // Rank 3 is read as [batch, frames, classes] and rank 4 as [batch, classes, _, frames]. Only
    // index 0 of every other dimension is read.
    if (shape.size() == 3) {
        frames = shape[1];
        classes = shape[2];
        frameStride = strides[1];
        classStride = strides[2];
    } else if (shape.size() == 4) {
        classes = shape[1];
        frames = shape[3];
        classStride = strides[1];
        frameStride = strides[3];
    } else {
        throw ASRError::processingFailed("Unexpected CTC output rank: " + host::ml::shapeText(shape));
    }
    CtcLogProbs rows;
    // Any empty dimension yields no rows.
    if (frames < 1 || classes < 1 || shape[0] < 1 || (shape.size() == 4 && shape[2] < 1)) return rows;
    const bool direct = output.dataType() == MultiArrayDataType::float32;
    const float* base = direct ? output.data<const float>() : nullptr;
    rows.reserve(static_cast<std::size_t>(frames));
    std::vector<float> values(static_cast<std::size_t>(classes));
    for (std::int64_t t = 0; t < frames; ++t) {
        for (std::int64_t v = 0; v < classes; ++v) {
            // Other element types go through the array's own conversion by linear index.
            values[static_cast<std::size_t>(v)] =
                direct ? base[t * frameStride + v * classStride]
                       : static_cast<float>(output.number(shape.size() == 3 ? t * classes + v : v * frames + t));
        }
        std::vector<float> row = logSoftmax(values, temperature);
        if (blankBias != 0 && blankId >= 0 && blankId < classes) row[static_cast<std::size_t>(blankId)] -= blankBias;
        rows.push_back(std::move(row));
    }
    return rows;
}

// The model always sees maxModelSamples, so each frame covers maxModelSamples / frameCount
// samples. The method keeps ceil(audioSampleCount / samplesPerFrame) frames, at least one. With M
// samples and 100 frames, audio of M / 4 samples keeps 25 frames. Full-length audio is returned
// untouched.
CtcLogProbs CtcKeywordSpotter::trimLogProbs(CtcLogProbs rows, int audioSampleCount) {
    const std::size_t frameCount = rows.size();
    if (frameCount == 0 || audioSampleCount >= maxModelSamples) return rows;
    const double samplesPerFrame = static_cast<double>(maxModelSamples) / static_cast<double>(frameCount);
    const double validFrames = std::ceil(static_cast<double>(audioSampleCount) / samplesPerFrame);
    const auto clamped = static_cast<std::size_t>(std::clamp(validFrames, 1.0, static_cast<double>(frameCount)));
    rows.resize(clamped);
    return rows;
}

CtcKeywordSpotter::CtcLogProbResult CtcKeywordSpotter::computeWithStagedModels(std::span<const float> audioSamples) const {
    // The mel model's fixed input: [1, N] or [N], float16 or float32 as it declares.
    const int valid = static_cast<int>(std::min<std::size_t>(audioSamples.size(), maxModelSamples));
    const auto& inputs = models_.melSpectrogram->modelDescription().inputDescriptionsByName;
    const auto audioInput = inputs.find("audio");
    bool twoDimensional = false;
    MultiArrayDataType audioType = MultiArrayDataType::float32;
    // Without a declared array constraint on "audio", a one-dimensional float32 input is built.
    if (audioInput != inputs.end() && audioInput->second.multiArrayConstraint) {
        twoDimensional = audioInput->second.multiArrayConstraint->shape.size() == 2;
        if (audioInput->second.multiArrayConstraint->dataType == MultiArrayDataType::float16) {
            audioType = MultiArrayDataType::float16;
        }
    }
    const host::ml::Shape audioShape =
        twoDimensional ? host::ml::Shape{1, maxModelSamples} : host::ml::Shape{maxModelSamples};
    auto audio = MultiArray::make(audioShape, audioType);
    if (audioType == MultiArrayDataType::float32) {
        std::copy_n(audioSamples.begin(), valid, audio->data<float>());
    } else {
        for (int i = 0; i < valid; ++i) audio->setNumber(i, audioSamples[static_cast<std::size_t>(i)]);
    }

    const host::ml::DictionaryFeatureProvider melInput(
        host::ml::FeatureMap{{"audio", host::ml::FeatureValue(audio)}, {"audio_length", host::ml::FeatureValue(int32Scalar(valid))}});
    const host::ml::OutputFeatures melOutput = models_.melSpectrogram->prediction(melInput, {});
    const host::ml::MultiArrayPtr& mel = melOutput.multiArray("melspectrogram_features");
    if (!mel) throw ASRError::processingFailed("Missing melspectrogram_features from CTC MelSpectrogram model");

    // The mel length comes from mel_length's first element, otherwise from the last dimension of
    // the mel shape. A rank-4 mel always uses dimension 2, overriding both. A length below 1
    // fails.
    std::optional<std::int64_t> melLength;
    if (const auto& length = melOutput.multiArray("mel_length"); length && length->count() > 0) {
        melLength = firstInteger(*length);
    } else if (!mel->shape().empty()) {
        melLength = mel->shape().back();
    }
    if (mel->shape().size() == 4) melLength = mel->shape()[2];
    const std::int64_t length = melLength.value_or(mel->shape().empty() ? 0 : mel->shape().back());
    if (length < 1) throw ASRError::processingFailed("Invalid mel_length for CTC encoder input");

    host::ml::FeatureMap encoderFeatures{{"melspectrogram_features", host::ml::FeatureValue(mel)},
                                         {"mel_length", host::ml::FeatureValue(int32Scalar(length))}};
    try {
        auto one = MultiArray::make({1, 1, 1, 1}, MultiArrayDataType::float16);
        one->setNumber(0, 1.0);
        encoderFeatures.emplace("input_1", host::ml::FeatureValue(one));
    } catch (const std::exception&) {
        // Encoders without this input run fine; one that needs it reports it missing.
    }
    const host::ml::OutputFeatures encoderOutput =
        models_.encoder->prediction(host::ml::DictionaryFeatureProvider(std::move(encoderFeatures)), {});
    // The raw head output is preferred; the other name is only the fallback.
    host::ml::MultiArrayPtr ctc = encoderOutput.multiArray("ctc_head_raw_output");
    if (!ctc) ctc = encoderOutput.multiArray("ctc_head_output");
    if (!ctc) {
        throw ASRError::processingFailed(
            "Missing CTC head output from encoder model (expected ctc_head_raw_output or ctc_head_output)");
    }

    // The blank is the class after the vocabulary: a head of another width would read
    // some token as the blank, or never see one.
    const auto& ctcShape = ctc->shape();
    // The check runs only for a non-negative blankId_ and a rank-3 or rank-4 head. With blankId_
    // 1024, the head must have 1025 classes.
    if (blankId_ >= 0 && (ctcShape.size() == 3 || ctcShape.size() == 4)) {
        const std::int64_t classes = ctcShape.size() == 3 ? ctcShape[2] : ctcShape[1];
        if (classes != static_cast<std::int64_t>(blankId_) + 1)
            throw ASRError::processingFailed("CTC encoder " + models_.encoder->bundlePath().string() + " gives " +
                                             std::to_string(classes) + " token classes; expected " +
                                             std::to_string(static_cast<std::int64_t>(blankId_) + 1) +
                                             " (the vocabulary's " + std::to_string(blankId_) +
                                             " tokens and the blank)");
    }
    // NaN logits give NaN log-probabilities, which no keyword score can compare.
    if (auto text = nonFiniteOutputText("CTC encoder", *models_.encoder,
                                        encoderOutput.multiArray("ctc_head_raw_output") ? "ctc_head_raw_output"
                                                                                        : "ctc_head_output",
                                        *ctc))
        throw ASRError::processingFailed(*text);
    CtcLogProbResult result;
    // frameDuration spreads the valid samples over the kept frames. With valid equal to two
    // seconds of audio and 25 kept frames, each frame lasts 0.08 s.
    result.logProbs = trimLogProbs(makeLogProbs(*ctc, temperature_, blankBias_, blankId_), valid);
    result.totalFrames = static_cast<int>(result.logProbs.size());
    result.frameDuration = result.totalFrames == 0 ? 0.0
                                                   : static_cast<double>(valid) / result.totalFrames / sampleRate;
    result.audioSamplesUsed = valid;
    return result;
}

// Chunks are maxModelSamples long and start every maxModelSamples − chunkOverlapSamples samples;
// the loop only advances while chunkOverlapSamples is below maxModelSamples. It stops once a chunk
// reaches the end. With 10, 2 and a total of 25, the chunks are (0, 10), (8, 18), (16, 25). A
// total of 0 gives no chunks.
std::vector<std::pair<int, int>> CtcKeywordSpotter::chunkPlan(int totalSamples) {
    std::vector<std::pair<int, int>> chunks;
    const int stride = maxModelSamples - chunkOverlapSamples;
    for (int start = 0; start < totalSamples; start += stride) {
        chunks.emplace_back(start, std::min(start + maxModelSamples, totalSamples));
        if (start + maxModelSamples >= totalSamples) break;
    }
    return chunks;
}

CtcKeywordSpotter::CtcLogProbResult CtcKeywordSpotter::computeLogProbsChunked(std::span<const float> audioSamples) const {
    const int total = static_cast<int>(audioSamples.size());
    std::vector<CtcLogProbResult> chunks;
    for (const auto& [start, end] : chunkPlan(total)) {
        chunks.push_back(computeWithStagedModels(audioSamples.subspan(static_cast<std::size_t>(start),
                                                                      static_cast<std::size_t>(end - start))));
    }
    // Every chunk is assumed to have the first chunk's frame duration. Without a positive duration
    // the result is empty.
    if (chunks.empty() || !(chunks.front().frameDuration > 0)) return {};

    const double frameDuration = chunks.front().frameDuration;
    // The overlap in seconds divided by the frame duration, truncated to whole frames.
    const auto overlapFrames = static_cast<std::size_t>(static_cast<double>(chunkOverlapSamples) / sampleRate / frameDuration);
    constexpr float ln2 = 0.6931472f;
    CtcLogProbs stitched = std::move(chunks.front().logProbs);
    for (std::size_t c = 1; c < chunks.size(); ++c) {
        CtcLogProbs& rows = chunks[c].logProbs;
        if (rows.empty()) continue;
        // A short final chunk, or a short stitched run, limits how many frames are blended.
        const std::size_t k = std::min({rows.size(), stitched.size(), overlapFrames});
        for (std::size_t j = 0; j < k; ++j) {
            std::vector<float>& into = stitched[stitched.size() - k + j];
            const std::vector<float>& other = rows[j];
            const std::size_t width = std::min(into.size(), other.size());
            for (std::size_t v = 0; v < width; ++v) {
                const float a = into[v];
                const float b = other[v];
                const float mx = std::max(a, b);
                // Computes log((e^a + e^b) / 2), the log of the mean probability, relative to the
                // larger value to avoid overflow. Equal inputs x return x, and two −infinity
                // values stay −infinity.
                into[v] = mx == negativeInfinity ? negativeInfinity : mx + std::log(std::exp(a - mx) + std::exp(b - mx)) - ln2;
            }
        }
        // Frames past the overlap are appended as they are.
        for (std::size_t j = k; j < rows.size(); ++j) stitched.push_back(std::move(rows[j]));
    }
    CtcLogProbResult result;
    result.totalFrames = static_cast<int>(stitched.size());
    result.logProbs = std::move(stitched);
    result.frameDuration = frameDuration;
    // audioSamplesUsed is the whole input, not one chunk.
    result.audioSamplesUsed = total;
    return result;
}

CtcKeywordSpotter::CtcLogProbResult CtcKeywordSpotter::computeLogProbs(std::span<const float> audioSamples) const {
    // Audio of exactly maxModelSamples still takes the single pass.
    if (audioSamples.size() > static_cast<std::size_t>(maxModelSamples)) return computeLogProbsChunked(audioSamples);
    return computeWithStagedModels(audioSamples);
}

CtcKeywordSpotter::SpotKeywordsResult CtcKeywordSpotter::spotKeywordsWithLogProbs(
    std::span<const float> audioSamples, const CustomVocabularyContext& customVocabulary,
    std::optional<float> minScore) const {
    if (audioSamples.empty()) return {};
    CtcLogProbResult pass = computeLogProbs(audioSamples);
    if (pass.logProbs.empty()) return {};
    SpotKeywordsResult result;
    result.detections = searchTerms(pass.logProbs, pass.frameDuration, pass.totalFrames, customVocabulary, minScore);
    result.logProbs = std::move(pass.logProbs);
    result.frameDuration = pass.frameDuration;
    result.totalFrames = pass.totalFrames;
    return result;
}

CtcKeywordSpotter::SpotKeywordsResult CtcKeywordSpotter::spotKeywordsFromLogProbs(
    const CtcLogProbs& logProbs, double frameDuration, const CustomVocabularyContext& customVocabulary,
    std::optional<float> minScore) const {
    // With no frames the result is empty; logProbs is not copied.
    if (logProbs.empty()) return {};
    SpotKeywordsResult result;
    const int totalFrames = static_cast<int>(logProbs.size());
    // With no terms there is no search, but the frames are still returned.
    if (!customVocabulary.terms.empty()) {
        result.detections = searchTerms(logProbs, frameDuration, totalFrames, customVocabulary, minScore);
    }
    result.logProbs = logProbs;
    result.frameDuration = frameDuration;
    result.totalFrames = totalFrames;
    return result;
}

std::vector<CtcKeywordSpotter::KeywordDetection> CtcKeywordSpotter::searchTerms(
    const CtcLogProbs& logProbs, double frameDuration, int totalFrames, const CustomVocabularyContext& customVocabulary,
    std::optional<float> minScore) const {
    // The table and the Workspace are built once and shared by every term.
    CtcDPAlgorithm::Workspace workspace;
    const CtcDPAlgorithm::TokenMajorLogProbs frames(logProbs, blankId_);
    // Detections are gathered light and turned into records (each with a copy of its
    // term) once their number is known.
    struct Found {
        const CustomVocabularyTerm* term;
        CtcDPAlgorithm::Detection detection;
    };
    std::vector<Found> found;
    const std::int64_t minLength = customVocabulary.minTermLength;
    for (const CustomVocabularyTerm& term : customVocabulary.terms) {
        // A text never has more characters than bytes: count only when that can decide.
        if (minLength > 0 && (static_cast<std::int64_t>(term.text.size()) < minLength ||
                              static_cast<std::int64_t>(host::Text::graphemeCount(term.text)) < minLength))
            continue;
        // CTC-specific ids take precedence over the general token ids.
        const std::optional<std::vector<int>>& ids = term.ctcTokenIds ? term.ctcTokenIds : term.tokenIds;
        if (!ids || ids->empty()) continue;
        // The default threshold ignores term length. A given minScore is lowered by
        // thresholdRelaxationPerToken for each token beyond baselineTokenCountForThreshold: a term
        // three tokens past the baseline uses minScore − 3 × relaxation.
        float threshold = ContextBiasingConstants::defaultMinSpotterScore;
        if (minScore) {
            const int extra =
                std::max(0, static_cast<int>(ids->size()) - ContextBiasingConstants::baselineTokenCountForThreshold);
            threshold = *minScore - static_cast<float>(extra) * ContextBiasingConstants::thresholdRelaxationPerToken;
        }
        for (const auto& detection : CtcDPAlgorithm::ctcWordSpotMultiple(frames, *ids, threshold, true, &workspace))
            found.push_back({&term, detection});
    }
    std::vector<KeywordDetection> detections;
    detections.reserve(found.size());
    // Times in seconds are frame × frameDuration; the end stays half-open like endFrame.
    for (const auto& [term, d] : found) {
        detections.push_back({*term, d.score, totalFrames, d.startFrame, d.endFrame, frameDuration * d.startFrame,
                              frameDuration * d.endFrame});
    }
    return detections;
}

CtcKeywordSpotter::ConstrainedScore CtcKeywordSpotter::ctcWordSpotConstrained(const CtcLogProbs& logProbs,
                                                                              std::span<const int> keywordTokens,
                                                                              int searchStartFrame,
                                                                              int searchEndFrame) const {
    // The window is clipped to the frames that exist. An empty keyword, an empty window or one
    // shorter than the keyword scores −infinity at lo.
    const int lo = std::max(searchStartFrame, 0);
    const int hi = std::min(searchEndFrame, static_cast<int>(logProbs.size()));
    if (keywordTokens.empty() || hi <= lo) return {negativeInfinity, lo, lo};
    const std::span<const std::vector<float>> window(logProbs.data() + lo, static_cast<std::size_t>(hi - lo));
    if (window.size() < keywordTokens.size()) return {negativeInfinity, lo, lo};
    const CtcDPAlgorithm::DPTables tables = CtcDPAlgorithm::fillDPTable(window, keywordTokens, blankId_);
    const std::size_t n = keywordTokens.size();
    float best = -CtcDPAlgorithm::maxScore;
    std::size_t bestRow = 0;
    // Rows from n onward are searched, with the earliest row winning ties.
    for (std::size_t r = n; r <= window.size(); ++r) {
        if (tables.dpAt(r, n) > best) {
            best = tables.dpAt(r, n);
            bestRow = r;
        }
    }
    const std::size_t count = CtcDPAlgorithm::nonWildcardCount(keywordTokens);
    // Normalised by non-wildcard count, like spotMultiple.
    const float score = count == 0 ? best : best / static_cast<float>(count);
    // Window-relative frames are shifted by lo back to indices of the whole sequence.
    return {score, lo + tables.backtrackAt(bestRow, n), lo + tables.lastMatchAt(bestRow, n)};
}

}  // namespace sonavera
