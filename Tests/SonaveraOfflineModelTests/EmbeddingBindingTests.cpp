/*
 * Covers how OfflineEmbeddingExtractor binds to the FBANK and embedding model descriptions. It
 * checks static helpers that turn shape constraints into element counts and concrete shapes, and
 * the WeightInterpolation resampling table. It also checks refusal of bundles whose inputs,
 * outputs or sizes break the expected contract, and the shapes and batch limits read from scripted
 * bundles. The fixture writes bundles into a temporary folder and loads them through
 * host::ml::Model.
 */
#include "Sonavera/Diarizer/Offline/Extraction/OfflineEmbeddingExtractor.hpp"
#include "Sonavera/Diarizer/Offline/Extraction/WeightInterpolation.hpp"

#include "ScriptedOfflineModels.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

namespace {
namespace KESTOVY_UNITY_ID {

using namespace sonavera;
using host::ml::MultiArrayConstraint;
using host::ml::Shape;
using Extractor = OfflineEmbeddingExtractor;

namespace {

MultiArrayConstraint constraint(Shape shape, std::vector<Shape> enumerated = {},
                                std::vector<std::pair<std::int64_t, std::int64_t>> ranges = {}) {
    MultiArrayConstraint c;
    c.shape = std::move(shape);
    c.enumeratedShapes = std::move(enumerated);
    c.shapeRanges = std::move(ranges);
    return c;
}

TEST(OfflineEmbeddingBinding, ShapeRulesTable) {
    const auto weights = constraint({1, 589});
    // The count is the product of positive dimensions, so {1, 589} gives 589 and {1, 0} gives 1. A
    // shape with no positive dimension, an empty shape or a null pointer gives the fallback.
    EXPECT_EQ(Extractor::resolveElementCount(&weights, 7), 589);
    const auto lastZero = constraint({1, 0});
    EXPECT_EQ(Extractor::resolveElementCount(&lastZero, 589), 1);
    const auto onlyZero = constraint({0});
    EXPECT_EQ(Extractor::resolveElementCount(&onlyZero, 589), 589);
    const auto none = constraint({});
    EXPECT_EQ(Extractor::resolveElementCount(&none, 589), 589);
    EXPECT_EQ(Extractor::resolveElementCount(nullptr, 42), 42);

    // A non-positive dimension takes the fallback entry at the same index, or its last entry past
    // its end, or 1 when there is none or that entry is not positive. For example {0, 0, 0}
    // against {1, 160000} becomes {1, 160000, 160000}.
    EXPECT_EQ(Extractor::sanitizedShape(Shape{1, 0}, Shape{1, 589}), (Shape{1, 589}));
    EXPECT_EQ(Extractor::sanitizedShape(Shape{1, 0}, Shape{}), (Shape{1, 1}));
    EXPECT_EQ(Extractor::sanitizedShape(Shape{0, 0, 0}, Shape{1, 160000}), (Shape{1, 160000, 160000}));
    EXPECT_EQ(Extractor::sanitizedShape(Shape{0, 3}, Shape{-4}), (Shape{1, 3}));

    // Enumerated shapes first, then the shape, then range lower bounds, then the fallback.
    EXPECT_EQ(Extractor::sanitizedShape(constraint({1, 5}, {{2, 0}, {1, 5}}), Shape{1, 9}), (Shape{2, 9}));
    // Without a shape, range lower bounds are used and the zero bound still takes the fallback's
    // 7.
    EXPECT_EQ(Extractor::sanitizedShape(constraint({}, {}, {{0, -1}, {3, 8}}), Shape{7}), (Shape{7, 3}));
    EXPECT_EQ(Extractor::sanitizedShape(constraint({}), Shape{0, 4}), (Shape{1, 4}));
    // The hint is the rank of the enumerated shape {1, 2, 5} rather than of the shape, and
    // otherwise the number of ranges.
    EXPECT_EQ(Extractor::dimensionHint(constraint({1, 5}, {{1, 2, 5}})), 3u);
    EXPECT_EQ(Extractor::dimensionHint(constraint({}, {}, {{1, 2}, {1, 2}, {1, 2}, {1, 2}})), 4u);
}

TEST(OfflineEmbeddingBinding, InterpolationTable) {
    using WeightInterpolation::InterpolationCoefficients;
    const float a = 2, b = 6, c = -1, d = 3;
    // Outputs sit at cell centres, clamped at the ends. For 2 → 4, output 1 lands at input
    // position 0.25, giving 0.75a + 0.25b; for 4 → 2, outputs land at 0.5 and 2.5 and average
    // neighbours.
    EXPECT_EQ(InterpolationCoefficients(2, 4).interpolate(std::vector<float>{a, b}),
              (std::vector<float>{a, 0.75f * a + 0.25f * b, 0.25f * a + 0.75f * b, b}));
    EXPECT_EQ(InterpolationCoefficients(4, 2).interpolate(std::vector<float>{a, b, c, d}),
              (std::vector<float>{(a + b) / 2, (c + d) / 2}));
    EXPECT_EQ(InterpolationCoefficients(3, 3).interpolate(std::vector<float>{a, b, c}), (std::vector<float>{a, b, c}));
    EXPECT_TRUE(InterpolationCoefficients(3, 3).interpolate(std::vector<float>{}).empty());
    EXPECT_EQ(InterpolationCoefficients(1, 3).interpolate(std::vector<float>{a}), (std::vector<float>{a, a, a}));
}

class OfflineEmbeddingBindingModels : public ::testing::Test {
protected:
    // Returns the payload of the OfflineDiarizationError thrown by make, or "accepted" when it
    // throws none.
    std::string refusal(const std::string& fbankFolder, const std::string& embeddingFolder) {
        try {
            Extractor::make(host::ml::Model::load(fbankFolder), host::ml::Model::load(embeddingFolder),
                            PLDATransform(loaded.pldaRhoModel, {}), config);
        } catch (const OfflineDiarizationError& error) {
            return error.payload();
        }
        return "accepted";
    }
    // Writes a bundle with the given feature descriptions into the temporary folder and returns
    // its path.
    std::string bundle(const std::string& name, std::vector<test::BundleFeature> inputs,
                       std::vector<test::BundleFeature> outputs) {
        const auto path = folder.path() / (name + ".mlmodelc");
        test::writeBundle(path, "offline-binding-fbank", inputs, outputs);
        return path.string();
    }

