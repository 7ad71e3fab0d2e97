/*
 * Serves as a scripted Mimi encoder backend. It registers a ScriptedModelBackend under the given
 * name, and that backend's prediction callback records the first input's floats and fills a
 * float16 conditioning output from conditioningValue. The callback and the fixture share one
 * mutex-guarded Seen record through a shared pointer, so audioSeen can read what a prediction
 * stored. writeBundle writes the bundle that points a model loader at this backend by name.
 */
#pragma once

// A scripted Mimi encoder: "audio" [1, 1, 240000] in, float16 "conditioning" of shape
// [1, 125, 1024] out, laid out frame-minor (strides [128000, 1, 125]) or densely. Value
// j of frame i is (i % 7) / 2 + j / 256, exact in float16. Keeps the audio it was given.

#include "Host/DSP/Float16.hpp"
#include "Support/ScriptedModelBackend.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace pockettts::test {

inline float conditioningValue(std::int64_t frame, std::int64_t element) {
    return static_cast<float>(frame % 7) * 0.5f + static_cast<float>(element) / 256.0f;
}

class ScriptedEncoder {
public:
    ScriptedEncoder(const std::string& backend, bool strided)
        : seen_(std::make_shared<Seen>()),
          backend_(backend, [strided, seen = seen_](host::ml::BackendPrediction& p) {
              {
                  // The lock covers only the copy of the audio, so building the output never holds
                  // up a concurrent audioSeen.
                  std::lock_guard lock(seen->mutex);
                  const auto& audio = *p.inputs[0];
                  seen->audio.assign(audio.data<float>(), audio.data<float>() + audio.count());
              }
              using host::ml::MultiArray;
              // In strided mode the buffer is physically [1, 1024, 125]: element j of frame i sits
              // at j * 125 + i. For example, frame 2, element 3 lands at index 377.
              const auto storage = MultiArray::make(strided ? host::ml::Shape{1, 1024, 125} : host::ml::Shape{1, 125, 1024},
                                                    host::ml::MultiArrayDataType::float16);
              auto* halves = storage->data<std::uint16_t>();
              for (std::int64_t i = 0; i < 125; ++i) {
                  for (std::int64_t j = 0; j < 1024; ++j) {
                      halves[strided ? j * 125 + i : i * 1024 + j] = host::dsp::floatToHalf(conditioningValue(i, j));
                  }
              }
              // The strides present the same buffer as logical [1, 125, 1024]. Frame-minor strides
              // step 1 per frame and 125 per element. Dense strides step 1024 per frame and 1 per
              // element. 128000 is 125 × 1024, the size of one batch.
              const host::ml::Shape strides = strided ? host::ml::Shape{128000, 1, 125} : host::ml::Shape{128000, 1024, 1};
              // The release callback captures storage, so the buffer stays alive as long as the
              // wrapped output keeps that callback.
              p.outputs[0] = MultiArray::wrap(storage->dataPointer(), storage->storageBytes(), {1, 125, 1024},
                                              host::ml::MultiArrayDataType::float16, strides, [storage] {});
          }),
          name_(backend) {}

    // Writes the encoder bundle naming this backend.
    void writeBundle(const std::filesystem::path& bundle) const {
        kestovy::test::writeModelBundle(bundle, name_, {{"audio", {1, 1, 240000}}},
                                        {{"conditioning", {1, 125, 1024}, "float16"}});
    }

    // Returns a copy taken under the lock, so callers can inspect it while later predictions
    // overwrite the record.
    std::vector<float> audioSeen() const {
        std::lock_guard lock(seen_->mutex);
        return seen_->audio;
    }

private:
    struct Seen {
        std::mutex mutex;
        std::vector<float> audio;
    };
    // seen_ is declared before backend_, so it is initialised first. The callback's capture of
    // seen_ therefore copies a live pointer rather than an empty one.
    std::shared_ptr<Seen> seen_;
    kestovy::test::ScriptedModelBackend backend_;
    std::string name_;
};

}  // namespace pockettts::test
