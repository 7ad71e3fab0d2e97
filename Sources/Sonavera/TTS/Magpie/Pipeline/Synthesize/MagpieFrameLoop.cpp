// The decoder loop of MagpieSynthesizer: text encoder, prefill, frames.
#include "Sonavera/TTS/Magpie/Pipeline/Synthesize/MagpieSynthesizer.hpp"

#include "Sonavera/TTS/Magpie/LocalTransformer/MagpieLocalSampler.hpp"
#include "Sonavera/TTS/Magpie/MagpieConstants.hpp"
#include "Sonavera/TTS/Magpie/Pipeline/Synthesize/MagpieDecoderStep.hpp"
#include "Sonavera/TTS/Magpie/Pipeline/Synthesize/MagpiePrefill.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>

namespace sonavera {

using host::ml::FeatureValue;
using host::ml::MultiArray;
using host::ml::MultiArrayDataType;
using host::ml::MultiArrayPtr;

namespace {

using Clock = std::chrono::steady_clock;

// Formats one number for log text; `snprintf` cuts output longer than 63 characters.
std::string formatted(const char* format, double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, format, value);
    return buffer;
}

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Copies exactly `maxTextLen` ids and mask values, which the caller has checked are present, into
// [1, maxTextLen] arrays. The mask array itself is returned so the prefill and decoder steps reuse
// it as the encoder mask.
std::pair<MultiArrayPtr, MultiArrayPtr> runTextEncoder(const MagpieTokenizedText& tokenized, int maxTextLen,
                                                       const host::ml::Model& model) {
    const auto n = static_cast<std::size_t>(maxTextLen);
    auto tokens = MultiArray::make({1, maxTextLen}, MultiArrayDataType::int32);
    std::copy_n(tokenized.paddedIds.begin(), n, tokens->data<std::int32_t>());
    auto mask = MultiArray::make({1, maxTextLen}, MultiArrayDataType::float32);
    std::copy_n(tokenized.mask.begin(), n, mask->data<float>());
    const host::ml::DictionaryFeatureProvider input(
        {{"text_tokens", FeatureValue(tokens)}, {"text_mask", FeatureValue(mask)}});
    const auto outputs = model.prediction(input);
    const auto& encoderOutput = outputs.multiArray("encoder_output");
    if (!encoderOutput) throw MagpieError::inferenceFailed("text_encoder", "missing encoder_output key");
    return {encoderOutput, mask};
}

// The mean of the previous frame's code embeddings, one row per codebook.
void fillAudioEmbed(MultiArray& embed, const std::vector<std::int32_t>& codes,
                    const std::vector<std::vector<float>>& tables, int dModel) {
    const auto width = static_cast<std::size_t>(dModel);
    float* out = embed.data<float>();
    // Cleared first because each codebook's row is added into `out`.
    std::fill_n(out, width, 0.0F);
    for (std::size_t c = 0; c < codes.size(); ++c) {
        const auto& table = tables[c];
        const auto code = static_cast<std::size_t>(codes[c]);
        // A code needs its whole row inside the table; e.g. with dModel 4 a 12-float table holds
        // codes 0 to 2, and code 3 needs 16 floats and throws. `tables[c]` exists because the
        // caller checks there are at least as many tables as codebooks.
        if (codes[c] < 0 || (code + 1) * width > table.size()) {
            throw MagpieError::inferenceFailed("synthesize", "audio code " + std::to_string(codes[c]) +
                                                                 " has no embedding in codebook " + std::to_string(c));
        }
        const float* row = table.data() + code * width;
        for (std::size_t d = 0; d < width; ++d) out[d] += row[d];
    }
    // Turns the sum into a mean, e.g. with 8 codebooks every value is multiplied by 0.125.
    const float scale = 1.0F / static_cast<float>(codes.size());
    for (std::size_t d = 0; d < width; ++d) out[d] *= scale;
}

// A zeroed float16 [1, 1, dModel] array, used as the hidden-state backing given to each decoder
// stream.
MultiArrayPtr zeroedHalf(int dModel) {
    auto array = MultiArray::make({1, 1, dModel}, MultiArrayDataType::float16);
    zeroFillFloat16(*array);
    return array;
}

}  // namespace

// Returns a sampler cached under a mutex and rebuilds it only when the bundle or weights pointer
// differs from the cached one, compared by pointer identity rather than contents.
std::shared_ptr<const MagpieLocalSampler> MagpieSynthesizer::sampler(
    std::shared_ptr<const MagpieConstantsBundle> bundle, std::shared_ptr<const MagpieLocalTransformerWeights> weights) {
    std::lock_guard lock(samplerMutex_);
    if (!sampler_ || samplerBundle_ != bundle || samplerWeights_ != weights) {
        // Dropped first: the old tables may be let go of before the new sampler is built.
        sampler_.reset();
        sampler_ = std::make_shared<const MagpieLocalSampler>(
            MagpieLocalTransformer(weights),
            std::shared_ptr<const std::vector<std::vector<float>>>(bundle, &bundle->audioEmbeddings));
        samplerBundle_ = std::move(bundle);
        samplerWeights_ = std::move(weights);
    }
    return sampler_;
}

