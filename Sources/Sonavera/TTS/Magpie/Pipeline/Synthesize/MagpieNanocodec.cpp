/*
 * Turns per-codebook rows of frame codes into audio samples by running the model on fixed windows
 * of `tIn_` frames. The window width comes from the model's "tokens" input shape, falling back to
 * a constant. Consecutive windows overlap by up to 16 frames when the width is under 256. Each
 * window's leading overlap samples serve only as context and are dropped. The rest are written at
 * the window's frame position into one buffer of frames × samplesPerFrame.
 */
#include "Sonavera/TTS/Magpie/Pipeline/Synthesize/MagpieNanocodec.hpp"

#include "Sonavera/TTS/Magpie/MagpieConstants.hpp"
#include "Sonavera/TTS/Magpie/MagpieTypes.hpp"

#include <algorithm>
#include <cstring>

namespace sonavera {

using host::ml::MultiArray;
using host::ml::MultiArrayDataType;

namespace {

// Uses the third dimension of the "tokens" input when it is positive and at most 2^20; otherwise
// the constant.
int detectInputLength(const host::ml::Model& model) {
    const auto& inputs = model.modelDescription().inputDescriptionsByName;
    const auto found = inputs.find("tokens");
    if (found != inputs.end() && found->second.multiArrayConstraint) {
        const auto& shape = found->second.multiArrayConstraint->shape;
        if (shape.size() >= 3 && shape[2] > 0 && shape[2] <= (1 << 20)) return static_cast<int>(shape[2]);
    }
    return MagpieConstants::maxNanocodecFrames;
}

}  // namespace

MagpieNanocodec::MagpieNanocodec(std::shared_ptr<host::ml::Model> model, int numCodebooks, int samplesPerFrame)
    : model_(std::move(model)), numCodebooks_(numCodebooks), samplesPerFrame_(samplesPerFrame) {
    tIn_ = detectInputLength(*model_);
    // E.g. width 64 gives stride 48 and 16 frames of overlap; width 256 or more gives no overlap;
    // width 10 gives stride 1 and overlap 9.
    stride_ = tIn_ >= 256 ? tIn_ : std::max(tIn_ - 16, 1);
}

std::vector<float> MagpieNanocodec::decode(const std::vector<std::vector<std::int32_t>>& frames) const {
    if (numCodebooks_ < 1 || frames.size() != static_cast<std::size_t>(numCodebooks_)) {
        throw MagpieError::inferenceFailed("nanocodec", "expected " + std::to_string(numCodebooks_) +
                                                            " codebook rows, got " + std::to_string(frames.size()));
    }
    const std::size_t t = frames[0].size();
    for (const auto& row : frames) {
        if (row.size() != t) throw MagpieError::inferenceFailed("nanocodec", "codebook rows differ in length");
    }
    // No frames decode to no samples without running the model.
    if (t == 0) return {};
    const auto spf = static_cast<std::size_t>(samplesPerFrame_);
    const auto tIn = static_cast<std::size_t>(tIn_);
    const auto stride = static_cast<std::size_t>(stride_);
    const std::size_t overlap = tIn - stride;
    std::vector<float> out(t * spf, 0.0F);

    const auto tokens = MultiArray::make({1, numCodebooks_, tIn_}, MultiArrayDataType::int32);
    host::ml::DictionaryFeatureProvider input({{"tokens", host::ml::FeatureValue(tokens)}});
    auto* codes = tokens->data<std::int32_t>();
    host::ml::OutputFeatures result;
    for (std::size_t h = 0; h < t; h += stride) {
        // Columns before the first frame repeat frame 0, those past the last the last one.
        const auto s = static_cast<std::int64_t>(h) - static_cast<std::int64_t>(overlap);
        for (std::size_t c = 0; c < frames.size(); ++c) {
            const auto& row = frames[c];
            auto* column = codes + c * tIn;
            for (std::size_t j = 0; j < tIn; ++j) {
                const std::int64_t at = std::min<std::int64_t>(s + static_cast<std::int64_t>(j),
                                                               static_cast<std::int64_t>(t) - 1);
                column[j] = row[static_cast<std::size_t>(std::max<std::int64_t>(at, 0))];
            }
        }
        // The same token array and output object are reused for every window.
        model_->prediction(input, {}, result);
        const auto& audio = result.multiArray("audio");
        if (!audio) throw MagpieError::inferenceFailed("nanocodec", "missing 'audio' output key");
        const std::size_t d = h * spf;
        const auto count = static_cast<std::size_t>(audio->count());
        const std::size_t context = overlap * spf;
        // A window whose output does not go past the context adds nothing, and those samples stay
        // zero.
        if (count <= context) continue;
        // Takes the least of the samples left in `out`, one stride's worth and what the model
        // returned past the context.
        const std::size_t n = std::min({t * spf - d, stride * spf, count - context});
        if (audio->dataType() == MultiArrayDataType::float32 && audio->isContiguous()) {
            std::memcpy(out.data() + d, audio->data<float>() + context, n * sizeof(float));
        } else {
            for (std::size_t i = 0; i < n; ++i) {
                out[d + i] = static_cast<float>(audio->number(static_cast<std::int64_t>(context + i)));
            }
        }
    }
    return out;
}

}  // namespace sonavera
