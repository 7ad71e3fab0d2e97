/*
 * Tests the StyleTTS2 asset layer: the model store's loading, token-bucket choice and compute
 * units, and the resource downloader fetching from a FakeHub. It also covers the manager's
 * initialize/cleanup lifecycle and its synthesis entry points. Store and manager fixtures copy a
 * set of stage networks, written once per program, into a fresh temp directory. They also force
 * DownloadUtils offline, so any fetch fails, and undo that in TearDown. The download fixture turns
 * the network on and seeds the hub with small files whose contents are their own names. errorText
 * turns a throw into its message, so expectations compare exact text.
 */
#include "StyleTTS2TestNetworks.hpp"

#include "FakeHub.hpp"
#include "Host/ML/Model.hpp"
#include "Sonavera/Shared/AppLogger.hpp"
#include "Sonavera/Shared/DownloadUtils.hpp"
#include "Sonavera/TTS/StyleTTS2/Assets/StyleTTS2ModelStore.hpp"
#include "Sonavera/TTS/StyleTTS2/Assets/StyleTTS2ResourceDownloader.hpp"
#include "Sonavera/TTS/StyleTTS2/Pipeline/Tokenizer/StyleTTS2TextCleaner.hpp"
#include "Sonavera/TTS/StyleTTS2/StyleTTS2Error.hpp"
#include "Sonavera/TTS/StyleTTS2/StyleTTS2Manager.hpp"
#include "Support/FloatWaveFile.hpp"
#include "Support/ScopedEnvironment.hpp"
#include "Support/TempDirectory.hpp"

#include "ErrorText.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace {
namespace KESTOVY_UNITY_ID {

using namespace sonavera;
namespace fs = std::filesystem;
using host::ml::ComputeUnits;
using Ids = std::vector<std::int32_t>;

namespace {


// True on the first captured line whose level and message both match exactly.
bool logged(const AppLogger::Capture& capture, AppLogger::Level level, const std::string& message) {
    for (const auto& line : capture.lines()) {
        if (line.level == level && line.message == message) return true;
    }
    return false;
}

// One copy of the stage networks for the whole program; each test copies it.
const fs::path& networks() {
    // Built on first call only. The pointer is never freed, so the folder stays for the whole run,
    // and the inference thread count is set before the networks are written.
    static kestovy::test::TempDirectory* folder = [] {
        host::ml::setInferenceThreadCount(1);
        auto* made = new kestovy::test::TempDirectory();
        test::writeStyleTTS2Repository(made->path() / "styletts2");
        return made;
    }();
    return folder->path();
}

class StyleTTS2Store : public testing::Test {
protected:
    void SetUp() override {
        // Each test gets its own copy, so tests that delete or break bundles do not affect later
        // tests.
        DownloadUtils::setEnforceOffline(true);
        fs::copy(networks() / "styletts2", repo(), fs::copy_options::recursive);
    }
    void TearDown() override { DownloadUtils::setEnforceOffline(false); }
    // The store is built with temp.path() and resolves this styletts2 subfolder as its repo.
    fs::path repo() const { return temp.path() / "styletts2"; }

