/*
 * Builds a throwaway PocketTTS pack on disk and registers scripted backends under the bundle
 * names, so loading the pack's models runs these lambdas instead of real networks. The constructor
 * writes the constants and five model bundles, and models(prefill) loads them into SynthesisModels
 * the pipeline can use. Every cond, prefill and FlowLM call is appended to a ModelCall log in a
 * mutex-guarded State. Tests read that log through calls(), and can replace the end-of-speech
 * script or hold one FlowLM call to pause a producer thread. All backends share that State, so
 * FlowLM call numbers and held status count over the pack's whole life, not per stream.
 */
#pragma once

// A scripted PocketTTS pack with the real feature shapes. Conditioning and FlowLM networks
// advance every position by one and return fresh caches stamped with a call counter kept
// in the cache's last value (never written by a snapshot), so a stale, copied or
// unswapped cache shows in the next call's record. The FlowLM end-of-speech logit comes
// from a script by FlowLM call; the flow decoder returns "latent_init" unchanged; the
// Mimi decoder carries a counter state and reports it in sample 0, the latent in samples
// 1 to 32.

#include "PocketTtsFixtures.hpp"
#include "Sonavera/TTS/PocketTTS/Pipeline/PocketTtsStreaming.hpp"
#include "Support/ScriptedModelBackend.hpp"
#include "Support/TempDirectory.hpp"

#include <cmath>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace pockettts::test {

// One record per cond, prefill or FlowLM call; the flow and mimi backends record nothing. validLen
// keeps -1 except on prefill calls.
struct ModelCall {
    std::string model;
    std::vector<float> positions;  // per layer, as handed in
    std::vector<float> stamps;     // per layer: the cache's last value as handed in
    float validLen = -1;
    float firstConditioning = 0;  // conditioning value 0 of the call's first row
    bool nanSequence = false;
};

class ScriptedPack {
public:
    // Element count of one layer cache of shape {2, 1, 512, 16, 64}: 1,048,576 floats.
    static constexpr std::int64_t cacheCount = 2 * 512 * 16 * 64;

    // With `storeLayout` the pack lies where a model store with directory root() finds
    // it complete (English, six layers), under the names it discovers, with voice "alba".
    explicit ScriptedPack(int layers, bool storeLayout = false)
        : layers_(layers), storeLayout_(storeLayout),
          pack_(storeLayout ? folder_.path() / "Models" / "pocket-tts" / "v2.1" / "english" : folder_.path()) {
        writeConstants(pack_, 64);
        // Loaded once and shared by every SynthesisModels that models() returns.
        constants_ = std::make_shared<sonavera::PocketTtsConstantsBundle>(sonavera::PocketTtsConstantsLoader::load(pack_));
        // Only the store layout gets a voice file, since only a model store goes looking for one.
        if (storeLayout) writeBytes(pack_ / "constants_bin" / "alba.safetensors", voiceFile(layers, 2));
        using kestovy::test::FeatureLayout;
        // Appends cache then position for each layer after the model's own inputs; advanceLayers
        // depends on exactly this interleaving.
        auto layerInputs = [&](std::vector<FeatureLayout> own) {
            for (int i = 0; i < layers; ++i) {
                own.push_back({"cache" + std::to_string(i), {2, 1, 512, 16, 64}});
                own.push_back({"position" + std::to_string(i), {1}});
            }
            return own;
        };
        auto layerOutputs = [&](std::vector<FeatureLayout> own) {
            for (int i = 0; i < layers; ++i) {
                own.push_back({cacheName(i), {2, 1, 512, 16, 64}});
                own.push_back({positionName(i), {1}});
            }
            return own;
        };
        kestovy::test::writeModelBundle(pack_ / "cond.mlmodelc", "pocket-cond",
                                        layerInputs({{"conditioning", {1, 1, 1024}}}), layerOutputs({}));
        kestovy::test::writeModelBundle(pack_ / file("prefill"), "pocket-prefill",
                                        layerInputs({{"conditioning", {1, 256, 1024}}, {"valid_len", {1}}}),
                                        layerOutputs({}));
        // FlowLM's own outputs, hidden and eos, come before the layer outputs, which is why its
        // backend passes 2 as ownOutputs.
        kestovy::test::writeModelBundle(pack_ / file("flowlm"), "pocket-flowlm",
                                        layerInputs({{"sequence", {1, 1, 32}}, {"bos_emb", {32}}}),
                                        layerOutputs({{"hidden", {1, 1, 1024}}, {"eos", {1, 1, 1}}}));
        kestovy::test::writeModelBundle(pack_ / file("flow"), "pocket-flow",
                                        {{"transformer_out", {1, 1024}}, {"latent_init", {1, 32}}},
                                        {{"latent_final", {1, 32}}});
        // In the store layout the mimi state output reuses the input's name; otherwise "counter"
        // maps to "counter_next", as in the keys models() sets.
        const std::string state = storeLayout ? "attn0_offset" : "counter";
        kestovy::test::writeModelBundle(pack_ / file("mimi"), "pocket-mimi", {{"latent", {1, 32}}, {state, {1}}},
                                        {{"audio", {1, 1, 1920}}, {storeLayout ? state : "counter_next", {1}}});
    }

