#pragma once

// The seven-stage Kokoro chain: phoneme token ids and one voice's two style halves in,
// 24 kHz mono samples out. Holds no state; each stage model is taken from the store
// when its turn comes, and predictions run outside the store.

#include "Host/ML/Model.hpp"
#include "Sonavera/TTS/ZuradiDur/ZuradiDurStage.hpp"

#include <cstdint>
#include <memory>
#include <span>

namespace sonavera {

// Where the chain takes each stage model from (the model store); throws
// ZuradiDurError::modelNotLoaded for a stage it lacks.
class ZuradiDurStageModels {
public:
    virtual ~ZuradiDurStageModels() = default;
    virtual std::shared_ptr<host::ml::Model> model(ZuradiDurStage stage) const = 0;
};

struct ZuradiDurSynthesizer {
    // Throws ZuradiDurError: inputProcessingFailed (a style half not of 128 values),
    // modelNotLoaded, predictionFailed (also for durations that are not finite or do not
    // fit Int32), unexpectedOutputShape, acousticFramesExceedCap (more than 2000 frames,
    // checked before the alignment stage).
    static ZuradiDurSynthesisResult synthesize(std::span<const std::int32_t> inputIds, std::span<const float> styleS,
                                               std::span<const float> styleTimbre, float speed,
                                               const ZuradiDurStageModels& store);

    // Rounds half away from zero and raises each value to at least 1.
    static std::vector<std::int32_t> integerDurations(std::span<const float> raw);
};

}  // namespace sonavera
