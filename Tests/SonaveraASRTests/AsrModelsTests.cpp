/*
 * Tests AsrModels: per-version constants, compute-unit choice, vocabulary parsing, and loading
 * model sets from a fake hub, a cache or a developer's own folder. Each bundle is a folder holding
 * a coremldata.bin JSON description that names the "asr-hub" backend, and one ScriptedModelBackend
 * answers all of them by copying inputs to outputs. The hub fixture points the registry at a
 * FakeHub and the XDG data and cache variables at a temporary directory. Cache folders and
 * downloads therefore land inside the test's temporary tree, and hub requests can be counted or
 * cleared between steps. The tests cover successful loads, missing or malformed pieces, refusal of
 * the CTC-only version before any request, and loadDirect reading only the folder it is given.
 */
#include "../SonaveraHubTests/FakeHub.hpp"
#include "Sonavera/ASR/Parakeet/SlidingWindow/TDT/AsrModels.hpp"
#include "Sonavera/Shared/AppLogger.hpp"
#include "Support/ScopedEnvironment.hpp"
#include "Support/ScriptedModelBackend.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>

namespace {
namespace KESTOVY_UNITY_ID {

namespace fs = std::filesystem;
using sonavera::AsrModels;
using sonavera::AsrModelsError;
using sonavera::AsrModelVersion;
using sonavera::DownloadUtils;
using sonavera::ParakeetEncoderPrecision;
namespace info = sonavera::AsrModelVersionInfo;

// The smallest description that loads: one float input and one float output, which these tests
// never inspect.
const std::string bundleDescription =
    R"({"backend": "asr-hub", "inputs": [{"name": "x", "shape": [1], "dataType": "float32"}],
        "outputs": [{"name": "y", "shape": [1], "dataType": "float32"}]})";

// The declared shapeRange lets audio_signal take up to 432000 samples; loading requires [1,
// 1...432000], and a fixed [1, 240000] input is refused in MissingPiecesFailWithTheirMessages.
const std::string preprocessorDescription =
    R"({"backend": "asr-hub", "inputs": [{"name": "audio_signal", "shape": [1, 240000], "dataType": "float32",
                                          "shapeRange": [[1, 1], [1, 432000]]},
                                         {"name": "audio_length", "shape": [1], "dataType": "int32"}],
        "outputs": [{"name": "y", "shape": [1], "dataType": "float32"}]})";

// Returns the AsrModelsError that `f` throws, and lets any other exception escape; if nothing is
// thrown it records a failure and returns a placeholder so the caller's checks can still run.
template <class F>
AsrModelsError errorOf(F&& f) {
    try {
        f();
    } catch (const AsrModelsError& error) {
        return error;
    }
    ADD_FAILURE() << "no AsrModelsError";
    return AsrModelsError::loadingFailed("none");
}

TEST(AsrModelVersionTest, PropertiesPerVersion) {
    struct Row {
        AsrModelVersion version;
        std::int64_t blank, layers, hidden;
        bool fused, ctcOnly;
        std::string folder;
    } rows[] = {{AsrModelVersion::v2, 1024, 2, 1024, false, false, "parakeet-tdt-0.6b-v2"},
                {AsrModelVersion::v3, 8192, 2, 1024, false, false, "parakeet-tdt-0.6b-v3"},
                {AsrModelVersion::tdtCtc110m, 1024, 1, 512, true, false, "parakeet-tdt-ctc-110m"},
                {AsrModelVersion::ctcZhCn, 7000, 2, 1024, false, true, "parakeet-ctc-zh-cn"},
                {AsrModelVersion::tdtJa, 3072, 2, 1024, false, false, "parakeet-ja"}};
    for (const auto& r : rows) {
        EXPECT_EQ(info::blankId(r.version), r.blank);
        EXPECT_EQ(info::decoderLayers(r.version), r.layers);
        EXPECT_EQ(info::encoderHiddenSize(r.version), r.hidden);
        EXPECT_EQ(info::hasFusedEncoder(r.version), r.fused);
        EXPECT_EQ(info::isCtcOnly(r.version), r.ctcOnly);
        // The default cache directory ends in the version's own folder name, and the fixture's
        // `models()` takes the parent of these.
        EXPECT_EQ(AsrModels::defaultCacheDirectory(r.version).filename(), r.folder);
        AsrModels models;
        models.version = r.version;
        // Only the fused 110M version lacks a split preprocessor and encoder front end.
        EXPECT_EQ(models.usesSplitFrontend(), !r.fused);
    }
}