    kestovy::test::TempDirectory temp;
};

}  // namespace

TEST_F(StyleTTS2Store, BucketModelsLoadOnFirstUseAndStayUntilUnload) {
    StyleTTS2ModelStore store(temp.path(), ComputeUnits::all);
    // Before loadIfNeeded, even a bucket lookup throws the not-initialized error.
    EXPECT_EQ(test::errorText([&] { store.bertModel(100); }),
              "StyleTTS2 manager has not been initialized. Call initialize() first.");
    store.loadIfNeeded();
    EXPECT_EQ(store.repoDir(), repo());
    // 57 tokens still use the base models, while 58 already moves to the t64 bundles.
    EXPECT_EQ(store.bertModel(57), store.bert());
    EXPECT_EQ(store.samplerModel(1), store.fusedDiffusionSampler());
    // The bounds are inclusive above: 64 stays in t64, 65 moves to t128, 129 to t256, and 256 is
    // the largest that fits.
    const std::pair<std::int64_t, std::string> buckets[] = {
        {58, "_t64"}, {64, "_t64"}, {65, "_t128"}, {129, "_t256"}, {256, "_t256"}};
    for (const auto& [count, suffix] : buckets) {
        EXPECT_EQ(store.bertModel(count)->bundlePath().filename(), "bert_fp16" + suffix + ".mlmodelc") << count;
        EXPECT_EQ(store.samplerModel(count)->bundlePath().filename(),
                  "fused_diffusion_sampler_fp16" + suffix + ".mlmodelc")
            << count;
    }
    // Counts below the smallest bucket resolve to 64.
    EXPECT_EQ(StyleTTS2ModelStore::resolveBucket(10), 64);
    EXPECT_EQ(test::errorText([&] { store.bertModel(257); }),
              "No StyleTTS2 token-axis bucket fits 257 tokens (max bucket = 256).");

    // Cached: the same model, with nothing fetched (the network is off).
    const auto cached = store.bertModel(100);
    EXPECT_EQ(store.bertModel(120), cached);

    // unload drops the loaded models but keeps repoDir, and the next bucket lookup loads a new
    // object.
    store.unload();
    EXPECT_EQ(test::errorText([&] { store.bert(); }), "StyleTTS2 manager has not been initialized. Call initialize() first.");
    EXPECT_EQ(test::errorText([&] { store.bertModel(20); }),
              "StyleTTS2 manager has not been initialized. Call initialize() first.");
    EXPECT_EQ(store.repoDir(), repo());
    const auto reloaded = store.bertModel(100);
    EXPECT_NE(reloaded, cached);
    EXPECT_EQ(reloaded->bundlePath().filename(), "bert_fp16_t128.mlmodelc");
}

TEST_F(StyleTTS2Store, EachModelGetsItsUnitsUnlessCpuOnly) {
    StyleTTS2ModelStore store(temp.path(), ComputeUnits::cpuAndGPU);
    store.loadIfNeeded();
    // With cpuAndGPU requested, the stages split into fixed choices: some are pinned to cpuOnly,
    // some to all, decoderPre to cpuAndNeuralEngine, and only the ref encoder takes the requested
    // units.
    const std::pair<std::shared_ptr<host::ml::Model>, ComputeUnits> own[] = {
        {store.textEncoder(), ComputeUnits::cpuOnly},       {store.bert(), ComputeUnits::all},
        {store.refEncoder(), ComputeUnits::cpuAndGPU},      {store.fusedDiffusionSampler(), ComputeUnits::all},
        {store.durationPredictor(), ComputeUnits::cpuOnly}, {store.fusedF0nHarSource(), ComputeUnits::cpuOnly},
        {store.decoderPre(), ComputeUnits::cpuAndNeuralEngine}, {store.decoderUpsample(), ComputeUnits::cpuOnly},
        {store.bertModel(64), ComputeUnits::all},
    };
    for (const auto& [model, units] : own) EXPECT_EQ(model->configuration().computeUnits, units) << model->bundlePath();

    // A cpuOnly request overrides every stage's own choice, bucket models included.
    StyleTTS2ModelStore cpu(temp.path(), ComputeUnits::cpuOnly);
    cpu.loadIfNeeded();
    for (const auto& model : {cpu.textEncoder(), cpu.bert(), cpu.refEncoder(), cpu.fusedDiffusionSampler(),
                              cpu.decoderPre(), cpu.samplerModel(200)}) {
        EXPECT_EQ(model->configuration().computeUnits, ComputeUnits::cpuOnly) << model->bundlePath();
    }
}

TEST_F(StyleTTS2Store, AMissingOrBrokenModelStopsTheLoadWhereItIs) {
    // A dangling link passes the downloader's presence check but holds no model.
    fs::remove_all(repo() / "fused_f0n_har_source.mlmodelc");
    // The link points at a path that does not exist.
    fs::create_symlink(temp.path() / "gone", repo() / "fused_f0n_har_source.mlmodelc");
    StyleTTS2ModelStore store(temp.path(), ComputeUnits::cpuOnly);
    EXPECT_EQ(test::errorText([&] { store.loadIfNeeded(); }), "StyleTTS2 model file not found: fused_f0n_har_source.mlmodelc");
    EXPECT_NO_THROW(store.durationPredictor());  // the first five stay loaded
    // decoderPre comes after the failing stage, so it was never loaded.
    EXPECT_THROW(store.decoderPre(), StyleTTS2Error);
    EXPECT_NO_THROW(store.loadIfNeeded());  // the text encoder counts as loaded

    // A bundle folder without its coremldata.bin gives a corrupted error. rfind at 0 checks only
    // the prefix, since the rest of the message varies.
    fs::remove(repo() / "ref_encoder_fp16.mlmodelc" / "coremldata.bin");
    StyleTTS2ModelStore broken(temp.path(), ComputeUnits::cpuOnly);
    EXPECT_EQ(test::errorText([&] { broken.loadIfNeeded(); }).rfind("StyleTTS2 model appears corrupted: ref_encoder_fp16.mlmodelc (", 0),
              0u);
}

namespace {

// Hub repository ids the downloader fetches from; the fixture seeds both.
const std::string styleRepo = "Orlimar/StyleTTS-2-coreml";
const std::string kokoroRepo = "Orlimar/kokoro-82m-coreml";

class StyleTTS2Downloads : public testing::Test {
protected:
    void SetUp() override {
        // REGISTRY_URL sends requests to the fake hub, and XDG_CACHE_HOME puts the default model
        // root under the temp folder, as defaultRoot spells out.
        env.set("REGISTRY_URL", hub.base());
        env.set("XDG_CACHE_HOME", (temp.path() / "cache").string());
        // Hub tokens are cleared so no real credential reaches the requests.
        for (const char* name : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN"}) env.unset(name);
        DownloadUtils::setEnforceOffline(false);
        for (const char* model : {"text_encoder_fp16", "bert_fp16", "ref_encoder_fp16", "fused_diffusion_sampler_fp16",
                                  "duration_predictor_fp16", "fused_f0n_har_source", "decoder_pre_fp16",
                                  "decoder_upsample_fp16"}) {
            // Full-size stage bundles live under iteration_3/compiled; bucket bundles are at the
            // repo root.
            hub.addFile(styleRepo, "iteration_3/compiled/" + std::string(model) + ".mlmodelc/coremldata.bin", model);
        }
        for (const char* model : {"bert_fp16_t128", "fused_diffusion_sampler_fp16_t128", "bert_fp16_t64",
                                  "fused_diffusion_sampler_fp16_t64"}) {
            hub.addFile(styleRepo, std::string(model) + ".mlmodelc/coremldata.bin", model);
        }
        hub.addFile(kokoroRepo, "G2PEncoder.mlmodelc/coremldata.bin", "e");
        hub.addFile(kokoroRepo, "G2PDecoder.mlmodelc/coremldata.bin", "d");
        hub.addFile(kokoroRepo, "g2p_vocab.json", "{}");
        hub.addFile(kokoroRepo, "us_lexicon_cache.json", "{\"lower\": {}}");
    }

    fs::path models() const { return temp.path() / "models"; }
    fs::path defaultRoot() const { return temp.path() / "cache" / "sonavera" / "Models"; }

    sonavera::test::FakeHub hub;
    kestovy::test::ScopedEnvironment env;
    kestovy::test::TempDirectory temp;
};

}  // namespace

TEST_F(StyleTTS2Downloads, DefaultModelsAreFetchedWhenOneIsMissing) {
    AppLogger::Capture capture;
    // With no folder given, models go to the default root.
    EXPECT_EQ(StyleTTS2ResourceDownloader::ensureDefaultModels(std::nullopt), defaultRoot() / "styletts2");
    EXPECT_EQ(kestovy::test::readFile(defaultRoot() / "styletts2/fused_f0n_har_source.mlmodelc/coremldata.bin"),
              "fused_f0n_har_source");
    EXPECT_TRUE(logged(capture, AppLogger::Level::info,
                       "Downloading StyleTTS2 LibriTTS models (iteration_3) from HuggingFace\u2026"));

    // Requests are cleared before each step, so the empty checks below refer to that step alone.
    hub.clearRequests();
    const fs::path repo = StyleTTS2ResourceDownloader::ensureDefaultModels(models());
    EXPECT_EQ(repo, models() / "styletts2");
    EXPECT_FALSE(hub.requests().empty());
    hub.clearRequests();
    StyleTTS2ResourceDownloader::ensureDefaultModels(models());
    // When every bundle is present, no request is made at all.
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_TRUE(logged(capture, AppLogger::Level::info, "StyleTTS2 default models found in cache at " + repo.string()));

    fs::remove_all(repo / "decoder_pre_fp16.mlmodelc");
    // One missing bundle triggers a fetch, and the hub's 500 answer surfaces as a download
    // failure.
    hub.overrideFile(styleRepo, "iteration_3/compiled/decoder_pre_fp16.mlmodelc/coremldata.bin", {500, "down"});
    EXPECT_EQ(test::errorText([&] { StyleTTS2ResourceDownloader::ensureDefaultModels(models()); })
                  .rfind("StyleTTS2 download failed: ", 0),
              0u);
}

TEST_F(StyleTTS2Downloads, BucketsFetchOnlyTheMissingBundles) {
    const fs::path repo = models() / "styletts2";
    // ensureBucket takes only an exact bucket size, unlike resolveBucket, and throws before making
    // any request.
    EXPECT_EQ(test::errorText([&] { StyleTTS2ResourceDownloader::ensureBucket(100, repo); }),
              "No StyleTTS2 token-axis bucket fits 100 tokens (max bucket = 256).");
    EXPECT_TRUE(hub.requests().empty());

    // An existing bundle folder counts as present even when empty, so only the sampler bundle is
    // fetched and bert stays empty.
    fs::create_directories(repo / "bert_fp16_t128.mlmodelc");
    AppLogger::Capture capture;
    StyleTTS2ResourceDownloader::ensureBucket(128, repo);
    EXPECT_EQ(kestovy::test::readFile(repo / "fused_diffusion_sampler_fp16_t128.mlmodelc/coremldata.bin"),
              "fused_diffusion_sampler_fp16_t128");
    EXPECT_FALSE(fs::exists(repo / "bert_fp16_t128.mlmodelc/coremldata.bin"));
    EXPECT_EQ(capture.messages("StyleTTS2ResourceDownloader"),
              std::vector<std::string>{"Fetching StyleTTS2 bucket T=128 (1 bundles)"});
    hub.clearRequests();
    StyleTTS2ResourceDownloader::ensureBucket(128, repo);
    EXPECT_TRUE(hub.requests().empty());

    // A 404 for one bundle gives a message naming the bucket and the bundle.
    hub.overrideFile(styleRepo, "bert_fp16_t64.mlmodelc/coremldata.bin", {404, "no"});
    EXPECT_EQ(test::errorText([&] { StyleTTS2ResourceDownloader::ensureBucket(64, repo); })
                  .rfind("StyleTTS2 download failed: bucket T=64 bundle bert_fp16_t64.mlmodelc \u2014 ", 0),
              0u);
}

TEST_F(StyleTTS2Downloads, G2PFilesAndTheLexicon) {
    // G2P files go under the given folder's kokoro subfolder.
    StyleTTS2ResourceDownloader::ensureG2PAssets(models());
    EXPECT_EQ(kestovy::test::readFile(models() / "kokoro/g2p_vocab.json"), "{}");
    EXPECT_TRUE(fs::exists(models() / "kokoro/G2PDecoder.mlmodelc/coremldata.bin"));

    // The lexicon always lives in the default cache, and once there is never fetched again.
    const fs::path folder = StyleTTS2ResourceDownloader::ensureLexiconCache();
    EXPECT_EQ(folder, defaultRoot() / "kokoro");
    EXPECT_EQ(kestovy::test::readFile(folder / "us_lexicon_cache.json"), "{\"lower\": {}}");
    hub.overrideFile(kokoroRepo, "us_lexicon_cache.json", {500, "down"});
    hub.clearRequests();
    EXPECT_EQ(StyleTTS2ResourceDownloader::ensureLexiconCache(), folder);
    EXPECT_TRUE(hub.requests().empty());

    // Once the file is removed, the hub's 500 from the earlier override now surfaces as an error
    // naming the file.
    fs::remove(folder / "us_lexicon_cache.json");
    EXPECT_EQ(test::errorText([] { StyleTTS2ResourceDownloader::ensureLexiconCache(); })
                  .rfind("StyleTTS2 download failed: us_lexicon_cache.json: ", 0),
              0u);
    // An answer above the cap is refused before anything is written.
    hub.overrideFile(kokoroRepo, "us_lexicon_cache.json", {200, std::string(1025, ' ')});
    // The limit is passed in, so 1025 bytes exceed a cap of 1024.
    EXPECT_EQ(test::errorText([] { StyleTTS2ResourceDownloader::ensureLexiconCache(1024); }),
              "StyleTTS2 download failed: us_lexicon_cache.json: answer of 1025 bytes exceeds the limit of 1024");
    EXPECT_FALSE(fs::exists(folder / "us_lexicon_cache.json"));
}

namespace {

// A ready cache: models and G2P files under "models", the lexicon in the default cache,
// and the network off, so nothing is fetched.
class StyleTTS2ManagerTest : public testing::Test {
protected:
    void SetUp() override {
        env.set("XDG_CACHE_HOME", (temp.path() / "cache").string());
        DownloadUtils::setEnforceOffline(true);
        fs::create_directories(temp.path() / "models");
        fs::copy(networks() / "styletts2", temp.path() / "models/styletts2", fs::copy_options::recursive);
        // The G2P bundles are empty folders; the fixture's G2P callbacks stand in for the model.
        fs::create_directories(temp.path() / "models/kokoro/G2PEncoder.mlmodelc");
        fs::create_directories(temp.path() / "models/kokoro/G2PDecoder.mlmodelc");
        kestovy::test::writeFile(temp.path() / "models/kokoro/g2p_vocab.json", "{}");
        fs::create_directories(lexiconFolder());
        // A lexicon with a single lower-case entry, "hello".
        writeLexicon(R"({"lower": {"hello": ["h", "ə", "l", "O"]}, "caseSensitive": {}})");
        // Reference audio: 24000 Hz mono, 6000 frames of a sine at amplitude 0.25.
        kestovy::test::writeFloatWave(reference(), 24000, 1, 6000, [](std::int64_t frame, int) {
            return 0.25f * static_cast<float>(std::sin(0.05 * static_cast<double>(frame)));
        });
    }
    void TearDown() override { DownloadUtils::setEnforceOffline(false); }

