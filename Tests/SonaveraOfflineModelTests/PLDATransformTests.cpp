/*
 * Checks PLDATransform, which sends 256-value embeddings through the PldaRho model in batches and
 * returns 128 rho values per embedding, and its cosine score. The fixture loads scripted models
 * into a temporary folder. It wraps the PLDA script so that each prediction records its batch size
 * before running the default script. Tests read batches to see the warm-up, the batching, and
 * whether any prediction ran at all.
 */
#include "Sonavera/Diarizer/Offline/Extraction/PLDATransform.hpp"

#include "ScriptedOfflineModels.hpp"
#include "Sonavera/Diarizer/Offline/Core/OfflineDiarizerTypes.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {
namespace KESTOVY_UNITY_ID {

using namespace sonavera;

namespace {

class PLDATransformTest : public ::testing::Test {
protected:
    PLDATransformTest() {
        // The script is set after loaded is built, yet each prediction is recorded, so the
        // scripted model looks up models.plda at prediction time.
        models.plda = [this](host::ml::BackendPrediction& p) {
            batches.push_back(p.inputs[0]->shape()[0]);
            test::ScriptedOfflineModels::defaultPlda(p);
        };
    }
    static std::vector<std::vector<float>> embeddings(std::size_t n, std::size_t dimension = 256) {
        std::vector<std::vector<float>> list(n, std::vector<float>(dimension));
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t d = 0; d < dimension; ++d) list[i][d] = float(i) + 0.001f * float(d);
        return list;
    }
    static std::string failure(const std::function<void()>& f) { return test::failureText(f); }

    kestovy::test::TempDirectory folder;
    test::ScriptedOfflineModels models{folder.path(), "offline-plda"};
    OfflineDiarizerModels loaded = models.load();
    PLDATransform transform{loaded.pldaRhoModel, loaded.pldaPsi};
    std::vector<std::int64_t> batches;
};

TEST_F(PLDATransformTest, BatchesOfThirtyTwoInOrderAfterAWarmUp) {
    const auto input = embeddings(33);
    const auto rows = transform.transform(input);
    // For 33 embeddings: a one-row warm-up, then a full batch of 32 and a last batch of 1.
    EXPECT_EQ(batches, (std::vector<std::int64_t>{1, 32, 1}));
    ASSERT_EQ(rows.size(), 33u);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        ASSERT_EQ(rows[i].size(), 128u);
        // The default PLDA script leaves index 5 of each row equal to the input's, which ties each
        // output row to its input.
        EXPECT_DOUBLE_EQ(rows[i][5], double(input[i][5]));
    }
    EXPECT_TRUE(transform.transform(std::vector<std::vector<float>>{}).empty());
    // An empty list runs no prediction.
    EXPECT_EQ(batches.size(), 3u);  // nothing run for nothing
    EXPECT_EQ(transform.phiParameters(), loaded.pldaPsi);
}

TEST_F(PLDATransformTest, WrongSizesAreRefusedBeforeAnyRun) {
    auto input = embeddings(4);
    input[2].resize(255);
    // Row 2 holds 255 values; the whole list is refused with that length before any prediction,
    // the warm-up included.
    EXPECT_EQ(failure([&] { transform.transform(input); }), "Invalid configuration: Expected 256-dim embeddings, got 255");
    EXPECT_EQ(failure([&] { transform.transform(std::vector<float>(257)); }),
              "Invalid configuration: Expected 256-dim embedding, got 257");
    EXPECT_TRUE(batches.empty());

    // Giving 127 columns for 2 embeddings makes 254 values instead of 256, which the count check
    // reports.
    models.plda = [](host::ml::BackendPrediction& p) {
        p.outputs[0] = host::ml::MultiArray::make({p.inputs[0]->shape()[0], 127}, host::ml::MultiArrayDataType::float32);
    };
    EXPECT_EQ(failure([&] { transform.transform(embeddings(2)); }),
              "Processing failed: PldaRho model produced 254 rho values for 2 embeddings");
}

TEST_F(PLDATransformTest, ScoreIsTheCosineOfTwoRhoVectors) {
    std::vector<double> a(128, 0.0), b(128, 0.0);
    a[0] = 3;
    a[1] = 4;
    b[0] = 4;
    b[1] = 3;
    // (3, 4)·(4, 3) = 24 over norms of 5 × 5 gives 24/25. A zero vector scores 0, and so do
    // vectors of a length other than 128.
    EXPECT_DOUBLE_EQ(PLDATransform::score(a, b), 24.0 / 25.0);
    EXPECT_EQ(PLDATransform::score(a, std::vector<double>(128, 0.0)), 0.0);
    EXPECT_EQ(PLDATransform::score(std::vector<double>(127, 1.0), std::vector<double>(127, 1.0)), 0.0);
}

}  // namespace

}  // namespace KESTOVY_UNITY_ID
}  // namespace
