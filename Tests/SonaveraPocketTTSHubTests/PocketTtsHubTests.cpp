/*
 * Tests the PocketTTS downloader and model store against a fake hub. repositorySource builds one
 * pack per process: TorchScript bundles whose per-layer outputs have scrambled names, constants, a
 * voice file and stray files. SetUp publishes each of those files plus a Mimi encoder description,
 * and points the cache home below a plain file, so only the explicit cache root can hold anything.
 * Tests download packs per precision, reuse a cached pack and backfill one constant, fetch voices
 * by cleaned name, and check the skip rules and pre-load errors. They also follow the store
 * through loading, key discovery, voice caching, encoder cloning and a failed discovery.
 */
#include "Sonavera/TTS/PocketTTS/Assets/PocketTtsResourceDownloader.hpp"
#include "Sonavera/TTS/PocketTTS/Pipeline/PocketTtsModelStore.hpp"

#include "FakeHub.hpp"
#include "Host/ML/TorchScriptWriter.hpp"
#include "PocketTtsEncoderFixture.hpp"
#include "PocketTtsFixtures.hpp"
#include "Sonavera/Shared/AppLogger.hpp"
#include "Host/Net/HttpClient.hpp"
#include "Sonavera/Shared/AssetDownloader.hpp"
#include "Support/ScopedEnvironment.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>

