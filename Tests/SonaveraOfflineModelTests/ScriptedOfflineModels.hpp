/*
 * Stands up four scripted offline networks for tests. Each bundle written to disk holds a JSON
 * description of the product networks' feature shapes and names a backend that runs a replaceable
 * std::function. ScriptedOfflineModels writes the bundles and the PLDA parameter file on
 * construction. It registers one ScriptedModelBackend per network under the same name the bundle's
 * description gives, and load() turns the written folder into an OfflineDiarizerModels. Each
 * backend forwards to a public Script member at prediction time, so a test may swap a script after
 * construction, and the call counters report how often each network ran.
 */
#pragma once

// The four offline networks as scripted backends: bundles with the shapes the product's
// networks declare, each running a C++ function the test may replace.

#include "Host/ML/ModelBackend.hpp"
#include "Sonavera/Diarizer/Offline/Core/OfflineDiarizerModels.hpp"
#include "Support/Base64Text.hpp"
#include "Support/ScriptedModelBackend.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sonavera::test {

// One declared input or output of a bundle. ranges holds one lower and upper bound per dimension,
// and leaving it empty writes no shapeRange entry.
struct BundleFeature {
    std::string name;
    std::vector<std::int64_t> shape;
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges;  // none: fixed
    std::string dataType = "float32";
};

// Writes bundle/coremldata.bin as a single-line JSON object with the backend name, the input and
// output lists and, when network is non-empty, a network entry. The folder is created first, and
// an existing description is overwritten.
inline void writeBundle(const std::filesystem::path& bundle, const std::string& backend,
                        const std::vector<BundleFeature>& inputs, const std::vector<BundleFeature>& outputs,
                        const std::string& network = "") {
    const auto list = [](const std::vector<BundleFeature>& features) {
        nlohmann::json array = nlohmann::json::array();
        for (const auto& f : features) {
            nlohmann::json item{{"name", f.name}, {"shape", f.shape}, {"dataType", f.dataType}};
            if (!f.ranges.empty()) {
                nlohmann::json ranges = nlohmann::json::array();
                // Each bound pair becomes a two-element JSON array, so ranges {{1, 32}, {1, 1}} is
                // written as [[1, 32], [1, 1]].
                for (const auto& [lo, hi] : f.ranges) ranges.push_back({lo, hi});
                item["shapeRange"] = ranges;
            }
            array.push_back(item);
        }
        return array;
    };
    std::filesystem::create_directories(bundle);
    nlohmann::json description{{"backend", backend}, {"inputs", list(inputs)}, {"outputs", list(outputs)}};
    if (!network.empty()) description["network"] = network;
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before the function returns.
    std::ofstream(bundle / "coremldata.bin") << description.dump();
}

// The product networks' declared features.
struct OfflineBundleLayout {
    // The leading dimension of the batched features accepts 1 to 32, which bounds how many windows
    // one prediction may carry.
    static std::vector<BundleFeature> segmentationInputs() { return {{"audio", {1, 1, 160000}, {{1, 32}, {1, 1}, {160000, 160000}}}}; }
    static std::vector<BundleFeature> segmentationOutputs() { return {{"segments", {1, 589, 7}, {{1, 32}, {1, -1}, {1, -1}}}}; }
    static std::vector<BundleFeature> fbankInputs() { return {{"audio", {1, 1, 160000}, {{1, 32}, {1, 1}, {160000, 160000}}}}; }
    static std::vector<BundleFeature> fbankOutputs() { return {{"fbank_features", {1, 998, 80}, {{1, 32}, {998, 998}, {80, 80}}}}; }
    static std::vector<BundleFeature> embeddingInputs() {
        // Embedding declares no ranges, so both of its inputs keep the fixed shapes given here.
        return {{"fbank_features", {1, 998, 80}, {}}, {"weights", {1, 589}, {}}};
    }
    static std::vector<BundleFeature> embeddingOutputs() { return {{"embedding", {1, 256}, {{1, 1}, {1, -1}}}}; }
    static std::vector<BundleFeature> pldaInputs() { return {{"embeddings", {1, 256}, {{1, 32}, {256, 256}}}}; }
    static std::vector<BundleFeature> pldaOutputs() { return {{"rho", {1, 128}, {{1, 32}, {1, -1}}}}; }
};