// Only whether CI is present matters: set to an empty value, it still selects cpuOnly with no
// low-precision GPU accumulation; unset, passing true gives cpuAndNeuralEngine.
TEST(AsrModelVersionTest, OptimizedConfigurationReadsCI) {
    kestovy::test::ScopedEnvironment env;
    env.set("CI", "");
    EXPECT_EQ(AsrModels::optimizedConfiguration(false).computeUnits, host::ml::ComputeUnits::cpuOnly);
    EXPECT_FALSE(AsrModels::optimizedConfiguration(false).allowLowPrecisionAccumulationOnGPU);
    env.unset("CI");
    EXPECT_EQ(AsrModels::optimizedConfiguration(true).computeUnits, host::ml::ComputeUnits::cpuAndNeuralEngine);
    // An enum value with no name is rendered as "unknown(" + number + ")".
    EXPECT_EQ(sonavera::computeUnitsName(static_cast<host::ml::ComputeUnits>(9)), "unknown(9)");
}

TEST(VocabularyTest, FormsAndFailures) {
    kestovy::test::TempDirectory dir;
    const fs::path folder = dir.path() / "parakeet-tdt-0.6b-v3";
    fs::create_directories(folder);
    // Writes `text` into v3's folder, then loads through the sibling "anything" path; the loader
    // joins that path's parent with v3's folder name, so the file just written is what it reads.
    const auto read = [&](const std::string& text) {
        std::ofstream(folder / "parakeet_vocab.json") << text;
        // Read through a sibling folder: the file comes from the version's own folder.
        return AsrModels::loadVocabulary(dir.path() / "anything", AsrModelVersion::v3);
    };
    // In the array form, each element's index becomes its token id.
    EXPECT_EQ(read(R"(["a", "b", "c"])"), (sonavera::TokenVocabulary{{0, "a"}, {1, "b"}, {2, "c"}}));
    sonavera::AppLogger::Capture capture;
    // An empty array gives an empty vocabulary and only a log line, not an error.
    EXPECT_TRUE(read("[]").empty());
    EXPECT_EQ(capture.messages("AsrModels").back(),
              "Loaded vocabulary with 0 tokens from " + (folder / "parakeet_vocab.json").string());
    // In the object form, keys are parsed as integers: "+5" and "-1" are accepted, while a
    // non-numeric key or one as large as 99999999999 is skipped without an error.
    EXPECT_EQ(read(R"({"0": "x", "+5": "y", "-1": "z", "abc": "w", "99999999999": "big"})"),
              (sonavera::TokenVocabulary{{0, "x"}, {5, "y"}, {-1, "z"}}));
    // Wrong element types give "unexpected format"; broken JSON, or a top level that is neither
    // array nor object, gives "parsing failed"; both are loadingFailed.
    for (auto [text, message] : {std::pair{R"({"0": 1})", "Vocabulary file has unexpected format"},
                                 std::pair{R"(["a", 2])", "Vocabulary file has unexpected format"},
                                 std::pair{R"(["a", )", "Vocabulary parsing failed"},
                                 std::pair{R"("just text")", "Vocabulary parsing failed"}}) {
        // The init-capture binds the current message text into the lambda for this iteration.
        const auto error = errorOf([&, text = text] { read(text); });
        EXPECT_EQ(error.errorCase(), AsrModelsError::Case::loadingFailed);
        EXPECT_EQ(error.message(), message);
    }
    // tdtJa reads vocab.json from the parakeet-ja folder beside the given one; the file is absent
    // there, so the error is modelNotFound and carries that full path.
    const auto missing = errorOf([&] { AsrModels::loadVocabulary(folder, AsrModelVersion::tdtJa); });
    EXPECT_EQ(missing.errorCase(), AsrModelsError::Case::modelNotFound);
    EXPECT_STREQ(missing.what(), ("ASR model 'vocab.json' not found at: " +
                                  (dir.path() / "parakeet-ja" / "vocab.json").string()).c_str());
}