namespace {
namespace KESTOVY_UNITY_ID {

namespace fs = std::filesystem;
using namespace sonavera;
using namespace pockettts::test;
using nlohmann::json;
using sonavera::test::FakeHub;
using Strings = std::vector<std::string>;

// Repository and pack path under which the hub serves the files; the same pack path reappears
// below the cache root.
const std::string repo = "Orlimar/pocket-tts-coreml";
const std::string packPath = "v2.1/english";

// A feature description with a name, a shape and the float32 type, as the bundle descriptions list
// them.
json feature(const std::string& name, std::vector<std::int64_t> shape) {
    return json{{"name", name}, {"shape", shape}, {"dataType", "float32"}};
}

// A TorchScript bundle: loading checks forward's arguments against the inputs; the
// outputs only need their descriptions here. One network per argument list, compiled once.
void writeNetworkBundle(const fs::path& bundle, const json& inputs, const json& outputs) {
    // This map is static across all calls and keyed by the joined argument list. Each forward
    // signature is therefore written with writeTorchScriptNetwork only once per process, and its
    // bytes are reused.
    static std::map<std::string, std::string> networks;
    std::string arguments;
    for (const auto& input : inputs) arguments += ", " + input["name"].get<std::string>();
    auto& network = networks[arguments];
    if (network.empty()) {
        const kestovy::test::TempDirectory scratch;
        // forward takes the inputs in order and returns x, so every input list here must include
        // x.
        host::ml::writeTorchScriptNetwork(scratch / "model.pt", "def forward(self" + arguments + "):\n    return x\n");
        network = kestovy::test::readFile(scratch / "model.pt");
    }
    writeBytes(bundle / "model.pt", network);
    // The description names the torchscript backend and the network file, next to the input and
    // output features.
    std::ofstream(bundle / "coremldata.bin")
        << json{{"backend", "torchscript"}, {"network", "model.pt"}, {"inputs", inputs}, {"outputs", outputs}}.dump();
}

// Per-layer outputs under scrambled names, layer 5 first.
json layerOutputs(bool flowlm) {
    json outputs = json::array();
    // Layer i gets new_cache_{2i+1}_v{40-i} and step_pos_i, so layer 5 comes first as
    // new_cache_11_v35.
    for (int i = 5; i >= 0; --i) {
        outputs.push_back(feature("new_cache_" + std::to_string(2 * i + 1) + "_v" + std::to_string(40 - i), {2, 1, 512, 16, 64}));
        outputs.push_back(feature("step_pos_" + std::to_string(i), {1}));
    }
    outputs.push_back(feature("hidden_state", {1, 1, 1024}));
    // Only the FlowLM step networks end with an end-of-speech output.
    if (flowlm) outputs.push_back(feature("eos_out", {1, 1, 1}));
    return outputs;
}

// The repository as the hub holds it, written once.
const fs::path& repositorySource() {
    // These are function statics: the folder and its contents are made on the first call, once per
    // process, and every test shares them.
    static const kestovy::test::TempDirectory folder;
    static const bool written = [] {
        const fs::path pack = folder / packPath;
        const json x = json::array({feature("x", {1})});
        // Both FlowLM step variants are published, and a download keeps only the one its precision
        // uses.
        writeNetworkBundle(pack / "cond_prefill.mlmodelc", x, layerOutputs(false));
        writeNetworkBundle(pack / "flowlm_step.mlmodelc", x, layerOutputs(true));
        writeNetworkBundle(pack / "flowlm_stepv2.mlmodelc", x, layerOutputs(true));
        writeNetworkBundle(pack / "flow_decoder_fused.mlmodelc", x, json::array({feature("velocity", {1, 32})}));
        // The Mimi decoder has attn0_offset as both an input and an output, while the outputs for
        // x carry other names.
        writeNetworkBundle(
            pack / "mimi_decoder.mlmodelc",
            json::array({feature("latent", {1, 32}), feature("attn0_offset", {1}), feature("x", {1, 4, 2})}),
            json::array({feature("frame", {1, 1, 1920}), feature("attn0_offset", {1}), feature("var_9", {1, 4, 2}),
                         feature("var_3", {1, 4, 2})}));
        // writeConstants supplies the constants, bos_before_voice.bin among them; cachePack
        // deletes that file from its copy on request.
        writeConstants(pack, 3);
        // The tests later read this voice back as six layers with a cache length of 2.
        writeBytes(pack / "constants_bin" / "alba.safetensors", voiceFile(6, 2));
        // These four are files the downloader must skip: verify.wav, a constants folder, a package
        // and a .DS_Store.
        writeBytes(pack / "verify.wav", "RIFF");
        writeBytes(pack / "constants" / "old.bin", "old");
        writeBytes(pack / "flowlm_step.mlpackage" / "Manifest.json", "{}");
        writeBytes(pack / "constants_bin" / ".DS_Store", "x");
        return true;
    }();
    (void)written;
    return folder.path();
}

class PocketTtsHub : public testing::Test {
protected:
    void SetUp() override {
        env.set("REGISTRY_URL", hub.base());
        // The token variables are cleared so that none from the host environment reaches the fake
        // hub.
        for (const char* name : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN"}) env.unset(name);
        // The synthesis cache cannot be made: every call here must use the given root.
        writeBytes(cache / "blocker", "");
        env.set("XDG_CACHE_HOME", (cache / "blocker" / "cache").string());
        DownloadUtils::setEnforceOffline(false);
        const fs::path source = repositorySource();
        // Every regular file is served at its path relative to the source, written with forward
        // slashes.
        for (const auto& entry : fs::recursive_directory_iterator(source)) {
            if (!entry.is_regular_file()) continue;
            std::ifstream in(entry.path(), std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            hub.addFile(repo, fs::relative(entry.path(), source).generic_string(), bytes);
        }
        // The encoder bundle is kept apart from the pack, and only its description is served, at
        // the repository root.
        encoder.writeBundle(encoderSource / "mimi_encoderv2.mlmodelc");
        hub.addFile(repo, "mimi_encoderv2.mlmodelc/coremldata.bin",
                    kestovy::test::readFile(encoderSource / "mimi_encoderv2.mlmodelc" / "coremldata.bin"));
    }
    // Where the English pack ends up under the test's cache root.
    fs::path root() const { return cache.path() / "Models" / "pocket-tts" / packPath; }
    // The repository's pack as a complete cache, both FlowLM variants included.
    void cachePack(bool withBosBeforeVoice) {
        fs::create_directories(root());
        fs::copy(repositorySource() / packPath, root(), fs::copy_options::recursive);
        // alba.safetensors is always removed so that the voice tests must fetch it.
        // bos_before_voice.bin is kept only on request, to exercise the backfill.
        fs::remove(root() / "constants_bin" / "alba.safetensors");
        if (!withBosBeforeVoice) fs::remove(root() / "constants_bin" / "bos_before_voice.bin");
    }
    std::size_t requestsFor(const std::string& suffix) const {
        const auto requests = hub.requests();
        return static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(), [&](const auto& r) {
            return r.path.ends_with(suffix);
        }));
    }

