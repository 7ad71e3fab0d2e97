/*
 * Runs the whole StyleTTS2 synthesis chain against small TorchScript stage networks. Each
 * network's outputs are simple arithmetic on its inputs, so each test can work out the waveform's
 * length or values by hand. The suite writes one repository of stage bundles into a shared
 * temporary directory. Every test copies that repository into its own directory, may replace
 * single bundles, and then calls run(), which builds a new store and synthesizer over the copy.
 * Offline downloads are enforced for the length of each test.
 */
#include "StyleTTS2TestNetworks.hpp"

#include "Host/ML/Model.hpp"
#include "Sonavera/Shared/DownloadUtils.hpp"
#include "Sonavera/TTS/StyleTTS2/Assets/StyleTTS2ModelStore.hpp"
#include "Sonavera/TTS/StyleTTS2/Pipeline/Synthesize/StyleTTS2Synthesizer.hpp"
#include "Sonavera/TTS/StyleTTS2/StyleTTS2Error.hpp"
#include "Support/ScriptedModelBackend.hpp"
#include "Support/TempDirectory.hpp"

#include "ErrorText.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace {
namespace KESTOVY_UNITY_ID {

using namespace sonavera;
namespace fs = std::filesystem;
using Ids = std::vector<std::int32_t>;

namespace {

// The stage networks are written once; each test works on its own copy.
class StyleTTS2Chain : public testing::Test {
protected:
    // Called once for the suite. The shared directory sits behind a static pointer so it outlives
    // every test, and it is freed only in TearDownTestSuite.
    static void SetUpTestSuite() {
        host::ml::setInferenceThreadCount(1);
        shared = new kestovy::test::TempDirectory();
        test::writeStyleTTS2Repository(shared->path() / "styletts2");
    }
    static void TearDownTestSuite() {
        delete shared;
        shared = nullptr;
    }
    void SetUp() override {
        DownloadUtils::setEnforceOffline(true);
        // Each test gets a full recursive copy under its own temporary root, so a bundle it
        // deletes or rewrites never reaches the shared original or other tests.
        fs::copy(shared->path() / "styletts2", repo(), fs::copy_options::recursive);
    }
    // Clears the offline flag set in SetUp so it does not carry into later suites.
    void TearDown() override { DownloadUtils::setEnforceOffline(false); }

    fs::path repo() const { return temp.path() / "styletts2"; }

    // Builds a new store over the test's own root on every call. Because run() calls this each
    // time, a bundle rewritten between two runs is loaded by the next one.
    std::shared_ptr<StyleTTS2ModelStore> loadedStore() {
        auto store = std::make_shared<StyleTTS2ModelStore>(temp.path(), host::ml::ComputeUnits::cpuOnly);
        store->loadIfNeeded();
        return store;
    }

    // Band m holds m in every frame.
    static std::vector<float> bandMel(std::int64_t frames) {
        // Band-major layout: entry i belongs to band i / frames. With frames = 3, entries 0-2 hold
        // 0, 3-5 hold 1, and 237-239 hold 79, so the reference encoder's per-band mean equals the
        // band number.
        std::vector<float> mel(static_cast<std::size_t>(80 * frames));
        for (std::size_t i = 0; i < mel.size(); ++i) mel[i] = static_cast<float>(i / static_cast<std::size_t>(frames));
        return mel;
    }

    // Defaults to the blended style (alpha 0.3, beta 0.7) and seed 1, and always uses the
    // three-frame band mel as reference.
    std::vector<float> run(const Ids& ids, float alpha = 0.3f, float beta = 0.7f, std::uint64_t seed = 1) {
        return StyleTTS2Synthesizer(loadedStore()).synthesize(ids, bandMel(3), 3, alpha, beta, seed);
    }


