/*
 * Runs the Magpie synthesizer's frame loop against a test model repository and checks the codes it
 * produces and how often each model is called. Loop builds fresh shared models, a tokenizer and a
 * synthesizer, resets the prediction counters and synthesizes a fixed two-token English text as
 * aria. The tests vary the repository options and sampling options. They check classifier-free
 * guidance with and without output backings, step-by-step prefill, the end-of-speech rules, input
 * checks that run before any model, and repeatable sampling by seed.
 */
#include "MagpieTestRepository.hpp"

#include "Sonavera/Shared/AppLogger.hpp"
#include "Sonavera/TTS/Magpie/LocalTransformer/MagpieLocalTransformer.hpp"
#include "Sonavera/TTS/Magpie/Pipeline/Synthesize/MagpieSynthesizer.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace {
namespace KESTOVY_UNITY_ID {

using namespace sonavera;
using Codes = std::vector<std::int32_t>;
using magpie_test::predictionCount;
using magpie_test::RepositoryOptions;

struct Loop {
    // The models and tokenizer come from the same repository path; the prediction counters are
    // reset last, so each Loop counts only its own calls.
    explicit Loop(const RepositoryOptions& options)
        : models(std::make_shared<magpie_test::LoadedModels>(magpie_test::sharedRepository(options))),
          tokenizer(std::make_shared<MagpieTokenizer>(magpie_test::sharedRepository(options) / "tokenizer", 99)),
          synthesizer(models, tokenizer) {
        magpie_test::resetPredictionCounts();
    }
    // Two ids plus the end id: the network's codes run from step + 31.
    MagpieChunkFrames run(MagpieSynthesisOptions options) {
        return synthesizer.synthesizeFrames(tokenizer->pad({{10, 11}, MagpieLanguage::english}), MagpieSpeaker::aria,
                                            options);
    }
    std::shared_ptr<magpie_test::LoadedModels> models;
    std::shared_ptr<MagpieTokenizer> tokenizer;
    MagpieSynthesizer synthesizer;
};

// Top-k of 1 always picks the best code, so a fixed seed and these limits make the run
// deterministic; minFrames defaults to 4 and cfgScale to 1.
MagpieSynthesisOptions greedy(int maxSteps, float cfgScale = 1.0F, int minFrames = 4) {
    MagpieSynthesisOptions options;
    options.topK = 1;
    options.maxSteps = maxSteps;
    options.minFrames = minFrames;
    options.cfgScale = cfgScale;
    options.seed = 1;
    return options;
}

// Returns a MagpieError's message, or "no error" if the call returns normally; other exception
// types propagate to the test.
std::string failureOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const MagpieError& error) {
        return error.what();
    }
    return "no error";
}

// Counts debug lines that start with the backing refusal prefix and also contain the fallback
// notice.
int loggedBackingRefusals(const AppLogger::Capture& capture) {
    int count = 0;
    for (const auto& line : capture.lines()) {
        count += line.level == AppLogger::Level::debug &&
                 line.message.rfind("decoder_step outputBackings rejected (", 0) == 0 &&
                 line.message.find("); switching to fresh-alloc fallback for the rest of the run") != std::string::npos;
    }
    return count;
}

