#pragma once

// One chunk of text to audio: the duration predictor sizes the utterance, the text
// encoder embeds the text, the vector estimator refines a random latent for totalSteps
// steps and the vocoder renders it. Holds no mutable state; fetches each model from the
// store just before its stage and runs it outside the store.

#include "Host/ML/Model.hpp"
#include "Sonavera/Shared/AppLogger.hpp"
#include "Sonavera/TTS/Supertonic3/Assets/Supertonic3ModelStore.hpp"
#include "Sonavera/TTS/Supertonic3/Assets/Supertonic3Voice.hpp"
#include "Sonavera/TTS/Supertonic3/Pipeline/Preprocess/Supertonic3UnicodeProcessor.hpp"
#include "Sonavera/TTS/Supertonic3/Pipeline/Synthesize/Supertonic3LatentSampler.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace sonavera {

struct Supertonic3Audio {
    std::vector<float> samples;  // mono, at the configuration's sample rate
    float duration = 0;          // seconds, as predicted (speed applied), not from the sample count
};

class Supertonic3Synthesizer {
public:
    Supertonic3Synthesizer(std::shared_ptr<Supertonic3ModelStore> store, Supertonic3UnicodeProcessor processor,
                           Supertonic3LatentSampler::UniformSource uniformSource = Supertonic3LatentSampler::systemSource());

    // Throws the processor's unsupportedLanguage / emptyText, notInitialized for a model
    // the store no longer holds, inferenceFailed(stage, reason) for a failed prediction,
    // a missing output, a negative totalSteps (before any model runs) or a duration that
    // gives no sample count, invalidTensorShape for values that do not fill a shape
    // (a voice style of the wrong size among them). The networks' outputs are checked,
    // each failure inferenceFailed naming the bundle: a predicted duration NaN, infinite
    // or above one second per text position (128 s for 128), a "denoised_latent" holding
    // NaN or infinity, a "wav" of other than baseChunkSize x chunkCompressFactor samples
    // per latent frame, or holding NaN or infinity.
    Supertonic3Audio infer(std::string_view text, std::string_view language, const Supertonic3VoiceStyle& style,
                           int totalSteps, float speed) const;

    // The model's prediction on named arrays; inferenceFailed(stage, the error's text).
    static host::ml::OutputFeatures predict(const char* stage, const host::ml::Model& model, host::ml::FeatureMap inputs);
    // The same values in the same order under `shape`; invalidTensorShape("vector_estimator",
    // "[..]", "count=N") when the counts differ. A float32 array of that shape comes back as is.
    static host::ml::MultiArrayPtr reshape(const host::ml::MultiArrayPtr& array, const host::ml::Shape& shape);

    const Supertonic3ModelStore& store() const { return *store_; }

private:
    AppLogger logger_{"Supertonic3Synthesizer"};
    std::shared_ptr<Supertonic3ModelStore> store_;
    Supertonic3UnicodeProcessor processor_;
    Supertonic3LatentSampler::UniformSource uniformSource_;
};

}  // namespace sonavera
