// Per-chunk inference and the model store over TorchScript bundles of the real feature
// names: durations, latent lengths, step order, buckets, trimming and the failures.

#include "Supertonic3Bundles.hpp"

#include "Host/ML/TorchScriptWriter.hpp"
#include "Sonavera/Shared/AppLogger.hpp"
#include "Sonavera/Shared/DownloadUtils.hpp"
#include "Sonavera/TTS/Supertonic3/Assets/Supertonic3ModelStore.hpp"
#include "Sonavera/TTS/Supertonic3/Pipeline/Synthesize/Supertonic3Synthesizer.hpp"
#include "Sonavera/TTS/Supertonic3/Supertonic3Error.hpp"
#include "Support/ScriptedModelBackend.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <numeric>

namespace {
namespace KESTOVY_UNITY_ID {

using namespace sonavera;
using test::codeOf;
using test::textOf;
using host::ml::ComputeUnits;
using VE = Supertonic3VectorEstimator;
using Q = Supertonic3Quantization;
namespace fs = std::filesystem;

namespace {

// Each test rebuilds the repository in a fresh temporary folder and forbids downloads until
// TearDown.
class Supertonic3InferenceTest : public ::testing::Test {
protected:
    // Nothing here may reach a hub: a folder that is not complete fails to download.
    void SetUp() override {
        DownloadUtils::setEnforceOffline(true);
        test::writeSupertonic3Repository(repo());
    }
    void TearDown() override { DownloadUtils::setEnforceOffline(false); }

    fs::path repo() const { return temp.path() / "supertonic-3"; }

    std::shared_ptr<Supertonic3ModelStore> loadedStore(VE option = VE::fp16Dynamic(),
                                                       ComputeUnits units = ComputeUnits::all) const {
        // The store is given the parent folder and finds "supertonic-3" inside it.
        auto store = std::make_shared<Supertonic3ModelStore>(temp.path(), units, option);
        store->loadIfNeeded();
        return store;
    }

    Supertonic3Synthesizer synthesizer(std::shared_ptr<Supertonic3ModelStore> store, unsigned seed = 7) const {
        // Code points below 0x3000 map to themselves.
        std::vector<std::int64_t> indexer(0x3000);
        std::iota(indexer.begin(), indexer.end(), 0);
        // The seeded source makes the starting noise repeatable. Seed 7 matches the sampler call
        // in the step-order test.
        return Supertonic3Synthesizer(std::move(store), Supertonic3UnicodeProcessor(indexer), test::seededSource(seed));
    }

