// Array operations of the chunk pipeline and the silence-gate settings.

#include "Host/DSP/Float16.hpp"
#include "Host/DSP/VectorOps.hpp"
#include "Sonavera/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.hpp"
#include "Sonavera/Shared/ASRError.hpp"

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <locale.h>

namespace sonavera {

namespace {

using host::ml::MultiArray;
using host::ml::MultiArrayDataType;

float elementAt(const MultiArray& array, std::int64_t offset) {
    switch (array.dataType()) {
        case MultiArrayDataType::float32: return array.data<float>()[offset];
        case MultiArrayDataType::float16: return host::dsp::halfToFloat(array.data<std::uint16_t>()[offset]);
        case MultiArrayDataType::float64: return static_cast<float>(array.data<double>()[offset]);
        case MultiArrayDataType::int32: return static_cast<float>(array.data<std::int32_t>()[offset]);
        case MultiArrayDataType::int64: return static_cast<float>(array.data<std::int64_t>()[offset]);
        case MultiArrayDataType::int8: return static_cast<float>(array.data<std::int8_t>()[offset]);
    }
    return 0;
}

// A model output read as [1, a, b]: refused cleanly when it has another rank or fewer
// elements along an axis than a read needs, so no read leaves its storage.
void requireThreeAxes(const MultiArray& array, const char* what, std::int64_t minimumAxis1 = 0) {
    const auto& shape = array.shape();
    if (shape.size() != 3 || shape[0] < 1 || shape[1] < minimumAxis1)
        throw ASRError::processingFailed(std::string(what) + " has the unexpected shape " +
                                         host::ml::shapeText(shape));
}

bool isBlankCharacter(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

// Returns 0, meaning no threshold, unless the whole text is one number strictly between 0 and 1.
// Leading whitespace is refused because strtof would skip it. The text is parsed in the "C" locale
// when that locale can be created, so a dot is the decimal separator whatever the process locale
// is. For example, "0.02" gives 0.02, while "1", "0.5x" and "nan" all give 0. NaN fails both
// comparisons.
float StreamingNemotronMultilingualAsrManager::parseVadRmsThreshold(const char* text) {
    if (text == nullptr || *text == '\0' || isBlankCharacter(*text)) return 0;
    static const locale_t posix = ::newlocale(LC_ALL_MASK, "C", nullptr);
    char* end = nullptr;
    const float value = posix != nullptr ? ::strtof_l(text, &end, posix) : std::strtof(text, &end);
    if (end == text || *end != '\0') return 0;
    return value > 0 && value < 1 ? value : 0;
}

// Returns 2 for null or empty text, a bare sign, any non-digit (whitespace included), overflow, or
// a result below 1. For example, "+7" gives 7, while "0", "-3" and "3s" all give 2.
std::int64_t StreamingNemotronMultilingualAsrManager::parseVadHangoverChunks(const char* text) {
    if (text == nullptr || *text == '\0') return 2;
    const char* p = text;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    if (*p == '\0') return 2;
    // Accumulated as a negative number so that the whole signed range reads.
    std::int64_t value = 0;
    for (; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return 2;
        const int digit = *p - '0';
        // Before value * 10 - digit is computed, this checks that the result stays at or above the
        // minimum. Division truncates toward zero, which rounds this negative bound up to exactly
        // the smallest value that still fits.
        if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10) return 2;
        value = value * 10 - digit;
    }
    if (!negative) {
        // The positive form of the minimum does not fit, so "9223372036854775808" without a minus
        // sign falls back to 2.
        if (value == std::numeric_limits<std::int64_t>::min()) return 2;
        value = -value;
    }
    return value >= 1 ? value : 2;
}

// The function-local static reads the environment on the first call only. Later changes to the
// variable are never seen.
float StreamingNemotronMultilingualAsrManager::vadRmsThreshold() {
    static const float value = parseVadRmsThreshold(std::getenv("SONAVERA_VAD_RMS_THRESHOLD"));
    return value;
}

std::int64_t StreamingNemotronMultilingualAsrManager::vadHangoverChunks() {
    static const std::int64_t value = parseVadHangoverChunks(std::getenv("SONAVERA_VAD_HANGOVER_CHUNKS"));
    return value;
}

// Builds a [1, melFeatures, totalMelFrames] float32 array. The cache's frames go to the front, and
// the chunk's frames start at column preEncodeCache. For example, with a total of 10, a cache of 3
// frames and a chunk of 7 frames, columns 0 to 2 come from the cache and columns 3 to 9 come from
// the chunk. Frames beyond the total are dropped. Reads use the source's own strides for axes 1
// and 2, so any layout and element type works.
StreamingNemotronMultilingualAsrManager::ArrayPtr StreamingNemotronMultilingualAsrManager::prependMelCachePure(
    const ArrayPtr& melCache, const MultiArray& chunkMel, std::int64_t totalMelFrames, std::int64_t melFeatures,
    std::int64_t preEncodeCache) {
    requireThreeAxes(chunkMel, "The mel features", melFeatures);
    auto result = MultiArray::make({1, melFeatures, totalMelFrames}, MultiArrayDataType::float32);
    float* out = result->data<float>();
    if (melCache) {
        requireThreeAxes(*melCache, "The mel cache", melFeatures);
        const auto& s = melCache->strides();
        const std::int64_t frames = std::min(melCache->shape()[2], totalMelFrames);
        for (std::int64_t f = 0; f < melFeatures; ++f)
            for (std::int64_t j = 0; j < frames; ++j) out[f * totalMelFrames + j] = elementAt(*melCache, f * s[1] + j * s[2]);
    }
    // Clamping keeps a negative or oversized preEncodeCache from writing outside the result.
    // Likewise, n never exceeds the columns left after start.
    const std::int64_t start = std::clamp<std::int64_t>(preEncodeCache, 0, totalMelFrames);
    const std::int64_t n = std::min(totalMelFrames - start, chunkMel.shape()[2]);
    const auto& s = chunkMel.strides();
    for (std::int64_t f = 0; f < melFeatures; ++f)
        for (std::int64_t j = 0; j < n; ++j) out[f * totalMelFrames + start + j] = elementAt(chunkMel, f * s[1] + j * s[2]);
    return result;
}

// Copies the chunk's last k frames, where k is preEncodeCache clamped to the chunk's frame count.
// For example, with 10 frames and a cache of 3, columns 7, 8 and 9 are copied. The result has the
// [1, melFeatures, k] layout that prependMelCachePure reads as a cache.
StreamingNemotronMultilingualAsrManager::ArrayPtr StreamingNemotronMultilingualAsrManager::extractMelCachePure(
    const MultiArray& chunkMel, std::int64_t melFeatures, std::int64_t preEncodeCache) {
    requireThreeAxes(chunkMel, "The mel features", melFeatures);
    const std::int64_t frames = chunkMel.shape()[2];
    const std::int64_t k = std::clamp<std::int64_t>(preEncodeCache, 0, frames);
    auto result = MultiArray::make({1, melFeatures, k}, MultiArrayDataType::float32);
    float* out = result->data<float>();
    const auto& s = chunkMel.strides();
    for (std::int64_t f = 0; f < melFeatures; ++f)
        for (std::int64_t j = 0; j < k; ++j) out[f * k + j] = elementAt(chunkMel, f * s[1] + (frames - k + j) * s[2]);
    return result;
}

// Produces a [1, n] float32 copy. The copy is skipped for an empty span, whose data pointer may be
// null.
StreamingNemotronMultilingualAsrManager::ArrayPtr StreamingNemotronMultilingualAsrManager::createAudioArray(
    std::span<const float> samples) {
    auto array = MultiArray::make({1, static_cast<std::int64_t>(samples.size())}, MultiArrayDataType::float32);
    if (!samples.empty()) std::memcpy(array->dataPointer(), samples.data(), samples.size_bytes());
    return array;
}

// Feeds "audio" and "audio_length" to the preprocessor and returns its "mel" output.
StreamingNemotronMultilingualAsrManager::ArrayPtr StreamingNemotronMultilingualAsrManager::runPreprocessorPure(
    std::span<const float> samples, const host::ml::Model& preprocessor, const ArrayPtr& audioInputBuf,
    const ArrayPtr& audioLenBuf) {
    const auto n = static_cast<std::int64_t>(samples.size());
    ArrayPtr audio;
    ArrayPtr length;
    // The preallocated buffers are reused only when they hold exactly n contiguous float32 values,
    // so the memcpy fills them without overrun. Any other chunk length gets freshly allocated
    // arrays instead.
    if (audioInputBuf && audioLenBuf && audioInputBuf->shape().size() >= 2 && audioInputBuf->shape()[1] == n &&
        audioInputBuf->dataType() == MultiArrayDataType::float32 && audioInputBuf->isContiguous() &&
        audioInputBuf->count() == n) {
        if (n > 0) std::memcpy(audioInputBuf->dataPointer(), samples.data(), samples.size_bytes());
        audioLenBuf->setNumber(0, static_cast<double>(n));
        audio = audioInputBuf;
        length = audioLenBuf;
    } else {
        audio = createAudioArray(samples);
        length = MultiArray::make({1}, MultiArrayDataType::int32);
        length->setNumber(0, static_cast<double>(n));
    }
    const host::ml::DictionaryFeatureProvider input(
        {{"audio", host::ml::FeatureValue(audio)}, {"audio_length", host::ml::FeatureValue(length)}});
    const auto output = preprocessor.prediction(input);
    return output.multiArray("mel");
}

// Reads encoded as [1, hidden, T] and copies column t into the first elements of into. At most
// into.count() values are copied. A wrong rank or a non-float32 target leaves into untouched.
void StreamingNemotronMultilingualAsrManager::fillEncoderStep(MultiArray& into, const MultiArray& encoded,
                                                              std::int64_t t) {
    if (encoded.shape().size() != 3 || into.dataType() != MultiArrayDataType::float32) return;
    const std::int64_t width = std::min(encoded.shape()[1], into.count());
    const auto& s = encoded.strides();
    float* out = into.data<float>();
    for (std::int64_t i = 0; i < width; ++i) out[i] = elementAt(encoded, i * s[1] + t * s[2]);
}

// The projected output is laid out the other way, as [1, T, hidden], so frame t is a row. When
// that row is float32 with unit innermost stride, it is copied in one memcpy.
void StreamingNemotronMultilingualAsrManager::fillEncoderProjStep(MultiArray& into, const MultiArray& encoderProj,
                                                                  std::int64_t t) {
    if (encoderProj.shape().size() != 3 || into.dataType() != MultiArrayDataType::float32) return;
    const std::int64_t width = std::min(encoderProj.shape()[2], into.count());
    const auto& s = encoderProj.strides();
    float* out = into.data<float>();
    if (encoderProj.dataType() == MultiArrayDataType::float32 && s[2] == 1) {
        std::memcpy(out, encoderProj.data<float>() + t * s[1], static_cast<std::size_t>(width) * sizeof(float));
        return;
    }
    for (std::int64_t i = 0; i < width; ++i) out[i] = elementAt(encoderProj, t * s[1] + i * s[2]);
}

// Allocates a fresh [1, hidden, 1] array. The shape is checked first, so the fill below never
// returns early on rank.
StreamingNemotronMultilingualAsrManager::ArrayPtr StreamingNemotronMultilingualAsrManager::extractEncoderStep(
    const MultiArray& encoded, std::int64_t t) {
    requireThreeAxes(encoded, "The encoder output");
    auto step = MultiArray::make({1, encoded.shape()[1], 1}, MultiArrayDataType::float32);
    fillEncoderStep(*step, encoded, t);
    return step;
}

// Allocates a fresh [1, 1, hidden] array holding row t of the projected output.
StreamingNemotronMultilingualAsrManager::ArrayPtr StreamingNemotronMultilingualAsrManager::extractEncoderProjStep(
    const MultiArray& encoderProj, std::int64_t t) {
    requireThreeAxes(encoderProj, "The projected encoder output");
    auto step = MultiArray::make({1, 1, encoderProj.shape()[2]}, MultiArrayDataType::float32);
    fillEncoderProjStep(*step, encoderProj, t);
    return step;
}

// Keeps only step 0 along the last axis, as [1, hidden, 1]. An output with zero steps is refused
// rather than read.
StreamingNemotronMultilingualAsrManager::ArrayPtr StreamingNemotronMultilingualAsrManager::sliceDecoderOutput(
    const MultiArray& decoderOut) {
    requireThreeAxes(decoderOut, "The decoder output");
    if (decoderOut.shape()[2] < 1) throw ASRError::processingFailed("The decoder output has no step");
    const std::int64_t hidden = decoderOut.shape()[1];
    auto step = MultiArray::make({1, hidden, 1}, MultiArrayDataType::float32);
    float* out = step->data<float>();
    const auto& s = decoderOut.strides();
    for (std::int64_t i = 0; i < hidden; ++i) out[i] = elementAt(decoderOut, i * s[1]);
    return step;
}

// Arg-max over every element in flat order. Contiguous float32 data goes through the vector
// routine.
std::int64_t StreamingNemotronMultilingualAsrManager::findMaxIndex(const MultiArray& logits) {
    const std::int64_t n = logits.count();
    if (logits.dataType() == MultiArrayDataType::float32 && logits.isContiguous())
        return static_cast<std::int64_t>(host::dsp::maxWithIndex(logits.data<float>(), static_cast<std::size_t>(n)).index);
    // Other layouts through their strides; the lowest index of the maximum, NaN never wins.
    std::int64_t best = 0;
    float bestValue = -std::numeric_limits<float>::infinity();
    for (std::int64_t i = 0; i < n; ++i) {
        const float v = static_cast<float>(logits.number(i));
        // A strict comparison keeps the first of equal maxima, so [1, 3, 3] gives 1. If no value
        // beats negative infinity, for example when every value is NaN, the result is 0.
        if (v > bestValue) {
            bestValue = v;
            best = i;
        }
    }
    return best;
}

// Binds the stream's mel cache and configuration to the pure form above.
StreamingNemotronMultilingualAsrManager::ArrayPtr StreamingNemotronMultilingualAsrManager::prependMelCache(
    const MultiArray& chunkMel) const {
    return prependMelCachePure(melCache_, chunkMel, config_.totalMelFrames, config_.melFeatures, config_.preEncodeCache);
}

StreamingNemotronMultilingualAsrManager::ArrayPtr StreamingNemotronMultilingualAsrManager::extractMelCache(
    const MultiArray& chunkMel) const {
    return extractMelCachePure(chunkMel, config_.melFeatures, config_.preEncodeCache);
}

}  // namespace sonavera