    // Models loaded after the backends exist; prefill in use when asked.
    sonavera::PocketTtsSynthesizer::SynthesisModels models(bool prefill) {
        using host::ml::Model;
        sonavera::PocketTtsSynthesizer::SynthesisModels m;
        m.constants = constants_;
        m.condModel = Model::load(pack_ / "cond.mlmodelc");
        m.useCondPrefill = prefill;
        // Without prefill the prefill slot points at the cond model, so both slots stay filled.
        m.condPrefillModel = prefill ? Model::load(pack_ / file("prefill")) : m.condModel;
        m.stepModel = Model::load(pack_ / file("flowlm"));
        m.flowModel = Model::load(pack_ / file("flow"));
        m.mimiModel = Model::load(pack_ / file("mimi"));
        m.condLayerKeys = layerKeys();
        if (prefill) m.condPrefillLayerKeys = layerKeys();
        m.flowlmLayerKeys = layerKeys();
        m.flowlmLayerKeys.transformerOut = "hidden";
        m.flowlmLayerKeys.eosLogit = "eos";
        m.mimiKeys.audioOutput = "audio";
        m.mimiKeys.stateMapping = {{"counter", "counter_next"}};
        m.mimiKeys.stateShapes = {{"counter", {1}}};
        m.languageRoot = pack_;
        return m;
    }

    sonavera::PocketTtsLayerKeys layerKeys() const {
        sonavera::PocketTtsLayerKeys keys;
        for (int i = 0; i < layers_; ++i) {
            keys.cacheKeys.push_back(cacheName(i));
            keys.positionKeys.push_back(positionName(i));
        }
        return keys;
    }

    // Returns a copy taken under the mutex, so tests can read it while backends on another thread
    // are still appending.
    std::vector<ModelCall> calls() const {
        std::lock_guard lock(state_->mutex);
        return state_->calls;
    }
    std::vector<ModelCall> calls(const std::string& model) const {
        std::vector<ModelCall> picked;
        for (const auto& call : calls()) {
            if (call.model == model) picked.push_back(call);
        }
        return picked;
    }
    // The logit of FlowLM call k (counted over the pack's life); throwing fails that call.
    void setEosScript(std::function<float(int)> script) {
        std::lock_guard lock(state_->mutex);
        // The FlowLM backend copies the script under the lock on every call, so a replacement
        // applies from the next call on.
        state_->eos = std::move(script);
    }
    // Blocks FlowLM call `k` until release() (for stopping a stream mid-way).
    void holdFlowLMCall(int k) {
        std::lock_guard lock(state_->mutex);
        // k counts FlowLM calls over the pack's whole life, not per stream.
        state_->holdAt = k;
    }
    void waitUntilHeld() {
        std::unique_lock lock(state_->mutex);
        // `held` is never cleared, so once one call has been held, every later wait returns at
        // once.
        state_->changed.wait(lock, [&] { return state_->held; });
    }
    void release() {
        {
            std::lock_guard lock(state_->mutex);
            // Any value other than the held index wakes the waiting call; -1 also keeps later
            // calls from being held.
            state_->holdAt = -1;
        }
        state_->changed.notify_all();
    }