    kestovy::test::TempDirectory temp;
};



}  // namespace

TEST_F(Supertonic3InferenceTest, StepsRunInOrderOnTheSampledLatent) {
    const auto store = loadedStore();
    // The same seed draws the same starting latent the sampler gives.
    const auto latent = Supertonic3LatentSampler::sampleNoisyLatent({1.0f}, 44100, 512, 6, 24, test::seededSource(7));
    ASSERT_EQ(latent.length, 15);
    ASSERT_EQ(latent.channels, 144);
    // Zero, one and three steps each compare the vocoder output against test::denoised of the same
    // starting value.
    for (const int steps : {0, 1, 3}) {
        const Supertonic3Audio audio = synthesizer(store).infer("Hello", "en", test::testStyle(1.0f), steps, 1.0f);
        EXPECT_EQ(audio.duration, 1.0f);
        ASSERT_EQ(audio.samples.size(), 44100u) << "trimmed to 1.0 s of the 15 x 3072 rendered";
        // The vocoder got [1, 144, 15]: the flattened latent, then the frame count.
        for (std::size_t i = 0; i < 2160; ++i) {
            // The tolerance is relative, 1e-4 of the value, plus 1e-5 absolute for values near
            // zero.
            ASSERT_NEAR(audio.samples[i], test::denoised(latent.noisyLatent[i], steps),
                        1e-4f * std::abs(test::denoised(latent.noisyLatent[i], steps)) + 1e-5f)
                << "steps " << steps << " value " << i;
        }
        // Past the 2160 latent values, the vocoder fills the output with the frame count.
        EXPECT_EQ(audio.samples[2160], 15.0f);
        EXPECT_EQ(audio.samples.back(), 15.0f);
    }
}

// Duration is predicted / speed, with speed at least 0.05 and duration at least 0.05 s. Frames are
// the duration's samples divided by 3072, rounded up. For example, 3 s is 132300 samples and 44
// frames, and 0.5 s is 22050 samples and 8 frames.
TEST_F(Supertonic3InferenceTest, SpeedScalesDurationsAndSetsTheLatentLength) {
    const auto store = loadedStore();
    const struct {
        float speed;
        float predicted;
        float duration;
        float frames;
        std::size_t samples;
    } cases[] = {
        {1.0f, 1.0f, 1.0f, 15, 44100},
        {1.0f, 3.0f, 3.0f, 44, 132300},
        {2.0f, 1.0f, 0.5f, 8, 22050},
        {0.0f, 1.0f, 20.0f, 288, 882000},   // speeds at or below 0.05 count as 0.05
        {-3.0f, 1.0f, 20.0f, 288, 882000},
        {1.0f, 0.0f, 0.05f, 1, 2205},       // no duration below 0.05 s
    };
    for (const auto& c : cases) {
        const Supertonic3Audio audio = synthesizer(store).infer("Hi", "en", test::testStyle(c.predicted), 1, c.speed);
        EXPECT_FLOAT_EQ(audio.duration, c.duration) << c.speed << " " << c.predicted;
        EXPECT_EQ(audio.samples.size(), c.samples) << c.speed << " " << c.predicted;
        // The last sample is the frame count, so it checks the latent length.
        EXPECT_EQ(audio.samples.back(), c.frames) << c.speed << " " << c.predicted;
    }
}

// The 15 frames are padded into the 128 bucket. Frames 15 to 127 of each channel are zero, the
// mask holds 15 ones and then 113 zeros, and the output is cropped back to 15 frames per channel.
TEST_F(Supertonic3InferenceTest, BucketedEstimatorSeesAZeroFilledLatentAndTheVocoderItsOwnFrames) {
    // The 128 bucket records what it was given and hands the latent back.
    std::vector<float> latentSeen;
    std::vector<float> maskSeen;
    host::ml::Shape shapeSeen;
    // The inputs are read by position in the declared order: 0 is noisy_latent and 3 is
    // latent_mask.
    kestovy::test::ScriptedModelBackend backend("supertonic3-capture", [&](host::ml::BackendPrediction& p) {
        const auto& noisy = *p.inputs[0];
        shapeSeen = noisy.shape();
        latentSeen.assign(noisy.data<float>(), noisy.data<float>() + noisy.count());
        maskSeen.assign(p.inputs[3]->data<float>(), p.inputs[3]->data<float>() + p.inputs[3]->count());
        auto out = host::ml::MultiArray::make({1, noisy.count()}, host::ml::MultiArrayDataType::float32);
        std::copy(latentSeen.begin(), latentSeen.end(), out->data<float>());
        p.outputs[0] = out;
    });
    const fs::path bucket = repo() / "VectorEstimatorVariants/VectorEstimator_L128_int8.mlmodelc";
    fs::remove_all(bucket);
    kestovy::test::writeModelBundle(bucket, "supertonic3-capture",
                                    {{"noisy_latent", {1, 144, 128}}, {"text_emb", {1, 1, 128}}, {"style_ttl", {1, 50, 256}},
                                     {"latent_mask", {1, 1, 128}}, {"text_mask", {1, 1, 128}}, {"current_step", {1}},
                                     {"total_step", {1}}},
                                    {{"denoised_latent", {1, 144 * 128}}});

    const auto store = loadedStore(VE::aneBucketed(Q::int8));
    const Supertonic3Audio audio = synthesizer(store).infer("Hello", "en", test::testStyle(1.0f), 1, 1.0f);
    ASSERT_EQ(shapeSeen, (host::ml::Shape{1, 144, 128}));
    for (std::size_t c = 0; c < 144; ++c) {
        for (std::size_t f = 15; f < 128; ++f) ASSERT_EQ(latentSeen[c * 128 + f], 0.0f) << c << " " << f;
        EXPECT_NE(latentSeen[c * 128 + 14], 0.0f);
    }
    EXPECT_EQ(std::count(maskSeen.begin(), maskSeen.begin() + 15, 1.0f), 15);
    EXPECT_EQ(std::count(maskSeen.begin() + 15, maskSeen.end(), 0.0f), 113);
    // Cropped back: channel rows of 15 frames, in order.
    EXPECT_EQ(audio.samples[15], latentSeen[128]);
    EXPECT_EQ(audio.samples[2160], 15.0f);
}

TEST_F(Supertonic3InferenceTest, BucketsLoadOnDemandOnceEach) {
    const auto store = loadedStore(VE::aneBucketed(Q::int8));
    // Each length gets the smallest bucket that holds it: 128, 256 or 512. A loaded bucket is
    // reused, and under `all` it runs on CPU and Neural Engine.
    const auto first = store->vectorEstimator(15);
    EXPECT_EQ(first.paddedLength, 128);
    EXPECT_EQ(first.model->bundlePath(), repo() / "VectorEstimatorVariants/VectorEstimator_L128_int8.mlmodelc");
    EXPECT_EQ(first.model->configuration().computeUnits, ComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(store->vectorEstimator(100).model, first.model);
    EXPECT_EQ(store->vectorEstimator(128).model, first.model);
    const auto second = store->vectorEstimator(129);
    EXPECT_EQ(second.paddedLength, 256);
    EXPECT_EQ(second.model->bundlePath(), repo() / "VectorEstimatorVariants/VectorEstimator_L256_int8.mlmodelc");
    EXPECT_EQ(store->vectorEstimator(512).paddedLength, 512);
    EXPECT_EQ(textOf([&] { store->vectorEstimator(513); }),
              "Supertonic3 vector_estimator inference failed: latent length 513 exceeds largest ANE bucket 512; use a "
              "dynamic VectorEstimator");

    // After unload, a bucket loads again from the kept folder; the fixed models do not.
    store->unload();
    // The fresh load gives a different model object, while the vocoder stays unloaded until
    // loadIfNeeded.
    EXPECT_NE(store->vectorEstimator(15).model, first.model);
    EXPECT_EQ(codeOf([&] { store->vocoder(); }), Supertonic3Error::Code::notInitialized);

    // A missing bucket names its file and leaves the others.
    fs::remove_all(repo() / "VectorEstimatorVariants/VectorEstimator_L512_int8.mlmodelc");
    // A length of 300 needs the 512 bucket, whose removal is reported only when it is asked for.
    EXPECT_EQ(textOf([&] { store->vectorEstimator(300); }),
              "Supertonic3 model file not found: VectorEstimatorVariants/VectorEstimator_L512_int8.mlmodelc");
}

// A quantized dynamic estimator asked for the Neural Engine runs on CPU and GPU instead. A
// bucketed one asked for the GPU runs on CPU and Neural Engine. cpuOnly is always kept, and the
// text encoder always gets the units asked for.
TEST_F(Supertonic3InferenceTest, ComputeUnitsFollowTheOption) {
    const struct {
        VE option;
        ComputeUnits asked;
        ComputeUnits estimator;
    } cases[] = {
        {VE::dynamic(Q::int4), ComputeUnits::cpuOnly, ComputeUnits::cpuOnly},
        {VE::dynamic(Q::int4), ComputeUnits::cpuAndNeuralEngine, ComputeUnits::cpuAndGPU},
        {VE::fp16Dynamic(), ComputeUnits::cpuAndNeuralEngine, ComputeUnits::cpuAndNeuralEngine},
        {VE::aneBucketed(Q::int6), ComputeUnits::cpuOnly, ComputeUnits::cpuOnly},
        {VE::aneBucketed(Q::int6), ComputeUnits::cpuAndGPU, ComputeUnits::cpuAndNeuralEngine},
    };
    for (const auto& c : cases) {
        const auto store = loadedStore(c.option, c.asked);
        const auto estimator = store->vectorEstimator(20);
        EXPECT_EQ(estimator.model->configuration().computeUnits, c.estimator) << c.option.modelFile(128);
        // A length of 20 falls into the 128 bucket, so modelFile(128) names the file; dynamic
        // files ignore the length.
        EXPECT_EQ(estimator.model->bundlePath(), repo() / c.option.modelFile(128));
        EXPECT_EQ(store->textEncoder()->configuration().computeUnits, c.asked);
    }
}

TEST_F(Supertonic3InferenceTest, ConfigurationFromTtsJsonOrDefaultsWithAWarning) {
    {
        std::ofstream(repo() / "tts.json") << R"({"ae": {"sample_rate": 24000, "base_chunk_size": 1024},
                                                  "ttl": {"chunk_compress_factor": 6, "latent_dim": 24}})";
        const auto store = loadedStore();
        EXPECT_EQ(store->config().ae.sampleRate, 24000);
        // Frames of 6144 samples: 1 s is 4 frames, which the vocoder of 3072 samples a
        // frame renders at half the rate.
        EXPECT_EQ(textOf([&] { synthesizer(store).infer("Hi", "en", test::testStyle(1.0f), 0, 1.0f); }),
                  "Supertonic3 vocoder inference failed: Vocoder model " + (repo() / "Vocoder.mlmodelc").string() +
                      " gives 12288 samples for 4 latent frames in wav; expected 24576 (6144 samples per latent "
                      "frame)");
    }
    // The three inputs lack latent_dim, have a zero chunk size, and are not JSON. Each falls back
    // to the defaults with one logged message.
    for (const char* bad : {R"({"ae": {"sample_rate": 24000, "base_chunk_size": 512}, "ttl": {"chunk_compress_factor": 6}})",
                            R"({"ae": {"sample_rate": 24000, "base_chunk_size": 0}, "ttl": {"chunk_compress_factor": 6, "latent_dim": 24}})",
                            "not json"}) {
        std::ofstream(repo() / "tts.json") << bad;
        AppLogger::Capture capture;
        const auto store = loadedStore();
        EXPECT_EQ(store->config(), Supertonic3Config::defaults()) << bad;
        const auto messages = capture.messages("Supertonic3ModelStore");
        ASSERT_FALSE(messages.empty());
        EXPECT_TRUE(messages.front().starts_with("Failed to decode tts.json (")) << messages.front();
        EXPECT_TRUE(messages.front().ends_with("); using compile-time defaults")) << messages.front();
    }
    fs::remove(repo() / "tts.json");
    // Offline, the now incomplete folder cannot be fetched, so loading throws.
    EXPECT_THROW(loadedStore(), Supertonic3Error) << "the file is required for the folder to count as complete";
}

TEST_F(Supertonic3InferenceTest, StoreReportsMissingAndCorruptModels) {
    Supertonic3ModelStore empty(temp.path(), ComputeUnits::all, VE::fp16Dynamic());
    // Before loadIfNeeded, every accessor reports notInitialized.
    EXPECT_EQ(codeOf([&] { empty.repoDir(); }), Supertonic3Error::Code::notInitialized);
    EXPECT_EQ(codeOf([&] { empty.unicodeIndexerURL(); }), Supertonic3Error::Code::notInitialized);
    EXPECT_EQ(codeOf([&] { empty.textEncoder(); }), Supertonic3Error::Code::notInitialized);

    // The required-file check passes on a folder name alone; loading then finds it empty.
    fs::remove_all(repo() / "Vocoder.mlmodelc");
    fs::create_directories(repo() / "Vocoder.mlmodelc");
    Supertonic3ModelStore store(temp.path(), ComputeUnits::all, VE::fp16Dynamic());
    const std::string text = textOf([&] { store.loadIfNeeded(); });
    EXPECT_TRUE(text.starts_with("Supertonic3 model appears corrupted: Vocoder.mlmodelc (")) << text;
    // Models loaded before the corrupted vocoder stay available after the failure.
    EXPECT_NO_THROW(store.textEncoder());
    EXPECT_NO_THROW(store.durationPredictor());
    EXPECT_EQ(codeOf([&] { store.vocoder(); }), Supertonic3Error::Code::notInitialized);

    store.unload();
    // After unload the repository folder is still known, so the indexer path answers.
    EXPECT_EQ(store.unicodeIndexerURL(), repo() / "unicode_indexer.json");

    // A dynamic variant whose model is absent: the download is refused offline.
    fs::remove_all(repo() / "VectorEstimatorVariants/VectorEstimator_int6.mlmodelc");
    Supertonic3ModelStore missing(temp.path(), ComputeUnits::all, VE::dynamic(Q::int6));
    // The variant file is missing and downloads are refused, so loading fails as downloadFailed.
    EXPECT_EQ(codeOf([&] { missing.loadIfNeeded(); }), Supertonic3Error::Code::downloadFailed);
}

TEST_F(Supertonic3InferenceTest, FailuresNameTheirStage) {
    const auto store = loadedStore();
    const auto synth = synthesizer(store);
    const auto style = test::testStyle(1.0f);
    EXPECT_EQ(textOf([&] { synth.infer("Hi", "en", style, -1, 1.0f); }),
              "Supertonic3 vector_estimator inference failed: total steps -1 is negative");
    EXPECT_EQ(textOf([&] { synth.infer("Hi", "en", style, 1, std::nanf("")); }),
              "Supertonic3 duration_predictor inference failed: duration nan s at 44100 Hz gives no usable sample count");
    // The cap is one second per text position, 128 s for 128 positions; 1e30 is far beyond it.
    EXPECT_EQ(textOf([&] { synth.infer("Hi", "en", test::testStyle(1e30f), 1, 1.0f); }),
              "Supertonic3 duration_predictor inference failed: Duration predictor " +
                  (repo() / "DurationPredictor.mlmodelc").string() +
                  " gives 1e+30 s in duration; expected at most 128 s (one second for each of the 128 text "
                  "positions)");
    EXPECT_EQ(codeOf([&] { synth.infer("Hi", "xx", style, 1, 1.0f); }), Supertonic3Error::Code::unsupportedLanguage);
    // An input made only of an emoji is reported as empty text.
    EXPECT_EQ(codeOf([&] { synth.infer("\U0001F600", "en", style, 1, 1.0f); }), Supertonic3Error::Code::emptyText);

    Supertonic3VoiceStyle shortStyle = style;
    // One value short of 12800 fails the tensor shape check at inference, not at load.
    shortStyle.ttlValues.pop_back();
    const std::string text = textOf([&] { synth.infer("Hi", "en", shortStyle, 1, 1.0f); });
    EXPECT_TRUE(text.starts_with("Supertonic3 tensor tensor shape mismatch: expected [1, 50, 256], got len=12799 ("))
        << text;

    // Renaming the vocoder output takes effect in a newly loaded store.
    test::renameOutput(repo() / "Vocoder.mlmodelc", "wav", "audio");
    const auto renamed = loadedStore();
    EXPECT_EQ(textOf([&] { synthesizer(renamed).infer("Hi", "en", style, 1, 1.0f); }),
              "Supertonic3 vocoder inference failed: missing 'wav' output");
    store->unload();
    // unload on the shared store also affects the synthesizer that holds it.
    EXPECT_EQ(codeOf([&] { synth.infer("Hi", "en", style, 1, 1.0f); }), Supertonic3Error::Code::notInitialized);
}

// A network that breaks its contract fails the chunk naming its bundle, the output, what
// it gave and what was expected: no stretched, cut or NaN audio, and no latent sized by a
// runaway duration.
TEST_F(Supertonic3InferenceTest, NetworkOutputsOutsideTheContractNameTheirBundle) {
    // A null bundle keeps the repository's networks; only the predicted duration in the style
    // changes.
    struct Case {
        const char* name;
        float predicted;
        const char* bundle;   // whose network `source` replaces, when given
        const char* source;
        std::string error;    // after "Supertonic3 "
    };
    const std::string predictor = "Duration predictor " + (repo() / "DurationPredictor.mlmodelc").string();
    const std::string vocoder = "Vocoder model " + (repo() / "Vocoder.mlmodelc").string();
    // Half rate gives 15 × 1536 = 23040 samples against 15 × 3072 = 46080. NaN at [0, 5, 3]
    // flattens to 5 × 15 + 3 = 78. The slice 100:200 gives 100 NaN values, the first at index 100.
    const std::vector<Case> cases = {
        {"vocoder at half the rate", 1.0f, "Vocoder.mlmodelc", R"(
def forward(self, latent):
    t = latent.shape[2]
    flat = latent.reshape(1, -1)
    return torch.cat([flat, torch.zeros([1, t * 1536 - flat.shape[1]])], 1)
)",
         "vocoder inference failed: " + vocoder +
             " gives 23040 samples for 15 latent frames in wav; expected 46080 (3072 samples per latent frame)"},
        {"NaN samples", 1.0f, "Vocoder.mlmodelc", R"(
def forward(self, latent):
    t = latent.shape[2]
    wav = torch.zeros([1, t * 3072])
    wav[0, 100:200] = float('nan')
    return wav
)",
         "vocoder inference failed: " + vocoder +
             " gives nan in wav (100 of 46080 values are NaN or infinite, the first at index 100); expected finite "
             "numbers"},
        {"NaN latent", 1.0f, "VectorEstimator.mlmodelc", R"(
def forward(self, noisy_latent, text_emb, style_ttl, latent_mask, text_mask, current_step, total_step):
    out = noisy_latent * 2.0
    out[0, 5, 3] = float('nan')
    return out.reshape(1, -1)
)",
         "vector_estimator inference failed: Vector estimator " + (repo() / "VectorEstimator.mlmodelc").string() +
             " gives nan in denoised_latent (1 of 2160 values are NaN or infinite, the first at index 78); expected "
             "finite numbers"},
        {"NaN duration", std::nanf(""), nullptr, nullptr,
         "duration_predictor inference failed: " + predictor +
             " gives nan in duration (1 of 1 values are NaN or infinite, the first at index 0); expected finite "
             "numbers"},
        {"infinite duration", INFINITY, nullptr, nullptr,
         "duration_predictor inference failed: " + predictor +
             " gives inf in duration (1 of 1 values are NaN or infinite, the first at index 0); expected finite "
             "numbers"},
        {"a billion seconds", 1e9f, nullptr, nullptr,
         "duration_predictor inference failed: " + predictor +
             " gives 1e+09 s in duration; expected at most 128 s (one second for each of the 128 text positions)"},
    };
    for (const Case& c : cases) {
        // The repository is rewritten for each case, so a network replaced earlier does not carry
        // into later cases.
        test::writeSupertonic3Repository(repo());
        if (c.bundle) host::ml::writeTorchScriptNetwork(repo() / c.bundle / "model.pt", c.source);
        const auto store = loadedStore();
        EXPECT_EQ(textOf([&] { synthesizer(store).infer("Hi", "en", test::testStyle(c.predicted), 1, 1.0f); }),
                  "Supertonic3 " + c.error)
            << c.name;
    }
}