// Runs the text encoder, fills the decoder caches in a prefill, then produces one frame of codes
// per step until EOS or `maxSteps`. With guidance a second, unconditional stream runs alongside,
// with silent speaker context and its own cache.
MagpieChunkFrames MagpieSynthesizer::synthesizeFrames(const MagpieTokenizedText& tokenized, MagpieSpeaker speaker,
                                                      const MagpieSynthesisOptions& options) {
    const auto bundle = store_->constants();
    const auto weights = store_->localTransformer();
    const auto textEncoder = store_->textEncoder();
    const auto decoderStep = store_->decoderStep();
    const MagpieModelConfig& config = bundle->config;

    const int speakerIndex = MagpieSpeakers::rawValue(speaker);
    // A negative index becomes a huge `size_t` and also fails this check.
    if (static_cast<std::size_t>(speakerIndex) >= bundle->speakerEmbeddings.size()) {
        throw MagpieError::invalidSpeakerIndex(speakerIndex);
    }
    // What the loop needs of its inputs is checked before any model runs.
    const int maxTextLen = MagpieConstants::maxTextLength;
    const int dModel = config.dModel;
    const auto& speakerContext = bundle->speakerEmbeddings[static_cast<std::size_t>(speakerIndex)];
    if (options.maxSteps < 0) {
        throw MagpieError::inferenceFailed("synthesize", "maxSteps must not be negative (" +
                                                             std::to_string(options.maxSteps) + ")");
    }
    if (tokenized.paddedIds.size() < static_cast<std::size_t>(maxTextLen) ||
        tokenized.mask.size() < static_cast<std::size_t>(maxTextLen)) {
        throw MagpieError::inferenceFailed("text_encoder", "tokenized text must carry " + std::to_string(maxTextLen) +
                                                               " ids and mask values");
    }
    // The flat speaker context must be exactly length × dModel values, e.g. length 4 with dModel 8
    // needs 32.
    if (config.speakerContextLength < 0 || dModel < 1 ||
        speakerContext.size() != static_cast<std::size_t>(config.speakerContextLength) * static_cast<std::size_t>(dModel)) {
        throw MagpieError::inferenceFailed("prefill", "speaker context holds " + std::to_string(speakerContext.size()) +
                                                          " values, expected " +
                                                          std::to_string(config.speakerContextLength) + " x " +
                                                          std::to_string(dModel));
    }
    MagpieKvCache::checkLayerCount(config.numDecoderLayers);
    // Guarantees `fillAudioEmbed` finds a table for each codebook of a frame.
    if (config.numCodebooks < 1 || bundle->audioEmbeddings.size() < static_cast<std::size_t>(config.numCodebooks)) {
        throw MagpieError::inferenceFailed("synthesize", "audio embeddings do not cover every codebook");
    }
    const auto samplerHandle = this->sampler(bundle, weights);
    const MagpieLocalSampler& sampler = *samplerHandle;

    MagpieChunkFrames result;
    const auto encoderStart = Clock::now();
    auto [encoderOutput, encoderMask] = runTextEncoder(tokenized, maxTextLen, *textEncoder);
    result.textEncoderSeconds = secondsSince(encoderStart);
    logger_.info("text_encoder done in " + formatted("%.0f", result.textEncoderSeconds * 1000) + "ms");

    // Any scale other than exactly 1.0 turns guidance on, which doubles the prefill and decoder
    // work per frame.
    const bool guidance = options.cfgScale != 1.0F;
    MultiArrayPtr uncondOutput;
    MultiArrayPtr uncondMask;
    if (guidance) {
        // The unconditional encoder output and mask are shaped like the conditional output.
        std::tie(uncondOutput, uncondMask) = MagpiePrefill::makeUnconditional(encoderOutput->shape(), maxTextLen);
    }
    MagpieKvCache cache(config.numDecoderLayers, config.maxCacheLength, config.numHeads, config.headDim);
    std::optional<MagpieKvCache> uncondCache;
    if (guidance) {
        uncondCache.emplace(config.numDecoderLayers, config.maxCacheLength, config.numHeads, config.headDim);
    }
    const MagpiePrefill prefill(decoderStep);

    const auto prefillStart = Clock::now();
    // Zeros of the same size as the speaker context for the unconditional prefill; empty when
    // there is no guidance.
    const std::vector<float> silentContext(guidance ? speakerContext.size() : 0, 0.0F);
    std::string label;
    // The batched prefill model is used when the store has one; otherwise the per-position loop
    // runs on the decoder-step model. Either way every cache is filled before the first frame.
    if (store_->hasDecoderPrefill()) {
        const auto prefillModel = store_->decoderPrefill();
        prefill.prefillFast(*prefillModel, speakerContext, config.speakerContextLength, dModel, encoderOutput,
                            encoderMask, cache);
        if (uncondCache) {
            prefill.prefillFast(*prefillModel, silentContext, config.speakerContextLength, dModel, uncondOutput,
                                uncondMask, *uncondCache);
        }
        label = "fast batched";
    } else {
        prefill.prefill(speakerContext, config.speakerContextLength, dModel, encoderOutput, encoderMask, cache);
        if (uncondCache) {
            prefill.prefill(silentContext, config.speakerContextLength, dModel, uncondOutput, uncondMask,
                            *uncondCache);
        }
        label = "slow loop";
    }
    result.prefillSeconds = secondsSince(prefillStart);
    logger_.info("Prefill done in " + formatted("%.2f", result.prefillSeconds) + "s (" + label + ")");

    const auto numCodebooks = static_cast<std::size_t>(config.numCodebooks);
    // The first step embeds a frame made only of BOS ids.
    std::vector<std::int32_t> frame(numCodebooks, config.audioBosId);
    MagpieSamplerRng rng(options.seed);
    // Both streams read this one array, so it is filled once per step before either runs.
    const auto audioEmbed = MultiArray::make({1, 1, dModel}, MultiArrayDataType::float32);
    MagpieDecoderStep condStream(decoderStep, audioEmbed, encoderOutput, encoderMask, cache, zeroedHalf(dModel),
                                 dModel);
    std::optional<MagpieDecoderStep> uncondStream;
    if (uncondCache) {
        uncondStream.emplace(decoderStep, audioEmbed, uncondOutput, uncondMask, *uncondCache, zeroedHalf(dModel),
                             dModel);
    }
    result.codebookRows.assign(numCodebooks, {});
    // Room for a normal request up front; a huge step limit grows the rows as frames come.
    const auto expectedFrames = static_cast<std::size_t>(std::min(options.maxSteps, 4 * MagpieConstants::maxSteps));
    for (auto& row : result.codebookRows) row.reserve(expectedFrames);

    const auto loopStart = Clock::now();
    std::chrono::nanoseconds decoderTime{0};
    std::chrono::nanoseconds samplerTime{0};
    int kept = 0;
    for (int step = 0; step < options.maxSteps; ++step) {
        fillAudioEmbed(*audioEmbed, frame, bundle->audioEmbeddings, dModel);
        const auto decoderStart = Clock::now();
        // Each span stays valid only until its stream runs again, and the sampler uses both before
        // the next iteration.
        const std::span<const float> conditional = condStream.run();
        std::optional<std::span<const float>> unconditional;
        if (uncondStream) unconditional = uncondStream->run();
        const auto samplerStart = Clock::now();
        decoderTime += samplerStart - decoderStart;
        // The third argument is true while `step` is below `minFrames`.
        frame = sampler.sample(conditional, unconditional, step < options.minFrames, options, rng);
        samplerTime += Clock::now() - samplerStart;
        // EOS in any codebook ends the loop only from step `minFrames` on, and that frame is not
        // stored; an earlier frame containing EOS is kept and fed back.
        if (std::find(frame.begin(), frame.end(), config.audioEosId) != frame.end() && step >= options.minFrames) {
            logger_.info("EOS at step " + std::to_string(step));
            result.finishedOnEos = true;
            break;
        }
        for (std::size_t c = 0; c < numCodebooks; ++c) result.codebookRows[c].push_back(frame[c]);
        ++kept;
    }
    // No frames means `maxSteps` was 0 or EOS came on the very first step that could end the loop.
    if (kept == 0) throw MagpieError::inferenceFailed("synthesize", "no audio frames generated");
    result.numFrames = kept;
    result.arLoopSeconds = secondsSince(loopStart);
    const double decoderMs = std::chrono::duration<double, std::milli>(decoderTime).count();
    const double samplerMs = std::chrono::duration<double, std::milli>(samplerTime).count();
    // Guards the fps division; `kept` is at least 1 here, so the per-step averages are defined.
    if (result.arLoopSeconds > 0) {
        logger_.info("AR loop: " + std::to_string(kept) + " frames in " + formatted("%.2f", result.arLoopSeconds) +
                     "s (" + formatted("%.1f", kept / result.arLoopSeconds) + " fps) decoder=" +
                     formatted("%.0f", decoderMs) + "ms (" + formatted("%.1f", decoderMs / kept) + "ms/step) sampler=" +
                     formatted("%.0f", samplerMs) + "ms (" + formatted("%.1f", samplerMs / kept) + "ms/step)");
    }
    // Nanosecond totals converted to seconds.
    result.decoderStepSeconds = static_cast<double>(decoderTime.count()) / 1e9;
    result.samplerSeconds = static_cast<double>(samplerTime.count()) / 1e9;
    return result;
}

}  // namespace sonavera