    // The pack's language root; with the store layout, root() is the store's directory.
    const std::filesystem::path& languageRoot() const { return pack_; }
    const std::filesystem::path& root() const { return folder_.path(); }

private:
    std::string cacheName(int i) const {
        // Store-layout caches take odd numbers: layer 0 becomes new_cache_1 and layer 1 becomes
        // new_cache_3.
        return storeLayout_ ? "new_cache_" + std::to_string(2 * i + 1) : "next_cache" + std::to_string(i);
    }
    std::string positionName(int i) const {
        return storeLayout_ ? "step_pos_" + std::to_string(i) : "next_position" + std::to_string(i);
    }
    std::string file(const std::string& role) const {
        if (!storeLayout_) return role + ".mlmodelc";
        if (role == "prefill") return "cond_prefill.mlmodelc";
        if (role == "flowlm") return "flowlm_step.mlmodelc";
        if (role == "flow") return "flow_decoder_fused.mlmodelc";
        return "mimi_decoder.mlmodelc";
    }

    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<ModelCall> calls;
        std::function<float(int)> eos = [](int) { return -10.0f; };
        int flowlmCalls = 0;
        int holdAt = -1;
        bool held = false;
    };

    using Prediction = host::ml::BackendPrediction;
    using host_array = host::ml::MultiArray;

    // Layer inputs follow `own` inputs; outputs follow `ownOutputs`.
    static void advanceLayers(Prediction& p, std::size_t own, std::size_t ownOutputs, ModelCall& call) {
        // The layer count comes from the inputs after the model's own. For example, FlowLM with
        // two layers has 2 + 4 inputs, and (6 - 2) / 2 gives 2.
        const std::size_t layers = (p.inputs.size() - own) / 2;
        for (std::size_t i = 0; i < layers; ++i) {
            const auto& cache = *p.inputs[own + 2 * i];
            const auto& position = *p.inputs[own + 2 * i + 1];
            // The stamp is read from the last element, the only one the backends ever write.
            const float stamp = static_cast<float>(cache.number(cacheCount - 1));
            call.positions.push_back(static_cast<float>(position.number(0)));
            call.stamps.push_back(stamp);
            // Uninitialised storage: only the stamp's page is ever touched, which keeps
            // 24-layer packs cheap.
            auto* storage = new float[cacheCount];
            storage[cacheCount - 1] = stamp + 1;
            // The strides are row-major for the shape: 524,288 for each of the first two axes,
            // then 1024, 64 and 1. The deleter frees the buffer when the array is released.
            auto next = host_array::wrap(storage, cacheCount * sizeof(float), {2, 1, 512, 16, 64},
                                         host::ml::MultiArrayDataType::float32, {cacheCount / 2, cacheCount / 2, 1024, 64, 1},
                                         [storage] { delete[] storage; });
            p.outputs[ownOutputs + 2 * i] = next;
            auto nextPosition = host_array::make({1}, host::ml::MultiArrayDataType::float32);
            // Each call moves the position on by one, in step with the stamp, which is what lets
            // tests compare positions with stamps.
            nextPosition->setNumber(0, position.number(0) + 1);
            p.outputs[ownOutputs + 2 * i + 1] = nextPosition;
        }
    }

    void record(ModelCall call) {
        std::lock_guard lock(state_->mutex);
        state_->calls.push_back(std::move(call));
    }

    // Initialised in declaration order, so folder_ exists before pack_ is derived from its path.
    int layers_;
    bool storeLayout_;
    kestovy::test::TempDirectory folder_;
    std::filesystem::path pack_;
    std::shared_ptr<sonavera::PocketTtsConstantsBundle> constants_;
    std::shared_ptr<State> state_ = std::make_shared<State>();

    // Input 0 is the single conditioning row, followed by the layer pairs.
    kestovy::test::ScriptedModelBackend cond_{"pocket-cond", [this](Prediction& p) {
        ModelCall call;
        call.model = "cond";
        call.firstConditioning = static_cast<float>(p.inputs[0]->number(0));
        advanceLayers(p, 1, 0, call);
        record(std::move(call));
    }};
    kestovy::test::ScriptedModelBackend prefill_{"pocket-prefill", [this](Prediction& p) {
        ModelCall call;
        call.model = "prefill";
        call.firstConditioning = static_cast<float>(p.inputs[0]->number(0));
        call.validLen = static_cast<float>(p.inputs[1]->number(0));
        advanceLayers(p, 2, 0, call);
        record(std::move(call));
    }};
    kestovy::test::ScriptedModelBackend flowlm_{"pocket-flowlm", [this](Prediction& p) {
        int index = 0;
        std::function<float(int)> eos;
        {
            std::unique_lock lock(state_->mutex);
            // The index is taken and the counter incremented under the lock, so concurrent calls
            // get distinct numbers.
            index = state_->flowlmCalls++;
            if (index == state_->holdAt) {
                state_->held = true;
                state_->changed.notify_all();
                // Waits with the mutex released until release() changes holdAt; the test thread
                // wakes on the earlier notify.
                state_->changed.wait(lock, [&] { return state_->holdAt != index; });
            }
            // The script is copied here and run outside the lock, so a throwing script leaves the
            // mutex free. Because the throw comes before record(), the failing call is not logged.
            eos = state_->eos;
        }
        ModelCall call;
        call.model = "flowlm";
        call.nanSequence = std::isnan(p.inputs[0]->number(0));
        auto hidden = host_array::make({1, 1, 1024}, host::ml::MultiArrayDataType::float32);
        // The call index in hidden element 0 lets a test see which step fed the flow decoder.
        hidden->setNumber(0, index);
        auto logit = host_array::make({1, 1, 1}, host::ml::MultiArrayDataType::float32);
        logit->setNumber(0, eos(index));
        p.outputs[0] = hidden;
        p.outputs[1] = logit;
        advanceLayers(p, 2, 2, call);
        record(std::move(call));
    }};
    // Hands latent_init straight back as latent_final, so the sampled noise reaches mimi
    // unchanged.
    kestovy::test::ScriptedModelBackend flow_{"pocket-flow", [](Prediction& p) {
        auto latent = host_array::make({1, 32}, host::ml::MultiArrayDataType::float32);
        for (int k = 0; k < 32; ++k) latent->setNumber(k, p.inputs[1]->number(k));
        p.outputs[0] = latent;
    }};
    kestovy::test::ScriptedModelBackend mimi_{"pocket-mimi", [](Prediction& p) {
        // Input 1 is the decoder state: the counter this backend returned on its previous call, or
        // the initial value on the first call.
        const double counter = p.inputs[1]->number(0);
        auto audio = host_array::make({1, 1, 1920}, host::ml::MultiArrayDataType::float32);
        audio->setNumber(0, counter);
        for (int k = 0; k < 32; ++k) audio->setNumber(1 + k, p.inputs[0]->number(k));
        auto next = host_array::make({1}, host::ml::MultiArrayDataType::float32);
        next->setNumber(0, counter + 1);
        p.outputs[0] = audio;
        p.outputs[1] = next;
    }};
};

}  // namespace pockettts::test