// Each stream's caches stay consistent only when every step's arrays are swapped in or
// taken over; the codes then count up from the stream's start code.
TEST(MagpieFrameLoop, GuidanceAddsTheUnconditionalStreamWithOrWithoutBackings) {
    // A scale of 1 runs one stream, with 5 step calls for 5 frames and one prefill. A scale of 0
    // adds the unconditional stream, doubling both counts, and its codes start at 11 instead of
    // 31. Refused backings cost one wasted call and one log line per stream: 6 steps for one
    // stream, 12 for two.
    const struct {
        bool refuse;
        float cfgScale;
        int stepCalls;
        int prefillCalls;
        Codes codes;
        int refusals;
    } cases[] = {
        {false, 1.0F, 5, 1, {31, 32, 33, 34, 35}, 0},
        {false, 0.0F, 10, 2, {11, 12, 13, 14, 15}, 0},  // the text-free stream alone decides
        {true, 1.0F, 6, 1, {31, 32, 33, 34, 35}, 1},  // one refused backed call, then plain ones
        {true, 0.0F, 12, 2, {11, 12, 13, 14, 15}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.refuse) + " " + std::to_string(c.cfgScale));
        RepositoryOptions options;
        options.refuseBackings = c.refuse;
        Loop loop(options);
        AppLogger::Capture capture;
        const auto frames = loop.run(greedy(5, c.cfgScale));
        EXPECT_EQ(frames.numFrames, 5);
        EXPECT_FALSE(frames.finishedOnEos);
        // Both codebook rows carry the same counting codes.
        EXPECT_EQ(frames.codebookRows, (std::vector<Codes>{c.codes, c.codes}));
        EXPECT_EQ(predictionCount("decoder_step.mlmodelc"), c.stepCalls);
        EXPECT_EQ(predictionCount("decoder_prefill.mlmodelc"), c.prefillCalls);
        EXPECT_EQ(predictionCount("text_encoder.mlmodelc"), 1);
        EXPECT_EQ(loggedBackingRefusals(capture), c.refusals);
        EXPECT_GT(frames.textEncoderSeconds, 0);
        EXPECT_GT(frames.decoderStepSeconds, 0);
        EXPECT_GT(frames.samplerSeconds, 0);
        // Step and sampler time are parts of the autoregressive loop, so together they cannot
        // exceed it.
        EXPECT_LE(frames.decoderStepSeconds + frames.samplerSeconds, frames.arLoopSeconds);
    }
}

TEST(MagpieFrameLoop, StepByStepPrefillFillsTheCacheLikeTheBatchedModel) {
    RepositoryOptions options;
    options.prefillModel = false;
    Loop loop(options);
    AppLogger::Capture capture;
    const auto frames = loop.run(greedy(4));
    EXPECT_EQ(frames.codebookRows[0], (Codes{31, 32, 33, 34}));
    // Without the prefill model, decoder_step fills the cache: three calls reach position 3, then
    // four more give the four frames.
    EXPECT_EQ(predictionCount("decoder_step.mlmodelc"), 3 + 4);
    const auto messages = capture.messages("MagpiePrefill");
    EXPECT_EQ(messages, std::vector<std::string>{"Prefill complete: position = 3"});
    bool labelled = false;
    for (const auto& message : capture.messages("MagpieSynthesizer")) {
        labelled |= message.rfind("Prefill done in ", 0) == 0 && message.ends_with("s (slow loop)");
    }
    EXPECT_TRUE(labelled);
}

TEST(MagpieFrameLoop, EndOfSpeechCountsOnlyFromMinFramesAndIsNeverKept) {
    RepositoryOptions options;
    options.eosAt = 0;  // the network asks for the end code at every step
    // The end code is forbidden before step minFrames and is never kept as a frame. With minFrames
    // 4 and 10 steps, steps 0–3 give frames and step 4 ends the run. At 16/16 and 32/16 the step
    // limit comes first. At 1/1 only step 0 runs, so the end is never reached.
    const struct {
        int minFrames;
        int maxSteps;
        int frames;
        bool finished;
    } cases[] = {{4, 10, 4, true}, {16, 16, 16, false}, {32, 16, 16, false}, {1, 1, 1, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.minFrames);
        Loop loop(options);
        AppLogger::Capture capture;
        const auto frames = loop.run(greedy(c.maxSteps, 1.0F, c.minFrames));
        EXPECT_EQ(frames.numFrames, c.frames);
        EXPECT_EQ(frames.finishedOnEos, c.finished);
        // While the end code is forbidden the nearest allowed code is drawn.
        EXPECT_EQ(frames.codebookRows[1], Codes(static_cast<std::size_t>(c.frames), 2015));
        const auto messages = capture.messages("MagpieSynthesizer");
        const bool eos = std::find(messages.begin(), messages.end(), "EOS at step " + std::to_string(c.minFrames)) !=
                         messages.end();
        EXPECT_EQ(eos, c.finished);
    }
    // Zero minFrames lets the end code stop step 0, and zero maxSteps runs no step; either way no
    // frame exists and synthesis throws.
    for (const auto& limits : {std::pair{0, 10}, std::pair{4, 0}}) {
        Loop loop(options);
        EXPECT_EQ(failureOf([&] { loop.run(greedy(limits.second, 1.0F, limits.first)); }),
                  "Magpie synthesize inference failed: no audio frames generated");
    }
}

