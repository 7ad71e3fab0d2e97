/*
 * Runs CoherePipeline end to end on scripted encoder and decoder backends. FakeCohere writes
 * bundle descriptions and a small vocab.json into a temporary directory and registers backends
 * whose callbacks record each prediction's inputs; loadModels then loads those bundles from the
 * directory. The scripted decoder picks its next token from a counter carried in element 0 of the
 * layer-0 key cache and bumps it in the cache it returns. This lets the tests check cache
 * hand-over, the prompt, both masks, step limits, the end token, loading failures, logits reading
 * and the joining of long-audio chunks.
 */
#include "Sonavera/ASR/Cohere/CoherePipeline.hpp"

#include "BundleJson.hpp"
#include "Host/FileSystem/FileSystem.hpp"
#include "Host/ML/MLError.hpp"
#include "Support/HostileFiles.hpp"
#include "Support/ScriptedModelBackend.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>

namespace {
namespace KESTOVY_UNITY_ID {

using host::ml::MultiArray;
using host::ml::MultiArrayDataType;
using host::ml::MultiArrayPtr;
using kestovy::test::ScriptedModelBackend;
using kestovy::test::TempDirectory;
using sonavera::CohereAsrError;
using sonavera::CohereMelSpectrogram;
using sonavera::CoherePipeline;
using Language = sonavera::CohereAsrConfig::Language;

// Encoder output length: the 3500-frame input maps to 438 hidden frames, which is also the cross
// mask length.
constexpr int encoderFrames = 438;
// Logits width; 299 is the top index and the peak chosen while the prompt is fed.
constexpr int vocabularySize = 300;

using other_asr_test::feature;
using other_asr_test::writeBundle;

// What the fake decoder saw at each step.
struct DecoderStep {
    int token = 0;
    int position = 0;
    int counter = 0;  // element 0 of the key cache of layer 0 it received
    // Data pointers of the layer-0 key cache as received and as returned, compared to show that
    // the pipeline hands the returned buffer on and makes no copy.
    const void* keyCacheIn = nullptr;
    const void* keyCacheOut = nullptr;
    MultiArrayDataType cacheType = MultiArrayDataType::float32;
    // Masks as received, read element by element into floats whatever their storage type.
    std::vector<float> selfMask;
    std::vector<float> crossMask;
};

// Decoder variations: cacheType is the data type name for masks and caches; staticMask picks the
// fixed 108-slot mask and the v2 bundle name, otherwise a mask that grows by one per step and the
// v1 name; withKeyCache0 and withLogits drop the k_cache_0 input or the logits output.
struct DecoderShape {
    std::string cacheType = "float32";
    bool staticMask = true;
    bool withKeyCache0 = true;
    bool withLogits = true;
    // Picks the scored peak from (position, counter received in the cache).
    std::function<int(int, int)> choose = [](int position, int counter) {
        // The prompt fills positions 0 to 9, so the first nine steps peak at 299, and step 9, the
        // last prompt token, already yields the first text token, 100 + 9 = 109.
        return position < 9 ? 299 : 100 + counter;
    };
};

// A decoder whose next token depends on the cache it is handed: each step returns caches
// whose layer-0 key counter is one more than the one it got, so a stale or reset cache
// changes the text.
class FakeCohere {
public:
    // The decoder callback captures this, so the object must stay where it was built; the encoder
    // callback holds its own share of lengths_ and records each feature_length it is given.
    FakeCohere(const TempDirectory& dir, DecoderShape shape)
        : shape_(std::move(shape)), steps_(std::make_shared<std::vector<DecoderStep>>()),
          lengths_(std::make_shared<std::vector<int>>()),
          encoder_("cohere-test-encoder", [lengths = lengths_](host::ml::BackendPrediction& p) {
              lengths->push_back(*p.inputs[1]->data<std::int32_t>());
              p.outputs[0] = MultiArray::make({1, encoderFrames, 4}, MultiArrayDataType::float32);
          }),
          decoder_("cohere-test-decoder", [this](host::ml::BackendPrediction& p) { decode(p); }) {
        writeBundle(dir / "cohere_encoder.mlmodelc", "cohere-test-encoder",
                    {feature("input_features", {1, 128, 3500}, "float32"), feature("feature_length", {1}, "int32")},
                    {feature("hidden_states", {1, encoderFrames, 4}, "float32")});
        // Input order matters: decode() reads the token at 0, the position at 1, the cross mask at
        // 3, the self mask at 4 and k_cache_0 at 5.
        std::vector<nlohmann::json> inputs = {feature("input_id", {1, 1}, "int32"), feature("position_id", {1, 1}, "int32"),
                                 feature("encoder_hidden_states", {1, encoderFrames, 4}, "float32"),
                                 feature("cross_attention_mask", {1, 1, 1, encoderFrames}, shape_.cacheType)};
        auto selfMask = feature("attention_mask", {1, 1, 1, 108}, shape_.cacheType);
        if (!shape_.staticMask) {
            // A growing mask is described as 1 x 1 x 1 x 1, with its last dimension allowed to
            // range up to 108.
            selfMask = feature("attention_mask", {1, 1, 1, 1}, shape_.cacheType, {{1, 1}, {1, 1}, {1, 1}, {1, 108}});
        }
        inputs.push_back(selfMask);
        std::vector<nlohmann::json> outputs;
        if (shape_.withLogits) outputs.push_back(feature("logits", {1, 1, vocabularySize}, "float32"));
        // Eight layers of key and then value caches, 1 x 8 x 108 x 128 each; every cache gets an
        // _out output after the logits, and only the k_cache_0 input can be left out.
        for (const char* kind : {"k", "v"}) {
            for (int i = 0; i < 8; ++i) {
                const std::string name = std::string(kind) + "_cache_" + std::to_string(i);
                if (name != "k_cache_0" || shape_.withKeyCache0) inputs.push_back(feature(name, {1, 8, 108, 128}, shape_.cacheType));
                outputs.push_back(feature(name + "_out", {1, 8, 108, 128}, shape_.cacheType));
            }
        }
        // The file name decides which DecoderVariant finds the bundle: v2 for the static mask, v1
        // for the growing one.
        const auto file = shape_.staticMask ? "cohere_decoder_cache_external_v2.mlmodelc"
                                           : "cohere_decoder_cache_external.mlmodelc";
        writeBundle(dir / file, "cohere-test-decoder", inputs, outputs);
        // Tokens 100 to 105; the pieces with the leading mark start a new word, which is how 100
        // to 104 become "ab cde".
        std::ofstream(dir / "vocab.json") << R"({"100":"▁a","101":"b","102":"▁c","103":"d","104":"e","105":"f"})";
    }