TEST(Supertonic3LatentSampler, MasksEachItemFromItsOwnLength) {
    // The length follows the longer item, 15 frames. Item 1 is 0.1 s, which rounds up to 2 frames.
    const auto latent = Supertonic3LatentSampler::sampleNoisyLatent({1.0f, 0.1f}, 44100, 512, 6, 24, [] { return 0.5f; });
    EXPECT_EQ(latent.bsz, 2);
    EXPECT_EQ(latent.length, 15);
    // Item 1 is 4,410 samples: 2 frames.
    const auto item1 = latent.latentMask.begin() + 15;
    EXPECT_EQ(std::vector<float>(item1, item1 + 3), (std::vector<float>{1, 1, 0}));
    // A draw of 0.5 gives cos(π)·√(−2 ln 0.5) ≈ −1.177, the noise written into unmasked positions.
    const float z = std::cos(6.283185f * 0.5f) * std::sqrt(-2.0f * std::log(0.5f));
    // Item 1 starts after 144 channel rows of 15; add 5 rows for channel 5.
    const std::size_t row = (144 + 5) * 15;  // item 1, channel 5
    EXPECT_EQ(latent.noisyLatent[row + 1], z);
    // Frame 2 of item 1 is masked, so its noise is zero.
    EXPECT_EQ(latent.noisyLatent[row + 2], 0.0f);
    // Draws of 0 are clamped: every value stays within 4.3.
    const auto clamped = Supertonic3LatentSampler::sampleNoisyLatent({0.05f}, 44100, 512, 6, 24, [] { return 0.0f; });
    // Draws of 0 are clamped to 0.0001, giving √(−2 ln 0.0001) ≈ 4.29.
    EXPECT_NEAR(clamped.noisyLatent[0], std::sqrt(-2.0f * std::log(0.0001f)), 1e-5f);
    // No durations give a zero-length latent instead of an error.
    EXPECT_EQ(Supertonic3LatentSampler::sampleNoisyLatent({}, 44100, 512, 6, 24).length, 0);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