// Writes the four bundles and plda-parameters.json into folder/speaker-diarization (the
// cache layout) and serves them with scripts. Default scripts: segmentation marks slot 0
// where a 270-sample hop is louder than 0.01; FBANK puts the window's mean magnitude in
// every value; the embedding is that value on axis 0 plus the weights' sum on axis 1;
// PldaRho takes the first 128 values.
class ScriptedOfflineModels {
public:
    using Script = std::function<void(host::ml::BackendPrediction&)>;

    explicit ScriptedOfflineModels(const std::filesystem::path& folder, std::string prefix = "offline-scripted")
        : folder_(folder / "speaker-diarization"), prefix_(std::move(prefix)) {
        // The scripts are set before the backends are made. The lambdas below read the member
        // through this at each prediction, so a script replaced later is the one that runs.
        segmentation = defaultSegmentation;
        fbank = defaultFbank;
        embedding = defaultEmbedding;
        plda = defaultPlda;
        // The push order fixes the indexes the call counters use: 0 segmentation, 1 FBank, 2
        // embedding, 3 PLDA.
        backends_.push_back(std::make_unique<kestovy::test::ScriptedModelBackend>(prefix_ + "-seg", [this](auto& p) { segmentation(p); }));
        backends_.push_back(std::make_unique<kestovy::test::ScriptedModelBackend>(prefix_ + "-fbank", [this](auto& p) { fbank(p); }));
        backends_.push_back(std::make_unique<kestovy::test::ScriptedModelBackend>(prefix_ + "-emb", [this](auto& p) { embedding(p); }));
        backends_.push_back(std::make_unique<kestovy::test::ScriptedModelBackend>(prefix_ + "-plda", [this](auto& p) { plda(p); }));
        writeBundles(folder_);
    }

    // Can write the same set into another folder, such as a cache a test wants to pre-fill. The
    // backend names stay those of this object.
    void writeBundles(const std::filesystem::path& into) const {
        using L = OfflineBundleLayout;
        writeBundle(into / "Segmentation.mlmodelc", prefix_ + "-seg", L::segmentationInputs(), L::segmentationOutputs());
        writeBundle(into / "FBank.mlmodelc", prefix_ + "-fbank", L::fbankInputs(), L::fbankOutputs());
        writeBundle(into / "Embedding.mlmodelc", prefix_ + "-emb", L::embeddingInputs(), L::embeddingOutputs());
        writeBundle(into / "PldaRho.mlmodelc", prefix_ + "-plda", L::pldaInputs(), L::pldaOutputs());
        std::ofstream(into / "plda-parameters.json") << psiJSON();
    }

    // psi 5.0 ... 0.1 over 128 values.
    static std::vector<float> psiValues() {
        std::vector<float> psi(128);
        // Linear from 5.0 at i = 0 down to 0.1 at i = 127; i = 1 gives 5.0 - 4.9/127, about 4.961.
        for (std::size_t i = 0; i < psi.size(); ++i) psi[i] = 5.0f - (4.9f * static_cast<float>(i)) / 127.0f;
        return psi;
    }
    static std::string psiJSON() {
        const auto psi = psiValues();
        // The base64 text covers the floats' raw bytes, 128 values times 4 bytes = 512 bytes, in
        // the host's byte order.
        return R"({"tensors": {"psi": {"data_base64": ")" + kestovy::test::base64(psi.data(), psi.size() * 4) + R"("}}})";
    }
    // Always reads from the constructor's folder, not from a folder passed to writeBundles. It
    // takes psi from psiValues rather than parsing the written JSON.
    OfflineDiarizerModels load() const {
        OfflineDiarizerModels models;
        models.segmentationModel = host::ml::Model::load(folder_ / "Segmentation.mlmodelc");
        models.fbankModel = host::ml::Model::load(folder_ / "FBank.mlmodelc");
        models.embeddingModel = host::ml::Model::load(folder_ / "Embedding.mlmodelc");
        models.pldaRhoModel = host::ml::Model::load(folder_ / "PldaRho.mlmodelc");
        for (const float v : psiValues()) models.pldaPsi.push_back(v);
        return models;
    }