    const std::vector<DecoderStep>& steps() const { return *steps_; }
    const std::vector<int>& encodedLengths() const { return *lengths_; }
    int encoderRuns() const { return encoder_.predictions(); }
    int modelLoads() const { return encoder_.loads() + decoder_.loads(); }
    // Clears only the recorded steps; encoder lengths and load counts keep accumulating.
    void reset() { steps_->clear(); }

private:
    // Reads every element through number(), so float16 arrays come back as floats too.
    static std::vector<float> values(const host::ml::MultiArray& array) {
        std::vector<float> out(static_cast<std::size_t>(array.count()));
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<float>(array.number(static_cast<std::int64_t>(i)));
        return out;
    }

    // Records the token, position and masks, and reads the counter, pointer and type of the
    // incoming k_cache_0 when it exists (otherwise the counter stays 0). It then returns logits
    // with 1 at the index choose() picks, fresh caches of the configured type for every other
    // output, and counter + 1 in element 0 of the first cache output, k_cache_0_out.
    void decode(host::ml::BackendPrediction& p) const {
        DecoderStep step;
        step.token = *p.inputs[0]->data<std::int32_t>();
        step.position = *p.inputs[1]->data<std::int32_t>();
        step.crossMask = values(*p.inputs[3]);
        step.selfMask = values(*p.inputs[4]);
        const std::size_t keyIndex = 5;
        if (shape_.withKeyCache0) {
            step.counter = static_cast<int>(p.inputs[keyIndex]->number(0));
            step.keyCacheIn = p.inputs[keyIndex]->dataPointer();
            step.cacheType = p.inputs[keyIndex]->dataType();
        }
        const auto type = *host::ml::dataTypeFromName(shape_.cacheType);
        std::size_t out = 0;
        if (shape_.withLogits) {
            auto logits = MultiArray::make({1, 1, vocabularySize}, MultiArrayDataType::float32);
            logits->data<float>()[shape_.choose(step.position, step.counter)] = 1.0F;
            p.outputs[out++] = logits;
        }
        for (; out < p.outputs.size(); ++out) p.outputs[out] = MultiArray::make({1, 8, 108, 128}, type);
        // The first cache output comes after the logits when they exist.
        const std::size_t keyOut = shape_.withLogits ? 1 : 0;
        p.outputs[keyOut]->setNumber(0, step.counter + 1);
        step.keyCacheOut = p.outputs[keyOut]->dataPointer();
        steps_->push_back(std::move(step));
    }

