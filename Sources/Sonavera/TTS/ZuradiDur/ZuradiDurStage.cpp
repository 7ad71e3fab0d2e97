/*
 * Maps each stage value to its raw name and model bundle name through one table indexed by the
 * enum. It also gives indexed access to per-stage timings, and builds or converts the arrays the
 * chain passes between stages. Array building first checks that the shape's element count matches
 * the data. It then copies with memcpy, or with a bulk float-width conversion, when the source is
 * contiguous, and falls back to element-by-element copying otherwise.
 */
#include "Sonavera/TTS/ZuradiDur/ZuradiDurStage.hpp"

#include "Host/DSP/Float16.hpp"

#include <cstring>
#include <stdexcept>
#include <string>

namespace sonavera {

namespace {

struct StageNames {
    std::string_view raw;
    std::string_view bundle;
};

// Indexed by the Case value, so the entries must stay in the enum's order: albert is index 0 and
// tail is index 6.
constexpr std::array<StageNames, 7> stageNames{{
    {"albert", "KokoroAlbert.mlmodelc"},
    {"postAlbert", "KokoroPostAlbert.mlmodelc"},
    {"alignment", "KokoroAlignment.mlmodelc"},
    {"prosody", "KokoroProsody.mlmodelc"},
    {"noise", "KokoroNoise.mlmodelc"},
    {"vocoder", "KokoroVocoder.mlmodelc"},
    {"tail", "KokoroTail.mlmodelc"},
}};

}  // namespace

const std::array<ZuradiDurStage, 7>& ZuradiDurStage::allCases() {
    // Built once, in chain order; fromRawValue searches it.
    static const std::array<ZuradiDurStage, 7> cases{albert, postAlbert, alignment, prosody, noise, vocoder, tail};
    return cases;
}

// A linear, exact, case-sensitive match on the raw name: "prosody" gives the prosody stage, while
// "Prosody" gives nullopt.
std::optional<ZuradiDurStage> ZuradiDurStage::fromRawValue(std::string_view rawValue) {
    for (const ZuradiDurStage stage : allCases()) {
        if (stage.rawValue() == rawValue) return stage;
    }
    return std::nullopt;
}

std::string_view ZuradiDurStage::rawValue() const { return stageNames[static_cast<std::size_t>(case_)].raw; }
std::string_view ZuradiDurStage::bundleName() const { return stageNames[static_cast<std::size_t>(case_)].bundle; }

// tail leaves the switch by break and shares the final return, so every Case yields a reference to
// its own field.
double& ZuradiDurStageTimings::operator[](ZuradiDurStage stage) {
    switch (stage.value()) {
        case ZuradiDurStage::albert: return albert;
        case ZuradiDurStage::postAlbert: return postAlbert;
        case ZuradiDurStage::alignment: return alignment;
        case ZuradiDurStage::prosody: return prosody;
        case ZuradiDurStage::noise: return noise;
        case ZuradiDurStage::vocoder: return vocoder;
        case ZuradiDurStage::tail: break;
    }
    return tail;
}

namespace ZuradiDurArrays {

using host::ml::MultiArray;
using host::ml::MultiArrayDataType;
using host::ml::MultiArrayPtr;
using host::ml::Shape;

namespace {

MultiArrayPtr makeArray(const Shape& shape, MultiArrayDataType type, std::size_t valueCount) {
    MultiArrayPtr array = MultiArray::make(shape, type);
    // For example, shape {1, 128} with 127 values throws std::invalid_argument before any data is
    // copied.
    if (static_cast<std::size_t>(array->count()) != valueCount) {
        throw std::invalid_argument("ZuradiDur array of shape " + host::ml::shapeText(shape) + " cannot hold " +
                                    std::to_string(valueCount) + " values");
    }
    return array;
}

// Element by element, through the source's strides.
void genericCopy(const MultiArray& source, MultiArray& destination, std::int64_t count) {
    for (std::int64_t i = 0; i < count; ++i) destination.setNumber(i, source.number(i));
}

MultiArrayPtr rebuild(const Shape& shape, const MultiArray& source, MultiArrayDataType type) {
    // The destination takes the requested shape but is sized by the source's element count, so the
    // two counts must agree or makeArray throws.
    MultiArrayPtr result = makeArray(shape, type, static_cast<std::size_t>(source.count()));
    const std::int64_t count = source.count();
    // An empty source returns before any data pointer is used.
    if (count == 0) return result;
    if (!source.isContiguous()) {
        genericCopy(source, *result, count);
        return result;
    }
    const auto n = static_cast<std::size_t>(count);
    // Same types copy raw bytes, and the two float-width pairs use bulk conversion. Any other
    // pairing, such as int32 to float16, goes element by element.
    if (source.dataType() == type) {
        std::memcpy(result->dataPointer(), source.dataPointer(), n * host::ml::elementSize(type));
    } else if (source.dataType() == MultiArrayDataType::float32 && type == MultiArrayDataType::float16) {
        host::dsp::convertFloat32ToFloat16(source.data<const float>(), result->data<std::uint16_t>(), n);
    } else if (source.dataType() == MultiArrayDataType::float16 && type == MultiArrayDataType::float32) {
        host::dsp::convertFloat16ToFloat32(source.data<const std::uint16_t>(), result->data<float>(), n);
    } else {
        genericCopy(source, *result, count);
    }
    return result;
}

}  // namespace

MultiArrayPtr int32Array(const Shape& shape, std::span<const std::int32_t> values) {
    MultiArrayPtr array = makeArray(shape, MultiArrayDataType::int32, values.size());
    // The guard skips memcpy for an empty span, whose data pointer may be null.
    if (!values.empty()) std::memcpy(array->dataPointer(), values.data(), values.size_bytes());
    return array;
}

MultiArrayPtr float16Array(const Shape& shape, std::span<const float> values) {
    MultiArrayPtr array = makeArray(shape, MultiArrayDataType::float16, values.size());
    host::dsp::convertFloat32ToFloat16(values.data(), array->data<std::uint16_t>(), values.size());
    return array;
}

MultiArrayPtr float32Array(const Shape& shape, std::span<const float> values) {
    MultiArrayPtr array = makeArray(shape, MultiArrayDataType::float32, values.size());
    if (!values.empty()) std::memcpy(array->dataPointer(), values.data(), values.size_bytes());
    return array;
}

MultiArrayPtr float16Array(const Shape& shape, const MultiArray& source) {
    return rebuild(shape, source, MultiArrayDataType::float16);
}

MultiArrayPtr float32Array(const Shape& shape, const MultiArray& source) {
    return rebuild(shape, source, MultiArrayDataType::float32);
}

// Fast paths exist only for contiguous float32 (memcpy) and float16 (bulk widening). Anything
// else, including int32 or strided arrays, is read one number at a time and narrowed to float.
std::vector<float> readFloats(const MultiArray& array) {
    const auto n = static_cast<std::size_t>(array.count());
    std::vector<float> out(n);
    if (n == 0) return out;
    if (array.isContiguous() && array.dataType() == MultiArrayDataType::float32) {
        std::memcpy(out.data(), array.dataPointer(), n * sizeof(float));
    } else if (array.isContiguous() && array.dataType() == MultiArrayDataType::float16) {
        host::dsp::convertFloat16ToFloat32(array.data<const std::uint16_t>(), out.data(), n);
    } else {
        for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(array.number(static_cast<std::int64_t>(i)));
    }
    return out;
}

}  // namespace ZuradiDurArrays

}  // namespace sonavera
