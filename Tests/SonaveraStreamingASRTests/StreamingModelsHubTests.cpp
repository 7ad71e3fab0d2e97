// Loading the streaming recognisers' model folders from the cache or, when incomplete,
// from the model hub (a loopback fake serving scripted bundles).

#include "Sonavera/ASR/Parakeet/Streaming/EOU/StreamingEouAsrManager.hpp"
#include "Sonavera/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronAsrManager.hpp"
#include "Sonavera/ASR/Parakeet/Streaming/StreamingModelVariant.hpp"

#include "../SonaveraHubTests/FakeHub.hpp"
#include "ScriptedEouModels.hpp"
#include "Host/ML/MLError.hpp"
#include "Sonavera/Shared/ASRError.hpp"
#include "Sonavera/Shared/AppLogger.hpp"
#include "Sonavera/Shared/DownloadUtils.hpp"
#include "Support/ScopedEnvironment.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

namespace sonavera {
namespace {
namespace KESTOVY_UNITY_ID {

namespace fs = std::filesystem;

// The fixture points the registry URL at the fake hub and the data and cache homes into a
// temporary directory, so downloads and cached models land only there. The offline flag is a
// static setting that outlives each test, so it is cleared both before and after.
class StreamingHubTest : public ::testing::Test {
protected:
    void SetUp() override {
        env.set("REGISTRY_URL", hub.base());
        env.set("XDG_DATA_HOME", (temp.path() / "data").string());
        env.set("XDG_CACHE_HOME", (temp.path() / "cache").string());
        DownloadUtils::setEnforceOffline(false);
    }
    void TearDown() override { DownloadUtils::setEnforceOffline(false); }

    // Every file of `folder` at prefix/<its path> in the hub repository.
    void serveFolder(const std::string& repository, const std::string& prefix, const fs::path& folder) {
        // Non-regular entries are skipped. Each file is served at prefix + "/" + its path relative
        // to `folder`, so the hub repository mirrors the folder's tree.
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            if (!entry.is_regular_file()) continue;
            std::ifstream in(entry.path(), std::ios::binary);
            // Files are read whole and in binary, so their bytes are served unchanged.
            const std::string contents{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
            hub.addFile(repository, prefix + "/" + fs::relative(entry.path(), folder).string(), contents);
        }
    }

    // Requires an exact match with one whole captured line of the category.
    static bool logged(const AppLogger::Capture& capture, const std::string& category, const std::string& line) {
        const auto messages = capture.messages(category);
        return std::find(messages.begin(), messages.end(), line) != messages.end();
    }

    sonavera::test::FakeHub hub;
    kestovy::test::ScopedEnvironment env;
    kestovy::test::TempDirectory temp;
};

// Writes the scripted 160 ms bundle to the folder path the manager checks under base.
TEST_F(StreamingHubTest, EndOfUtteranceModelsLoadFromACompleteCacheAndAreFetchedOtherwise) {
    test::ScriptedEouModels models(StreamingChunkSize::ms160, [](int window) { return std::vector<int>{20 + window}; });
    const fs::path base = temp.path() / "base";
    const fs::path modelFolder = base / "parakeet-eou-streaming" / "160ms";
    models.writeFolder(modelFolder);

    AppLogger::Capture capture;
    StreamingEouAsrManager cached({}, StreamingChunkSize::ms160);
    cached.loadModels(base, std::nullopt);
    // A complete cached folder loads without any hub request and logs its path.
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_TRUE(logged(capture, "StreamingEOU", "Using cached Parakeet EOU models at " + modelFolder.string()));

    // Without its vocabulary the folder counts as missing: the variant's files are fetched.
    fs::remove(modelFolder / "vocab.json");
    // The repository stores the 160 ms variant's files under the "160ms" prefix.
    serveFolder("Orlimar/parakeet-realtime-eou-120m-coreml", "160ms", models.folder());
    host::ml::ModelConfiguration cpu;
    cpu.computeUnits = host::ml::ComputeUnits::cpuOnly;
    StreamingEouAsrManager fetched({}, StreamingChunkSize::ms160);
    // Loading fetches the missing files into the same folder and applies the given configuration.
    fetched.loadModels(base, cpu);
    EXPECT_FALSE(hub.requests().empty());
    EXPECT_TRUE(fs::exists(modelFolder / "vocab.json"));
    EXPECT_TRUE(logged(capture, "StreamingEOU", "Downloading Parakeet EOU models to " + base.string() + "..."));
    EXPECT_EQ(fetched.configuration().computeUnits, host::ml::ComputeUnits::cpuOnly);
    // 2560 samples fill one ms160 window, so finish decodes plan window 0, giving t20.
    AudioPCMBuffer silence(AudioFormat::monoFloat(16000), 2560);
    silence.setFrameLength(2560);
    std::fill(silence.floatChannelData(0), silence.floatChannelData(0) + 2560, 0.0f);
    fetched.appendAudio(silence);
    EXPECT_EQ(fetched.finish(), "t20");

    // Offline, a missing folder fails and loads nothing.
    DownloadUtils::setEnforceOffline(true);
    StreamingEouAsrManager offline({}, StreamingChunkSize::ms320);
    EXPECT_THROW(offline.loadModels(base, std::nullopt), std::exception);
    offline.appendAudio(silence);
    EXPECT_THROW(offline.finish(), ASRError);
}

class NemotronHubTest : public StreamingHubTest {
protected:
    // A variant folder of scripted bundles: loading works, running is not needed here.
    static void writeLoadableFolder(const fs::path& folder) {
        using kestovy::test::writeModelBundle;
        // The sizes agree: 35840 samples are 2240 ms at 16 kHz, 225 mel frames are 35840 / 160 +
        // 1, and the encoder's 233 frames equal total_mel_frames in the metadata.
        writeModelBundle(folder / "preprocessor.mlmodelc", "nemotron-load", {{"audio", {1, 35840}}}, {{"mel", {1, 128, 225}}});
        writeModelBundle(folder / "encoder" / "encoder_int8.mlmodelc", "nemotron-load", {{"mel", {1, 128, 233}}},
                         {{"encoded", {1, 2, 11}}});
        writeModelBundle(folder / "decoder.mlmodelc", "nemotron-load", {{"token", {1, 1}, "int32"}}, {{"decoder_out", {1, 4, 1}}});
        writeModelBundle(folder / "joint.mlmodelc", "nemotron-load", {{"encoder", {1, 2, 1}}}, {{"logits", {1, 1025}}});
        writeModelBundle(folder / "decoder_joint.mlmodelc", "nemotron-load", {{"token", {1, 1}, "int32"}},
                         {{"logits", {1, 1025}}});
        std::ofstream(folder / "tokenizer.json") << R"({"1": "a"})";
        std::ofstream(folder / "metadata.json") << R"({"chunk_ms": 2240, "chunk_mel_frames": 224, "total_mel_frames": 233})";
    }