    // Owned by the suite: set in SetUpTestSuite, then deleted and cleared in TearDownTestSuite.
    static kestovy::test::TempDirectory* shared;
    // A fresh directory for each fixture instance, that is, for each test.
    kestovy::test::TempDirectory temp;
};

kestovy::test::TempDirectory* StyleTTS2Chain::shared = nullptr;

}  // namespace

TEST_F(StyleTTS2Chain, GlueBetweenTheStagesGivesTheWorkedOutWaveform) {
    // Durations id % 3 + 1: token 0 owns frame 0, token 5 frames 1-3, token 7 frames 4-5.
    // Shifted one frame, the first channels of en and asr read p below. With alpha = beta
    // = 0 the style is the reference's: its halves average 33.5 (ref) and 41.5 (s).
    const std::vector<float> waveform = run({0, 5, 7}, 0.0f, 0.0f);
    // Unshifted, the frame owners are {0, 5, 5, 5, 7, 7}. The shift repeats frame 0 and drops
    // token 7's second frame off the end.
    const float p[] = {0, 0, 5, 5, 5, 7};
    // f0 doubles the six frames into 12 x_pre columns, and the upsampler tiles that row 50 times.
    // That makes 600 samples, of which 50 are trimmed.
    ASSERT_EQ(waveform.size(), 100u * 6 - 50);
    // Each of the 12 values of x_pre's first channel: 1.5 f0 + asr + 2 ref + mean(har).
    const float constant = 2 * 33.5f + (22.0f / 6 + 41.5f);
    // The 12-column row repeats every six columns, so sample i reads the frame p[i % 6].
    for (std::size_t i = 0; i < waveform.size(); ++i) EXPECT_NEAR(waveform[i], 2.5f * p[i % 6] + constant, 1e-3) << i;
}

TEST_F(StyleTTS2Chain, NoiseDependsOnTheSeedAlone) {
    const Ids ids{0, 12, 4, 9};
    const std::vector<float> first = run(ids, 0.3f, 0.7f, 0);
    EXPECT_EQ(run(ids, 0.3f, 0.7f, 0), first);
    // Seed 0 and this large seed are expected to give identical output, the same pairing the noise
    // source test checks directly. Seed 1 must differ.
    EXPECT_EQ(run(ids, 0.3f, 0.7f, 0xDEADBEEFCAFEBABEull), first);
    EXPECT_NE(run(ids, 0.3f, 0.7f, 1), first);
    // Without the sampled style the noise has no say.
    EXPECT_EQ(run(ids, 0.0f, 0.0f, 1), run(ids, 0.0f, 0.0f, 2));
}

// The counts straddle the buckets: 1 and 57 use the unsuffixed 57-wide networks, 58 and 64 the 64
// bucket, 65 the 128 bucket, and 129 and 256 the 256 bucket.
TEST_F(StyleTTS2Chain, TokenCountsPickThePaddedLength) {
    // Every bucket network accepts only its own padded length, so a run that succeeds was
    // padded right; id 1 gives two frames per token.
    for (const int count : {1, 57, 58, 64, 65, 129, 256}) {
        // Id 1 gives 1 % 3 + 1 = 2 frames, which is 4 x_pre columns and 200 samples per token
        // before the 50-sample trim.
        const std::vector<float> waveform = run(Ids(static_cast<std::size_t>(count), 1));
        EXPECT_EQ(waveform.size(), 200u * static_cast<std::size_t>(count) - 50) << count;
    }
    // One token past the largest bucket is refused with the noBucketAvailable text.
    EXPECT_EQ(test::errorText([&] { run(Ids(257, 1)); }), "No StyleTTS2 token-axis bucket fits 257 tokens (max bucket = 256).");
}

// Replaces bert and the text encoder with scripted backends that record what they receive, showing
// that only bert sees the padded token axis.
TEST_F(StyleTTS2Chain, OneTokenIsPaddedTo57ForBertOnly) {
    std::vector<std::int32_t> bertTokens;
    std::vector<std::int32_t> bertMask;
    std::vector<std::int32_t> encoderInputs;
    kestovy::test::ScriptedModelBackend bert("styletts2-bert-probe", [&](host::ml::BackendPrediction& p) {
        // Copies all 57 padded positions of tokens and of the mask.
        for (std::int64_t i = 0; i < 57; ++i) {
            bertTokens.push_back(static_cast<std::int32_t>(p.inputs[0]->number(i)));
            bertMask.push_back(static_cast<std::int32_t>(p.inputs[1]->number(i)));
        }
        // The new arrays match the shapes the probe bundle declares for d_en and bert_dur, so the
        // chain's shape checks pass.
        p.outputs[0] = host::ml::MultiArray::make({1, 3, 57}, host::ml::MultiArrayDataType::float32);
        p.outputs[1] = host::ml::MultiArray::make({1, 57, 2}, host::ml::MultiArrayDataType::float32);
    });
    kestovy::test::ScriptedModelBackend encoder("styletts2-encoder-probe", [&](host::ml::BackendPrediction& p) {
        // Records the one token and input_lengths, each of which holds a single value here.
        encoderInputs = {static_cast<std::int32_t>(p.inputs[0]->number(0)), static_cast<std::int32_t>(p.inputs[1]->number(0))};
        p.outputs[0] = host::ml::MultiArray::make({1, 4, 1}, host::ml::MultiArrayDataType::float32);
    });
    // The probe bundles carry the same names as the scripted backends above and have fixed shapes:
    // 57 positions for bert and 1 for the encoder.
    fs::remove_all(repo() / "bert_fp16.mlmodelc");
    fs::remove_all(repo() / "text_encoder_fp16.mlmodelc");
    kestovy::test::writeModelBundle(repo() / "bert_fp16.mlmodelc", "styletts2-bert-probe",
                                    {{"tokens", {1, 57}, "int32"}, {"attention_mask", {1, 57}, "int32"}},
                                    {{"d_en", {1, 3, 57}}, {"bert_dur", {1, 57, 2}}});
    kestovy::test::writeModelBundle(repo() / "text_encoder_fp16.mlmodelc", "styletts2-encoder-probe",
                                    {{"tokens", {1, 1}, "int32"}, {"input_lengths", {1}, "int32"}, {"text_mask", {1, 1}}},
                                    {{"asr_features", {1, 4, 1}}});

    // d_en is all zeros: one frame for the one token.
    EXPECT_EQ(run({16}).size(), 100u - 50);
    // Bert should receive id 16 followed by 56 zero pads, and a mask of one 1 followed by 56
    // zeros.
    Ids expectedTokens(57, 0);
    expectedTokens[0] = 16;
    Ids expectedMask(57, 0);
    expectedMask[0] = 1;
    EXPECT_EQ(bertTokens, expectedTokens);
    EXPECT_EQ(bertMask, expectedMask);
    // The encoder sees the unpadded token and input_lengths = 1.
    EXPECT_EQ(encoderInputs, (Ids{16, 1}));
}

TEST_F(StyleTTS2Chain, DurationsAndTrim) {
    // Strongly negative logits still give every token a frame.
    fs::remove_all(repo() / "duration_predictor_fp16.mlmodelc");
    // sigmoid(-30) is about 1e-13 per logit, so each token's sum rounds to 0 and is raised to one
    // frame. That gives four frames, 400 samples minus 50.
    test::writeDurationPredictor(repo() / "duration_predictor_fp16.mlmodelc", "torch.zeros([1, d_en.size(2), 4]) - 30.0");
    EXPECT_EQ(run({5, 5, 5, 5}).size(), 100u * 4 - 50);

    // The fixed upsampler emits a set sample count whatever the frame count, which isolates the
    // 50-sample trim. 50 leaves an empty waveform rather than an error, 51 leaves one sample, and
    // 400 leaves 350.
    for (const auto& [samples, kept] : {std::pair{50, 0u}, {51, 1u}, {400, 350u}}) {
        fs::remove_all(repo() / "decoder_upsample_fp16.mlmodelc");
        test::writeFixedLengthUpsampler(repo() / "decoder_upsample_fp16.mlmodelc", samples);
        EXPECT_EQ(run({5, 5}).size(), kept) << samples;
    }
}

TEST_F(StyleTTS2Chain, StageOutputsOfTheWrongFormFailNamingTheStage) {
    struct Case {
        std::function<void(const fs::path&)> breakRepository;
        std::string message;
    };
    const Case cases[] = {
        {[](const fs::path& repo) {
             fs::remove_all(repo / "bert_fp16.mlmodelc");
             // d_en is declared and returned with 56 positions while bert's inputs stay padded to
             // 57.
             test::writeBert(repo / "bert_fp16.mlmodelc", 57, 56);
         },
         "StyleTTS2 bert.d_en tensor shape mismatch: expected [1, C, 57], got [1, 3, 56]"},
        {[](const fs::path& repo) {
             fs::remove_all(repo / "duration_predictor_fp16.mlmodelc");
             // extraOutput adds a third output, so the stage returns more outputs than the chain
             // expects.
             test::writeDurationPredictor(repo / "duration_predictor_fp16.mlmodelc", test::durationByTokenId, true);
         },
         "StyleTTS2 duration_predictor inference failed: expected 2 outputs, got 3"},
        {[](const fs::path& repo) {
             fs::remove_all(repo / "duration_predictor_fp16.mlmodelc");
             // Zeros divided by 0.0 make every logit NaN. The message names the first one checked,
             // logit 0 of token 0.
             test::writeDurationPredictor(repo / "duration_predictor_fp16.mlmodelc",
                                          "torch.zeros([1, d_en.size(2), 4]) / 0.0");
         },
         "StyleTTS2 duration_predictor inference failed: duration logit 0 of token 0 is not finite"},
        {[](const fs::path& repo) {
             fs::remove_all(repo / "ref_encoder_fp16.mlmodelc");
             // Declared and returned as 255 values, so the backend accepts it and the chain's own
             // 256-value check fails.
             test::writeBundle(repo / "ref_encoder_fp16.mlmodelc", {{"mel", {1, 1, 80, -1}}}, {{"ref_s", {1, 255}}},
                               "def forward(self, mel):\n    return mel.mean(dim=3).reshape(1, 80).repeat(1, 4)[:, :255]\n");
         },
         "StyleTTS2 ref_encoder tensor shape mismatch: expected 256 values, got 255 values"},
        {[](const fs::path& repo) {
             fs::remove_all(repo / "ref_encoder_fp16.mlmodelc");
             // Declared as 256 values but computing 255, so the backend's output check fails first
             // and names the bundle path.
             test::writeBundle(repo / "ref_encoder_fp16.mlmodelc", {{"mel", {1, 1, 80, -1}}}, {{"ref_s", {1, 256}}},
                               "def forward(self, mel):\n    return mel.mean(dim=3).reshape(1, 80).repeat(1, 4)[:, :255]\n");
         },
         "StyleTTS2 ref_encoder inference failed: Network output 'ref_s' has shape [1, 255]; the description declares "
         "[1, 256] (model bundle {repo}/ref_encoder_fp16.mlmodelc)"},
        {[](const fs::path& repo) {
             // Five values for two tokens: no whole number of channels.
             fs::remove_all(repo / "text_encoder_fp16.mlmodelc");
             test::writeBundle(repo / "text_encoder_fp16.mlmodelc",
                               {{"tokens", {1, -1}, "int32"}, {"input_lengths", {1}, "int32"}, {"text_mask", {1, -1}}},
                               {{"asr_features", {1, 5}}},
                               "def forward(self, tokens, input_lengths, text_mask):\n    return torch.zeros([1, 5])\n");
         },
         "StyleTTS2 text_encoder tensor shape mismatch: expected C x 2 values, got [1, 5]"},
    };
    for (const Case& c : cases) {
        // Each case starts from a fresh copy so the previous case's broken bundle does not carry
        // over.
        fs::remove_all(repo());
        fs::copy(shared->path() / "styletts2", repo(), fs::copy_options::recursive);
        c.breakRepository(repo());
        std::string message = c.message;
        // {repo} stands for the per-test path, which is known only at run time. 6 is the
        // placeholder's length.
        if (const auto at = message.find("{repo}"); at != std::string::npos) message.replace(at, 6, repo().string());
        EXPECT_EQ(test::errorText([&] { run({3, 4}); }), message);
    }
}

TEST_F(StyleTTS2Chain, InputsThatCannotRunAreRefusedBeforeAnyStage) {
    auto store = loadedStore();
    const StyleTTS2Synthesizer synthesizer(store);
    // After unload any stage would fail with notInitialized: these fail first.
    store->unload();
    // No tokens at all is refused as a [1, 0] token shape.
    EXPECT_EQ(test::errorText([&] { synthesizer.synthesize({}, bandMel(3), 3, 0.3f, 0.7f, 1); }),
              "StyleTTS2 tokens tensor shape mismatch: expected [1, N] with N >= 1, got [1, 0]");
    // The mel holds 3 frames' worth, 240 values, against a declared 4 frames, which needs 320.
    EXPECT_EQ(test::errorText([&] { synthesizer.synthesize(Ids{1}, bandMel(3), 4, 0.3f, 0.7f, 1); }),
              "StyleTTS2 ref_encoder tensor shape mismatch: expected [1, 1, 80, 4] with at least 1 frame, got 240 values");
    // Zero frames is refused even though the empty mel matches it.
    EXPECT_EQ(test::errorText([&] { synthesizer.synthesize(Ids{1}, {}, 0, 0.3f, 0.7f, 1); }),
              "StyleTTS2 ref_encoder tensor shape mismatch: expected [1, 1, 80, 0] with at least 1 frame, got 0 values");
    // Valid input gets as far as a stage, which reports the unloaded store. So the three errors
    // above come from checks made before any stage.
    EXPECT_EQ(test::errorText([&] { synthesizer.synthesize(Ids{1}, bandMel(3), 3, 0.3f, 0.7f, 1); }),
              "StyleTTS2 manager has not been initialized. Call initialize() first.");
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