    // Members initialise in declaration order, which this relies on: models writes into folder's
    // path and loaded comes from models.
    kestovy::test::TempDirectory folder;
    test::ScriptedOfflineModels models{folder.path(), "offline-binding"};
    OfflineDiarizerModels loaded = models.load();
    OfflineDiarizerConfig config;
};

TEST_F(OfflineEmbeddingBindingModels, BrokenContractsAreRefusedWithTheirText) {
    using L = test::OfflineBundleLayout;
    const auto fbank = (models.folder() / "FBank.mlmodelc").string();
    const auto embedding = (models.folder() / "Embedding.mlmodelc").string();
    const struct {
        std::string fbank, embedding, expected;
    } cases[] = {
        {bundle("f1", {{"samples", {1, 1, 160000}, {}}}, L::fbankOutputs()), embedding,
         "FBANK model is missing `audio` multiarray input; required for offline pipeline"},
        {bundle("f2", L::fbankInputs(), {{"features", {1, 998, 80}, {}}}), embedding,
         "FBANK model missing `fbank_features` multiarray output"},
        {fbank, bundle("e1", {{"fbank", {1, 998, 80}, {}}, {"weights", {1, 589}, {}}}, L::embeddingOutputs()),
         "Embedding model missing `fbank_features` multiarray input"},
        {fbank, bundle("e2", {{"fbank_features", {1, 998, 80}, {}}}, L::embeddingOutputs()),
         "Embedding model missing `weights` multiarray input"},
        {fbank, bundle("e3", L::embeddingInputs(), {{"vector", {1, 256}, {}}}),
         "Embedding model missing `embedding` multiarray output"},
        {bundle("f3", {{"audio", {16384, 1, 160000}, {}}}, L::fbankOutputs()), embedding,
         "Offline embedding input shape [16384, 1, 160000] exceeds 268435456 elements"},
    };
    // Each case swaps one good bundle for a broken one so the refusal text names that one
    // contract. The last case fails on size alone, since 16384 × 1 × 160000 is far above
    // 268435456.
    for (const auto& c : cases) EXPECT_EQ(refusal(c.fbank, c.embedding), c.expected);
}

TEST_F(OfflineEmbeddingBindingModels, ShapesComeFromTheDescriptions) {
    auto extractor = Extractor::make(loaded.fbankModel, loaded.embeddingModel, PLDATransform(loaded.pldaRhoModel, {}), config);
    // With config unchanged, these values are read from the scripted bundles' descriptions.
    EXPECT_EQ(extractor.audioSampleCount(), 160000);
    EXPECT_EQ(extractor.fbankInputShape(), (Shape{1, 1, 160000}));
    EXPECT_EQ(extractor.weightFrameCount(), 589);
    EXPECT_EQ(extractor.weightInputShape(), (Shape{1, 589}));
    EXPECT_EQ(extractor.modelBatchLimit(), 32);

    // A longer audio input takes 160000 samples and zeros after them.
    const auto wide = bundle("wide", {{"audio", {1, 1, 200000}, {}}}, test::OfflineBundleLayout::fbankOutputs());
    std::vector<float> seen;
    // Records the audio tensor each FBANK prediction receives, then runs the scripted default.
    models.fbank = [&](host::ml::BackendPrediction& p) {
        seen.assign(p.inputs[0]->data<float>(), p.inputs[0]->data<float>() + p.inputs[0]->count());
        test::ScriptedOfflineModels::defaultFbank(p);
    };
    // A batch size of 0 is raised to 1 and 50 is capped at 32, while audioSampleCount stays 160000
    // for the wider input.
    for (const auto& [batchSize, limit] : {std::pair{0, 1}, std::pair{50, 32}}) {
        config.embedding.batchSize = batchSize;
        auto other = Extractor::make(host::ml::Model::load(wide), loaded.embeddingModel, PLDATransform(loaded.pldaRhoModel, {}), config);
        EXPECT_EQ(other.modelBatchLimit(), limit);
        EXPECT_EQ(other.audioSampleCount(), 160000);
        EXPECT_EQ(other.fbankInputShape(), (Shape{1, 1, 200000}));
    }
    config.embedding.batchSize = 32;
    // Passes a callable in place of a PLDATransform, mapping each embedding to 128 zeros.
    auto other = Extractor::make(host::ml::Model::load(wide), loaded.embeddingModel,
                                 [](std::span<const std::vector<float>> e, std::stop_token) {
                                     return std::vector<std::vector<double>>(e.size(), std::vector<double>(128));
                                 },
                                 config);
    // One chunk of 589 frames, with a single slot weighted 1 throughout; the 300000-sample audio
    // is longer than one chunk.
    SegmentationOutput one;
    one.numChunks = 1;
    one.numFrames = 589;
    one.speakerWeights = FrameRows(std::vector<std::vector<float>>(589, {1.0f}));
    one.chunkOffsets = {0};
    one.frameDuration = 10.0 / 589;
    other.extractEmbeddings(std::vector<float>(300000, 1.0f), one);
    // The model's input is its full 200000 width, with real samples ending at index 159999.
    ASSERT_EQ(seen.size(), 200000u);
    EXPECT_EQ(seen[159999], 1.0f);
    EXPECT_EQ(seen[160000], 0.0f);
    EXPECT_EQ(seen[199999], 0.0f);
}

}  // namespace

}  // namespace KESTOVY_UNITY_ID
}  // namespace