    // This backend serves the bundles tagged "nemotron-load", copying inputs to outputs, so the
    // bundles load without a real model.
    kestovy::test::ScriptedModelBackend backend{"nemotron-load", kestovy::test::ScriptedModelBackend::copyInputsToOutputs};
};

TEST_F(NemotronHubTest, OnlyTheInt8EncoderDecidesWhetherAFolderIsCached) {
    const fs::path base = temp.path() / "base";
    const fs::path folder = base / "nemotron-streaming" / "1120ms";
    writeLoadableFolder(temp.path() / "full");
    fs::create_directories(folder / "encoder");
    // The folder receives only the encoder subtree, so the preprocessor and the other bundles are
    // absent.
    fs::copy(temp.path() / "full" / "encoder", folder / "encoder", fs::copy_options::recursive);

    StreamingNemotronAsrManager manager(std::nullopt, NemotronChunkSize::ms1120);
    // The int8 encoder makes the folder count as cached, so no download is tried. Loading then
    // fails on the missing preprocessor.
    EXPECT_THROW(manager.loadModels(base, std::nullopt), host::ml::MLError);  // no preprocessor, no download
    EXPECT_TRUE(hub.requests().empty());
    // After the failed load the manager is not ready, so processing throws ASRError.
    EXPECT_THROW(manager.processBufferedAudio(), ASRError);
}

TEST_F(NemotronHubTest, WithoutAChunkSizeTheLongestVariantIsFetchedIntoTheModelCache) {
    writeLoadableFolder(temp.path() / "published");
    // The published 2240 ms variant is served under the "nemotron_coreml_2240ms" prefix.
    serveFolder("Orlimar/nemotron-speech-streaming-en-0.6b-coreml", "nemotron_coreml_2240ms", temp.path() / "published");
    AppLogger::Capture capture;
    // The factory's recogniser is created before the download, and it loads only after the folder
    // exists.
    const auto manager = StreamingModelVariant(StreamingModelVariant::nemotron2240ms).createManager();
    StreamingNemotronAsrManager plain;
    // With no base and no chunk size, the recogniser fetches the 2240 ms variant into the Sonavera
    // models folder under XDG_DATA_HOME.
    plain.loadModels();
    const fs::path models = temp.path() / "data" / "Sonavera" / "Models";
    EXPECT_TRUE(fs::exists(models / "nemotron-streaming" / "2240ms" / "encoder" / "encoder_int8.mlmodelc"));
    EXPECT_TRUE(logged(capture, "NemotronStreaming", "Downloading Nemotron models to " + models.string() + "..."));
    // Once loaded, a drain with nothing pending returns without throwing.
    plain.processBufferedAudio();  // loaded: nothing pending, nothing to do
    EXPECT_EQ(plain.displayName(), "Nemotron 0.6B (2240ms)");

    // The factory's recogniser finds the same folder cached now.
    hub.clearRequests();
    manager->loadModels();
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_TRUE(logged(capture, "NemotronStreaming",
                       "Using cached Nemotron models at " + (models / "nemotron-streaming" / "2240ms").string()));
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace sonavera
