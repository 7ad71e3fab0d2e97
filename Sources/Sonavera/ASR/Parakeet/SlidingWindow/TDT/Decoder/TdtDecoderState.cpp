/*
 * Allocates the decoder's recurrent hidden and cell arrays zeroed, refreshes them from the decoder
 * model's outputs after checking both shapes, bounds-checks duration-class lookups, and builds a
 * configuration whose blank id is 1024. update and reset write into the arrays a state already
 * holds rather than replacing them, so every TdtDecoderState copy sharing those arrays sees the
 * change.
 */
#include "Sonavera/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderState.hpp"

#include "Sonavera/Shared/ANEMemory.hpp"
#include "Sonavera/Shared/ASRConstants.hpp"
#include "Sonavera/Shared/ASRError.hpp"

#include <algorithm>
#include <string>

namespace sonavera {

namespace {

// A non-contiguous array has gaps in its storage, so each element is located through
// storageOffset; a contiguous one takes a single fill.
void zero(host::ml::MultiArray& array) {
    float* data = array.data<float>();
    if (array.isContiguous()) {
        std::fill_n(data, array.count(), 0.0f);
        return;
    }
    for (std::int64_t i = 0; i < array.count(); ++i) data[array.storageOffset(i)] = 0.0f;
}

// Shape [layers, 1, decoderHiddenSize] in float32, zeroed after allocation, so a new state starts
// at all zeros.
host::ml::MultiArrayPtr allocate(std::int64_t layers) {
    auto array = ANEMemoryUtils::createAlignedArray({layers, 1, ASRConstants::decoderHiddenSize},
                                                    host::ml::MultiArrayDataType::float32, true);
    zero(*array);
    return array;
}

// A missing output, or one backed by the member's own array, needs no check; otherwise data type
// and shape must both match, or the error names the output and both shapes.
void checkShape(const host::ml::MultiArrayPtr& next, const host::ml::MultiArrayPtr& member, const char* name) {
    if (!next || next == member) return;
    if (next->dataType() != member->dataType() || next->shape() != member->shape()) {
        throw ASRError::processingFailed(std::string("Decoder output ") + name + " has shape " +
                                         host::ml::shapeText(next->shape()) + " of " +
                                         std::string(host::ml::dataTypeName(next->dataType())) + ", expected " +
                                         host::ml::shapeText(member->shape()) + " of " +
                                         std::string(host::ml::dataTypeName(member->dataType())));
    }
}

// Copies element by element through storage offsets, so either side may be strided; the member
// keeps its own array. The caller checks the shapes first, since counts are not compared here.
void copyIn(const host::ml::MultiArrayPtr& member, const host::ml::MultiArrayPtr& next) {
    if (!next || next == member) return;
    for (std::int64_t i = 0; i < member->count(); ++i) {
        member->data<float>()[member->storageOffset(i)] = next->data<float>()[next->storageOffset(i)];
    }
}

}  // namespace

TdtDecoderState::TdtDecoderState(std::int64_t decoderLayers)
    : hiddenState(allocate(decoderLayers)), cellState(allocate(decoderLayers)) {}

// Only errors derived from std::exception are rewrapped; anything else passes through unchanged.
TdtDecoderState TdtDecoderState::make(std::int64_t decoderLayers) {
    try {
        return TdtDecoderState(decoderLayers);
    } catch (const std::exception& error) {
        throw ASRError::processingFailed(std::string("Failed to allocate decoder state: ") + error.what());
    }
}

void TdtDecoderState::reset() {
    zero(*hiddenState);
    zero(*cellState);
    lastToken.reset();
    predictorOutput.reset();
    timeJump.reset();
}

void TdtDecoderState::update(const host::ml::FeatureProvider& outputs) {
    host::ml::MultiArrayPtr h;
    host::ml::MultiArrayPtr c;
    if (auto value = outputs.featureValue("h_out")) h = value->multiArrayValue();
    if (auto value = outputs.featureValue("c_out")) c = value->multiArrayValue();
    // Both are checked before either is written.
    checkShape(h, hiddenState, "h_out");
    checkShape(c, cellState, "c_out");
    copyIn(hiddenState, h);
    copyIn(cellState, c);
}

// Bounds-checked, so a joint that reports a class beyond the table throws instead of reading past
// it. With the default five bins, index 3 gives 3 frames and index 5 throws.
std::int64_t TdtDurationMapping::mapDurationBin(std::int64_t index, std::span<const std::int64_t> durationBins) {
    if (index < 0 || index >= static_cast<std::int64_t>(durationBins.size())) {
        throw ASRError::processingFailed("Duration bin index out of range: " + std::to_string(index));
    }
    return durationBins[static_cast<std::size_t>(index)];
}

// Only a configuration with a different blank id is rebuilt, with every other setting passed
// through; one already at 1024 is kept as given.
TdtDecoderV2::TdtDecoderV2(const ASRConfig& config) : config(config) {
    if (config.tdtConfig.blankId != 1024) {
        TdtConfig tdt = config.tdtConfig;
        tdt.blankId = 1024;
        this->config = ASRConfig(config.sampleRate, tdt, config.encoderHiddenSize, config.parallelChunkConcurrency,
                                 config.streamingEnabled, config.streamingThreshold, config.melChunkContext,
                                 config.dualDecodeArbitration);
    }
}

}  // namespace sonavera