class AsrModelsHubTest : public ::testing::Test {
protected:
    // The registry and both XDG roots are redirected into this test's temporary directory, and
    // offline enforcement is switched off so loads may download.
    void SetUp() override {
        env.set("REGISTRY_URL", hub.base());
        env.set("XDG_DATA_HOME", (temp.path() / "data").string());
        env.set("XDG_CACHE_HOME", (temp.path() / "cache").string());
        DownloadUtils::setEnforceOffline(false);
    }
    // Restores the offline setting after each test so a change made inside a test does not carry
    // over to the next.
    void TearDown() override { DownloadUtils::setEnforceOffline(false); }

    // Publishes each bundle as name/coremldata.bin, giving the Preprocessor bundle its own
    // description; an empty vocabulary name publishes no vocabulary, and any other name gets a
    // two-token array.
    void serve(const std::string& repository, const std::vector<std::string>& bundles, const std::string& vocabulary,
               const std::string& preprocessor = preprocessorDescription) {
        for (const auto& name : bundles) {
            hub.addFile(repository, name + "/coremldata.bin",
                        name == "Preprocessor.mlmodelc" ? preprocessor : bundleDescription);
        }
        if (!vocabulary.empty()) hub.addFile(repository, vocabulary, R"(["a", "b"])");
    }
    // The common models root, taken as the parent of v2's cache folder, so every version's folder
    // sits beneath it.
    fs::path models() const { return AsrModels::defaultCacheDirectory(AsrModelVersion::v2).parent_path(); }

    sonavera::test::FakeHub hub;
    kestovy::test::ScopedEnvironment env;
    kestovy::test::TempDirectory temp;
    kestovy::test::ScriptedModelBackend backend{"asr-hub", kestovy::test::ScriptedModelBackend::copyInputsToOutputs};
};

