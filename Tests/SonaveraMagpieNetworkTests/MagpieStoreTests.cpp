/*
 * Tests how MagpieModelStore assembles its models from a local cache, with missing pieces fetched
 * from a fake hub. The fixture builds the file list from two test repositories (one with a v3
 * codec, one with v4), so a cache can hold both codec variants. publish and placeLocally then put
 * subsets of those files on the hub or on disk. Tests cover the codec fallback order and the
 * compute units chosen for each model. They also cover the legacy codec being required when no
 * chunked codec loads, and a failed text encoder stopping the load before the decoder step.
 */
#include "MagpieTestRepository.hpp"

#include "FakeHub.hpp"
#include "Sonavera/Shared/AppLogger.hpp"
#include "Sonavera/Shared/DownloadUtils.hpp"
#include "Sonavera/TTS/Magpie/Assets/MagpieModelStore.hpp"
#include "Support/ScopedEnvironment.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace {
namespace KESTOVY_UNITY_ID {

namespace fs = std::filesystem;
using namespace sonavera;
using host::ml::ComputeUnits;
using sonavera::test::FakeHub;

const std::string hubRepo = "Orlimar/magpie-tts-multilingual-357m-coreml";

class MagpieStore : public testing::Test {
protected:
    void SetUp() override {
        env.set("REGISTRY_URL", hub.base());
        for (const char* name : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN"}) env.unset(name);
        DownloadUtils::setEnforceOffline(false);
    }
    // The test repository's files, with a fp32Pal codec beside the fp32 one, less the
    // named top-level entries.
    std::vector<std::pair<std::string, fs::path>> repositoryFiles(const std::vector<std::string>& without) const {
        // Pairs of (path relative to the repository, source file).
        std::vector<std::pair<std::string, fs::path>> files;
        for (const auto* codec : {"nanocodec_decoder_v3.mlmodelc", "nanocodec_decoder_v4.mlmodelc"}) {
            magpie_test::RepositoryOptions options;
            options.codecFile = codec;
            const fs::path repo = magpie_test::sharedRepository(options);
            for (const auto& entry : fs::recursive_directory_iterator(repo)) {
                if (!entry.is_regular_file()) continue;
                const std::string path = fs::relative(entry.path(), repo).generic_string();
                const auto top = path.substr(0, path.find('/'));
                // From each repository, codec folders other than the one it was built with are
                // skipped.
                const bool codecOfOther = top.rfind("nanocodec", 0) == 0 && top != codec;
                // From the v4 repository, only its codec folder is taken, because every other file
                // already came from the v3 repository.
                const bool repeated = std::string(codec).find("v4") != std::string::npos && top.rfind("nanocodec", 0) != 0;
                if (codecOfOther || repeated || std::find(without.begin(), without.end(), top) != without.end()) continue;
                files.emplace_back(path, entry.path());
            }
        }
        return files;
    }
    void publish(const std::vector<std::string>& without) {
        for (const auto& [path, file] : repositoryFiles(without)) hub.addFile(hubRepo, path, kestovy::test::readFile(file));
    }
    void placeLocally(const std::vector<std::string>& without) {
        for (const auto& [path, file] : repositoryFiles(without)) {
            // Parent folders are created first, because copy_file does not create them.
            fs::create_directories((cache.path() / "magpie-tts" / path).parent_path());
            fs::copy_file(file, cache.path() / "magpie-tts" / path);
        }
    }
    MagpieModelStore store(ComputeUnits units, MagpieNanocodecPrecision precision) const {
        // Only English is requested, so only the English tokenizer is needed.
        return MagpieModelStore(cache.path(), units, {MagpieLanguage::english}, precision);
    }
    static std::vector<std::string> lines(const AppLogger::Capture& capture, AppLogger::Level level) {
        std::vector<std::string> found;
        for (const auto& line : capture.lines()) {
            if (line.category == "MagpieModelStore" && line.level == level) found.push_back(line.message);
        }
        return found;
    }

    FakeHub hub;
    kestovy::test::ScopedEnvironment env;
    kestovy::test::TempDirectory cache;
};

TEST_F(MagpieStore, FallsBackThroughTheCodecVariantsInOrder) {
    // The optional prefill model comes from the hub; the rest is in the cache already.
    placeLocally({"decoder_prefill.mlmodelc"});
    publish({});
    AppLogger::Capture capture;
    auto s = store(ComputeUnits::all, MagpieNanocodecPrecision::fp16);
    s.loadIfNeeded();
    EXPECT_EQ(lines(capture, AppLogger::Level::notice),
              std::vector<std::string>{"Optional model nanocodec_decoder_v2.mlmodelc not present; skipping"});
    EXPECT_EQ(lines(capture, AppLogger::Level::warning),
              std::vector<std::string>{"Requested fp16 nanocodec absent; trying fp32Pal (nanocodec_decoder_v4.mlmodelc)"});
    EXPECT_EQ(s.nanocodecDecoder()->bundlePath().filename(), "nanocodec_decoder_v4.mlmodelc");
    // The codec runs on the CPU only, and the decoder step on CPU and Neural Engine, even though
    // all units were requested. The text encoder and prefill model use the requested units.
    EXPECT_EQ(s.nanocodecDecoder()->configuration().computeUnits, ComputeUnits::cpuOnly);
    EXPECT_EQ(s.textEncoder()->configuration().computeUnits, ComputeUnits::all);
    EXPECT_EQ(s.decoderStep()->configuration().computeUnits, ComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(s.decoderPrefill()->configuration().computeUnits, ComputeUnits::all);
    EXPECT_EQ(s.constants()->config.dModel, magpie_test::testDModel);
    EXPECT_EQ(s.localTransformer()->numCodebooks, magpie_test::testCodebooks);
    const auto info = lines(capture, AppLogger::Level::info);
    EXPECT_TRUE(std::any_of(info.begin(), info.end(), [](const std::string& m) {
        return m.rfind("Magpie models loaded in ", 0) == 0 && m.ends_with("s (prefill present)");
    }));

    EXPECT_FALSE(hub.requests().empty());
    hub.clearRequests();
    // A second loadIfNeeded finds everything loaded and sends no hub requests.
    s.loadIfNeeded();
    EXPECT_TRUE(hub.requests().empty());
    s.unload();
    // After unload every model accessor throws, while repoDir still reports the cache folder.
    EXPECT_THROW(s.textEncoder(), MagpieError);
    EXPECT_THROW(s.constants(), MagpieError);
    EXPECT_EQ(s.repoDir(), cache.path() / "magpie-tts");
}

TEST_F(MagpieStore, ComputeUnitsFollowEachModelsRule) {
    placeLocally({});
    const struct {
        ComputeUnits requested;
        MagpieNanocodecPrecision precision;
        ComputeUnits step;
        ComputeUnits codec;
    } cases[] = {
        {ComputeUnits::all, MagpieNanocodecPrecision::fp32, ComputeUnits::cpuAndNeuralEngine, ComputeUnits::cpuOnly},
        {ComputeUnits::cpuOnly, MagpieNanocodecPrecision::fp32, ComputeUnits::cpuOnly, ComputeUnits::cpuOnly},
    };
    for (const auto& c : cases) {
        AppLogger::Capture capture;
        auto s = store(c.requested, c.precision);
        s.loadIfNeeded();
        EXPECT_TRUE(lines(capture, AppLogger::Level::warning).empty());
        EXPECT_EQ(s.textEncoder()->configuration().computeUnits, c.requested);
        EXPECT_EQ(s.decoderStep()->configuration().computeUnits, c.step);
        EXPECT_EQ(s.nanocodecDecoder()->configuration().computeUnits, c.codec);
        EXPECT_EQ(s.decoderPrefill()->configuration().computeUnits, c.requested);
    }
}

TEST_F(MagpieStore, WithoutAnyLoadableCodecTheLegacyOneIsRequired) {
    // With v4 and the prefill model left out, and v3 made unloadable below, no chunked codec can
    // load.
    placeLocally({"nanocodec_decoder_v4.mlmodelc", "decoder_prefill.mlmodelc"});
    // The fp32 codec is there by name but does not load.
    fs::remove(cache.path() / "magpie-tts" / "nanocodec_decoder_v3.mlmodelc" / "coremldata.bin");
    AppLogger::Capture capture;
    auto s = store(ComputeUnits::all, MagpieNanocodecPrecision::fp32);
    try {
        s.loadIfNeeded();
        FAIL();
    } catch (const MagpieError& error) {
        EXPECT_EQ(error.code(), MagpieError::Code::modelFileNotFound);
        // Falling back to the legacy codec makes it mandatory, so its absence is a missing-file
        // error, not a corruption.
        EXPECT_STREQ(error.what(), "Magpie model file not found: nanocodec_decoder.mlmodelc");
    }
    EXPECT_EQ(lines(capture, AppLogger::Level::notice).back(),
              "No chunked nanocodec (v2/v3/v4) present; falling back to legacy monolithic CPU-only "
              "nanocodec_decoder.mlmodelc (audibly noisy)");
    const auto warnings = lines(capture, AppLogger::Level::warning);
    // The first warning reports the v3 load failure, and the third reports the attempt to fall
    // back to fp16 (v2).
    ASSERT_EQ(warnings.size(), 3U);
    EXPECT_EQ(warnings[0].rfind("Failed to load optional nanocodec_decoder_v3.mlmodelc: ", 0), 0U);
    EXPECT_EQ(warnings[2], "Requested fp32 nanocodec absent; trying fp16 (nanocodec_decoder_v2.mlmodelc)");

    // The legacy codec serves on the CPU; without a prefill model the store says so.
    fs::copy(magpie_test::sharedRepository({}) / "nanocodec_decoder_v3.mlmodelc",
             cache.path() / "magpie-tts" / "nanocodec_decoder.mlmodelc", fs::copy_options::recursive);
    AppLogger::Capture second;
    auto again = store(ComputeUnits::all, MagpieNanocodecPrecision::fp32);
    again.loadIfNeeded();
    EXPECT_EQ(again.nanocodecDecoder()->bundlePath().filename(), "nanocodec_decoder.mlmodelc");
    EXPECT_EQ(again.nanocodecDecoder()->configuration().computeUnits, ComputeUnits::cpuOnly);
    // The prefill model was neither placed nor published, so the store loads without it and its
    // accessor throws.
    EXPECT_FALSE(again.hasDecoderPrefill());
    EXPECT_THROW(again.decoderPrefill(), MagpieError);
    const auto info = lines(second, AppLogger::Level::info);
    EXPECT_TRUE(std::any_of(info.begin(), info.end(), [](const std::string& m) { return m.ends_with("s (prefill absent)"); }));
}

TEST_F(MagpieStore, ACorruptTextEncoderFailsBeforeTheDecoderStepIsLoaded) {
    placeLocally({});
    // An empty text_encoder.mlmodelc folder makes the text encoder load as corrupted.
    fs::remove_all(cache.path() / "magpie-tts" / "text_encoder.mlmodelc");
    fs::create_directories(cache.path() / "magpie-tts" / "text_encoder.mlmodelc");
    // The decoder step is damaged too, but the error names the text encoder, and decoderStep still
    // throws because loading stopped first.
    fs::remove_all(cache.path() / "magpie-tts" / "decoder_step.mlmodelc" / "coremldata.bin");
    auto s = store(ComputeUnits::all, MagpieNanocodecPrecision::fp32);
    try {
        s.loadIfNeeded();
        FAIL();
    } catch (const MagpieError& error) {
        EXPECT_EQ(error.code(), MagpieError::Code::corruptedModel);
        EXPECT_EQ(std::string(error.what()).rfind("Magpie model appears corrupted: text_encoder.mlmodelc (", 0), 0U);
    }
    EXPECT_THROW(s.decoderStep(), MagpieError);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