TEST(MagpieFrameLoop, InputsTheModelsCannotServeAreRefusedBeforeAnyModelRuns) {
    Loop loop(RepositoryOptions{});
    // Copies of the loaded constants: one keeps only three speaker embeddings, the other drops one
    // value from the third speaker's context, leaving 23 of the 3 x 8 expected.
    auto threeSpeakers = std::make_shared<MagpieConstantsBundle>(*loop.models->bundle);
    threeSpeakers->speakerEmbeddings.resize(3);
    auto shortContext = std::make_shared<MagpieConstantsBundle>(*loop.models->bundle);
    shortContext->speakerEmbeddings[2].pop_back();
    const auto original = loop.models->bundle;
    const struct {
        std::shared_ptr<const MagpieConstantsBundle> bundle;
        MagpieSpeaker speaker;
        int maxSteps;
        std::string text;
    } cases[] = {
        {threeSpeakers, MagpieSpeaker::jason, 4, "Invalid Magpie speaker index 3 (valid range: 0..<5)."},
        {shortContext, MagpieSpeaker::aria, 4,
         "Magpie prefill inference failed: speaker context holds 23 values, expected 3 x 8"},
        {original, MagpieSpeaker::aria, -1, "Magpie synthesize inference failed: maxSteps must not be negative (-1)"},
    };
    for (const auto& c : cases) {
        // The synthesizer holds the same models object, so swapping its bundle changes what the
        // next call sees.
        loop.models->bundle = c.bundle;
        auto options = greedy(c.maxSteps);
        EXPECT_EQ(failureOf([&] {
                      loop.synthesizer.synthesizeFrames(loop.tokenizer->pad({{10}, MagpieLanguage::english}),
                                                        c.speaker, options);
                  }),
                  c.text);
    }
    // Every case must fail before the text encoder or decoder runs.
    EXPECT_EQ(predictionCount("text_encoder.mlmodelc"), 0);
    EXPECT_EQ(predictionCount("decoder_step.mlmodelc"), 0);
}

TEST(MagpieFrameLoop, EqualSeedsDrawEqualCodes) {
    Loop loop(RepositoryOptions{});
    MagpieSynthesisOptions options;
    options.maxSteps = 12;
    options.temperature = 2.0F;
    const auto draw = [&](std::uint64_t seed) {
        options.seed = seed;
        return loop.run(options).codebookRows;
    };
    const auto first = draw(7);
    EXPECT_EQ(draw(7), first);
    // A seed that differs only above the low 32 bits draws the same codes as 7, while 8 draws
    // different ones.
    EXPECT_EQ(draw((1ULL << 32) + 7), first);
    EXPECT_NE(draw(8), first);

    // The synthesizer keeps its sampler between runs, but not past a change of tables:
    // heads that only ever favour code 5 are followed at once.
    auto changed = std::make_shared<sonavera::MagpieLocalTransformerWeights>(*loop.models->weights);
    for (auto& head : changed->outProjWeights) std::fill(head.begin(), head.end(), 0.0F);
    for (auto& bias : changed->outProjBiases) {
        std::fill(bias.begin(), bias.end(), 0.0F);
        bias[5] = 1e4F;
    }
    loop.models->weights = changed;
    // With zeroed projection weights the logits are just the biases, so code 5 leads by 1e4 and is
    // drawn in every position even at temperature 2.
    for (const auto& row : draw(7)) {
        EXPECT_TRUE(std::all_of(row.begin(), row.end(), [](std::int32_t code) { return code == 5; }));
    }
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
