/*
 * Drives OfflineSegmentationProcessor against a scripted segmentation network and checks how audio
 * is cut into windows, batched, decoded and handed over. The fixture's script() replaces the
 * network with a function that records each call's batch size and every window's samples. It then
 * fills the output from a per-frame score function keyed by the window's first sample. run() wraps
 * a sample vector in an ArrayAudioSampleSource and calls process with the fixture's model and
 * config. Tests feed ramps whose value at index i is i + 1, so any recorded sample tells where it
 * came from and padding shows as zero.
 */
#include "Sonavera/Diarizer/Offline/Segmentation/OfflineSegmentationProcessor.hpp"

#include "Host/Concurrency/Cancellation.hpp"
#include "ScriptedOfflineModels.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

namespace {
namespace KESTOVY_UNITY_ID {

using namespace sonavera;
using host::ml::MultiArray;
using host::ml::MultiArrayDataType;

namespace {

class OfflineSegmentation : public ::testing::Test {
protected:
    // Scores of window w, frame f, from the window's first sample (its position tag).
    using Scores = std::function<std::vector<float>(float tag, std::int64_t frame)>;

    // frames and classes fix the output shape per window, and type lets the same script produce
    // float64 outputs for the decoding test.
    void script(std::int64_t frames, std::int64_t classes, Scores scores,
                MultiArrayDataType type = MultiArrayDataType::float32) {
        models.segmentation = [=, this](host::ml::BackendPrediction& p) {
            const auto& audio = *p.inputs[0];
            const std::int64_t windows = audio.shape()[0];
            {
                // Records are written under the mutex before the output is built. inputs gets one
                // entry per window, the warm-up window included.
                std::lock_guard lock(mutex);
                batchSizes.push_back(windows);
                for (std::int64_t w = 0; w < windows; ++w) {
                    const float* row = audio.data<float>() + w * audio.strides()[0];
                    inputs.emplace_back(row, row + audio.shape()[2]);
                }
            }
            auto out = MultiArray::make({windows, frames, classes}, type);
            for (std::int64_t w = 0; w < windows; ++w)
                for (std::int64_t f = 0; f < frames; ++f) {
                    // The score function sees the window's first sample as its tag: with a ramp,
                    // the window starting at sample 32000 gets tag 32001.
                    const auto s = scores(audio.data<float>()[w * audio.strides()[0]], f);
                    for (std::int64_t c = 0; c < classes; ++c)
                        out->setNumber((w * frames + f) * classes + c, s[static_cast<std::size_t>(c)]);
                }
            p.outputs[0] = out;
        };
    }

    SegmentationOutput run(std::vector<float> samples, const SegmentationChunkHandler& handler = {},
                           std::stop_token stop = {}) {
        const ArrayAudioSampleSource source(std::move(samples));
        return processor.process(source, *model, config, handler, stop);
    }

    static std::vector<float> ramp(std::size_t n) {
        std::vector<float> samples(n);
        // Value i + 1 rather than i keeps the first real sample non-zero, so it never looks like
        // padding.
        for (std::size_t i = 0; i < n; ++i) samples[i] = static_cast<float>(i + 1);
        return samples;
    }

