/*
 * Builds a decoder and a joint model whose answers come from C++ lambdas, so decoding tests can
 * script each joint reply and see what was fed. The constructor registers two ScriptedModelBackend
 * instances under unique names, writes bundles that name them into the folder, and then loads the
 * two models. Both lambdas and the accessor methods share one mutex-guarded Records object through
 * a shared_ptr: the decoder logs each target it receives and the joint logs each frame it is asked
 * about. encoderOutput builds inputs whose frame index is read back by the joint.
 */
#include "ScriptedTdtModels.hpp"

#include <atomic>
#include <string>

namespace sonavera::test {

namespace {

using host::ml::MultiArray;
using host::ml::MultiArrayDataType;
using host::ml::MultiArrayPtr;

// Reuses an output array the caller already supplied and allocates one of the given shape and type
// only when the slot is empty.
MultiArray& outputAt(host::ml::BackendPrediction& p, std::size_t i, const host::ml::Shape& shape,
                     MultiArrayDataType type) {
    if (!p.outputs[i]) p.outputs[i] = MultiArray::make(shape, type);
    return *p.outputs[i];
}

}  // namespace

ScriptedTdtModels::ScriptedTdtModels(const std::filesystem::path& folder, Table table, int layers, int hiddenSize,
                                     int topK)
    : hiddenSize_(hiddenSize) {
    // A process-wide counter gives each instance its own backend names, so several sets can be
    // live at once without clashing.
    static std::atomic<int> serial{0};
    const std::string id = std::to_string(serial++);
    const std::string decoderName = "tdt-decoder-" + id;
    const std::string jointName = "tdt-joint-" + id;
    // The lambdas hold their own copy of the shared_ptr, so the records stay alive for as long as
    // either backend can still call them.
    auto records = records_;
    decoderBackend_ = std::make_unique<kestovy::test::ScriptedModelBackend>(
        decoderName, [records, layers](host::ml::BackendPrediction& p) {
            const int target = static_cast<int>(p.inputs[0]->number(0));
            {
                std::lock_guard lock(records->mutex);
                records->fed.push_back(target);
            }
            // Read both states before writing: the backings are the inputs themselves.
            const double h0 = p.inputs[2]->number(0);
            const double c0 = p.inputs[3]->number(0);
            // Element 0 of the decoder output is the fed token, and the joint later reads it as
            // its label.
            outputAt(p, 0, {1, 640, 1}, MultiArrayDataType::float32).setNumber(0, target);
            const host::ml::Shape stateShape{layers, 1, 640};
            // Each feed raises element 0 of h and c by one, so a test can count feeds from the
            // state that is carried.
            outputAt(p, 1, stateShape, MultiArrayDataType::float32).setNumber(0, h0 + 1);
            outputAt(p, 2, stateShape, MultiArrayDataType::float32).setNumber(0, c0 + 1);
        });
    jointBackend_ = std::make_unique<kestovy::test::ScriptedModelBackend>(
        jointName, [records, table, topK](host::ml::BackendPrediction& p) {
            const int frame = static_cast<int>(p.inputs[0]->number(0));
            const int label = static_cast<int>(p.inputs[1]->number(0));
            {
                std::lock_guard lock(records->mutex);
                records->frames.push_back(frame);
            }
            // The test's table decides the token, its probability and the duration bin for this
            // frame and label pair.
            const JointAnswer answer = table(frame, label);
            outputAt(p, 0, {1, 1, 1}, MultiArrayDataType::int32).setNumber(0, answer.token);
            outputAt(p, 1, {1, 1, 1}, MultiArrayDataType::float32).setNumber(0, answer.probability);
            outputAt(p, 2, {1, 1, 1}, MultiArrayDataType::int32).setNumber(0, answer.durationBin);
            if (topK > 0) {
                auto& ids = outputAt(p, 3, {topK}, MultiArrayDataType::int32);
                auto& logits = outputAt(p, 4, {topK}, MultiArrayDataType::float32);
                for (int k = 0; k < topK; ++k) {
                    // Any entries the table leaves out are padded with id 0 and a logit of -1e9.
                    // For example, topK 4 with two ids gives {a, b, 0, 0}.
                    ids.setNumber(k, k < static_cast<int>(answer.topKIds.size()) ? answer.topKIds[k] : 0);
                    logits.setNumber(k, k < static_cast<int>(answer.topKLogits.size()) ? answer.topKLogits[k] : -1e9);
                }
            }
        });
    using kestovy::test::FeatureLayout;
    const std::vector<std::int64_t> stateShape{layers, 1, 640};
    // The declared feature names and shapes are what the code under test sees. The decoder state
    // is [layers, 1, 640], and 640 also sizes decoder_step.
    kestovy::test::writeModelBundle(folder / "Decoder.mlmodelc", decoderName,
                                    {{"targets", {1, 1}, "int32"},
                                     {"target_length", {1}, "int32"},
                                     {"h_in", stateShape},
                                     {"c_in", stateShape}},
                                    {{"decoder", {1, 640, 1}}, {"h_out", stateShape}, {"c_out", stateShape}});
    std::vector<FeatureLayout> jointOutputs{
        {"token_id", {1, 1, 1}, "int32"}, {"token_prob", {1, 1, 1}}, {"duration", {1, 1, 1}, "int32"}};
    if (topK > 0) {
        jointOutputs.push_back({"top_k_ids", {topK}, "int32"});
        jointOutputs.push_back({"top_k_logits", {topK}});
    }
    // The encoder step's hidden size follows hiddenSize, which matches the arrays that
    // encoderOutput builds.
    kestovy::test::writeModelBundle(folder / "JointDecision.mlmodelc", jointName,
                                    {{"encoder_step", {1, hiddenSize, 1}}, {"decoder_step", {1, 640, 1}}},
                                    jointOutputs);
    // Loading comes last because each bundle refers to a backend name that must already be
    // registered.
    decoder = host::ml::Model::load(folder / "Decoder.mlmodelc");
    joint = host::ml::Model::load(folder / "JointDecision.mlmodelc");
}

// Returns a copy taken under the lock, so callers can read it while decoding still writes.
std::vector<int> ScriptedTdtModels::fed() const {
    std::lock_guard lock(records_->mutex);
    return records_->fed;
}

std::vector<int> ScriptedTdtModels::jointFrames() const {
    std::lock_guard lock(records_->mutex);
    return records_->frames;
}

void ScriptedTdtModels::clearRecords() {
    std::lock_guard lock(records_->mutex);
    records_->fed.clear();
    records_->frames.clear();
}

// Only element 0 of each frame is set. In [1, hidden, frames] that is index f, and in [1, frames,
// hidden] it is f * hidden: with hidden 8, frames 0 to 2 sit at 0, 1, 2 or at 0, 8, 16.
MultiArrayPtr ScriptedTdtModels::encoderOutput(int frames, bool hiddenFirst) const {
    auto array = hiddenFirst ? MultiArray::make({1, hiddenSize_, frames}, MultiArrayDataType::float32)
                             : MultiArray::make({1, frames, hiddenSize_}, MultiArrayDataType::float32);
    for (int f = 0; f < frames; ++f) {
        const std::int64_t index = hiddenFirst ? f : static_cast<std::int64_t>(f) * hiddenSize_;
        array->data<float>()[index] = static_cast<float>(f);
    }
    return array;
}

}  // namespace sonavera::test
