/*
 * Checks two paths of SegmentationProcessor: decodePowerset, which turns a row of seven class
 * scores into three speaker slots, and getSegments, which runs a chunk through a model. The model
 * is a scripted backend that records the input tensor it receives. It returns a batch of two with
 * padded strides, so the test can see the zero padding up to the 16-sample input and confirm that
 * only batch item 0 is decoded.
 */
#include "Sonavera/Diarizer/Segmentation/SegmentationProcessor.hpp"

#include "Support/ScriptedModelBackend.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {
namespace KESTOVY_UNITY_ID {

using namespace sonavera;

TEST(SegmentationProcessor, PowersetDecisionPerFrame) {
    struct Case {
        std::vector<float> scores;
        std::vector<float> slots;
    };
    const float nan = std::nanf("");
    // The expected slots show how classes map to slots: class 3 is slot 2 alone, class 4 is slots
    // 0 and 1, class 5 is slots 0 and 2, and class 6 is slots 1 and 2. In the NaN case, class 3
    // with score 2 is picked.
    for (const Case& c : {Case{{1, 1, 1, 1, 1, 1, 1}, {0, 0, 0}},      // all equal: the first class
                          Case{{0, 0, 0, 0, 0, 9, 0}, {1, 0, 1}},      // class 5
                          Case{{0, 0, 0, 0, 3, 0, 3}, {1, 1, 0}},      // a tie goes to the lower class
                          Case{{nan, 0, 0, 2, 0, 0, 0}, {0, 0, 1}},    // NaN never wins
                          Case{{0, 0, 0, 0, 0, 0, 5}, {0, 1, 1}}}) {
        const SpeakerActivity a = SegmentationProcessor::decodePowerset(c.scores, 1);
        EXPECT_EQ(a.values, c.slots);
    }
}

TEST(SegmentationProcessor, PadsShortChunksAndReadsOnlyBatchItemZeroThroughStrides) {
    kestovy::test::TempDirectory folder;
    std::vector<float> seen;
    // Batch of two, frames stored with a padded stride: batch item 1 says "slot 2".
    kestovy::test::ScriptedModelBackend backend("segmentation-strides", [&](host::ml::BackendPrediction& p) {
        seen.assign(p.inputs[0]->data<float>(), p.inputs[0]->data<float>() + p.inputs[0]->count());
        // The buffer holds two batch items of four frames each, in rows of 8 floats for 7 classes,
        // which is 64 floats; the last float of each row lies outside the declared shape.
        auto storage = host::ml::MultiArray::make({2 * 4 * 8}, host::ml::MultiArrayDataType::float32);
        float* s = storage->data<float>();
        for (int f = 0; f < 4; ++f) {
            s[f * 8 + (f % 2 == 0 ? 1 : 0)] = 1;  // batch 0: slot 0 on even frames
            // Class 3 in batch item 1 would set slot 2 on every frame, and the expected output
            // never shows that.
            s[32 + f * 8 + 3] = 1;                // batch 1
        }
        // Shape {2, 4, 7} with strides {32, 8, 1} places batch item 1 at float 32 and starts each
        // frame row at a multiple of 8.
        p.outputs[0] = host::ml::MultiArray::wrap(s, storage->storageBytes(), {2, 4, 7},
                                                  host::ml::MultiArrayDataType::float32, {32, 8, 1},
                                                  [storage] {});
    });
    kestovy::test::writeModelBundle(folder.path() / "s.mlmodelc", "segmentation-strides", {{"audio", {1, 1, 16}}},
                                    {{"segments", {2, 4, 7}}});
    const auto model = host::ml::Model::load(folder.path() / "s.mlmodelc");
    const SegmentationProcessor processor;
    const std::vector<float> half(8, 0.5f);
    const auto output = processor.getSegments(half, *model, 16);
    // Only 8 samples were passed for a 16-sample input, so the model saw them followed by 8 zeros.
    EXPECT_EQ(seen, (std::vector<float>{0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(output.segments.frames, 4);
    EXPECT_EQ(output.segments.values, (std::vector<float>{1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0}));
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