TEST_F(AsrModelsHubTest, LoadsEachVersionsSetWithItsComputeUnits) {
    // Each version's repository uses its own bundle names: v3 an int4 encoder and a v3 joint, 110M
    // no encoder, and ja renamed decoder and joint.
    serve("Orlimar/parakeet-tdt-0.6b-v2-coreml",
          {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc"},
          "parakeet_vocab.json");
    serve("Orlimar/parakeet-tdt-0.6b-v3-coreml",
          {"Preprocessor.mlmodelc", "EncoderInt4.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"},
          "parakeet_vocab.json");
    serve("Orlimar/parakeet-tdt-ctc-110m-coreml", {"Preprocessor.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc"},
          "parakeet_vocab.json");
    serve("Orlimar/parakeet-0.6b-ja-coreml",
          {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoderv2.mlmodelc", "Jointerv2.mlmodelc"}, "vocab.json");

    sonavera::AppLogger::Capture capture;
    // The cache folder is still empty, so this load fetches the v2 set from the hub before loading
    // it.
    const auto v2 = AsrModels::load(models() / "parakeet-tdt-0.6b-v2", std::nullopt, AsrModelVersion::v2,
                                    ParakeetEncoderPrecision::int8, host::ml::ComputeUnits::cpuAndGPU);
    EXPECT_TRUE(v2.encoder && v2.preprocessor && v2.decoder && v2.joint && !v2.ctcHead);
    // The requested cpuAndGPU reaches only the encoder; the decoder gets cpuAndNeuralEngine and
    // the preprocessor cpuOnly, as the log lines below confirm.
    EXPECT_EQ(v2.decoder->configuration().computeUnits, host::ml::ComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(v2.vocabulary.size(), 2u);
    const auto lines = capture.messages("AsrModels");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Loaded Preprocessor.mlmodelc with compute units: cpuOnly"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Loaded Encoder.mlmodelc with compute units: cpuAndGPU"), lines.end());

    // With no folder given, the default cache is used, and int4 precision selects the EncoderInt4
    // bundle.
    const auto v3 = AsrModels::downloadAndLoad(std::nullopt, std::nullopt, AsrModelVersion::v3,
                                               ParakeetEncoderPrecision::int4);
    EXPECT_EQ(v3.encoder->bundlePath().filename(), "EncoderInt4.mlmodelc");
    // The folder name given does not decide the result: "elsewhere" holds nothing, yet this
    // reports true once v3's cache is complete.
    EXPECT_TRUE(AsrModels::modelsExist(models() / "elsewhere", AsrModelVersion::v3,
                                       ParakeetEncoderPrecision::int4));

    // 110M: no encoder; no CTC head anywhere is a warning, not a failure.
    const auto small = AsrModels::load(models() / "parakeet-tdt-ctc-110m", std::nullopt, AsrModelVersion::tdtCtc110m,
                                       ParakeetEncoderPrecision::int8);
    EXPECT_FALSE(small.encoder);
    EXPECT_FALSE(small.ctcHead);
    // lines() keeps every level, so the warning can be found among the info messages.
    const auto warnings = capture.lines();
    EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [](const auto& line) {
        return line.level == sonavera::AppLogger::Level::warning &&
               line.message.rfind("CTC head model not available: ", 0) == 0;
    }));

    // A local head is taken without asking the hub.
    fs::create_directories(models() / "parakeet-tdt-ctc-110m" / "CtcHead.mlmodelc");
    std::ofstream(models() / "parakeet-tdt-ctc-110m" / "CtcHead.mlmodelc" / "coremldata.bin") << bundleDescription;
    // Clearing the log makes the following check see only requests made by the next load.
    hub.clearRequests();
    const auto headed = AsrModels::load(models() / "parakeet-tdt-ctc-110m", std::nullopt, AsrModelVersion::tdtCtc110m,
                                        ParakeetEncoderPrecision::int8);
    EXPECT_TRUE(headed.ctcHead);
    const auto requests = hub.requests();
    EXPECT_TRUE(std::none_of(requests.begin(), requests.end(), [](const auto& r) {
        return r.path.find("parakeet-ctc-110m-coreml") != std::string::npos;
    }));
    const auto infoLines = capture.messages("AsrModels");
    EXPECT_NE(std::find(infoLines.begin(), infoLines.end(), "[Beta] Loaded CTC head model from local directory"),
              infoLines.end());

    const auto ja = AsrModels::load(models() / "parakeet-ja", std::nullopt, AsrModelVersion::tdtJa,
                                    ParakeetEncoderPrecision::int8);
    EXPECT_EQ(ja.decoder->bundlePath().filename(), "Decoderv2.mlmodelc");
    // A differently cased folder name is still accepted as holding the ja set.
    EXPECT_TRUE(AsrModels::modelsExist(models() / "PARAKEET-JA"));

    // A complete cache: nothing is fetched again.
    hub.clearRequests();
    // A complete cache is returned as it is, and the hub receives no file requests.
    EXPECT_EQ(AsrModels::download(models() / "parakeet-ja", false, AsrModelVersion::tdtJa, ParakeetEncoderPrecision::int8),
              models() / "parakeet-ja");
    EXPECT_EQ(hub.fileRequestCount(), 0u);
    // isModelValid checks the version's default cache folder, which the ja load above has filled.
    EXPECT_TRUE(AsrModels::isModelValid(AsrModelVersion::tdtJa, ParakeetEncoderPrecision::int8));
}