    DecoderShape shape_;
    std::shared_ptr<std::vector<DecoderStep>> steps_;
    // Declared before encoder_, whose initialiser copies it, so it is built first.
    std::shared_ptr<std::vector<int>> lengths_;
    ScriptedModelBackend encoder_;
    ScriptedModelBackend decoder_;
};

// The model's front end; bands lets a test build one that does not match the encoder's 128-band
// input.
std::shared_ptr<const CohereMelSpectrogram> modelMel(int bands = 128) {
    return std::make_shared<const CohereMelSpectrogram>(
        CohereMelSpectrogram::Config{16000, 400, 160, bands, 0.0F, 8000.0F, 0.97F, 2.0F, 5.96e-8F, 1e-5F});
}

// All three model paths point at the temporary directory, and the models run on the CPU only.
CoherePipeline::LoadedModels load(const TempDirectory& dir, CoherePipeline::DecoderVariant variant) {
    return CoherePipeline::loadModels(dir.path(), dir.path(), dir.path(), variant, host::ml::ComputeUnits::cpuOnly);
}

template <class F>
std::string cohereError(F&& f) {
    try {
        f();
    } catch (const CohereAsrError& error) {
        return error.what();
    }
    return "no error";
}

TEST(CoherePipeline, DecodesThroughTheReturnedCaches) {
    TempDirectory dir;
    FakeCohere fake(dir, {});
    const auto models = load(dir, CoherePipeline::DecoderVariant::v2);
    const CoherePipeline pipeline(modelMel());
    // maxNewTokens 3 gives four tokens: the last prompt step yields one, and each of the three
    // further steps yields one more.
    const auto result = pipeline.transcribe(std::vector<float>(16000, 0.1F), models, Language::japanese, 3, 1.0F, 0);
    // Steps 9 ... 12 see counters 9 ... 12: each step got the caches the previous one returned.
    EXPECT_EQ(result.tokenIds, (std::vector<int>{109, 110, 111, 112}));
    // 10 prompt steps plus 3 fed-back tokens; token 112 is produced but never fed.
    ASSERT_EQ(fake.steps().size(), 13U);
    const std::vector<int> prompt = {13764, 7, 4, 16, 98, 98, 5, 9, 11, 13};
    for (std::size_t s = 0; s < fake.steps().size(); ++s) {
        const auto& step = fake.steps()[s];
        EXPECT_EQ(step.position, static_cast<int>(s));
        EXPECT_EQ(step.token, s < 10 ? prompt[s] : 109 + static_cast<int>(s) - 10);
        if (s > 0) {
            EXPECT_EQ(step.keyCacheIn, fake.steps()[s - 1].keyCacheOut) << "step " << s << " got a copy";
        }
        EXPECT_EQ(step.cacheType, MultiArrayDataType::float32);
    }
    // 16000 samples give 100 valid mel frames, which are passed to the encoder as feature_length.
    EXPECT_EQ(fake.encodedLengths(), std::vector<int>{100});
    // 100 mel frames of 3500 -> ceil(12.5) = 13 valid encoder frames.
    const auto& cross = fake.steps()[0].crossMask;
    EXPECT_EQ(std::count(cross.begin(), cross.end(), 0.0F), 13);
    EXPECT_EQ(cross[13], -10000.0F);
    // At position 3 the static mask opens slots 0 to 3 and blocks the rest.
    EXPECT_EQ(fake.steps()[3].selfMask[3], 0.0F);
    EXPECT_EQ(fake.steps()[3].selfMask[4], -10000.0F);
}

TEST(CoherePipeline, StepLimitsAndEndToken) {
    TempDirectory dir;
    FakeCohere fake(dir, {});
    const auto models = load(dir, CoherePipeline::DecoderVariant::v2);
    const CoherePipeline pipeline(modelMel());
    // 1600 samples give 10 valid mel frames.
    const std::vector<float> audio(1600, 0.1F);
    // Zero new tokens still return the token from the last prompt step.
    EXPECT_EQ(pipeline.transcribe(audio, models, Language::english, 0, 1.0F, 0).tokenIds, std::vector<int>{109});
    // The cap is the 108-slot cache: steps run at positions 9 to 107, which gives 99 tokens.
    EXPECT_EQ(pipeline.transcribe(audio, models, Language::english, 500, 1.0F, 0).tokenIds.size(), 99U);
    EXPECT_EQ(cohereError([&] { pipeline.transcribe(audio, models, Language::english, -1, 1.0F, 0); }),
              "Invalid input: maxNewTokens must not be negative");
    // Below 160 samples, no mel frame is valid.
    for (const std::size_t samples : {0U, 159U}) {
        EXPECT_EQ(cohereError([&] { pipeline.transcribe(std::vector<float>(samples), models, Language::english, 5, 1.0F, 0); }),
                  "Invalid input: Audio too short to extract mel features");
    }
    fake.reset();
    // 160 samples give one valid mel frame, scaled up to ceil(438 / 3500) = 1 open encoder frame.
    pipeline.transcribe(std::vector<float>(160, 0.1F), models, Language::english, 0, 1.0F, 0);
    EXPECT_EQ(std::count(fake.steps()[0].crossMask.begin(), fake.steps()[0].crossMask.end(), 0.0F), 1);

    // A 64-band front end does not fit the encoder's 128-band input; only the message prefix is
    // checked.
    const CoherePipeline narrow(modelMel(64));
    EXPECT_EQ(cohereError([&] { narrow.transcribe(audio, models, Language::english, 5, 1.0F, 0); }).rfind("Invalid input: ", 0), 0U);
}

TEST(CoherePipeline, FirstPeakEndTokenGivesEmptyText) {
    TempDirectory dir;
    DecoderShape shape;
    // Token 3 is the end token: the first text step ends decoding, and the end token is not
    // returned.
    shape.choose = [](int, int) { return 3; };
    FakeCohere fake(dir, shape);
    const auto result = CoherePipeline(modelMel()).transcribe(std::vector<float>(1600, 0.1F),
                                                              load(dir, CoherePipeline::DecoderVariant::v2),
                                                              Language::english, 50, 1.0F, 0);
    EXPECT_TRUE(result.tokenIds.empty());
    EXPECT_EQ(result.text, "");
    // Only the 10 prompt steps run.
    EXPECT_EQ(fake.steps().size(), 10U);
}

TEST(CoherePipeline, GrowingMaskAndHalfPrecisionCaches) {
    TempDirectory dir;
    DecoderShape shape;
    shape.staticMask = false;
    shape.cacheType = "float16";
    FakeCohere fake(dir, shape);
    // The growing-mask decoder is the v1 bundle.
    const auto models = load(dir, CoherePipeline::DecoderVariant::v1);
    const auto result =
        CoherePipeline(modelMel()).transcribe(std::vector<float>(1600, 0.1F), models, Language::english, 1, 1.0F, 0);
    // maxNewTokens 1 gives two tokens, as in the static case.
    EXPECT_EQ(result.tokenIds, (std::vector<int>{109, 110}));
    EXPECT_EQ(fake.steps()[0].selfMask, std::vector<float>{0.0F});
    // At position 5 the growing mask has 6 open entries.
    EXPECT_EQ(fake.steps()[5].selfMask, std::vector<float>(6, 0.0F));
    EXPECT_EQ(fake.steps()[0].cacheType, MultiArrayDataType::float16);
    EXPECT_EQ(fake.steps()[0].crossMask.back(), -10000.0F);  // -10000 survives float16
}

TEST(CoherePipeline, LoadingFailures) {
    TempDirectory dir;
    FakeCohere fake(dir, {});  // writes only the v2 decoder
    // The error comes before any model is loaded.
    EXPECT_EQ(cohereError([&] { load(dir, CoherePipeline::DecoderVariant::v1); }),
              "Model not found: Decoder not found at " +
                  (dir.path() / "cohere_decoder_cache_external.mlmodelc").string() + " (variant: v1).");
    EXPECT_EQ(fake.modelLoads(), 0);

    TempDirectory noCache;
    DecoderShape shape;
    shape.withKeyCache0 = false;
    FakeCohere withoutCache(noCache, shape);
    // Without a k_cache_0 input, the decoder is refused at load time.
    EXPECT_EQ(cohereError([&] { load(noCache, CoherePipeline::DecoderVariant::v2); }),
              "Decoding failed: Decoder at " +
                  (noCache.path() / "cohere_decoder_cache_external_v2.mlmodelc").string() +
                  " is not cache-external (missing k_cache_0).");

    // An array is not the expected object of strings.
    std::ofstream(dir / "vocab.json") << R"(["a"])";
    EXPECT_EQ(cohereError([&] { load(dir, CoherePipeline::DecoderVariant::v2); }),
              "Invalid vocabulary: vocab.json is not an object of strings");
    std::filesystem::remove(dir / "vocab.json");
    // A missing vocabulary surfaces as a FileSystemError, not a CohereAsrError.
    EXPECT_THROW(load(dir, CoherePipeline::DecoderVariant::v2), host::FileSystemError);
    // A FIFO in its place is refused at once, not waited on.
    kestovy::test::makeFIFO(dir / "vocab.json");
    const auto fifo = kestovy::test::callAgainstFifo(dir / "vocab.json", [&] { load(dir, CoherePipeline::DecoderVariant::v2); });
    EXPECT_NE(kestovy::test::describe(fifo).find("it is not a regular file"), std::string::npos)
        << kestovy::test::describe(fifo);
    std::filesystem::remove(dir / "vocab.json");

    host::ml::ModelDescription bare;
    // With no data type in the description, cacheDataType falls back to float16.
    bare.inputDescriptionsByName["k_cache_0"] = host::ml::FeatureDescription{"k_cache_0", std::nullopt};
    EXPECT_EQ(CoherePipeline::cacheDataType(bare), MultiArrayDataType::float16);
}

TEST(CoherePipeline, MissingLogitsFailsTheStep) {
    TempDirectory dir;
    DecoderShape shape;
    shape.withLogits = false;
    FakeCohere fake(dir, shape);
    EXPECT_EQ(cohereError([&] {
                  CoherePipeline(modelMel()).transcribe(std::vector<float>(1600, 0.1F),
                                                        load(dir, CoherePipeline::DecoderVariant::v2),
                                                        Language::english, 5, 1.0F, 0);
              }),
              "Decoding failed: Decoder output missing 'logits'");
}

TEST(CoherePipeline, LogitsReadThroughStrides) {
    std::vector<float> storage = {1.0F, 9.0F, 2.0F, 9.0F, 3.0F, 9.0F};
    // Three floats with a stride of 2 elements, so the 9s between them are skipped.
    const auto strided = MultiArray::wrap(storage.data(), storage.size() * sizeof(float), {3},
                                          MultiArrayDataType::float32, {2});
    EXPECT_EQ(CoherePipeline::copyLogitsFloat32(*strided), (std::vector<float>{1.0F, 2.0F, 3.0F}));
    // A float16 mask is widened back to float32, with both values exact.
    const auto half = CoherePipeline::maskArray({0.0F, -10000.0F}, MultiArrayDataType::float16);
    EXPECT_EQ(CoherePipeline::copyLogitsFloat32(*half), (std::vector<float>{0.0F, -10000.0F}));
}

TEST(CoherePipeline, LongAudioJoinsChunkStreams) {
    TempDirectory dir;
    DecoderShape shape;
    // Every chunk says a, b, c, d, e then ends: the second chunk's run repeats the first's
    // end and is dropped from the joined stream.
    shape.choose = [](int position, int) { return position < 9 ? 299 : (position < 14 ? 100 + position - 9 : 3); };
    FakeCohere fake(dir, shape);
    const auto models = load(dir, CoherePipeline::DecoderVariant::v2);
    const CoherePipeline pipeline(modelMel());
    // 560001 samples plan two chunks, [0, 560000) and [480000, 560001); the second chunk's 80001
    // samples give 80001 / 160 = 500 mel frames.
    const auto result = pipeline.transcribeLong(std::vector<float>(560001, 0.1F), models, Language::english, 50, 1.0F, 0);
    EXPECT_EQ(fake.encoderRuns(), 2);
    EXPECT_EQ(fake.encodedLengths(), (std::vector<int>{3500, 500}));
    // Each chunk yields 100 to 104 and then token 3; the merge keeps one copy.
    EXPECT_EQ(result.tokenIds, (std::vector<int>{100, 101, 102, 103, 104}));
    EXPECT_EQ(result.text, "ab cde");
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
