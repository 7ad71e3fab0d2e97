/*
 * Turns a clip of mono samples into text by running three models in turn (preprocessor to mel
 * features, encoder, CTC decoder) and then greedy CTC decoding. A mutex makes each manager run one
 * transcription at a time. Every call feeds a fixed-size input of maxAudioSamples_ samples plus a
 * length, so longer clips lose their tail. The static helpers pick the ids and then join their
 * vocabulary pieces into text.
 */
#include "Sonavera/ASR/Parakeet/SlidingWindow/CTC/CtcZhCnManager.hpp"

#include "Host/Text/Text.hpp"
#include "Sonavera/Shared/ASRError.hpp"
#include "Sonavera/Shared/AppLogger.hpp"
#include "Sonavera/Shared/AudioConverter.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace sonavera {

namespace {

using host::ml::FeatureValue;
using host::ml::MultiArray;
using host::ml::MultiArrayDataType;

// Built on first use and shared by every later call.
const AppLogger& logger() {
    static const AppLogger instance("CtcZhCnManager");
    return instance;
}

const host::ml::MultiArrayPtr& output(const host::ml::OutputFeatures& features, std::string_view name) {
    return features.multiArray(name);
}

}  // namespace

// Downloads the set, or finds it already cached, and then loads it with the same int8 choice. The
// manager gets the default input size and sample rate.
std::unique_ptr<CtcZhCnManager> CtcZhCnManager::load(bool useInt8Encoder,
                                                     const std::optional<host::ml::ModelConfiguration>& configuration,
                                                     const DownloadUtils::ProgressHandler& progress) {
    const auto folder = Models::download(std::nullopt, useInt8Encoder, false, false, progress);
    return std::make_unique<CtcZhCnManager>(Models::load(folder, useInt8Encoder, configuration, progress),
                                            defaultMaxAudioSamples, defaultSampleRate);
}

// The sample count is held to at least 1, so the signal array always has a real width.
CtcZhCnManager::CtcZhCnManager(Models models, int maxAudioSamples, int sampleRate)
    : models_(std::move(models)), maxAudioSamples_(std::max(maxAudioSamples, 1)), sampleRate_(sampleRate) {}

std::string CtcZhCnManager::transcribe(const std::filesystem::path& audioFile) const {
    const auto samples = AudioConverter(static_cast<double>(sampleRate_)).resampleAudioFile(audioFile);
    return transcribe(samples);
}

// A negative audioLength counts as 0, and a missing one means the whole span. Either way it is
// capped at maxAudioSamples_ further down.
std::string CtcZhCnManager::transcribe(std::span<const float> audio, std::optional<int> audioLength) const {
    const std::lock_guard lock(mutex_);
    const auto max = static_cast<std::size_t>(maxAudioSamples_);
    const long long valid = audioLength ? std::max(*audioLength, 0) : static_cast<long long>(audio.size());
    if (audio.size() > max) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.2f",
                      static_cast<double>(audio.size() - max) / static_cast<double>(sampleRate_ > 0 ? sampleRate_ : 16000));
        logger().warning("Audio is longer than the model's input; dropping the last " + std::string(seconds) + " s");
    }
    // The model takes a fixed width. Only the first min(size, max) samples are copied, and
    // audio_length tells the preprocessor how many of them count.
    auto signal = MultiArray::make({1, maxAudioSamples_}, MultiArrayDataType::float32);
    std::copy_n(audio.begin(), std::min(audio.size(), max), signal->data<float>());
    auto length = MultiArray::make({1}, MultiArrayDataType::int32);
    length->data<std::int32_t>()[0] = static_cast<std::int32_t>(std::min<long long>(valid, maxAudioSamples_));

    const auto mel = models_.preprocessor->prediction(host::ml::DictionaryFeatureProvider(
        host::ml::FeatureMap{{"audio_signal", FeatureValue(signal)}, {"audio_length", FeatureValue(length)}}));
    const auto& melArray = output(mel, "mel");
    const auto& melLength = output(mel, "mel_length");
    if (!melArray || !melLength)
        throw ASRError::processingFailed("Failed to extract mel or mel_length from preprocessor output");

    // The encoder consumes the preprocessor's mel and mel_length outputs under its own input
    // names.
    const auto encoded = models_.encoder->prediction(host::ml::DictionaryFeatureProvider(
        host::ml::FeatureMap{{"audio_signal", FeatureValue(melArray)}, {"length", FeatureValue(melLength)}}));
    const auto& encoderOutput = output(encoded, "encoder_output");
    if (!encoderOutput) throw ASRError::processingFailed("Failed to extract encoder_output from encoder");

    const auto decoded = models_.decoder->prediction(
        host::ml::DictionaryFeatureProvider(host::ml::FeatureMap{{"encoder_output", FeatureValue(encoderOutput)}}));
    const auto& logits = output(decoded, "ctc_logits");
    if (!logits) throw ASRError::processingFailed("Failed to extract ctc_logits from decoder");
    // The blank is the last class: a decoder of another width would read a token as the
    // blank, or never see one.
    if (logits->shape().size() >= 3 && logits->shape()[2] != static_cast<std::int64_t>(models_.blankId) + 1)
        throw ASRError::processingFailed("CTC decoder " + models_.decoder->bundlePath().string() + " gives " +
                                         std::to_string(logits->shape()[2]) + " token classes; expected " +
                                         std::to_string(models_.blankId + 1) + " (the blank is token " +
                                         std::to_string(models_.blankId) + ")");
    // This check only runs for logits with three or more dimensions. greedyCtcIds rejects anything
    // shorter.
    return assembleText(greedyCtcIds(*logits, models_.blankId), models_.vocabulary);
}

