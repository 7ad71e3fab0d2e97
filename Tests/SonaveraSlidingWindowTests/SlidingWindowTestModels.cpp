/*
 * Builds scripted model bundles in a folder and loads them as TDT and CTC model sets for
 * sliding-window tests. The constructor registers one ScriptedModelBackend per network under a
 * name with a per-instance serial suffix. It then writes each bundle, naming that backend and
 * declaring its input and output layouts, and loads the four TDT bundles into the AsrModels held
 * in tdt_. The preprocessor, joint and CTC mel scripts capture the Shared record by shared_ptr, so
 * the setters and readers below reach the same mutex-guarded state the scripts use during
 * predictions. spelled and spelledAt build the audio these scripts decode.
 */
#include "SlidingWindowTestModels.hpp"

#include "Host/ML/Model.hpp"

#include <atomic>
#include <cmath>
#include <stdexcept>

namespace sonavera::test {

namespace {

namespace fs = std::filesystem;
using host::ml::MultiArray;
using host::ml::MultiArrayDataType;

// Samples per mel frame in the scripted preprocessor and per spelled frame; at 16 kHz one frame is
// 0.08 s.
constexpr std::int64_t frameSamples = 1280;
constexpr std::int64_t hidden = 1024;
// Classes 0 to 28 are tokens and 29 is the blank, so the CTC vocabulary below has 29 entries.
constexpr int ctcClasses = 30;
constexpr int ctcBlank = 29;

using kestovy::test::FeatureLayout;
using kestovy::test::writeModelBundle;

// Encoder frames per window: 1 ... 400 (27 s windows have 338).
FeatureLayout framesOf(const std::string& name, std::int64_t rows) {
    // Batch and row count are fixed by their bounds; only the frame axis may range from 1 to 400
    // around the declared 188.
    return {name, {1, rows, 188}, "float32", {{1, 1}, {rows, rows}, {1, 400}}};
}

}  // namespace

// State shared by the test object and the backend scripts, guarded by mutex. calls holds (samples,
// audio_length) per preprocessor call in call order, and a call's position in it is the index used
// by failing and hook.
struct SlidingWindowTestModels::Shared {
    std::mutex mutex;
    std::vector<std::pair<std::int64_t, std::int64_t>> calls;
    std::set<int> failing;
    std::function<float(int)> probability = [](int) { return 0.9f; };
    std::function<void(int)> hook;
    int ctcCalls = 0;
};

SlidingWindowTestModels::SlidingWindowTestModels(const fs::path& folder)
    : shared_(std::make_shared<Shared>()), folder_(folder) {
    // Each instance gets distinct backend names, e.g. the second one registers
    // "sw-preprocessor-1", so fixtures in one process do not reuse a name.
    static std::atomic<int> serial{0};
    const std::string id = std::to_string(serial++);
    auto shared = shared_;
    // Registers a backend and returns its name for the bundle that must refer to it.
    const auto add = [&](const std::string& name, kestovy::test::ScriptedModelBackend::Script script) {
        backends_.push_back(std::make_unique<kestovy::test::ScriptedModelBackend>(name + id, std::move(script)));
        return name + id;
    };

    const auto preprocessor = add("sw-preprocessor-", [shared](host::ml::BackendPrediction& p) {
        const std::int64_t n = p.inputs[0]->shape()[1];
        const auto length = static_cast<std::int64_t>(p.inputs[1]->number(0));
        int index = 0;
        std::function<void(int)> hook;
        {
            std::lock_guard lock(shared->mutex);
            // Index and record are taken under one lock, so concurrent calls get distinct indices,
            // and a call is recorded even if it then fails.
            index = static_cast<int>(shared->calls.size());
            shared->calls.emplace_back(n, length);
            hook = shared->hook;
        }
        // The hook runs outside the lock so it can block waiting for the test without stalling the
        // setters and readers.
        if (hook) hook(index);
        {
            std::lock_guard lock(shared->mutex);
            // Failure is checked after the hook, so a hook can mark its own index failing and have
            // that call throw.
            if (shared->failing.contains(index)) throw std::runtime_error("scripted preprocessor failure");
        }
        // Rounds up: 4000 samples give 4 frames, the last covering samples 3840 to 3999.
        const std::int64_t frames = (n + frameSamples - 1) / frameSamples;
        auto mel = MultiArray::make({1, 1, frames}, MultiArrayDataType::float32);
        const float* audio = p.inputs[0]->data<float>();
        for (std::int64_t f = 0; f < frames; ++f) {
            double sum = 0;
            for (std::int64_t i = f * frameSamples; i < std::min(n, (f + 1) * frameSamples); ++i) sum += audio[i];
            // Divides by the full frame length even for a short last frame: 1280 samples at 0.007
            // give 7, but 160 such samples give round(0.875) = 1.
            mel->data<float>()[f] = static_cast<float>(std::round(sum / frameSamples * 1000.0));
        }
        p.outputs[0] = mel;
        auto melLength = MultiArray::make({1}, MultiArrayDataType::int32);
        // Passes the sample count through unchanged; the encoder converts it to frames.
        melLength->setNumber(0, static_cast<double>(length));
        p.outputs[1] = melLength;
    });
    const auto encoder = add("sw-encoder-", [](host::ml::BackendPrediction& p) {
        const std::int64_t frames = p.inputs[0]->shape()[2];
        auto out = MultiArray::make({1, hidden, frames}, MultiArrayDataType::float32);
        std::fill_n(out->data<float>(), out->count(), 0.0f);
        // The level of frame f goes to element [0, 0, f]; every other hidden channel stays zero.
        for (std::int64_t f = 0; f < frames; ++f) out->data<float>()[f] = p.inputs[0]->data<float>()[f];
        p.outputs[0] = out;
        auto length = MultiArray::make({1}, MultiArrayDataType::int32);
        // Encoder length is the sample count rounded up to frames, e.g. 64,000 samples give 50.
        length->setNumber(0, std::ceil(p.inputs[1]->number(0) / static_cast<double>(frameSamples)));
        p.outputs[1] = length;
    });
    const auto decoder = add("sw-decoder-", [](host::ml::BackendPrediction& p) {
        const double target = p.inputs[0]->number(0);
        const double h0 = p.inputs[2]->number(0);
        // Outputs are allocated only when the caller has not supplied them: the decoder output as
        // [1, 640, 1], h_out and c_out shaped like h_in and c_in.
        for (std::size_t i = 0; i < 3; ++i) {
            if (!p.outputs[i]) {
                const auto shape = i == 0 ? host::ml::Shape{1, 640, 1} : p.inputs[i + 1]->shape();
                p.outputs[i] = MultiArray::make(shape, MultiArrayDataType::float32);
            }
        }
        p.outputs[0]->setNumber(0, target);
        // Each call adds one to the first h value, so it counts decoder steps along the carried
        // state.
        p.outputs[1]->setNumber(0, h0 + 1);
    });
    const auto joint = add("sw-joint-", [shared](host::ml::BackendPrediction& p) {
        const auto level = static_cast<int>(std::lround(p.inputs[0]->number(0)));
        // A level of 1 or more emits that token id; any other level emits 8192.
        const int token = level >= 1 ? level : 8192;
        float probability = 0.9f;
        {
            std::lock_guard lock(shared->mutex);
            // The test's probability callback runs only for real tokens and under the lock; other
            // tokens keep 0.9.
            if (level >= 1) probability = shared->probability(level);
        }
        const host::ml::Shape one{1, 1, 1};
        if (!p.outputs[0]) p.outputs[0] = MultiArray::make(one, MultiArrayDataType::int32);
        if (!p.outputs[1]) p.outputs[1] = MultiArray::make(one, MultiArrayDataType::float32);
        if (!p.outputs[2]) p.outputs[2] = MultiArray::make(one, MultiArrayDataType::int32);
        p.outputs[0]->setNumber(0, token);
        p.outputs[1]->setNumber(0, probability);
        // Every step reports duration 1.
        p.outputs[2]->setNumber(0, 1);
    });
    const auto ctcMel = add("sw-ctc-mel-", [shared](host::ml::BackendPrediction& p) {
        {
            std::lock_guard lock(shared->mutex);
            ++shared->ctcCalls;
        }
        auto mel = MultiArray::make({1, 1, 188}, MultiArrayDataType::float32);
        for (std::int64_t f = 0; f < 188; ++f) {
            // Samples 188 evenly spaced points of the 240,000-sample input with integer division,
            // e.g. frame 1 reads sample 1276.
            mel->data<float>()[f] = static_cast<float>(p.inputs[0]->number(f * 240000 / 188));
        }
        p.outputs[0] = mel;
        auto length = MultiArray::make({1}, MultiArrayDataType::int32);
        length->setNumber(0, 188);
        p.outputs[1] = length;
    });
    const auto ctcEncoder = add("sw-ctc-encoder-", [](host::ml::BackendPrediction& p) {
        auto logits = MultiArray::make({1, 188, ctcClasses}, MultiArrayDataType::float32);
        std::fill_n(logits->data<float>(), logits->count(), 0.0f);
        for (std::int64_t f = 0; f < 188; ++f) {
            const auto k = static_cast<int>(std::lround(p.inputs[0]->number(f) * 100.0));
            // Level × 100 rounded picks the class when it is 1 to 28, else the blank; e.g. level
            // 0.07 gives class 7 with logit 20 and all others 0.
            const int best = k >= 1 && k <= 28 ? k : ctcBlank;
            logits->data<float>()[f * ctcClasses + best] = 20.0f;
        }
        p.outputs[0] = logits;
    });

    // The audio input ranges from 1 to 432,000 samples, i.e. up to 27 s at 16 kHz.
    writeModelBundle(folder / "Preprocessor.mlmodelc", preprocessor,
                     {{"audio_signal", {1, 240000}, "float32", {{1, 1}, {1, 432000}}}, {"audio_length", {1}, "int32"}},
                     {framesOf("mel", 1), {"mel_length", {1}, "int32"}});
    writeModelBundle(folder / "Encoder.mlmodelc", encoder, {framesOf("mel", 1), {"audio_length", {1}, "int32"}},
                     {framesOf("encoder", hidden), {"encoder_length", {1}, "int32"}});
    writeModelBundle(folder / "Decoder.mlmodelc", decoder,
                     {{"targets", {1, 1}, "int32"}, {"target_length", {1}, "int32"}, {"h_in", {2, 1, 640}},
                      {"c_in", {2, 1, 640}}},
                     {{"decoder", {1, 640, 1}}, {"h_out", {2, 1, 640}}, {"c_out", {2, 1, 640}}});
    writeModelBundle(folder / "JointDecisionv3.mlmodelc", joint,
                     {{"encoder_step", {1, hidden, 1}}, {"decoder_step", {1, 640, 1}}},
                     {{"token_id", {1, 1, 1}, "int32"}, {"token_prob", {1, 1, 1}}, {"duration", {1, 1, 1}, "int32"}});
    writeModelBundle(folder / "MelSpectrogram.mlmodelc", ctcMel, {{"audio", {1, 240000}}, {"audio_length", {1}, "int32"}},
                     {{"melspectrogram_features", {1, 1, 188}}, {"mel_length", {1}, "int32"}});
    writeModelBundle(folder / "AudioEncoder.mlmodelc", ctcEncoder,
                     {{"melspectrogram_features", {1, 1, 188}}, {"mel_length", {1}, "int32"},
                      {"input_1", {1, 1, 1, 1}, "float16"}},
                     {{"ctc_head_raw_output", {1, 188, ctcClasses}}});

    AsrModels models;
    models.preprocessor = host::ml::Model::load(folder / "Preprocessor.mlmodelc");
    models.encoder = host::ml::Model::load(folder / "Encoder.mlmodelc");
    models.decoder = host::ml::Model::load(folder / "Decoder.mlmodelc");
    models.joint = host::ml::Model::load(folder / "JointDecisionv3.mlmodelc");
    models.configuration = AsrModels::defaultConfiguration();
    models.version = AsrModelVersion::v3;
    // Tokens 1 to 1000 become pieces ending in "w" and the id, e.g. token 7 ends in "w7"; ids
    // outside that range, such as 8192, get no entry.
    for (int token = 1; token <= 1000; ++token) models.vocabulary[token] = "\xE2\x96\x81" "w" + std::to_string(token);
    tdt_ = std::make_shared<const AsrModels>(std::move(models));
}

SlidingWindowTestModels::~SlidingWindowTestModels() = default;

// Everything but the vocabulary is copied from tdt_, which itself stays unchanged.
std::shared_ptr<const AsrModels> SlidingWindowTestModels::tdtWithVocabulary(TokenVocabulary vocabulary) const {
    AsrModels copy = *tdt_;
    copy.vocabulary = std::move(vocabulary);
    return std::make_shared<const AsrModels>(std::move(copy));
}

// Loads both bundles anew on every call; the blank 29 gets no vocabulary entry.
CtcModels SlidingWindowTestModels::ctc() const {
    CtcModels models;
    models.melSpectrogram = host::ml::Model::load(folder_ / "MelSpectrogram.mlmodelc");
    models.encoder = host::ml::Model::load(folder_ / "AudioEncoder.mlmodelc");
    models.configuration = CtcModels::defaultConfiguration();
    for (int token = 0; token < ctcBlank; ++token) models.vocabulary[token] = "t" + std::to_string(token);
    models.variant = CtcModelVariant::ctc110m;
    return models;
}

// Returns a copy taken under the lock, so the caller can read it while scripts keep running.
std::vector<std::pair<std::int64_t, std::int64_t>> SlidingWindowTestModels::preprocessorCalls() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->calls;
}

