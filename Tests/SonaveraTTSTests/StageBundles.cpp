/*
 * Writes seven scripted stage bundles into a test repository folder and loads them back as a stage
 * table for the synthesizer chain. Each bundle is a directory holding a JSON description in
 * coremldata.bin: a backend name plus input and output features with element type and rank. The
 * constructor writes each description and keeps a ScriptedModelBackend under the same backend
 * name. That backend's script logs the stage into stagesRun, records what the stage received and
 * answers with constant-filled arrays of fixed types and shapes. Tests build StageBundles first,
 * may then delete a bundle or call dropOutput, and only then build BundleStageModels, which loads
 * whatever bundles are on disk at that moment.
 */
#include "StageBundles.hpp"

#include "Sonavera/TTS/ZuradiDur/ZuradiDurError.hpp"

#include <nlohmann/json.hpp>

#include <fstream>
#include <stdexcept>

namespace kestovy::test {

using host::ml::MultiArray;
using host::ml::MultiArrayDataType;
using host::ml::MultiArrayPtr;
using sonavera::ZuradiDurStage;

namespace {

// One declared input or output of a stage. rank sets how many entries both shape and shapeRange
// get.
struct Feature {
    std::string name;
    std::string dataType;
    int rank;
};

// Every dimension of every feature is free, so the chain's own shapes pass.
nlohmann::json features(const std::vector<Feature>& list) {
    nlohmann::json array = nlohmann::json::array();
    for (const Feature& f : list) {
        nlohmann::json ranges = nlohmann::json::array();
        for (int i = 0; i < f.rank; ++i) ranges.push_back({1, -1});
        // Rank 3 gives shape [1,1,1] and shapeRange [[1,-1],[1,-1],[1,-1]].
        array.push_back({{"name", f.name},
                         {"dataType", f.dataType},
                         {"shape", std::vector<std::int64_t>(static_cast<std::size_t>(f.rank), 1)},
                         {"shapeRange", ranges}});
    }
    return array;
}

// Creates the bundle directory and any missing parents, then overwrites its description. The
// backend string is the same name the constructor gives the stage's scripted backend.
void writeBundle(const std::filesystem::path& bundle, const std::string& backend, const std::vector<Feature>& inputs,
                 const std::vector<Feature>& outputs) {
    std::filesystem::create_directories(bundle);
    const nlohmann::json description{{"backend", backend}, {"inputs", features(inputs)}, {"outputs", features(outputs)}};
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before any later read.
    std::ofstream(bundle / "coremldata.bin") << description.dump();
}

// Sets every element from linear index 0 to count()-1 to value, in the array's own element type.
MultiArrayPtr filled(host::ml::Shape shape, MultiArrayDataType type, double value) {
    MultiArrayPtr array = MultiArray::make(std::move(shape), type);
    for (std::int64_t i = 0; i < array->count(); ++i) array->setNumber(i, value);
    return array;
}

// Inputs arrive in declaration order.
const MultiArray& in(const host::ml::BackendPrediction& p, std::size_t index) { return *p.inputs[index]; }

}  // namespace

StageBundles::StageBundles(const std::filesystem::path& repoFolder) : repo(repoFolder) {
    // Registers a backend named "zuradidur-" plus the stage's raw value and writes its bundle. The
    // wrapper appends to stagesRun before running the script, so a stage whose script throws is
    // still logged.
    const auto add = [&](ZuradiDurStage stage, const std::vector<Feature>& inputs, const std::vector<Feature>& outputs,
                         ScriptedModelBackend::Script script) {
        const std::string backend = "zuradidur-" + std::string(stage.rawValue());
        backends.push_back(std::make_unique<ScriptedModelBackend>(
            backend, [this, stage, script](host::ml::BackendPrediction& p) {
                stagesRun.emplace_back(stage.rawValue());
                script(p);
            }));
        writeBundle(repo / stage.bundleName(), backend, inputs, outputs);
    };
    using S = ZuradiDurStage;
    // T is the second dimension of the first input, input_ids, whose shape is [1, T].
    const auto tokens = [](const host::ml::BackendPrediction& p) { return in(p, 0).shape()[1]; };
    // bert_dur answered as float32: the chain must narrow it.
    add(S::albert, {{"input_ids", "int32", 2}, {"attention_mask", "int32", 2}}, {{"bert_dur", "float32", 3}},
        [tokens](host::ml::BackendPrediction& p) {
            // Any mask element other than 1 throws, so the chain must send an all-ones mask. The
            // answer is [1, T, 4] float32 filled with 0.1.
            for (std::int64_t i = 0; i < in(p, 1).count(); ++i) {
                if (in(p, 1).number(i) != 1) throw std::runtime_error("attention mask must be all ones");
            }
            p.outputs[0] = filled({1, tokens(p), 4}, MultiArrayDataType::float32, 0.1);
        });
    add(S::postAlbert,
        {{"bert_dur", "float16", 3},
         {"input_ids", "int32", 2},
         {"style_s", "float16", 2},
         {"speed", "float32", 1},
         {"attention_mask", "int32", 2}},
        {{"duration", "float32", 2}, {"d", "float16", 3}, {"t_en", "float32", 3}},
        [this](host::ml::BackendPrediction& p) {
            // Token count comes from input_ids (input 1). Speed (input 3) and every style_s value
            // (input 2) are recorded as float, so tests see the precision the chain delivered.
            const std::int64_t t = in(p, 1).shape()[1];
            speedSeen = static_cast<float>(in(p, 3).number(0));
            styleSeen.clear();
            for (std::int64_t i = 0; i < in(p, 2).count(); ++i) styleSeen.push_back(static_cast<float>(in(p, 2).number(i)));
            MultiArrayPtr duration = MultiArray::make({1, t}, MultiArrayDataType::float32);
            for (std::int64_t i = 0; i < t; ++i) {
                // durations.at throws std::out_of_range when durations is non-empty but shorter
                // than T. With one value and three tokens, index 1 throws.
                duration->setNumber(i, durations.empty() ? defaultDuration : durations.at(static_cast<std::size_t>(i)));
            }
            p.outputs[0] = duration;
            p.outputs[1] = filled({1, t, 4}, MultiArrayDataType::float16, 0.5);
            // t_en is answered as float32 while the alignment stage declares it float16, so the
            // chain has to convert it between the two stages.
            p.outputs[2] = filled({1, 4, t}, MultiArrayDataType::float32, 0.25);
        });
    add(S::alignment, {{"pred_dur", "int32", 2}, {"d", "float16", 3}, {"t_en", "float16", 3}},
        {{"en", "float16", 3}, {"asr", "float32", 3}}, [this](host::ml::BackendPrediction& p) {
            // Every predicted duration is recorded, and their sum gives the frame count. For
            // example, 48 threes and 464 fours sum to 2000 frames.
            predDurSeen.clear();
            std::int64_t frames = 0;
            for (std::int64_t i = 0; i < in(p, 0).count(); ++i) {
                predDurSeen.push_back(static_cast<std::int32_t>(in(p, 0).number(i)));
                frames += predDurSeen.back();
            }
            p.outputs[0] = filled({1, 4, frames}, MultiArrayDataType::float16, 1.0);
            p.outputs[1] = filled({1, 4, frames}, MultiArrayDataType::float32, 0.1);
        });
    add(S::prosody, {{"en", "float16", 3}, {"style_s", "float16", 2}}, {{"F0", "float32", 2}, {"N", "float16", 2}},
        [](host::ml::BackendPrediction& p) {
            // frames is the last dimension of en, [1, 4, frames]. F0 and N each hold two values
            // per frame.
            const std::int64_t frames = in(p, 0).shape()[2];
            p.outputs[0] = filled({1, 2 * frames}, MultiArrayDataType::float32, 0.1);
            p.outputs[1] = filled({1, 2 * frames}, MultiArrayDataType::float16, 0.5);
        });
    add(S::noise, {{"F0_curve", "float32", 2}, {"style_timbre", "float32", 2}},
        {{"x_source_0", "float32", 3}, {"x_source_1", "float16", 3}}, [](host::ml::BackendPrediction& p) {
            // n is the width of the F0 curve, [1, n].
            const std::int64_t n = in(p, 0).shape()[1];
            // The curve arrives wide: 0.1 exactly as the prosody stage gave it.
            if (in(p, 0).number(0) != static_cast<double>(0.1f)) throw std::runtime_error("F0_curve was narrowed");
            p.outputs[0] = filled({1, 1, n}, MultiArrayDataType::float32, 0.1);
            // Fills x_source_1 only when the description still lists a second output, so the
            // script keeps working after dropOutput removes it.
            if (p.outputs.size() > 1) p.outputs[1] = filled({1, 1, n}, MultiArrayDataType::float16, 0.1);
        });
    add(S::vocoder,
        {{"asr", "float16", 3},
         {"F0_curve", "float16", 2},
         {"N_pred", "float16", 2},
         {"x_source_0", "float16", 3},
         {"x_source_1", "float16", 3},
         {"style_timbre", "float16", 2}},
        {{"x_pre", "float16", 2}}, [](host::ml::BackendPrediction& p) {
            // x_pre = the 16-bit F0 curve, ten samples per frame value.
            const std::int64_t n = in(p, 1).count();
            // Output element i copies curve element i / 10 by integer division: elements 0 to 9
            // come from value 0, and 10 to 19 from value 1.
            MultiArrayPtr out = MultiArray::make({1, 10 * n}, MultiArrayDataType::float16);
            for (std::int64_t i = 0; i < out->count(); ++i) out->setNumber(i, in(p, 1).number(i / 10));
            p.outputs[0] = out;
        });
    add(S::tail, {{"x_pre", "float32", 2}}, {{"audio", "float32", 2}}, [](host::ml::BackendPrediction& p) {
        // Copies x_pre element by element into a float32 array of the same shape. x_pre was
        // answered as float16, so the audio carries the half-precision F0 value.
        MultiArrayPtr out = MultiArray::make(in(p, 0).shape(), MultiArrayDataType::float32);
        for (std::int64_t i = 0; i < out->count(); ++i) out->setNumber(i, in(p, 0).number(i));
        p.outputs[0] = out;
    });
}

StageBundles::~StageBundles() = default;

// Rereads the stage's description, keeps every output whose name differs, and rewrites the whole
// file. An absent name leaves outputs unchanged, and all entries with a matching name are removed.
// Only a BundleStageModels built afterwards sees the change.
void StageBundles::dropOutput(ZuradiDurStage stage, const std::string& name) const {
    const std::filesystem::path file = repo / stage.bundleName() / "coremldata.bin";
    // nlohmann::json::parse throws if the file is missing or not valid JSON.
    nlohmann::json description = nlohmann::json::parse(std::ifstream(file));
    nlohmann::json kept = nlohmann::json::array();
    for (const auto& output : description["outputs"]) {
        if (output["name"] != name) kept.push_back(output);
    }
    description["outputs"] = kept;
    std::ofstream(file) << description.dump();
}

// Loads only the stages whose bundle directory exists. A removed bundle is simply absent from
// models_.
BundleStageModels::BundleStageModels(const std::filesystem::path& repo) {
    for (const ZuradiDurStage stage : ZuradiDurStage::allCases()) {
        if (std::filesystem::exists(repo / stage.bundleName())) {
            models_[stage] = host::ml::Model::load(repo / stage.bundleName());
        }
    }
}

std::shared_ptr<host::ml::Model> BundleStageModels::model(ZuradiDurStage stage) const {
    const auto found = models_.find(stage);
    // A stage with no loaded bundle throws modelNotLoaded carrying the bundle name. This is the
    // error the chain reports when a bundle has been deleted.
    if (found == models_.end()) throw sonavera::ZuradiDurError::modelNotLoaded(std::string(stage.bundleName()));
    return found->second;
}

}  // namespace kestovy::test