// Reads batch entry 0 only; shape[0] is checked just to be at least 1. Throws on fewer than three
// dimensions, on non-float data, or on any zero extent.
std::vector<int> CtcZhCnManager::greedyCtcIds(const MultiArray& logits, int blankId) {
    const auto& shape = logits.shape();
    if (shape.size() < 3 || !host::ml::isFloatingPoint(logits.dataType()))
        throw ASRError::processingFailed("ctc_logits has shape " + host::ml::shapeText(shape) + " of type " +
                                         std::string(host::ml::dataTypeName(logits.dataType())) +
                                         "; expected floats of shape [1, frames, tokens]");
    const auto frames = shape[1];
    const auto classes = shape[2];
    if (shape[0] < 1 || frames < 1 || classes < 1)
        throw ASRError::processingFailed("ctc_logits has no frames: shape " + host::ml::shapeText(shape));
    // Row-major index of [0, t, v, 0, ...]: the trailing dimensions' extent per class.
    std::int64_t inner = 1;
    // Every trailing dimension is stepped over whole, so element [0, t, v, 0, …] sits at flat
    // index (t·classes + v)·inner. With shape [1, 2, 3, 4], inner is 4, and t=1, v=2 reads index
    // 20.
    for (std::size_t d = 3; d < shape.size(); ++d) inner *= shape[d];
    std::vector<int> ids;
    std::optional<std::int64_t> previous;
    for (std::int64_t t = 0; t < frames; ++t) {
        float best = -std::numeric_limits<float>::infinity();
        std::int64_t bestClass = 0;
        for (std::int64_t v = 0; v < classes; ++v) {
            const auto value = static_cast<float>(logits.number((t * classes + v) * inner));
            // A strict comparison keeps the lowest index on ties, and a NaN never wins. A frame
            // that is all NaN or −∞ picks class 0.
            if (value > best) {
                best = value;
                bestClass = v;
            }
        }
        // previous is updated for blanks too, so a blank splits a repeat. Frames 5, 5, blank, 5
        // give ids 5, 5.
        if (bestClass != blankId && (!previous || *previous != bestClass)) ids.push_back(static_cast<int>(bestClass));
        previous = bestClass;
    }
    return ids;
}

std::string CtcZhCnManager::assembleText(const std::vector<int>& ids, const TokenVocabulary& vocabulary) {
    std::string text;
    for (const int id : ids) {
        // Ids with no vocabulary entry are skipped silently.
        if (const auto found = vocabulary.find(id); found != vocabulary.end()) text += found->second;
    }
    std::string spaced;
    for (std::size_t i = 0; i < text.size();) {
        // "▁" is three bytes in UTF-8. Near the end of the text, compare uses the bytes that
        // remain, so a shorter tail just fails to match.
        if (text.compare(i, 3, "\u2581") == 0) {
            spaced += ' ';
            i += 3;
        } else {
            spaced += text[i++];
        }
    }
    return host::Text::trimmingWhitespaceAndNewlines(spaced);
}

}  // namespace sonavera
