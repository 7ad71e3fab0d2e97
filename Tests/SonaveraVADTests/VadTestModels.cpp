/*
 * Writes VAD bundles with a fixed input layout, audio_input 1 x 4160 with hidden and cell states 1
 * x 128, and outputs named by the options. makeVadBackend builds a scripted backend with
 * deterministic outputs: probability is audio element 64, hidden is the input hidden plus one, and
 * cell copies the first 64 audio elements.
 */
#include "VadTestModels.hpp"

#include "Host/ML/MultiArray.hpp"

namespace sonavera::test {

void writeVadBundle(const std::filesystem::path& bundle, const std::string& backend, const VadBundleOptions& options) {
    std::vector<kestovy::test::FeatureLayout> outputs{{options.probabilityName, {1, 1}, options.dataType},
                                                      {options.hiddenName, {1, options.stateLength}, options.dataType}};
    // The cell output is optional; an empty name leaves it out.
    if (!options.cellName.empty()) {
        outputs.push_back({options.cellName, {1, options.stateLength}, options.dataType});
    }
    kestovy::test::writeModelBundle(bundle, backend,
                                    {{"audio_input", {1, 4160}}, {"hidden_state", {1, 128}}, {"cell_state", {1, 128}}},
                                    outputs, {}, options.network);
}

std::unique_ptr<kestovy::test::ScriptedModelBackend> makeVadBackend(
    const std::string& name, const VadBundleOptions& options, std::function<void(const std::vector<float>& audio)> observe,
    bool noOp) {
    // The data type name must be known, since the optional is dereferenced.
    const auto type = *host::ml::dataTypeFromName(options.dataType);
    const std::int64_t stateLength = options.stateLength;
    return std::make_unique<kestovy::test::ScriptedModelBackend>(
        name, [observe, noOp, type, stateLength](host::ml::BackendPrediction& p) {
            using host::ml::MultiArray;
            for (std::size_t i = 0; i < p.outputs.size(); ++i) {
                // Missing outputs are created here: index 0 as 1 x 1, the others as 1 x
                // stateLength.
                if (!p.outputs[i]) p.outputs[i] = MultiArray::make({1, i == 0 ? 1 : stateLength}, type);
            }
            const auto& audio = p.inputs[0];
            const auto& hidden = p.inputs[1];
            if (observe) {
                const float* values = audio->data<float>();
                // Copies exactly 4,160 floats, the declared audio input length.
                observe(std::vector<float>(values, values + 4160));
            }
            // With noOp the outputs stay as freshly made, with no values written.
            if (noOp) return;
            p.outputs[0]->setNumber(0, audio->number(64));
            for (std::int64_t i = 0; i < stateLength; ++i) {
                // An input hidden of 0 becomes 1 at each of the first 128 positions; any position
                // past 128 gets 0.
                p.outputs[1]->setNumber(i, i < 128 ? hidden->number(i) + 1 : 0);
                if (p.outputs.size() > 2) p.outputs[2]->setNumber(i, i < 64 ? audio->number(i) : 0);
            }
        });
}

}  // namespace sonavera::test
