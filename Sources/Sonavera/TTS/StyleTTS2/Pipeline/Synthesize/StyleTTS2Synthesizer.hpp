#pragma once

// The eight-stage StyleTTS2 chain: token ids and a reference mel in, 24 kHz mono samples
// out. Each stage model is taken from the store when its turn comes; the CPU steps in
// between are StyleTTS2GlueOps. Keeps nothing between calls but scratch storage.

#include "Host/ML/Model.hpp"
#include "Sonavera/Shared/AppLogger.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace sonavera {

class StyleTTS2ModelStore;

class StyleTTS2Synthesizer {
public:
    explicit StyleTTS2Synthesizer(std::shared_ptr<StyleTTS2ModelStore> store);

    // referenceMel holds 80 x referenceMelFrames values, band-major. Inputs that cannot
    // run (no tokens, a mel of another size) fail with StyleTTS2Error::invalidTensorShape
    // before any stage; above 256 tokens noBucketAvailable. Stage failures are
    // inferenceFailed or invalidTensorShape naming the stage; a missing model
    // notInitialized. The last 50 samples of the waveform are dropped.
    std::vector<float> synthesize(std::span<const std::int32_t> tokenIds, std::span<const float> referenceMel,
                                  std::int64_t referenceMelFrames, float alpha, float beta,
                                  std::uint64_t noiseSeed) const;

    // The model's output names sorted by byte order: the order multi-output stages read.
    static std::vector<std::string> orderedOutputs(const host::ml::Model& model);

    // The alignment matrix and the expanded features: storage kept between syntheses, one
    // set per synthesis running at the time. A full bucket's come to about 10 MB, and
    // touching fresh pages for them each time cost more than the products that fill them.
    struct GlueBuffers {
        std::vector<float> alignment;
        std::vector<float> en;
        std::vector<float> asr;
    };

private:
    std::unique_ptr<GlueBuffers> takeGlueBuffers() const;
    void returnGlueBuffers(std::unique_ptr<GlueBuffers> buffers) const;

    AppLogger logger_{"StyleTTS2Synthesizer"};
    std::shared_ptr<StyleTTS2ModelStore> store_;
    mutable std::mutex glueMutex_;
    mutable std::vector<std::unique_ptr<GlueBuffers>> spareGlue_;
};

}  // namespace sonavera
