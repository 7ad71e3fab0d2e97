/*
 * Tests MagpieSynthesizer, from its static helpers to full synthesis with the test models.
 * joinChunks inserts silence between chunk audio, and peakNormalize scales the result to a peak of
 * 0.9. synthesize chunks text and runs the decoder steps for each chunk. It then decodes each
 * chunk with the codec, joins the chunks and normalises once over the whole result; token ids skip
 * the chunker. In the test models, codes start at 1 + 10 × token count and rise by one per frame,
 * so audio levels identify chunks.
 */
#include "MagpieTestRepository.hpp"

#include "Host/ML/MLError.hpp"
#include "Sonavera/Shared/AppLogger.hpp"
#include "Sonavera/TTS/Magpie/Pipeline/Preprocess/MagpieChunker.hpp"
#include "Sonavera/TTS/Magpie/Pipeline/Synthesize/MagpieSynthesizer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace {
namespace KESTOVY_UNITY_ID {

using namespace sonavera;
using magpie_test::predictionCount;

TEST(MagpieSynthesizer, ChunksJoinWithTruncatedPausesAndNoneAfterTheLast) {
    const std::vector<std::vector<float>> chunks{{1, 1}, {2, 2, 2}, {3}};
    // Pauses are in milliseconds at 22050 Hz, truncated: 250 ms is 5512.5 samples, so 5512 are
    // added, and 80 ms adds 1764. The 100 ms entry would follow the last chunk and adds nothing.
    const auto joined = MagpieSynthesizer::joinChunks(chunks, {250, 80, 100});
    ASSERT_EQ(joined.size(), 2U + 5512U + 3U + 1764U + 1U);  // 250 ms is 5512.5 samples
    EXPECT_EQ(joined[1], 1);
    EXPECT_EQ(std::count(joined.begin() + 2, joined.begin() + 2 + 5512, 0.0F), 5512);
    // Index 5514 is the first sample of the second chunk (2 + 5512), and 5517 is the first sample
    // of the second pause.
    EXPECT_EQ(joined[5514], 2);
    EXPECT_EQ(joined[5517], 0);
    EXPECT_EQ(joined.back(), 3);
    // A 0 ms pause adds no samples, and the pause after the last chunk is dropped even when it is
    // nonzero.
    EXPECT_EQ(MagpieSynthesizer::joinChunks({{1}, {2}}, {0, 450}), (std::vector<float>{1, 2}));
}

TEST(MagpieSynthesizer, PeakNormalisationScalesToNineTenthsAndLeavesSilenceAlone) {
    const struct {
        std::vector<float> in;
        std::vector<float> out;
    } cases[] = {
        {{0.1F, -0.45F}, {0.2F, -0.9F}},  // quiet audio is raised as well
        {{3.0F, 1.5F}, {0.9F, 0.45F}},
        {{0, 0, 0}, {0, 0, 0}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        auto samples = c.in;
        MagpieSynthesizer::peakNormalize(samples);
        ASSERT_EQ(samples.size(), c.out.size());
        for (std::size_t i = 0; i < samples.size(); ++i) EXPECT_FLOAT_EQ(samples[i], c.out[i]);
    }
}

class MagpieSynthesis : public testing::Test {
protected:
    explicit MagpieSynthesis(const magpie_test::RepositoryOptions& repository = {})
        : models(std::make_shared<magpie_test::LoadedModels>(magpie_test::sharedRepository(repository))),
          tokenizer(std::make_shared<MagpieTokenizer>(magpie_test::sharedRepository(repository) / "tokenizer", 99)),
          synthesizer(models, tokenizer) {
        // Shared counters would otherwise include the predictions of earlier tests.
        magpie_test::resetPredictionCounts();
    }
    static MagpieSynthesisOptions options(int maxSteps) {
        MagpieSynthesisOptions o;
        // topK 1 makes each code the most likely one, and the fixed seed keeps runs repeatable.
        o.topK = 1;
        o.maxSteps = maxSteps;
        o.seed = 3;
        return o;
    }
    static bool logged(const AppLogger::Capture& capture, const std::string& prefix) {
        const auto messages = capture.messages("MagpieSynthesizer");
        return std::any_of(messages.begin(), messages.end(), [&](const auto& m) { return m.rfind(prefix, 0) == 0; });
    }

    std::shared_ptr<magpie_test::LoadedModels> models;
    std::shared_ptr<MagpieTokenizer> tokenizer;
    MagpieSynthesizer synthesizer;
};

// Three sentences too long to merge: three chunks with sentence pauses. Each chunk's
// codes start at 1 + 10 x its token count, so its audio level tells the chunks apart.
TEST_F(MagpieSynthesis, ChunksAreDecodedInOrderJoinedAndNormalisedOnce) {
    const std::string text =
        "The quick brown fox jumps over the lazy dog near the quiet river bank. "
        "A small grey cat sleeps under the old wooden bench in the park. "
        "Seven tall ships sailed past the harbour wall before the morning bells rang.";
    const auto chunks = MagpieChunker::chunk(text, MagpieLanguage::english);
    ASSERT_EQ(chunks.size(), 3U);
    AppLogger::Capture capture;
    const int steps = 6;
    const auto result = synthesizer.synthesize(text, MagpieSpeaker::sofia, MagpieLanguage::english, options(steps));

    const std::size_t chunkSamples = steps * 1024;
    // Three chunks of 6 × 1024 samples, with a 250 ms pause (5512 samples) after each of the first
    // two.
    ASSERT_EQ(result.samples.size(), 3 * chunkSamples + 2 * 5512);
    EXPECT_EQ(result.codeCount, 3 * steps);
    EXPECT_FALSE(result.finishedOnEos);
    EXPECT_EQ(result.sampleRate, 22050);
    // The codec runs once per chunk.
    EXPECT_EQ(predictionCount("nanocodec_decoder_v3.mlmodelc"), 3);
    EXPECT_GT(result.timings.nanocodecSeconds, 0);
    EXPECT_TRUE(logged(capture, "Chunker produced 3 chunk(s) from "));
    EXPECT_TRUE(logged(capture, "Synthesizing chunk 3/3 ("));

    // Raw value of frame f at window column f + 16: (code) x 1000 + column.
    std::vector<double> first;
    double peak = 0;
    for (const auto& chunk : chunks) {
        // The first code of a chunk is 1 + 10 × its token count, and its first sample is taken
        // from column 16.
        const int masked = tokenizer->tokenize(chunk.text, MagpieLanguage::english, options(steps)).realLength;
        first.push_back((1 + 10.0 * masked) * 1000 + 16);
        // The largest raw value across all chunks is the last frame of a chunk: code steps + 10 ×
        // tokens at column steps − 1 + 16. Normalisation divides every sample by this value and
        // multiplies by 0.9.
        peak = std::max(peak, (steps + 10.0 * masked) * 1000 + steps - 1 + 16);
    }
    ASSERT_NE(first[0], first[2]);
    for (std::size_t i = 0; i < 3; ++i) {
        // Each earlier chunk adds its samples plus one pause.
        const std::size_t start = i * (chunkSamples + 5512);
        EXPECT_NEAR(result.samples[start], first[i] * 0.9 / peak, 1e-6) << "chunk " << i;
        if (i < 2) {
            EXPECT_EQ(result.samples[start + chunkSamples], 0.0F);
            EXPECT_EQ(result.samples[start + chunkSamples + 5511], 0.0F);
        }
    }
    const auto largest = std::max_element(result.samples.begin(), result.samples.end());
    EXPECT_FLOAT_EQ(*largest, 0.9F);
}

TEST_F(MagpieSynthesis, ShortTextAndTokenIdsTakeOnePass) {
    auto o = options(5);
    // With normalisation off, the raw codec values can be compared directly.
    o.peakNormalize = false;
    {
        AppLogger::Capture capture;
        const auto text = synthesizer.synthesize(" Hi. ", MagpieSpeaker::john, MagpieLanguage::english, o);
        EXPECT_TRUE(logged(capture, "Chunker produced 1 chunk(s) from 5-char input (lang=en)"));
        // A single chunk is not logged as a numbered chunk.
        EXPECT_FALSE(logged(capture, "Synthesizing chunk "));
        EXPECT_TRUE(logged(capture, "nanocodec done in "));
        // " Hi. " untrimmed: blank, H, I, ".", blank and the end id.
        EXPECT_EQ(text.samples.front(), (1 + 10 * 6) * 1000 + 16);
        EXPECT_EQ(text.codeCount, 5);
    }
    // 200 ids plus the end id make 201 tokens, so the first code is 1 + 10 × 201 = 2011 and the
    // first sample is 2011016.
    const MagpiePhonemeTokens ids{std::vector<std::int32_t>(200, 10), MagpieLanguage::german};
    AppLogger::Capture phonemes;
    const auto padded = synthesizer.synthesize(ids, MagpieSpeaker::john, o);
    EXPECT_FALSE(logged(phonemes, "Chunker produced "));
    EXPECT_EQ(padded.samples.size(), 5U * 1024U);
    EXPECT_EQ(padded.samples.front(), (1 + 10 * 201) * 1000 + 16);
}

TEST_F(MagpieSynthesis, WarmupDecodesSixteenFramesOfAFullStop) {
    AppLogger::Capture capture;
    synthesizer.warmup();
    // Warm-up runs one text encoder prediction, 16 decoder steps and one codec decode.
    EXPECT_EQ(predictionCount("text_encoder.mlmodelc"), 1);
    EXPECT_EQ(predictionCount("decoder_step.mlmodelc"), 16);
    EXPECT_EQ(predictionCount("nanocodec_decoder_v3.mlmodelc"), 1);
    EXPECT_TRUE(logged(capture, "Warmup complete (text_encoder + prefill + decoder_step + nanocodec)"));
    EXPECT_TRUE(logged(capture, "AR loop: 16 frames in "));
}

magpie_test::RepositoryOptions failingCodec() {
    magpie_test::RepositoryOptions options;
    // The test codec fails on codes above 750, which a chunk of 75 or more tokens reaches, since 1
    // + 10 × 75 = 751.
    options.codecFailAbove = 750;
    return options;
}

class MagpieFailingCodec : public MagpieSynthesis {
protected:
    MagpieFailingCodec() : MagpieSynthesis(failingCodec()) {}
};

// The first chunk's codes pass 750 (its text is the longest), so its job fails while the
// second chunk's job runs: the error comes back unchanged, and only after that job too
// has finished.
TEST_F(MagpieFailingCodec, AFailedJobEndsTheRequestAfterTheOtherJobHasFinished) {
    const std::string text =
        "Seven tall ships sailed past the harbour wall before the morning bells rang. "
        "A small grey cat sleeps under the old wooden bench in the park. "
        "The quick brown fox jumps over the lazy dog near the quiet river bank.";
    try {
        synthesizer.synthesize(text, MagpieSpeaker::john, MagpieLanguage::english, options(4));
        FAIL();
    } catch (const host::ml::MLError& error) {
        const std::string text = error.what();
        EXPECT_TRUE(text.starts_with("Network output 'audio' has shape [1, 1]; the description declares [1, 65536] "
                                     "(model bundle ") &&
                    text.ends_with("/nanocodec_decoder_v3.mlmodelc)"))
            << text;
    }
    // Both started codec jobs ran, but only two chunks went through the decoder, four steps each.
    EXPECT_EQ(predictionCount("nanocodec_decoder_v3.mlmodelc"), 2);
    EXPECT_EQ(predictionCount("decoder_step.mlmodelc"), 2 * 4);  // the third chunk never started
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