    fs::path lexiconFolder() const { return temp.path() / "cache/sonavera/Models/kokoro"; }
    fs::path reference() const { return temp.path() / "voice.wav"; }
    void writeLexicon(const std::string& text) const {
        kestovy::test::writeFile(lexiconFolder() / "us_lexicon_cache.json", text);
    }

    // CPU-only by default, with the fixture's fake G2P.
    StyleTTS2Manager manager(ComputeUnits units = ComputeUnits::cpuOnly) {
        return StyleTTS2Manager(temp.path() / "models", units, g2p());
    }
    StyleTTS2Manager::G2P g2p() {
        StyleTTS2Manager::G2P g2p;
        // Counts loads, records every word asked for, and answers "w ɜ" for any word.
        g2p.loadIfNeeded = [this] { ++g2pLoads; };
        g2p.phonemize = [this](std::string_view word) -> std::optional<std::vector<std::string>> {
            g2pWords.emplace_back(word);
            return std::vector<std::string>{"w", "ɜ"};
        };
        return g2p;
    }

    kestovy::test::ScopedEnvironment env;
    kestovy::test::TempDirectory temp;
    int g2pLoads = 0;
    std::vector<std::string> g2pWords;
};

const std::string notInitialized = "StyleTTS2 manager has not been initialized. Call initialize() first.";

}  // namespace

TEST_F(StyleTTS2ManagerTest, EveryOperationNeedsInitialize) {
    StyleTTS2Manager m = manager();
    const std::vector<float> mel(80, 0.0f);
    // Every entry point, text, IPA, ids and reference mel, must fail with the same not-initialized
    // message.
    const auto expectNotReady = [&] {
        EXPECT_FALSE(m.isAvailable());
        EXPECT_EQ(test::errorText([&] { m.synthesize("hello", reference()); }), notInitialized);
        EXPECT_EQ(test::errorText([&] { m.synthesizeIPA("h", reference()); }), notInitialized);
        EXPECT_EQ(test::errorText([&] { m.synthesize(Ids{0, 1}, reference()); }), notInitialized);
        EXPECT_EQ(test::errorText([&] { m.synthesize(Ids{0, 1}, mel, 1); }), notInitialized);
        EXPECT_EQ(test::errorText([&] { m.referenceMel(reference()); }), notInitialized);
    };
    expectNotReady();
    EXPECT_TRUE(g2pWords.empty());  // the text operation fails before phonemizing

    AppLogger::Capture capture;
    m.initialize();
    EXPECT_TRUE(m.isAvailable());
    EXPECT_EQ(g2pLoads, 1);
    // The log counts match the fixture's lexicon: one lower entry, no case-sensitive ones.
    EXPECT_TRUE(logged(capture, AppLogger::Level::info, "Loaded Misaki lexicon cache: 1 lower entries, 0 case-sensitive entries"));
    EXPECT_TRUE(logged(capture, AppLogger::Level::info, "StyleTTS2 ready (compute units: cpuOnly)"));
    const std::size_t lines = capture.lines().size();
    m.initialize();  // ready: nothing is logged or loaded
    EXPECT_EQ(capture.lines().size(), lines);
    EXPECT_EQ(g2pLoads, 1);

    // cleanup returns to the not-ready state, and a second initialize works again.
    m.cleanup();
    expectNotReady();
    m.initialize();
    EXPECT_TRUE(m.isAvailable());
    // With the network off and a full cache, downloadAndCreate finds everything locally and
    // returns a ready manager.
    EXPECT_TRUE(StyleTTS2Manager::downloadAndCreate(temp.path() / "models", ComputeUnits::cpuOnly, g2p())->isAvailable());
}

TEST_F(StyleTTS2ManagerTest, TextIPAAndIdsReachTheChainAlike) {
    StyleTTS2Manager m = manager();
    m.initialize();
    // "hello" from the lexicon, "world" from the G2P model; the pad goes in front.
    const Ids ids = StyleTTS2TextCleaner::encode("həloʊ wɜ", true);
    // The same speed-like floats and seed go to every call, so equal outputs show the same token
    // chain.
    const std::vector<float> fromIds = m.synthesize(ids, reference(), 0.3f, 0.7f, 9);
    EXPECT_EQ(m.synthesize("hello world", reference(), 0.3f, 0.7f, 9), fromIds);
    // Only "world" reaches the G2P model; "hello" comes from the lexicon.
    EXPECT_EQ(g2pWords, std::vector<std::string>{"world"});
    EXPECT_EQ(m.synthesizeIPA("həloʊ wɜ", reference(), 0.3f, 0.7f, 9), fromIds);
    // Token ids go as they are: without the pad the chain sees one token less.
    EXPECT_NE(m.synthesize(Ids(ids.begin() + 1, ids.end()), reference(), 0.3f, 0.7f, 9).size(), fromIds.size());

    const StyleTTS2Manager::ReferenceMel mel = m.referenceMel(reference());
    // 6000 samples give 6000 / 300 + 1 = 21 mel frames.
    EXPECT_EQ(mel.frames, 6000 / 300 + 1);
    // A precomputed mel gives the same audio as the file path.
    EXPECT_EQ(m.synthesize(ids, mel.mel, mel.frames, 0.3f, 0.7f, 9), fromIds);
}

TEST_F(StyleTTS2ManagerTest, ReferenceAndLexiconProblems) {
    // An empty lexicon makes loading fail, and the manager falls back to G2P only.
    writeLexicon(R"({"lower": {}, "caseSensitive": {}})");
    AppLogger::Capture capture;
    // A units value outside the enum is logged as unknown and does not stop initialize.
    StyleTTS2Manager m = manager(static_cast<ComputeUnits>(7));
    m.initialize();
    EXPECT_TRUE(logged(capture, AppLogger::Level::warning,
                       "Lexicon cache load failed (Processing failed: us_lexicon_cache.json had no entries within the allowed token "
                       "set); falling back to G2P-only path"));
    EXPECT_TRUE(logged(capture, AppLogger::Level::info, "StyleTTS2 ready (compute units: unknown)"));
    // Without a lexicon every word goes to the G2P model.
    EXPECT_FALSE(m.synthesize("hello", reference()).empty());
    EXPECT_EQ(g2pWords, std::vector<std::string>{"hello"});

    const fs::path junk = temp.path() / "junk.wav";
    kestovy::test::writeFile(junk, "not audio at all");
    // A file that is not audio and a missing file both fail with the same prefix.
    EXPECT_EQ(test::errorText([&] { m.synthesize(Ids{0, 1}, junk); }).rfind("StyleTTS2 reference audio could not be loaded: ", 0),
              0u);
    EXPECT_EQ(test::errorText([&] { m.referenceMel(temp.path() / "missing.wav"); })
                  .rfind("StyleTTS2 reference audio could not be loaded: ", 0),
              0u);
    // A recording without samples gives no style: no padding frame is taken for a voice.
    const fs::path empty = temp.path() / "empty.wav";
    // A valid wave file with zero frames.
    kestovy::test::writeFloatWave(empty, 24000, 1, 0, [](std::int64_t, int) { return 0.0f; });
    const StyleTTS2Manager::ReferenceMel none = m.referenceMel(empty);
    EXPECT_EQ(none.frames, 0);
    EXPECT_TRUE(none.mel.empty());
    const std::string refused = "StyleTTS2 reference audio could not be loaded: reference audio at empty.wav yielded 0 mel frames";
    // All three synthesis paths refuse it with one message naming the file.
    EXPECT_EQ(test::errorText([&] { m.synthesize(Ids{0, 1}, empty); }), refused);
    EXPECT_EQ(test::errorText([&] { m.synthesize("hello", empty); }), refused);
    EXPECT_EQ(test::errorText([&] { m.synthesizeIPA("həloʊ", empty); }), refused);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