int SlidingWindowTestModels::ctcCalls() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->ctcCalls;
}

void SlidingWindowTestModels::failPreprocessorCall(int index) {
    std::lock_guard lock(shared_->mutex);
    shared_->failing.insert(index);
}

void SlidingWindowTestModels::setProbability(std::function<float(int)> probability) {
    std::lock_guard lock(shared_->mutex);
    shared_->probability = std::move(probability);
}

void SlidingWindowTestModels::setPreprocessorHook(std::function<void(int)> hook) {
    std::lock_guard lock(shared_->mutex);
    shared_->hook = std::move(hook);
}

std::vector<float> spelled(const std::vector<int>& frameIds) {
    std::vector<float> samples;
    samples.reserve(frameIds.size() * frameSamples);
    for (const int id : frameIds) samples.insert(samples.end(), frameSamples, static_cast<float>(id) / 1000.0f);
    return samples;
}

// Requires first + ids.size() <= frames; the indices are not checked.
std::vector<float> spelledAt(int frames, int first, const std::vector<int>& ids) {
    std::vector<int> frameIds(static_cast<std::size_t>(frames), 0);
    for (std::size_t i = 0; i < ids.size(); ++i) frameIds[static_cast<std::size_t>(first) + i] = ids[i];
    return spelled(frameIds);
}

// Capacity and frame length both equal the sample count.
AudioPCMBuffer monoBuffer(std::span<const float> samples, double sampleRate) {
    AudioPCMBuffer buffer(AudioFormat::monoFloat(sampleRate), static_cast<std::uint32_t>(samples.size()));
    std::copy(samples.begin(), samples.end(), buffer.floatChannelData(0));
    buffer.setFrameLength(static_cast<std::uint32_t>(samples.size()));
    return buffer;
}

}  // namespace sonavera::test
