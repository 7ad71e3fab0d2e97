/*
 * Checked reads of model output arrays for the streaming decoders. requireFrames validates a [1,
 * channels, frames] float array, copyColumn and column take one time step out of it as a float32
 * [1, C, 1] array, and argmax picks the highest score. Each validation failure becomes
 * ASRError::processingFailed with the caller's label in the message.
 */
#include "Sonavera/ASR/Parakeet/Streaming/StreamingArrays.hpp"

#include "Host/DSP/VectorOps.hpp"
#include "Sonavera/Shared/ASRError.hpp"

namespace sonavera::StreamingArrays {

void requireFrames(const host::ml::MultiArray& array, std::string_view what) {
    // Only the rank, the element type and a non-empty batch are checked here; the channel and
    // frame counts may be any value.
    if (array.shape().size() != 3 || !host::ml::isFloatingPoint(array.dataType()) || array.shape()[0] < 1) {
        throw ASRError::processingFailed(std::string(what) + " has shape " + host::ml::shapeText(array.shape()) +
                                         " of " + std::string(host::ml::dataTypeName(array.dataType())) +
                                         ", expected [1, channels, frames] of floats");
    }
}

void copyColumn(const host::ml::MultiArray& source, std::int64_t t, host::ml::MultiArray& into) {
    const std::int64_t channels = source.shape()[1];
    const std::int64_t frames = source.shape()[2];
    float* out = into.data<float>();
    // Dense float32 data is read by raw pointer through the source's strides, starting at frame t
    // of batch row 0. Other floating types go through number(), one element at a time, using the
    // flat index i * frames + t for channel i.
    if (source.dataType() == host::ml::MultiArrayDataType::float32) {
        const float* in = source.data<float>() + t * source.strides()[2];
        const std::int64_t stride = source.strides()[1];
        for (std::int64_t i = 0; i < channels; ++i) out[i] = in[i * stride];
    } else {
        for (std::int64_t i = 0; i < channels; ++i) out[i] = static_cast<float>(source.number(i * frames + t));
    }
}

host::ml::MultiArrayPtr column(const host::ml::MultiArray& source, std::int64_t t) {
    auto array = host::ml::MultiArray::make({1, source.shape()[1], 1}, host::ml::MultiArrayDataType::float32);
    copyColumn(source, t, *array);
    return array;
}

std::int64_t argmax(const host::ml::MultiArray& scores, std::vector<float>& scratch, std::string_view what) {
    if (scores.count() < 1 || !host::ml::isFloatingPoint(scores.dataType())) {
        throw ASRError::processingFailed(std::string(what) + " has shape " + host::ml::shapeText(scores.shape()) +
                                         " of " + std::string(host::ml::dataTypeName(scores.dataType())) +
                                         ", expected scores as floats");
    }
    const auto count = static_cast<std::size_t>(scores.count());
    const float* values = nullptr;
    // Only a contiguous float32 array is scanned in place. Anything else is converted into
    // scratch, which keeps its capacity between calls, so a caller that reuses it does not
    // reallocate each time.
    if (scores.dataType() == host::ml::MultiArrayDataType::float32 && scores.isContiguous()) {
        values = scores.data<float>();
    } else {
        scratch.resize(count);
        for (std::size_t i = 0; i < count; ++i) scratch[i] = static_cast<float>(scores.number(static_cast<std::int64_t>(i)));
        values = scratch.data();
    }
    return static_cast<std::int64_t>(host::dsp::maxWithIndex(values, count).index);
}

}  // namespace sonavera::StreamingArrays