    FakeHub hub;
    kestovy::test::ScopedEnvironment env;
    kestovy::test::TempDirectory cache;
    kestovy::test::TempDirectory encoderSource;
    ScriptedEncoder encoder{"pocket-hub-encoder", true};
};

TEST_F(PocketTtsHub, DownloadsAPackKeepingOnlyThePrecisionsStepModel) {
    struct Case {
        PocketTtsPrecision precision;
        std::string kept;
        std::string removed;
    };
    // int8 keeps the v2 step model and fp16 keeps the plain one. Models is cleared between cases,
    // so each case is a fresh download.
    for (const Case& c : {Case{PocketTtsPrecision::int8, "flowlm_stepv2.mlmodelc", "flowlm_step.mlmodelc"},
                          Case{PocketTtsPrecision::fp16, "flowlm_step.mlmodelc", "flowlm_stepv2.mlmodelc"}}) {
        fs::remove_all(cache / "Models");
        AppLogger::Capture capture;
        int progressCalls = 0;
        const auto folder = PocketTtsResourceDownloader::ensureModels(PocketTtsLanguage::english, cache.path(), c.precision,
                                                                      [&](const auto&) { ++progressCalls; });
        EXPECT_EQ(folder, root());
        EXPECT_TRUE(fs::exists(folder / c.kept / "model.pt"));
        EXPECT_FALSE(fs::exists(folder / c.removed));
        EXPECT_TRUE(fs::exists(folder / "constants_bin" / "bos_before_voice.bin"));
        // The stray files never reach the pack, and the unused step variant is removed after the
        // download and logged.
        for (const char* skipped : {"verify.wav", "constants", "flowlm_step.mlpackage", "constants_bin/.DS_Store"}) {
            EXPECT_FALSE(fs::exists(folder / skipped)) << skipped;
        }
        EXPECT_GT(progressCalls, 0);
        const auto messages = capture.messages("PocketTtsResourceDownloader");
        EXPECT_NE(std::find(messages.begin(), messages.end(), "Removed unused PocketTTS variant on disk: " + c.removed),
                  messages.end());
    }
}

TEST_F(PocketTtsHub, FindsACachedPackAndBackfillsOnlyThePrefillConstant) {
    // Both step variants are on disk but bos_before_voice.bin is not. The cache is accepted as
    // found without any progress call, and the only request fetches that constant.
    cachePack(false);
    AppLogger::Capture capture;
    int progressCalls = 0;
    EXPECT_EQ(PocketTtsResourceDownloader::ensureModels(PocketTtsLanguage::english, cache.path(),
                                                        PocketTtsPrecision::int8, [&](const auto&) { ++progressCalls; }),
              root());
    EXPECT_EQ(progressCalls, 0);
    EXPECT_TRUE(fs::exists(root() / "flowlm_step.mlmodelc"));
    EXPECT_TRUE(fs::exists(root() / "flowlm_stepv2.mlmodelc"));
    ASSERT_EQ(hub.requests().size(), 1u);
    EXPECT_EQ(hub.requests()[0].path, "/" + repo + "/resolve/main/" + packPath + "/constants_bin/bos_before_voice.bin");
    EXPECT_EQ(fs::file_size(root() / "constants_bin" / "bos_before_voice.bin"), 4096u);
    EXPECT_EQ(capture.messages("PocketTtsResourceDownloader").front(), "PocketTTS english (int8) models found in cache");

    // A refused backfill is only a warning.
    fs::remove(root() / "constants_bin" / "bos_before_voice.bin");
    // ensureModels must still return the root while the hub answers 404 for the constant.
    hub.overrideFile(repo, packPath + "/constants_bin/bos_before_voice.bin", {404, "missing"});
    AppLogger::Capture warnings;
    EXPECT_EQ(PocketTtsResourceDownloader::ensureModels(PocketTtsLanguage::english, cache.path(), PocketTtsPrecision::fp16),
              root());
    bool warned = false;
    for (const auto& line : warnings.lines()) {
        // The warning wraps the download error's own text inside a fixed explanation.
        warned |= line.level == AppLogger::Level::warning &&
                  line.message ==
                      "Failed to backfill bos_before_voice.bin for english: Unexpected response (status 404) while "
                      "downloading bos_before_voice.bin (english). Cloned-voice v1 prefill will fail until this file is "
                      "available; shipped snapshot voices are unaffected.";
    }
    EXPECT_TRUE(warned);
    EXPECT_FALSE(fs::exists(root() / "constants_bin" / "bos_before_voice.bin"));

    // An answer beyond the constant's size cap is refused before anything is written.
    hub.overrideFile(repo, packPath + "/constants_bin/bos_before_voice.bin",
                     {200, std::string(PocketTtsResourceDownloader::maxBosBeforeVoiceBytes + 1, 'x'), "application/octet-stream"});
    try {
        // Called directly, the size check's NetError reaches the test with code tooLarge, and no
        // file is left behind.
        PocketTtsResourceDownloader::ensureBosBeforeVoice(PocketTtsLanguage::english, root());
        ADD_FAILURE() << "an oversized constant was written";
    } catch (const host::NetError& error) {
        EXPECT_EQ(error.code(), host::NetErrorCode::tooLarge);
    }
    EXPECT_FALSE(fs::exists(root() / "constants_bin" / "bos_before_voice.bin"));
}

TEST_F(PocketTtsHub, FetchesVoicesByTheirCleanName) {
    cachePack(true);
    // ../alba. is cleaned to alba before the hub is asked, and the voice loads with a cache
    // snapshot of six layers.
    const PocketTtsVoiceData voice = PocketTtsResourceDownloader::ensureVoice("../alba.", PocketTtsLanguage::english, root());
    ASSERT_TRUE(voice.cacheSnapshot);
    EXPECT_EQ(voice.cacheSnapshot->layers.size(), 6u);
    EXPECT_TRUE(fs::exists(root() / "constants_bin" / "alba.safetensors"));
    hub.clearRequests();
    // Once the file exists, the same voice is served from disk without any request.
    PocketTtsResourceDownloader::ensureVoice("alba", PocketTtsLanguage::english, root());
    EXPECT_TRUE(hub.requests().empty());

    // mar.ius is cleaned to marius. The hub's 403 surfaces as an AssetDownloader error carrying
    // its status and description, and no file is kept.
    hub.overrideFile(repo, packPath + "/constants_bin/marius.safetensors", {403, "no"});
    try {
        PocketTtsResourceDownloader::ensureVoice("mar.ius", PocketTtsLanguage::english, root());
        ADD_FAILURE() << "a refused voice loaded";
    } catch (const AssetDownloader::Error& error) {
        EXPECT_EQ(error.statusCode(), 403);
        EXPECT_EQ(error.description(), "marius voice prompt (english)");
    }
    EXPECT_FALSE(fs::exists(root() / "constants_bin" / "marius.safetensors"));
    try {
        // ./.. has no letters left after cleaning, so it is refused with an invalid-name error.
        PocketTtsResourceDownloader::ensureVoice("./..", PocketTtsLanguage::english, root());
        ADD_FAILURE() << "a name without letters was fetched";
    } catch (const PocketTTSError& error) {
        EXPECT_STREQ(error.what(), "Processing failed: Invalid voice name: ./..");
    }
}

TEST(PocketTtsDownloader, SkipsPackagesConstantsAndStrayFiles) {
    struct Case {
        std::string path;
        bool skipped;
    };
    // Skipped are .DS_Store, a file named exactly verify.wav, any .mlpackage and its contents, and
    // a folder named constants with its contents. constants_bin and names that merely start with
    // verify.wav are kept.
    const std::vector<Case> cases = {
        {"v2.1/english/.DS_Store", true},           {"a/b/verify.wav", true},
        {"v2.1/x/model.mlpackage", true},           {"v2.1/x/model.mlpackage/Data/weights.bin", true},
        {"v2.1/english/constants", true},           {"v2.1/english/constants/bos.bin", true},
        {"v2.1/english/constants_bin/bos.bin", false}, {"v2.1/english/mimi_decoder.mlmodelc", false},
        {"v2.1/english/mimi_decoder.mlmodelc/model.pt", false}, {"v2.1/english/verify.wav.txt", false},
    };
    for (const Case& c : cases) EXPECT_EQ(PocketTtsResourceDownloader::shouldSkipAsset(c.path), c.skipped) << c.path;
}

TEST(PocketTtsStore, AccessorsFailWithTheirTextsBeforeLoading) {
    // The store sits over a path that does not exist and is never loaded, so every accessor below
    // must fail.
    PocketTtsModelStore store(PocketTtsLanguage::english, fs::path("/nonexistent"));
    const std::vector<std::pair<std::function<void()>, std::string>> accessors = {
        {[&] { store.condStep(); }, "PocketTTS cond_step model not loaded"},
        {[&] { store.condPrefill(); }, "PocketTTS cond_prefill model not loaded"},
        {[&] { store.flowlmStep(); }, "PocketTTS flowlm_step model not loaded"},
        {[&] { store.flowDecoder(); }, "PocketTTS flow_decoder model not loaded"},
        {[&] { store.mimiDecoder(); }, "PocketTTS mimi_decoder model not loaded"},
        {[&] { store.constants(); }, "PocketTTS constants not loaded"},
        {[&] { store.condStepLayerKeys(); }, "PocketTTS cond_step layer keys not discovered"},
        {[&] { store.flowLMStepLayerKeys(); }, "PocketTTS flowlm_step layer keys not discovered"},
        {[&] { store.mimiDecoderKeys(); }, "PocketTTS mimi_decoder keys not discovered"},
        {[&] { store.repoDir(); }, "PocketTTS repository not loaded"},
        {[&] { store.voiceData("alba"); }, "PocketTTS repository not loaded"},
        {[&] { store.mimiEncoder(); }, "Mimi encoder not loaded. Call loadMimiEncoderIfNeeded() first."},
        {[&] { store.cloneVoice(std::vector<float>(48000)); },
         "Mimi encoder not loaded. Call loadMimiEncoderIfNeeded() first."},
    };
    // Each failure is a modelNotFound PocketTTSError whose text wraps the accessor's own message
    // as Model ... not found.
    for (const auto& [call, text] : accessors) {
        try {
            call();
            ADD_FAILURE() << text;
        } catch (const PocketTTSError& error) {
            EXPECT_EQ(error.code(), PocketTTSError::Code::modelNotFound);
            EXPECT_EQ(error.what(), "Model " + text + " not found");
        }
    }
    // The optional parts answer false or empty instead of throwing.
    EXPECT_FALSE(store.hasCondPrefill());
    EXPECT_FALSE(store.condPrefillStepLayerKeys());
    EXPECT_FALSE(store.isMimiEncoderAvailable());
}

TEST_F(PocketTtsHub, StoreLoadsThePackDiscoversItsKeysAndCachesVoices) {
    // Nothing is cached yet, so loadIfNeeded downloads the pack into the cache root before loading
    // it.
    PocketTtsModelStore store(PocketTtsLanguage::english, cache.path(), PocketTtsPrecision::int8);
    AppLogger::Capture capture;
    store.loadIfNeeded();
    EXPECT_EQ(store.repoDir(), root());
    // The prefill network serves as the condition step, so both accessors return the same model.
    EXPECT_EQ(store.condStep(), store.condPrefill());
    EXPECT_TRUE(store.hasCondPrefill());
    EXPECT_EQ(store.flowlmStep()->bundlePath().filename(), "flowlm_stepv2.mlmodelc");
    using host::ml::ComputeUnits;
    // Every network runs on all compute units except the Mimi decoder, which is CPU only.
    EXPECT_EQ(store.condPrefill()->configuration().computeUnits, ComputeUnits::all);
    EXPECT_EQ(store.flowlmStep()->configuration().computeUnits, ComputeUnits::all);
    EXPECT_EQ(store.flowDecoder()->configuration().computeUnits, ComputeUnits::all);
    EXPECT_EQ(store.mimiDecoder()->configuration().computeUnits, ComputeUnits::cpuOnly);

    const PocketTtsLayerKeys flowlm = store.flowLMStepLayerKeys();
    // The cache keys come back ordered by layer, although the outputs list layer 5 first.
    EXPECT_EQ(flowlm.cacheKeys, (Strings{"new_cache_1_v40", "new_cache_3_v39", "new_cache_5_v38", "new_cache_7_v37",
                                         "new_cache_9_v36", "new_cache_11_v35"}));
    EXPECT_EQ(flowlm.positionKeys.back(), "step_pos_5");
    EXPECT_EQ(flowlm.eosLogit, "eos_out");
    // The cond step has no transformerOut key, and the prefill keys equal the step keys.
    EXPECT_FALSE(store.condStepLayerKeys().transformerOut);
    EXPECT_EQ(store.condPrefillStepLayerKeys(), store.condStepLayerKeys());
    const PocketTtsMimiKeys mimi = store.mimiDecoderKeys();
    EXPECT_EQ(mimi.audioOutput, "frame");
    // Only attn0_offset, which is both an input and an output, forms a state pair, because x has
    // no output of its own name.
    EXPECT_EQ(mimi.stateMapping, (std::vector<PocketTtsMimiKeys::StatePair>{{"attn0_offset", "attn0_offset"}}));
    // Three rows of 1024 values, matching writeConstants(pack, 3).
    EXPECT_EQ(store.constants()->textEmbedTable.size(), 3u * 1024);
    const auto messages = capture.messages("PocketTtsModelStore");
    for (const char* line : {"Loading PocketTTS CoreML models (language=english, precision=int8)...",
                             "Loaded flowlm_stepv2.mlmodelc (computeUnits=2)", "Loaded mimi_decoder.mlmodelc (computeUnits=0)",
                             "PocketTTS constants loaded"}) {
        EXPECT_NE(std::find(messages.begin(), messages.end(), line), messages.end()) << line;
    }

    hub.clearRequests();
    // From here until the check below, no call may reach the hub.
    store.loadIfNeeded();
    const auto alba = store.voiceData("alba");
    EXPECT_EQ(alba->cacheSnapshot->cacheSeqLen, 2);
    // The second request is served from memory, even with the file gone.
    fs::remove(root() / "constants_bin" / "alba.safetensors");
    EXPECT_EQ(store.voiceData("alba"), alba);
    EXPECT_TRUE(hub.requests().empty());
    // Another spelling of the same file is an entry of its own.
    const auto spelled = store.voiceData("alba!");
    EXPECT_NE(spelled, alba);
    EXPECT_EQ(*spelled, *alba);
}

TEST_F(PocketTtsHub, StoreSeesTheEncoderBeforeLoadingItAndClonesWithIt) {
    // No precision is given here, and after loading, the encoder is not yet on disk.
    PocketTtsModelStore store(PocketTtsLanguage::english, cache.path());
    store.loadIfNeeded();
    EXPECT_FALSE(store.isMimiEncoderAvailable());
    // Once the encoder is downloaded into the cache root, the store reports it as available, yet
    // cloning still throws until the encoder is loaded.
    PocketTtsResourceDownloader::ensureMimiEncoder(cache.path());
    EXPECT_TRUE(store.isMimiEncoderAvailable());
    EXPECT_THROW(store.cloneVoice(std::vector<float>(48000, 0.1f)), PocketTTSError);

    hub.clearRequests();
    AppLogger::Capture capture;
    // Loading finds the downloaded encoder in the cache without a request, and the encoder runs on
    // CPU and GPU.
    store.loadMimiEncoderIfNeeded();
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_EQ(capture.messages("PocketTtsResourceDownloader").front(), "Mimi encoder found in cache");
    EXPECT_EQ(store.mimiEncoder()->configuration().computeUnits, host::ml::ComputeUnits::cpuAndGPU);
    // 48000 samples give a prompt of 25 frames, each 1024 values wide. Frame 1, value 3 must equal
    // what the scripted encoder put there.
    const PocketTtsVoiceData voice = store.cloneVoice(std::vector<float>(48000, 0.1f));
    EXPECT_EQ(voice.promptLength, 25);
    EXPECT_EQ(voice.audioPrompt[1024 + 3], conditioningValue(1, 3));
}

TEST_F(PocketTtsHub, StoreKeepsItsModelsWhenDiscoveryFails) {
    // The cached step model is edited so that its description lacks eos_out. With no precision
    // given, the store loads flowlm_step.mlmodelc, as the error text shows.
    cachePack(true);
    // The FlowLM step of the cache lacks its end-of-speech output.
    const fs::path description = root() / "flowlm_step.mlmodelc" / "coremldata.bin";
    json bundle = json::parse(kestovy::test::readFile(description));
    auto& outputs = bundle["outputs"];
    outputs.erase(std::remove_if(outputs.begin(), outputs.end(), [](const json& f) { return f["name"] == "eos_out"; }),
                  outputs.end());
    std::ofstream(description) << bundle.dump();

    PocketTtsModelStore store(PocketTtsLanguage::english, cache.path());
    try {
        // Discovery fails after the prefill network and its keys have already been set, and those
        // stay usable.
        store.loadIfNeeded();
        ADD_FAILURE() << "a FlowLM step without its end-of-speech output loaded";
    } catch (const PocketTtsLayerKeys::DiscoveryError& error) {
        EXPECT_STREQ(error.what(), "PocketTTS flowlm_step missing flowlm outputs (transformer=true, eos=false)");
    }
    EXPECT_TRUE(store.hasCondPrefill());
    EXPECT_NO_THROW(store.condStepLayerKeys());
    // The FlowLM keys and the constants stay unset, yet a second loadIfNeeded returns without
    // throwing.
    EXPECT_THROW(store.flowLMStepLayerKeys(), PocketTTSError);
    EXPECT_THROW(store.constants(), PocketTTSError);
    EXPECT_NO_THROW(store.loadIfNeeded());
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