    int segmentationCalls() const { return backends_[0]->predictions(); }
    int fbankCalls() const { return backends_[1]->predictions(); }
    int embeddingCalls() const { return backends_[2]->predictions(); }
    int pldaCalls() const { return backends_[3]->predictions(); }
    // Sum of the load counts of all four backends, so loading the whole set once adds 4.
    int loads() const {
        int n = 0;
        for (const auto& b : backends_) n += b->loads();
        return n;
    }
    const std::filesystem::path& folder() const { return folder_; }

    Script segmentation, fbank, embedding, plda;

    static void defaultSegmentation(host::ml::BackendPrediction& p) {
        const auto& audio = *p.inputs[0];
        // The leading dimension is the batch of windows; each window's samples start strides()[0]
        // floats after the previous one.
        const std::int64_t windows = audio.shape()[0];
        auto out = host::ml::MultiArray::make({windows, 589, 7}, host::ml::MultiArrayDataType::float32);
        for (std::int64_t w = 0; w < windows; ++w) {
            const float* samples = audio.data<float>() + w * audio.strides()[0];
            for (std::int64_t f = 0; f < 589; ++f) {
                float level = 0;
                // Frame f covers samples f*270 through f*270+269, so 589 frames reach sample
                // 159,029, inside the 160,000-sample window.
                for (std::int64_t i = 0; i < 270; ++i) level += std::fabs(samples[f * 270 + i]);
                const bool speech = level / 270 > 0.01f;
                float* row = out->data<float>() + (w * 589 + f) * 7;
                for (int c = 0; c < 7; ++c) row[c] = -10;
                // Every class scores -10 except the winner at 0: class 1 when the mean magnitude
                // over the hop exceeds 0.01, class 0 otherwise.
                row[speech ? 1 : 0] = 0;
            }
        }
        p.outputs[0] = out;
    }
    static void defaultFbank(host::ml::BackendPrediction& p) {
        const auto& audio = *p.inputs[0];
        double level = 0;
        // Averages over every element of the input, across all windows of the batch, in double.
        // The output is always a batch of one.
        for (std::int64_t i = 0; i < audio.count(); ++i) level += std::fabs(audio.data<float>()[i]);
        auto out = host::ml::MultiArray::make({1, 998, 80}, host::ml::MultiArrayDataType::float32);
        std::fill_n(out->data<float>(), out->count(), static_cast<float>(level / static_cast<double>(audio.count())));
        p.outputs[0] = out;
    }
    static void defaultEmbedding(host::ml::BackendPrediction& p) {
        const auto& weights = *p.inputs[1];
        float total = 0;
        for (std::int64_t i = 0; i < weights.count(); ++i) total += weights.data<float>()[i];
        auto out = host::ml::MultiArray::make({1, 256}, host::ml::MultiArrayDataType::float32);
        // Only the first two of the 256 values are set: the first FBank value and the total of the
        // 589 weights.
        out->data<float>()[0] = p.inputs[0]->data<float>()[0];
        out->data<float>()[1] = total;
        p.outputs[0] = out;
    }
    static void defaultPlda(host::ml::BackendPrediction& p) {
        const auto& in = *p.inputs[0];
        const std::int64_t n = in.shape()[0];
        auto out = host::ml::MultiArray::make({n, 128}, host::ml::MultiArrayDataType::float32);
        for (std::int64_t r = 0; r < n; ++r)
            for (std::int64_t c = 0; c < 128; ++c) out->data<float>()[r * 128 + c] = in.data<float>()[r * in.strides()[0] + c];
        p.outputs[0] = out;
    }

private:
    std::filesystem::path folder_;
    std::string prefix_;
    std::vector<std::unique_ptr<kestovy::test::ScriptedModelBackend>> backends_;
};

// The description of what f throws, or "no error".
inline std::string failureText(const std::function<void()>& f) {
    // Only exceptions derived from std::exception are caught; anything else still propagates to
    // the caller.
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

}  // namespace sonavera::test
