/*
 * Builds the scripted encoder, prediction network and joint network behind ScriptedEouModels, and
 * writes the model folder they serve. The constructor registers three backends under names made
 * unique by a serial, and writeFolder then declares bundles with the same names and shapes, so
 * loading the folder routes predictions to these lambdas. The encoder reads and writes the Shared
 * block (call log, plan, failure flag, one-shot hook), which the public methods also use, and
 * guards the log and hook with its mutex.
 */
#include "ScriptedEouModels.hpp"

#include <fstream>
#include <stdexcept>
#include <string>

namespace sonavera::test {

namespace {

using host::ml::MultiArray;
using host::ml::MultiArrayDataType;
using kestovy::test::FeatureLayout;

// Returns an array of the same shape and type with every element raised by one, so tests can count
// how many runs a value has passed through.
host::ml::MultiArrayPtr plusOne(const MultiArray& in) {
    auto out = MultiArray::make(in.shape(), in.dataType());
    for (std::int64_t i = 0; i < in.count(); ++i) out->setNumber(i, in.number(i) + 1);
    return out;
}

}  // namespace

ScriptedEouModels::ScriptedEouModels(StreamingChunkSize chunkSize, Plan plan) : chunkSize_(chunkSize) {
    static std::atomic<int> serial{0};
    id_ = std::to_string(serial++);
    shared_->plan = std::move(plan);
    const std::int64_t frames = chunkSize.validOutputLen() + 1;  // one more than is decoded
    auto shared = shared_;
    encoder_ = std::make_unique<kestovy::test::ScriptedModelBackend>(
        "eou-encoder-" + id_, [shared, frames](host::ml::BackendPrediction& p) {
            std::function<void()> during;
            {
                std::lock_guard lock(shared->mutex);
                // Taking the hook out under the lock makes it run once. It then runs after the
                // lock is released, so it may call encoderCalls or duringNextEncoderRun, which
                // lock the same non-recursive mutex.
                during = std::exchange(shared->during, nullptr);
            }
            if (during) during();
            // exchange clears the flag as it reads it, so each failNextEncoderRun fails one run,
            // and that run is not recorded.
            if (shared->failNext.exchange(false)) throw std::runtime_error("scripted encoder failure");
            // Inputs as declared: audio_signal, audio_length, pre_cache, cache_last_channel,
            // cache_last_time, cache_last_channel_len.
            EncoderCall call;
            const MultiArray& mel = *p.inputs[0];
            for (std::int64_t i = 0; i < mel.count(); ++i) call.mel.push_back(static_cast<float>(mel.number(i)));
            call.audioLength = p.inputs[1]->number(0);
            call.preCache = p.inputs[2]->number(0);
            call.preCacheShape = p.inputs[2]->shape();
            call.channel = p.inputs[3]->number(0);
            call.time = p.inputs[4]->number(0);
            call.channelLen = p.inputs[5]->number(0);
            int window = 0;
            {
                std::lock_guard lock(shared->mutex);
                // The window number is the count of earlier recorded calls, so the first run asks
                // the plan for window 0.
                window = static_cast<int>(shared->calls.size());
                shared->calls.push_back(call);
            }
            const std::vector<int> codes = shared->plan(window);
            auto encoded = MultiArray::make({1, frameWidth, frames}, MultiArrayDataType::float32);
            // Codes beyond the last frame are dropped; flat index t is the first value of frame t,
            // which is where the joint reads it.
            for (std::size_t t = 0; t < codes.size() && static_cast<std::int64_t>(t) < frames; ++t) {
                encoded->setNumber(static_cast<std::int64_t>(t), codes[t]);
            }
            // Outputs as declared: encoded_output, then the next value of each cache input.
            p.outputs[0] = encoded;
            // Outputs 1 to 4 come from inputs 2 to 5, skipping audio_signal and audio_length, so
            // each cache comes back one higher than it went in.
            for (std::size_t i = 1; i <= 4; ++i) p.outputs[i] = plusOne(*p.inputs[i + 1]);
        });
    decoder_ = std::make_unique<kestovy::test::ScriptedModelBackend>(
        "eou-decoder-" + id_, [](host::ml::BackendPrediction& p) {
            // Inputs: targets, target_length, h_in, c_in. Outputs: decoder, h_out, c_out.
            auto out = MultiArray::make({1, frameWidth, 1}, MultiArrayDataType::float32);
            // The fed token goes into the first value, where the joint reads it as fed.
            out->setNumber(0, p.inputs[0]->number(0));
            p.outputs[0] = out;
            p.outputs[1] = plusOne(*p.inputs[2]);
            p.outputs[2] = plusOne(*p.inputs[3]);
        });
    joint_ = std::make_unique<kestovy::test::ScriptedModelBackend>(
        "eou-joint-" + id_, [](host::ml::BackendPrediction& p) {
            // Inputs: encoder_step, decoder_step.
            const double code = p.inputs[0]->number(0);
            const double fed = p.inputs[1]->number(0);
            auto out = MultiArray::make({1, 1, 1}, MultiArrayDataType::int32);
            // Returns 1026 (blank per the header) when the frame has no code or its code was just
            // fed, and returns the code otherwise. So a frame with code 5 emits 5, the next step
            // is fed 5, and the joint then answers 1026.
            out->setNumber(0, code == 0 || code == fed ? 1026 : code);
            p.outputs[0] = out;
        });
    folder_ = dir_.path() / "models";
    writeFolder(folder_);
}

ScriptedEouModels::~ScriptedEouModels() = default;

void ScriptedEouModels::writeFolder(const std::filesystem::path& folder) const {
    // Uses the same frame count as the constructor, so the declared encoded_output matches what
    // the encoder returns.
    const std::int64_t frames = chunkSize_.validOutputLen() + 1;
    const std::vector<std::int64_t> channelShape{17, 1, 70, 512};
    const std::vector<std::int64_t> timeShape{17, 1, 512, 8};
    const std::vector<std::int64_t> preShape{1, 128, chunkSize_.preCacheSize()};
    kestovy::test::writeModelBundle(folder / "streaming_encoder.mlmodelc", "eou-encoder-" + id_,
                                    {{"audio_signal", {1, 128, chunkSize_.melFrames()}},
                                     {"audio_length", {1}, "int32"},
                                     {"pre_cache", preShape},
                                     {"cache_last_channel", channelShape},
                                     {"cache_last_time", timeShape},
                                     {"cache_last_channel_len", {1}, "int32"}},
                                    {{"encoded_output", {1, frameWidth, frames}},
                                     {"new_pre_cache", preShape},
                                     {"new_cache_last_channel", channelShape},
                                     {"new_cache_last_time", timeShape},
                                     {"new_cache_last_channel_len", {1}, "int32"}});
    kestovy::test::writeModelBundle(folder / "decoder.mlmodelc", "eou-decoder-" + id_,
                                    {{"targets", {1, 1}, "int32"},
                                     {"target_length", {1}, "int32"},
                                     {"h_in", {1, 1, 640}},
                                     {"c_in", {1, 1, 640}}},
                                    {{"decoder", {1, frameWidth, 1}}, {"h_out", {1, 1, 640}}, {"c_out", {1, 1, 640}}});
    kestovy::test::writeModelBundle(folder / "joint_decision.mlmodelc", "eou-joint-" + id_,
                                    {{"encoder_step", {1, frameWidth, 1}}, {"decoder_step", {1, frameWidth, 1}}},
                                    {{"token_id", {1, 1, 1}, "int32"}});
    std::string vocab = "{";
    // Builds the JSON by hand for ids 1 to 999 except 777, with a comma before every entry after
    // id 1; each value holds the prefix shown in the header followed by t<id>.
    for (int id = 1; id <= 999; ++id) {
        if (id == 777) continue;
        vocab += (id == 1 ? "" : ", ") + ("\"" + std::to_string(id) + "\": \"\xE2\x96\x81t" + std::to_string(id) + "\"");
    }
    std::ofstream(folder / "vocab.json") << vocab << "}";
}

// Returns a copy taken under the lock, so the caller gets a snapshot even while another thread
// runs the encoder.
std::vector<ScriptedEouModels::EncoderCall> ScriptedEouModels::encoderCalls() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->calls;
}

void ScriptedEouModels::duringNextEncoderRun(std::function<void()> action) {
    std::lock_guard lock(shared_->mutex);
    shared_->during = std::move(action);
}

}  // namespace sonavera::test