    kestovy::test::TempDirectory folder;
    // Members are built in declaration order. model is loaded from models, which writes its
    // bundles into folder, so these three must stay in this order.
    test::ScriptedOfflineModels models{folder.path(), "offline-seg-tests"};
    std::shared_ptr<host::ml::Model> model = models.load().segmentationModel;
    OfflineDiarizerConfig config;
    OfflineSegmentationProcessor processor;
    std::mutex mutex;
    std::vector<std::int64_t> batchSizes;
    std::vector<std::vector<float>> inputs;
};

const auto failure = test::failureText;

TEST_F(OfflineSegmentation, WindowsEveryStepZeroPaddedPastTheEnd) {
    // With 100,000 samples and a 32,000-sample step, windows start at 0, 32,000, 64,000 and
    // 96,000. The next start, 128,000, is past the end, giving four windows, 2 s apart at 16 kHz.
    script(589, 7, [](float, std::int64_t) { return std::vector<float>(7, 0.0f); });
    const auto output = run(ramp(100000));
    EXPECT_EQ(output.chunkOffsets, (std::vector<double>{0, 2, 4, 6}));
    EXPECT_EQ(output.numChunks, 4);
    EXPECT_EQ(output.numFrames, 589);
    // Seven powerset classes decode to three speakers.
    EXPECT_EQ(output.numSpeakers, 3);
    // A 160,000-sample window is 10 s, split over 589 frames.
    EXPECT_DOUBLE_EQ(output.frameDuration, 10.0 / 589);
    EXPECT_EQ(batchSizes, (std::vector<std::int64_t>{1, 4}));  // the zero warm-up, then one batch
    ASSERT_EQ(inputs.size(), 5u);
    // Each window holds its own samples (the overlap moved, the new part read), zeros after.
    for (std::size_t w = 0; w < 4; ++w) {
        // inputs[0] is the warm-up window, so window w is entry w + 1.
        const auto& window = inputs[w + 1];
        const std::size_t start = 32000 * w;
        for (std::size_t i = 0; i < window.size(); i += 997)
            ASSERT_EQ(window[i], start + i < 100000 ? static_cast<float>(start + i + 1) : 0.0f) << w << " " << i;
        // The last real sample, value 100,000, sits at index 99,999 - start. For w = 3 that is
        // index 3,999, and the next index is padding.
        ASSERT_EQ(window[99999 - start], 100000.0f);
        ASSERT_EQ(window[100000 - start], 0.0f);
    }
}

TEST_F(OfflineSegmentation, FortyWindowsRunAsBatchesOfThirtyTwoAndEight) {
    script(10, 7, [](float, std::int64_t) { return std::vector<float>(7, 0.0f); });
    std::vector<std::int64_t> indices;
    // 39 * 32,000 + 1 = 1,248,001 samples put the last start at 1,248,000, still inside, so 40
    // windows run after the warm-up.
    const auto output = run(ramp(39 * 32000 + 1), [&](SegmentationChunk chunk) {
        indices.push_back(chunk.chunkIndex);
        EXPECT_DOUBLE_EQ(chunk.chunkOffsetSeconds, 2.0 * static_cast<double>(chunk.chunkIndex));
        // Ten frames over a 10 s window make each frame 1 s.
        EXPECT_DOUBLE_EQ(chunk.frameDuration, 1.0);
        return SegmentationChunkContinuation::proceed;
    });
    EXPECT_EQ(batchSizes, (std::vector<std::int64_t>{1, 32, 8}));
    ASSERT_EQ(indices.size(), 40u);
    for (std::size_t i = 0; i < indices.size(); ++i) EXPECT_EQ(indices[i], static_cast<std::int64_t>(i));
    EXPECT_EQ(output.numChunks, 40);
    // The last window starts at sample 1,248,000 (tagged by its first sample's value).
    EXPECT_EQ(inputs.back().front(), 1248001.0f);
}

TEST_F(OfflineSegmentation, AStopAnswerEndsTheHandOverButNotTheOutput) {
    // Window w (tagged 32000 w + 1), frame f: class (w + f) mod 7 wins.
    script(5, 7, [](float tag, std::int64_t f) {
        std::vector<float> scores(7, 0.0f);
        scores[static_cast<std::size_t>((static_cast<std::int64_t>(tag) / 32000 + f) % 7)] = 5.0f;
        return scores;
    });
    std::vector<SegmentationChunk> seen;
    // 200,000 samples give starts 0 to 192,000: seven windows of five frames, 35 rows in all. The
    // handler answers stop at chunk 2.
    const auto output = run(ramp(200000), [&](SegmentationChunk chunk) {
        seen.push_back(chunk);
        return chunk.chunkIndex == 2 ? SegmentationChunkContinuation::stop : SegmentationChunkContinuation::proceed;
    });
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(output.numChunks, 7);
    EXPECT_EQ(output.logProbs.rows(), 35u);
    EXPECT_EQ(output.speakerWeights.rows(), 35u);
    // The output holds each chunk's frames where the chunk's own copy put them.
    const auto same = [](std::span<const float> a, std::span<const float> b) { return std::ranges::equal(a, b); };
    for (const auto& chunk : seen) {
        // A chunk's index equals its position in seen, so the handler got chunks 0, 1 and 2 in
        // order.
        EXPECT_EQ(chunk.chunkIndex, static_cast<std::int64_t>(&chunk - seen.data()));
        EXPECT_TRUE(same(chunk.speakerWeights.values, output.chunkSpeakerWeights(chunk.chunkIndex))) << chunk.chunkIndex;
        EXPECT_TRUE(same(chunk.logProbs.values, output.chunkLogProbs(chunk.chunkIndex))) << chunk.chunkIndex;
    }
    const auto& table = OfflineSegmentationProcessor::powerset();
    for (std::int64_t c = 0; c < 7; ++c) {
        const auto weights = output.chunkSpeakerWeights(c);
        ASSERT_EQ(weights.size(), 15u);
        for (std::size_t f = 0; f < 5; ++f) {
            std::vector<float> expected(3, 0.0f);
            // The expected row has 1 for each speaker the winning class's powerset entry lists;
            // for chunk 2, frame 1, class 3 wins.
            for (const int speaker : table[(static_cast<std::size_t>(c) + f) % 7]) expected[static_cast<std::size_t>(speaker)] = 1.0f;
            EXPECT_TRUE(same(weights.subspan(f * 3, 3), expected)) << c << " " << f;
        }
    }
    // An index past the last chunk yields an empty span rather than failing.
    EXPECT_TRUE(output.chunkSpeakerWeights(7).empty());

    // Asked to keep the weights only, the output has the same weights and no scores.
    const ArrayAudioSampleSource source(ramp(200000));
    // The processor built with false keeps no log probabilities, yet its speaker weights must
    // still match the full run's.
    const auto lean = OfflineSegmentationProcessor(false).process(source, *model, config);
    EXPECT_TRUE(lean.logProbs.empty());
    EXPECT_EQ(lean.speakerWeights.values, output.speakerWeights.values);
}

TEST_F(OfflineSegmentation, DecodingMatchesADoubleLogSoftmaxAndThePowersetTable) {
    const std::vector<std::vector<float>> frames{
        {0.1f, 2.0f, -1.0f, 0.5f, 3.0f, 0.0f, -2.0f, 1.0f},   // class 4: speakers 0 and 1
        {1.0f, 1.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f},     // a tie: the lower class (0)
        {-3.0f, -1.0f, -2.0f, 4.0f, 0.0f, 0.0f, 0.0f, 0.0f},  // class 3: speaker 2
        {-30.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 20.0f},  // class 7: all three
    };
    const std::vector<std::vector<float>> weights{{1, 1, 0}, {0, 0, 0}, {0, 0, 1}, {1, 1, 1}};
    for (const auto type : {MultiArrayDataType::float32, MultiArrayDataType::float64}) {
        // Each data type gets its own bundle declaring that output type, and the fixture's model
        // is switched to it before the eight-class script is set.
        auto bundle = folder.path() / "eight" / (type == MultiArrayDataType::float32 ? "f32.mlmodelc" : "f64.mlmodelc");
        auto outputs = test::OfflineBundleLayout::segmentationOutputs();
        outputs[0].dataType = type == MultiArrayDataType::float32 ? "float32" : "float64";
        test::writeBundle(bundle, "offline-seg-tests-seg", test::OfflineBundleLayout::segmentationInputs(), outputs);
        model = host::ml::Model::load(bundle);
        script(4, 8, [&](float, std::int64_t f) { return frames[static_cast<std::size_t>(f)]; }, type);
        // 1,000 samples fit in one window, and the score function returns the four listed frames
        // in turn.
        const auto output = run(std::vector<float>(1000, 0.5f));
        ASSERT_EQ(output.numChunks, 1);
        for (std::size_t f = 0; f < frames.size(); ++f) {
            const auto row = output.speakerWeights.row(f);
            EXPECT_EQ(std::vector<float>(row.begin(), row.end()), weights[f]) << f;
            // The reference is computed in double. Subtracting the maximum before exp keeps every
            // exp at most 1, and each log probability is s - (m + log sum).
            double m = -std::numeric_limits<double>::infinity();
            for (const float s : frames[f]) m = std::max(m, double(s));
            double sum = 0;
            for (const float s : frames[f]) sum += std::exp(double(s) - m);
            for (std::size_t c = 0; c < 8; ++c) {
                const double expected = double(frames[f][c]) - (m + std::log(sum));
                EXPECT_NEAR(output.logProbs.row(f)[c], expected, 1e-5) << f << " " << c;
            }
        }
    }
}

TEST_F(OfflineSegmentation, OutputsThatCannotPairWithTheWindowsAreRefused) {
    const auto withOutput = [&](host::ml::Shape shape) {
        models.segmentation = [shape](host::ml::BackendPrediction& p) {
            // Shapes that are not two-dimensional make the one-window warm-up throw. The expected
            // errors below are the shape errors, so a failed warm-up does not end the run.
            if (p.inputs[0]->shape()[0] == 1 && shape.size() != 2) throw std::runtime_error("warm-up");
            p.outputs[0] = MultiArray::make(shape, MultiArrayDataType::float32);
        };
        auto bundle = folder.path() / ("any" + std::to_string(shape.size())) / "Segmentation.mlmodelc";
        // One range per dimension. Bundles land in a folder named by dimension count, so shapes
        // with the same count overwrite one another.
        std::vector<std::pair<std::int64_t, std::int64_t>> ranges(shape.size(), {0, -1});
        test::writeBundle(bundle, "offline-seg-tests-seg", test::OfflineBundleLayout::segmentationInputs(),
                          {{"segments", shape, ranges}});
        model = host::ml::Model::load(bundle);
    };
    withOutput({2, 1, 589, 7});
    // 100,000 samples send four windows, as in the first test.
    EXPECT_EQ(failure([&] { run(ramp(100000)); }), "Processing failed: Unexpected segmentation output shape [2, 1, 589, 7]");
    withOutput({3, 589, 7});  // four windows sent
    EXPECT_EQ(failure([&] { run(ramp(100000)); }),
              "Processing failed: Segmentation output shape [3, 589, 7] does not match 4 windows");
    // Zero classes fail the same pairing check as a wrong window count.
    withOutput({4, 589, 0});
    EXPECT_EQ(failure([&] { run(ramp(100000)); }),
              "Processing failed: Segmentation output shape [4, 589, 0] does not match 4 windows");
    withOutput({589, 7});  // two dimensions serve one window only
    EXPECT_EQ(failure([&] { run(ramp(100000)); }),
              "Processing failed: Segmentation output shape [589, 7] does not match 4 windows");
    // A two-dimensional output is accepted when exactly one window is sent, as 1,000 samples do.
    EXPECT_EQ(run(ramp(1000)).numChunks, 1);

    // Every batch keeps the first batch's frames (the chunks share one block).
    withOutput({1, 589, 7});
    models.segmentation = [](host::ml::BackendPrediction& p) {
        const std::int64_t windows = p.inputs[0]->shape()[0];
        // After the warm-up, the 40 windows go as 32 then 8. Only the batch of 8 reports 588
        // frames, which the processor compares with the first batch's 589.
        p.outputs[0] = MultiArray::make({windows, windows == 8 ? 588 : 589, 7}, MultiArrayDataType::float32);
    };
    EXPECT_EQ(failure([&] { run(ramp(39 * 32000 + 1)); }),
              "Processing failed: Segmentation output shape [8, 588, 7] differs from the first batch's 589 frames of 7 classes");
}

TEST_F(OfflineSegmentation, EmptyAudioAndCancellationEndTheCall) {
    script(5, 7, [](float, std::int64_t) { return std::vector<float>(7, 0.0f); });
    // Empty audio fails before any network call, the warm-up included.
    EXPECT_EQ(failure([&] { run({}); }), "No speech detected in audio");
    EXPECT_EQ(models.segmentationCalls(), 0);
    std::stop_source stop;
    // The stop is requested before run, so the call throws CancellationError instead of producing
    // output.
    stop.request_stop();
    EXPECT_THROW(run(ramp(1000), {}, stop.get_token()), host::CancellationError);
}

}  // namespace

}  // namespace KESTOVY_UNITY_ID
}  // namespace