TEST_F(AsrModelsHubTest, MissingPiecesFailWithTheirMessages) {
    // No vocabulary is published, so the load fails on it and the message is just the file's name.
    serve("Orlimar/parakeet-tdt-0.6b-v2-coreml",
          {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc"}, "");
    const auto noVocabulary = errorOf([&] {
        AsrModels::load(models() / "parakeet-tdt-0.6b-v2", std::nullopt, AsrModelVersion::v2,
                        ParakeetEncoderPrecision::int8);
    });
    EXPECT_EQ(noVocabulary.errorCase(), AsrModelsError::Case::modelNotFound);
    EXPECT_EQ(noVocabulary.message(), "parakeet_vocab.json");
    // A folder with every bundle but no vocabulary is not counted as present.
    EXPECT_FALSE(AsrModels::modelsExist(models() / "parakeet-tdt-0.6b-v2"));

    // The v3 joint is required by name: a repository without it cannot serve it.
    serve("Orlimar/parakeet-tdt-0.6b-v3-coreml", {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc"},
          "parakeet_vocab.json");
    EXPECT_ANY_THROW(AsrModels::load(models() / "parakeet-tdt-0.6b-v3", std::nullopt, AsrModelVersion::v3,
                                     ParakeetEncoderPrecision::int8));

    // A preprocessor of one fixed length cannot take the longer windows.
    const std::string fixed =
        R"({"backend": "asr-hub", "inputs": [{"name": "audio_signal", "shape": [1, 240000], "dataType": "float32"}],
            "outputs": [{"name": "y", "shape": [1], "dataType": "float32"}]})";
    serve("Orlimar/parakeet-0.6b-ja-coreml",
          {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoderv2.mlmodelc", "Jointerv2.mlmodelc"}, "vocab.json", fixed);
    EXPECT_EQ(errorOf([&] {
                  AsrModels::load(models() / "parakeet-ja", std::nullopt, AsrModelVersion::tdtJa,
                                  ParakeetEncoderPrecision::int8);
              }).message(),
              "Preprocessor input \"audio_signal\" must take [1, 1...432000]; the model declares [1, 240000] (model "
              "bundle " + (models() / "parakeet-ja" / "Preprocessor.mlmodelc").string() + ")");

    hub.clearRequests();
    // Both CTC-only refusals happen before any hub request, as the empty request list below
    // confirms.
    const auto download = errorOf([] {
        AsrModels::download(std::nullopt, false, AsrModelVersion::ctcZhCn, ParakeetEncoderPrecision::int8);
    });
    EXPECT_STREQ(download.what(), "Failed to download ASR models: CTC-only model ctcZhCn must be downloaded via its "
                                  "dedicated model class (e.g., CtcZhCnModels)");
    const auto load = errorOf([&] {
        AsrModels::load(models(), std::nullopt, AsrModelVersion::ctcZhCn, ParakeetEncoderPrecision::int8);
    });
    EXPECT_STREQ(load.what(), "Failed to load ASR models: CTC-only model ctcZhCn must be loaded via its dedicated "
                              "manager class (e.g., CtcZhCnManager)");
    EXPECT_TRUE(hub.requests().empty());
    // v2's cache still lacks its vocabulary from the first step, so it is not valid.
    EXPECT_FALSE(AsrModels::isModelValid(AsrModelVersion::v2, ParakeetEncoderPrecision::int8));
}

// A developer's own folder, named as they like, beside a cache folder of the same version:
// the direct load reads theirs and nothing else, and asks no hub.
TEST_F(AsrModelsHubTest, LoadDirectReadsTheFolderGivenAsItIs) {
    const auto writeBundle = [](const fs::path& bundle, const std::string& description) {
        fs::create_directories(bundle);
        std::ofstream(bundle / "coremldata.bin") << description;
    };
    // Builds an encoder description whose "encoder" output has the given shape, so the width check
    // can be exercised.
    const auto encoder = [](const std::string& shape) {
        return R"({"backend": "asr-hub", "inputs": [{"name": "x", "shape": [1], "dataType": "float32"}],
                   "outputs": [{"name": "encoder", "shape": )" + shape + R"(, "dataType": "float32"},
                               {"name": "encoder_length", "shape": [1], "dataType": "int32"}]})";
    };
    const fs::path mine = models() / "mine";
    const fs::path cached = models() / "parakeet-tdt-0.6b-v2";
    // Identical bundles go into both folders; only the vocabularies differ, so the result shows
    // which folder was read.
    for (const fs::path& folder : {mine, cached}) {
        writeBundle(folder / "Preprocessor.mlmodelc", preprocessorDescription);
        writeBundle(folder / "Encoder.mlmodelc", encoder("[1, 1024, 188]"));
        writeBundle(folder / "Decoder.mlmodelc", bundleDescription);
        writeBundle(folder / "JointDecision.mlmodelc", bundleDescription);
    }
    std::ofstream(mine / "parakeet_vocab.json") << R"(["mine", "too"])";
    std::ofstream(cached / "parakeet_vocab.json") << R"(["cached"])";

    const auto models = AsrModels::loadDirect(mine, AsrModelVersion::v2);
    EXPECT_EQ(models.vocabulary, (sonavera::TokenVocabulary{{0, "mine"}, {1, "too"}}));
    EXPECT_EQ(models.encoder->bundlePath(), mine / "Encoder.mlmodelc");
    EXPECT_EQ(models.joint->bundlePath(), mine / "JointDecision.mlmodelc");
    // loadDirect still gives the preprocessor cpuOnly, as the hub route does.
    EXPECT_EQ(models.preprocessor->configuration().computeUnits, host::ml::ComputeUnits::cpuOnly);
    EXPECT_FALSE(models.ctcHead);
    // The cache route's vocabulary reader, by contrast, reads the version's folder beside.
    EXPECT_EQ(AsrModels::loadVocabulary(mine, AsrModelVersion::v2), (sonavera::TokenVocabulary{{0, "cached"}}));

    struct Failure {
        const char* name;
        std::function<void()> damage;
        AsrModelsError::Case expected;
        std::string text;
    };
    const std::vector<Failure> failures = {
        {"missing decoder", [&] { fs::remove_all(mine / "Decoder.mlmodelc"); }, AsrModelsError::Case::modelNotFound,
         "ASR model 'Decoder.mlmodelc' not found at: " + (mine / "Decoder.mlmodelc").string()},
        {"missing vocabulary", [&] { fs::remove(mine / "parakeet_vocab.json"); }, AsrModelsError::Case::modelNotFound,
         "ASR model 'parakeet_vocab.json' not found at: " + (mine / "parakeet_vocab.json").string()},
        {"encoder of another width",
         [&] {
             fs::remove_all(mine / "Encoder.mlmodelc");
             writeBundle(mine / "Encoder.mlmodelc", encoder("[1, 512, 188]"));
         },
         AsrModelsError::Case::loadingFailed,
         "Failed to load ASR models: Output \"encoder\" must be [1, 1024, frames] or [1, frames, 1024] for v2; the "
         "model declares [1, 512, 188] (model bundle " + (mine / "Encoder.mlmodelc").string() + ")"},
    };
    // Each failure copies `mine` aside, damages it, loads, then restores it, so every case starts
    // from the intact folder.
    for (const auto& failure : failures) {
        const fs::path saved = temp.path() / "saved";
        fs::copy(mine, saved, fs::copy_options::recursive);
        failure.damage();
        const auto error = errorOf([&] { AsrModels::loadDirect(mine, AsrModelVersion::v2); });
        EXPECT_EQ(error.errorCase(), failure.expected) << failure.name;
        EXPECT_EQ(std::string(error.what()), failure.text) << failure.name;
        fs::remove_all(mine);
        fs::rename(saved, mine);
    }
    // A width the cache route is given is refused the same way, naming the cached bundle.
    fs::remove_all(cached / "Encoder.mlmodelc");
    // [1, 188, 640] matches neither accepted layout, [1, 1024, frames] or [1, frames, 1024].
    writeBundle(cached / "Encoder.mlmodelc", encoder("[1, 188, 640]"));
    const auto cachedWidth = errorOf([&] {
        AsrModels::load(cached, std::nullopt, AsrModelVersion::v2, ParakeetEncoderPrecision::int8);
    });
    EXPECT_NE(std::string(cachedWidth.what()).find("(model bundle " + (cached / "Encoder.mlmodelc").string() + ")"),
              std::string::npos)
        << cachedWidth.what();
    // No step of this test, direct load or cache load, asked the hub for anything.
    EXPECT_TRUE(hub.requests().empty());
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
