/*
 * Turns one chunk of audio and a set of per-speaker frame masks into one 256-value embedding per
 * mask, running the embedding model once for each mask active enough. The waveform is written once
 * into a 3-row array, and row 0 is looped when the audio is shorter than one row. Each mask is
 * then written in turn into row 0 of a 3-row mask array. Both arrays sit in one provider reused
 * for every prediction, so each call reads the mask written just before it. readEmbedding copies
 * the result out and rejects a bad output.
 */
#include "Sonavera/Diarizer/Extraction/EmbeddingExtractor.hpp"

#include "Host/DSP/VectorOps.hpp"
#include "Sonavera/Shared/DiarizerError.hpp"
#include "Sonavera/Shared/ModelOutputChecks.hpp"

#include <algorithm>
#include <cstring>

namespace sonavera {

namespace {

// Repeats the first `filled` values of row until it holds `length` values.
void loop(float* row, std::int64_t filled, std::int64_t length) {
    // Each pass copies min(length - b, b) values from the start to position b, so the filled
    // prefix doubles and never overlaps its copy; e.g. filled 3, length 10 copies 3 values (b =
    // 6), then 4 (b = 10), giving v0 v1 v2 v0 v1 v2 v0 v1 v2 v0. Nothing happens when filled is 0
    // or at least length.
    std::int64_t b = filled;
    while (b > 0 && b < length) {
        const std::int64_t n = std::min(length - b, b);
        std::memcpy(row + b, row, static_cast<std::size_t>(n) * sizeof(float));
        b += n;
    }
}

std::vector<float> readEmbedding(const host::ml::OutputFeatures& outputs, const host::ml::Model& model) {
    const MultiArrayPtr& output = outputs.multiArray("embedding");
    // A count below 256 would make the copy below read past the output.
    if (!output || output->dataType() != MultiArrayDataType::float32 ||
        output->count() < static_cast<std::int64_t>(EmbeddingExtractor::embeddingLength))
        throw DiarizerError::processingFailed(
            "Embedding model gave no float32 \"embedding\" output of at least 256 values");
    // Only the first 256 values are kept, even when the output holds more.
    std::vector<float> embedding(EmbeddingExtractor::embeddingLength);
    const float* base = output->data<float>();
    if (output->isContiguous()) {
        std::memcpy(embedding.data(), base, embedding.size() * sizeof(float));
    } else {
        // Strided storage is read element by element through its storage offsets.
        for (std::size_t i = 0; i < embedding.size(); ++i)
            embedding[i] = base[output->storageOffset(static_cast<std::int64_t>(i))];
    }
    // The speaker check would drop such a slot quietly: a network giving NaN for a
    // speaker is broken, not a speaker to skip.
    if (auto text = nonFiniteOutputText("Embedding model", model, "embedding", embedding))
        throw DiarizerError::processingFailed(*text);
    return embedding;
}

}  // namespace

EmbeddingExtractor::EmbeddingExtractor(std::shared_ptr<host::ml::Model> embeddingModel)
    : wespeakerModel_(std::move(embeddingModel)) {
    logger.info("EmbeddingExtractor ready with ANE memory optimizer");
}

std::vector<std::vector<float>> EmbeddingExtractor::getEmbeddings(std::span<const float> audio,
                                                                  const std::vector<std::vector<float>>& masks,
                                                                  float minActivityThreshold) const {
    if (masks.empty()) return {};
    const auto frames = static_cast<std::int64_t>(masks.front().size());
    for (const auto& mask : masks)
        if (static_cast<std::int64_t>(mask.size()) != frames)
            throw DiarizerError::processingFailed("Embedding masks differ in length");

    const MultiArrayPtr waveform = memoryOptimizer_.createAlignedArray({3, waveformLength}, MultiArrayDataType::float32);
    const MultiArrayPtr maskArray = memoryOptimizer_.createAlignedArray({3, frames}, MultiArrayDataType::float32);

    // Audio beyond one row spills into the next rows, as the model's batch layout has it.
    const auto samples = static_cast<std::int64_t>(audio.size());
    float* wave = waveform->data<float>();
    // At most three rows (480,000 samples) are copied; later audio is ignored.
    const std::int64_t copied = std::min<std::int64_t>(samples, 3 * waveformLength);
    std::memcpy(wave, audio.data(), static_cast<std::size_t>(copied) * sizeof(float));
    if (samples > 0 && samples < waveformLength) loop(wave, samples, waveformLength);

    // The number of mask frames that match real audio, rounded to nearest and capped at frames;
    // e.g. 100 frames and 40,000 samples give (4,000,000 + 80,000) / 160,000 = 25. Looping those
    // 25 frames then lines the mask up with the looped audio.
    const std::int64_t covered = std::min<std::int64_t>(frames, (frames * samples + waveformLength / 2) / waveformLength);
    const ZeroCopyDiarizerFeatureProvider provider(host::ml::FeatureMap{
        {"waveform", host::ml::FeatureValue(waveform)}, {"mask", host::ml::FeatureValue(maskArray)}});

    std::vector<std::vector<float>> embeddings;
    embeddings.reserve(masks.size());
    float* maskRow = maskArray->data<float>();
    for (const auto& mask : masks) {
        const float sum = mask.empty() ? 0.0f : host::dsp::sum(mask.data(), mask.size());
        // The result keeps one entry per mask, in order, even for skipped masks.
        if (sum < minActivityThreshold) {
            embeddings.emplace_back(embeddingLength, 0.0f);
            continue;
        }
        // Zeroing first keeps rows 1 and 2 at zero, and row 0 too when covered is 0.
        reset(*maskArray, 0);
        std::memcpy(maskRow, mask.data(), static_cast<std::size_t>(covered) * sizeof(float));
        if (covered > 0 && covered < frames) loop(maskRow, covered, frames);
        embeddings.push_back(readEmbedding(wespeakerModel_->prediction(provider), *wespeakerModel_));
    }
    return embeddings;
}

}  // namespace sonavera
