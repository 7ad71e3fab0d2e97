/*
 * Builds a small LS-EEND model bundle on disk and a scripted backend that stands in for its
 * network in tests. writeLSEENDBundle lays out the inputs (features, valid_mask, then six state
 * tensors) and the outputs (probs, then each state again with "_new"). So input i + 1 and output i
 * name the same state, and makeLSEENDBackend relies on that pairing when it sizes missing outputs.
 * The backend turns the band balance of each subsampled mel frame into speaker probabilities,
 * carries its last convDelay frames to the next call through cnn_window, and counts calls in
 * dec_scale.
 */
#include "LSEENDTestModels.hpp"

#include "Host/ML/MultiArray.hpp"
#include "Support/TempDirectory.hpp"

#include <cmath>
#include <fstream>
#include <stdexcept>
#include <nlohmann/json.hpp>

namespace sonavera::test {

// With chunkSize 10 and subsampling 10, each call reads 10 mel frames spaced 10 apart, starting at
// contextSize: frames 7, 17, ..., 97.
LSEENDMetadata smallLSEENDMetadata() {
    LSEENDMetadata m;
    m.chunkSize = 10;
    m.frameDurationSeconds = 0.1f;
    m.maxSpeakers = 4;
    m.sampleRate = 8000;
    m.maxNspks = 4;
    m.hopLength = 80;
    m.winLength = 200;
    m.nMels = 23;
    m.contextSize = 7;
    m.subsampling = 10;
    m.convDelay = 2;
    m.nUnits = 8;
    m.nHeads = 2;
    m.encNLayers = 1;
    m.decNLayers = 1;
    m.convKernelSize = 3;
    return m;
}

void writeLSEENDBundle(const std::filesystem::path& bundle, const std::string& backend, const LSEENDMetadata& m,
                       std::optional<std::string> config, bool withConfig) {
    const std::int64_t head = m.headDim();
    // Each state is both an input and, with the suffix "_new", an output of the same shape, so one
    // call's outputs can be fed back as the next call's inputs.
    const std::vector<kestovy::test::FeatureLayout> states{
        {"enc_kv", {m.encNLayers, 1, m.nHeads, head, head}},
        {"enc_scale", {m.encNLayers, 1}},
        {"enc_conv_cache", {m.encNLayers, 1, m.convKernelSize, m.nUnits}},
        {"cnn_window", {1, m.nUnits, 2 * m.convDelay}},
        {"dec_kv", {m.decNLayers, m.maxNspks, m.nHeads, head, head}},
        {"dec_scale", {m.decNLayers, 1}},
    };
    std::vector<kestovy::test::FeatureLayout> inputs{{"features", {1, m.melFrames(), m.nMels}},
                                                     {"valid_mask", {1, m.chunkSize}}};
    std::vector<kestovy::test::FeatureLayout> outputs{{"probs", {1, m.chunkSize, m.maxSpeakers}}};
    for (const auto& state : states) {
        inputs.push_back(state);
        outputs.push_back({state.name + "_new", state.shape});
    }
    const bool torch = backend == "torchscript";
    // Only the TorchScript backend gets a model file name; every other backend passes an empty
    // one.
    kestovy::test::writeModelBundle(bundle, backend, inputs, outputs, {}, torch ? "model.pt" : "");
    // Metadata goes into the description beside the features.
    auto description = nlohmann::json::parse(kestovy::test::readFile(bundle / "coremldata.bin"));
    // With withConfig false no config key is written at all; otherwise an explicit config text
    // wins over the encoded metadata, so a test can store any config it likes.
    if (withConfig) description["metadata"]["config"] = config ? *config : m.encode();
    std::ofstream(bundle / "coremldata.bin", std::ios::trunc) << description.dump();
}

std::unique_ptr<kestovy::test::ScriptedModelBackend> makeLSEENDBackend(const std::string& name,
                                                                       const LSEENDMetadata& m, bool noOp,
                                                                       int failingPrediction) {
    // The counter is shared by every copy of the lambda, so it counts predictions over the
    // backend's whole life.
    auto count = std::make_shared<int>(0);
    return std::make_unique<kestovy::test::ScriptedModelBackend>(name, [m, noOp, failingPrediction, count](
                                                                           host::ml::BackendPrediction& p) {
        using host::ml::MultiArray;
        // The count is compared before it is incremented: failingPrediction 0 fails the first
        // call, and the default -1 never matches because the count starts at 0.
        if ((*count)++ == failingPrediction) throw std::runtime_error("scripted failure");
        // Inputs: features, valid_mask, then the six states; outputs: probs, then the six.
        for (std::size_t i = 0; i < p.outputs.size(); ++i) {
            if (!p.outputs[i]) {
                // Output 0 is probs; output i > 0 mirrors input i + 1, because the inputs carry
                // valid_mask ahead of the states. Outputs the caller already supplied are written
                // in place.
                p.outputs[i] = MultiArray::make(i == 0 ? host::ml::Shape{1, m.chunkSize, m.maxSpeakers}
                                                       : p.inputs[i + 1]->shape(),
                                                host::ml::MultiArrayDataType::float32);
            }
        }
        // noOp still allocates the outputs, so their shapes are right while their values stay as
        // created.
        if (noOp) return;
        const auto& features = *p.inputs[0];
        // Input 5 is cnn_window, of shape {1, nUnits, 2 * convDelay}; flat index s * 2 * delay + d
        // is row s, column d, so only the first delay columns of rows 0 and 1 are used.
        const auto& window = *p.inputs[5];
        const std::int64_t chunk = m.chunkSize, delay = m.convDelay, half = m.nMels / 2;
        // Every input is read before any output is written: outputs may be the inputs.
        std::vector<float> levels(static_cast<std::size_t>(2 * (chunk + delay)));
        for (std::int64_t d = 0; d < delay; ++d) {
            for (std::int64_t s = 0; s < 2; ++s) {
                levels[static_cast<std::size_t>(2 * d + s)] = static_cast<float>(window.number(s * 2 * delay + d));
            }
        }
        for (std::int64_t j = 0; j < chunk; ++j) {
            // With the small metadata, j = 3 reads mel frame 7 + 3 * 10 = 37.
            const std::int64_t frame = m.contextSize + j * m.subsampling;
            double low = 0, high = 0;
            for (std::int64_t b = 0; b < m.nMels; ++b) {
                (b < half ? low : high) += features.number(frame * m.nMels + b);
            }
            // The groups' difference, so a level change common to all bands says nothing.
            // Frames far below the running mean are silence after a voice: no one speaks.
            const bool quiet = (low + high) / static_cast<double>(m.nMels) < -1.0;
            // Example: low bands averaging 1.0 and high bands averaging 0.2 give a difference of
            // 0.8, so speaker 0 gets 0.8 and speaker 1 gets -0.8.
            const double difference =
                quiet ? 0.0 : low / static_cast<double>(half) - high / static_cast<double>(m.nMels - half);
            levels[static_cast<std::size_t>(2 * (delay + j))] = static_cast<float>(difference);
            levels[static_cast<std::size_t>(2 * (delay + j) + 1)] = static_cast<float>(-difference);
        }
        const double counter = p.inputs[7]->number(0);
        auto& probs = *p.outputs[0];
        for (std::int64_t j = 0; j < chunk; ++j) {
            for (std::int64_t s = 0; s < m.maxSpeakers; ++s) {
                // Output frame j reads level slot j, which is input frame j - delay. Speakers 2
                // and up get -10, so their probability is close to zero.
                const double level = s < 2 ? levels[static_cast<std::size_t>(2 * j + s)] : -10.0;
                // A logistic centred at 0.3 with slope 6: level 0.3 gives 0.5, level 0.8 gives 1 /
                // (1 + e^-3) ≈ 0.95, and level 0 gives ≈ 0.14.
                probs.setNumber(j * m.maxSpeakers + s, 1.0 / (1.0 + std::exp(-6.0 * (level - 0.3))));
            }
        }
        // Output 4 is cnn_window_new. This chunk's last delay frames, not yet output, are stored
        // at the same positions the next call reads them from.
        auto& newWindow = *p.outputs[4];
        for (std::int64_t d = 0; d < delay; ++d) {
            for (std::int64_t s = 0; s < 2; ++s) {
                newWindow.setNumber(s * 2 * delay + d, levels[static_cast<std::size_t>(2 * (chunk + d) + s)]);
            }
        }
        // Output 6 is dec_scale_new. Element 0 goes up by one per call, so a test can see the
        // state advance or be rolled back.
        p.outputs[6]->setNumber(0, counter + 1);
    });
}

}  // namespace sonavera::test
