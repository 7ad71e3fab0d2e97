/*
 * Tests for the LS-EEND model layer. LSEENDMetadata derives sizes, decodes camel- or snake-case
 * JSON keys and validates the geometry. LSEENDState holds the recurrent tensors, which reset
 * zeroes in place and copy duplicates deeply. LSEENDInput loads features and a decoder mask and
 * counts warm-up frames. LSEENDModel loads a bundle whose metadata carries the config, runs one
 * chunk, advances the state and returns only the rows after warm-up.
 */
#include "LSEENDTestModels.hpp"

#include "Host/ML/Model.hpp"
#include "Sonavera/Diarizer/LSEEND/LSEENDModel.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

namespace sonavera {
namespace {
namespace KESTOVY_UNITY_ID {

// nFFT is the smallest power of two at least winLength: 400 → 512, 513 → 1024, with 1 → 1 and 0 →
// 0 as edge cases.
TEST(LSEENDMetadata, DerivedSizes) {
    struct Case {
        std::int64_t window;
        std::int64_t fft;
    };
    for (const Case& c : {Case{400, 512}, Case{512, 512}, Case{513, 1024}, Case{1, 1}, Case{0, 0}}) {
        LSEENDMetadata m;
        m.winLength = c.window;
        EXPECT_EQ(m.nFFT(), c.fft) << c.window;
    }
    auto m = test::smallLSEENDMetadata();
    EXPECT_EQ(m.melFrames(), 105);
    m.nUnits = 250;
    m.nHeads = 4;
    // 250 units over 4 heads gives 62, so the division drops the remainder.
    EXPECT_EQ(m.headDim(), 62);
}

// Decoding accepts snake_case in place of camelCase and ignores unknown keys. It throws a JSON
// exception when a key is missing or when an integer field holds 2.5.
TEST(LSEENDMetadata, KeysMayMixCamelAndSnakeCaseAndNoneMayBeMissing) {
    const auto m = test::smallLSEENDMetadata();
    auto json = nlohmann::json::parse(m.encode());
    json.erase("encNLayers");
    json["enc_n_layers"] = 1;
    json.erase("frameDurationSeconds");
    json["frame_duration_seconds"] = 0.1;
    json["unknown_member"] = "ignored";
    EXPECT_EQ(LSEENDMetadata::decode(json.dump()), m);
    json.erase("convKernelSize");
    EXPECT_THROW(LSEENDMetadata::decode(json.dump()), nlohmann::json::exception);
    json["conv_kernel_size"] = 2.5;
    EXPECT_THROW(LSEENDMetadata::decode(json.dump()), nlohmann::json::exception);
}

// Zero context and zero conv delay are valid. Each case changes one field, including values large
// enough to overflow derived sizes, and must fail with initializationFailed and a message naming
// that field.
TEST(LSEENDMetadata, UntrustedGeometryIsRefusedNamingTheKey) {
    EXPECT_NO_THROW(test::smallLSEENDMetadata().validate());
    auto zeroContext = test::smallLSEENDMetadata();
    zeroContext.contextSize = 0;
    zeroContext.convDelay = 0;
    EXPECT_NO_THROW(zeroContext.validate());
    struct Case {
        const char* key;
        void (*change)(LSEENDMetadata&);
    };
    const Case cases[] = {
        {"chunkSize", [](LSEENDMetadata& m) { m.chunkSize = 0; }},
        {"subsampling", [](LSEENDMetadata& m) { m.subsampling = -1; }},
        {"contextSize", [](LSEENDMetadata& m) { m.contextSize = -1; }},
        {"convDelay", [](LSEENDMetadata& m) { m.convDelay = -3; }},
        {"sampleRate", [](LSEENDMetadata& m) { m.sampleRate = 0; }},
        {"frameDurationSeconds", [](LSEENDMetadata& m) { m.frameDurationSeconds = 0; }},
        {"frameDurationSeconds", [](LSEENDMetadata& m) { m.frameDurationSeconds = std::numeric_limits<float>::infinity(); }},
        {"maxSpeakers", [](LSEENDMetadata& m) { m.maxSpeakers = 65; }},
        {"nHeads", [](LSEENDMetadata& m) { m.nHeads = 9; }},
        {"nHeads", [](LSEENDMetadata& m) { m.nHeads = 0; }},
        {"subsampling", [](LSEENDMetadata& m) { m.subsampling = std::int64_t{1} << 62; }},
        {"nUnits", [](LSEENDMetadata& m) { m.nUnits = 1 << 20; m.nHeads = 1; }},
    };
    for (const auto& c : cases) {
        auto m = test::smallLSEENDMetadata();
        c.change(m);
        try {
            m.validate();
            ADD_FAILURE() << c.key << " accepted";
        } catch (const LSEENDError& error) {
            EXPECT_EQ(error.errorCase(), LSEENDError::Case::initializationFailed);
            EXPECT_NE(error.message().find(c.key), std::string::npos) << error.message();
        }
    }
}

// cnnWindow rows are padded to a stride of 16. Copies share no storage with the original, and
// reset keeps the same tensor objects. copy.copy(state) writes copy's values into state, so
// state's index 7 becomes 3.
TEST(LSEENDState, ResetZeroesInPlaceAndCopiesAreDeep) {
    const auto m = test::smallLSEENDMetadata();
    const auto state = LSEENDState::make(m);
    EXPECT_EQ(state.encConvCache->shape(), (host::ml::Shape{1, 1, 3, 8}));
    EXPECT_EQ(state.cnnWindow->strides(), (host::ml::Shape{128, 16, 1}));  // rows padded to 16
    state.decRetKv->setNumber(5, 2.5);
    state.cnnWindow->setNumber(7, -1);
    const auto copy = state.copy();
    EXPECT_EQ(copy.decRetKv->number(5), 2.5);
    EXPECT_EQ(copy.cnnWindow->number(7), -1);
    copy.cnnWindow->setNumber(7, 3);
    EXPECT_EQ(state.cnnWindow->number(7), -1);
    const auto* tensor = state.decRetKv.get();
    state.reset();
    EXPECT_EQ(state.decRetKv.get(), tensor);
    EXPECT_EQ(state.decRetKv->number(5), 0);
    copy.copy(state);
    EXPECT_EQ(state.cnnWindow->number(7), 3);
}

// Same layout as the diarizer fixture: the directory is declared first so the bundle can be
// written in the constructor body.
struct ScriptedModel {
    explicit ScriptedModel(const LSEENDMetadata& metadata = test::smallLSEENDMetadata())
        : backend(test::makeLSEENDBackend("lseend-scripted", metadata)) {
        test::writeLSEENDBundle(directory / "m.mlmodelc", "lseend-scripted", metadata);
        model = std::make_unique<LSEENDModel>(directory / "m.mlmodelc", host::ml::ComputeUnits::cpuOnly);
    }
    kestovy::test::TempDirectory directory;
    std::unique_ptr<kestovy::test::ScriptedModelBackend> backend;
    std::unique_ptr<LSEENDModel> model;
};

// Marks bands 0 to 10 of mel frame 7 + 30, which the test treats as output frame 3. With warm-up
// 3, the remaining 7 rows × 4 speakers give 28 values, and result row 2 is chunk frame 5.
TEST(LSEENDModel, ValidRowsFollowTheWarmupThroughPaddedStrides) {
    ScriptedModel scripted;
    LSEENDInput input(scripted.model->metadata());
    EXPECT_EQ(input.outputProbs()->strides(), (host::ml::Shape{160, 16, 1}));
    std::vector<float> features(105 * 23, 0.0f);
    for (int b = 0; b < 11; ++b) features[static_cast<std::size_t>((7 + 30) * 23 + b)] = 1.0f;  // output frame 3, low bands
    std::vector<float> mask(10, 1.0f);
    input.loadInputs(features, mask, 3);
    const auto rows = scripted.model->predict(input);
    ASSERT_EQ(rows.size(), 28u);
    // Frame 5 shows frame 3's level (delay 2): row 2 of the result; others low.
    EXPECT_GT(rows[2 * 4 + 0], 0.9f);
    EXPECT_LT(rows[2 * 4 + 1], 0.5f);
    EXPECT_LT(rows[0], 0.5f);
    // The scripted backend advances decRetScale by one per prediction: 1 now, 2 after the next
    // call.
    EXPECT_EQ(input.state().decRetScale->number(0), 1);

    // A warm-up of the whole chunk (or more, clamped) still runs and advances the state.
    input.setWarmupFrames(12);
    EXPECT_EQ(input.warmupFrames(), 10);
    EXPECT_TRUE(scripted.model->predict(input).empty());
    EXPECT_EQ(input.state().decRetScale->number(0), 2);
    input.setWarmupFrames(-4);
    EXPECT_EQ(scripted.model->predict(input).size(), 40u);
}

// After setState the second prediction writes into the new tensors: old stays at 1 and fresh
// reaches 1. resetState then zeroes the current, fresh, tensors.
TEST(LSEENDModel, ANewStateIsWrittenInsteadOfTheOld) {
    ScriptedModel scripted;
    LSEENDInput input(scripted.model->metadata());
    const auto old = input.state();
    scripted.model->predict(input);
    const auto fresh = LSEENDState::make(scripted.model->metadata());
    input.setState(fresh);
    scripted.model->predict(input);
    EXPECT_EQ(old.decRetScale->number(0), 1);
    EXPECT_EQ(fresh.decRetScale->number(0), 1);
    input.resetState();
    EXPECT_EQ(fresh.decRetScale->number(0), 0);
}

// -0.0 counts as a zero, giving 3 warm-up frames. A wrong-sized mask is refused before anything is
// written. Wrong-sized features fail after the new mask is stored, yet the warm-up count stays 3.
// "probs" is not an input feature but "cnn_window" is, out of 8 names.
TEST(LSEENDInput, LoadingCountsMaskZerosAndChecksSizes) {
    LSEENDInput input(test::smallLSEENDMetadata());
    const std::vector<float> features(105 * 23, 0.5f);
    input.loadInputs(features, std::vector<float>{0, -0.0f, 0, 1, 1, 1, 1, 1, 1, 1});
    EXPECT_EQ(input.warmupFrames(), 3);
    try {
        input.loadInputs(features, std::vector<float>(9, 1.0f));
        FAIL();
    } catch (const LSEENDError& error) {
        EXPECT_EQ(error.errorCase(), LSEENDError::Case::invalidInputSize);
        EXPECT_EQ(error.message(), "Input size mismatch: new=9 expected=10");
    }
    EXPECT_EQ(input.decoderMask()->number(0), 0);  // a refused mask changes nothing
    EXPECT_THROW(input.loadInputs(std::vector<float>(5), std::vector<float>(10, 1.0f)), LSEENDError);
    EXPECT_EQ(input.decoderMask()->number(0), 1);  // the mask went in before the features failed
    EXPECT_EQ(input.warmupFrames(), 3);
    EXPECT_FALSE(input.featureValue("probs"));
    EXPECT_TRUE(input.featureValue("cnn_window"));
    EXPECT_EQ(input.featureNames().size(), 8u);
}

// A bundle without a config fails with initializationFailed. A config that fails validation, here
// hopLength 0, raises LSEENDError, and a config missing required keys raises the JSON exception
// instead.
TEST(LSEENDModel, TheConfigMustBeInTheMetadata) {
    kestovy::test::TempDirectory directory;
    auto backend = test::makeLSEENDBackend("lseend-config", test::smallLSEENDMetadata());
    test::writeLSEENDBundle(directory / "none.mlmodelc", "lseend-config", test::smallLSEENDMetadata(), std::nullopt, false);
    try {
        LSEENDModel model(directory / "none.mlmodelc", host::ml::ComputeUnits::cpuOnly);
        FAIL();
    } catch (const LSEENDError& error) {
        EXPECT_EQ(error.errorCase(), LSEENDError::Case::initializationFailed);
        EXPECT_STREQ(error.what(), "No `config` found in model metadata");
    }
    auto bad = test::smallLSEENDMetadata();
    bad.hopLength = 0;
    test::writeLSEENDBundle(directory / "bad.mlmodelc", "lseend-config", test::smallLSEENDMetadata(), bad.encode());
    EXPECT_THROW(LSEENDModel(directory / "bad.mlmodelc", host::ml::ComputeUnits::cpuOnly), LSEENDError);
    test::writeLSEENDBundle(directory / "text.mlmodelc", "lseend-config", test::smallLSEENDMetadata(), "{\"chunk_size\": 1}");
    EXPECT_THROW(LSEENDModel(directory / "text.mlmodelc", host::ml::ComputeUnits::cpuOnly), nlohmann::json::exception);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace sonavera
