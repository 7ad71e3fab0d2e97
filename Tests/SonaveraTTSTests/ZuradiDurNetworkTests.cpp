/*
 * Drives ZuradiDurSynthesizer and the English manager through the small TorchScript networks of
 * ZuradiDurNetworks, whose outputs can be worked out by hand. RepositoryStages loads each stage
 * bundle from a folder with the host model loader. expectedSamples repeats the networks'
 * arithmetic, including every 16-bit rounding, so whole sample vectors can be compared exactly.
 * The tests cover a full 512-token input, duration rounding and the 2000-frame cap, a wrong
 * element type that names the failing stage, and the English manager first failing to fetch G2P
 * files and then loading them from the cache.
 */
#include "ZuradiDurNetworks.hpp"

#include "Host/DSP/Float16.hpp"
#include "Host/ML/Model.hpp"
#include "Sonavera/Shared/DownloadUtils.hpp"
#include "Sonavera/TTS/ZuradiDur/ZuradiDurError.hpp"
#include "Sonavera/TTS/ZuradiDur/ZuradiDurManager.hpp"
#include "Sonavera/TTS/ZuradiDur/ZuradiDurSynthesizer.hpp"
#include "Support/ScopedEnvironment.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <map>

namespace {
namespace KESTOVY_UNITY_ID {

using namespace sonavera;
using namespace sonavera::test;
namespace fs = std::filesystem;

namespace {

// Loads every stage when it is built, so a broken bundle fails at construction; model() uses
// map::at, which would throw std::out_of_range for a stage that was never stored.
class RepositoryStages : public ZuradiDurStageModels {
public:
    explicit RepositoryStages(const fs::path& repo) {
        for (const ZuradiDurStage stage : ZuradiDurStage::allCases()) {
            models_[stage] = host::ml::Model::load(repo / stage.bundleName());
        }
    }
    std::shared_ptr<host::ml::Model> model(ZuradiDurStage stage) const override { return models_.at(stage); }

private:
    std::map<ZuradiDurStage, std::shared_ptr<host::ml::Model>> models_;
};

float half(float value) { return host::dsp::halfToFloat(host::dsp::floatToHalf(value)); }

// What the test networks make of a token id (see ZuradiDurNetworks.hpp), two samples per
// frame, frames as the rounded durations give them.
std::vector<float> expectedSamples(const std::vector<std::int32_t>& ids, const std::vector<std::int32_t>& frames,
                                   float speed) {
    std::vector<float> out;
    for (std::size_t t = 0; t < ids.size(); ++t) {
        const auto id = static_cast<float>(ids[t]);
        // The vocoder adds F0 (id), N (id), x_source_0 (id), x_source_1 (2 id) and asr, which is
        // h(id * h(speed)), then narrows the sum to 16 bits.
        const float sample = half(5.0f * id + half(id * half(speed)));
        // The prosody stage doubles every frame, so each frame gives two equal samples.
        out.insert(out.end(), static_cast<std::size_t>(2 * frames[t]), sample);
    }
    return out;
}

// Both style halves are zero, so every mean(style) term in the networks adds nothing.
const std::vector<float> zeros(128, 0.0f);

std::string failure(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "no error";
}

}  // namespace

TEST(ZuradiDurNetworkChain, FullLengthInputRunsTheStagesWithTheirElementTypes) {
    kestovy::test::TempDirectory temp;
    // 512 ids (two boundaries), 2000 frames: 464 tokens of 4 and 48 of 3.
    std::vector<std::int32_t> ids(512);
    // The boundary ids at both ends stay 0, and the interior ids cycle through 1..100.
    for (std::size_t i = 1; i + 1 < ids.size(); ++i) ids[i] = static_cast<std::int32_t>(i % 100 + 1);
    // 464 * 4 + 48 * 3 = 2000, exactly the frame cap.
    std::vector<std::int32_t> frames(464, 4);
    frames.resize(512, 3);
    writeZuradiDurNetworks(temp.path(), std::vector<float>(frames.begin(), frames.end()));
    const RepositoryStages stages(temp.path());

    // The speed is 1.1 on purpose, so the 16-bit rounding of speed shows in the samples.
    const ZuradiDurSynthesisResult result = ZuradiDurSynthesizer::synthesize(ids, zeros, zeros, 1.1f, stages);
    EXPECT_EQ(result.encoderTokens, 512);
    EXPECT_EQ(result.acousticFrames, 2000);
    EXPECT_EQ(result.sampleRate, 24000);
    // The speed arrives as the 16-bit 1.099609375; every stage output is narrowed or
    // widened as the next model takes it.
    EXPECT_EQ(result.samples, expectedSamples(ids, frames, 1.099609375f));
    ZuradiDurStageTimings timings = result.timings;
    // Streaming the stage name makes a failing stage identify itself.
    for (const ZuradiDurStage stage : ZuradiDurStage::allCases()) EXPECT_GT(timings[stage], 0.0) << stage.rawValue();
}

TEST(ZuradiDurNetworkChain, DurationsCapAndElementTypes) {
    kestovy::test::TempDirectory temp;
    const std::vector<std::int32_t> ids{0, 7, 8, 9, 10, 11, 0};
    struct Case {
        std::vector<float> raw;
        std::vector<std::int32_t> frames;
    };
    // The expected frames show raw durations rounded half up and clamped to at least one frame:
    // 0.2, 0.5, 1.49 and -3.0 give 1, 1.5 gives 2 and 7.5 gives 8.
    const Case cases[] = {
        {{0.2f, 0.5f, 1.49f, -3.0f, 1.5f, 7.5f, 1.0f}, {1, 1, 1, 1, 2, 8, 1}},
        {{1000.0f, 994.0f, 1.0f, 1.0f, 1.0f, 1.0f, 2.0f}, {1000, 994, 1, 1, 1, 1, 2}},  // exactly 2000
    };
    for (const Case& c : cases) {
        writeZuradiDurNetworks(temp.path(), c.raw);
        const auto result = ZuradiDurSynthesizer::synthesize(ids, zeros, zeros, 1.0f, RepositoryStages(temp.path()));
        EXPECT_EQ(result.samples, expectedSamples(ids, c.frames, 1.0f)) << c.raw.front();
    }

    // This sums to 2001 frames, one over the cap, so the synthesizer throws before alignment.
    writeZuradiDurNetworks(temp.path(), {1000.0f, 995.0f, 1.0f, 1.0f, 1.0f, 1.0f, 2.0f});
    EXPECT_EQ(failure([&] { ZuradiDurSynthesizer::synthesize(ids, zeros, zeros, 1.0f, RepositoryStages(temp.path())); }),
              "ZuradiDur PostAlbert produced T_a=2001 frames > MAX_FRAMES=2000. Chunk the input.");

    // A description that feeds the style wide: the network refuses it, the stage is named.
    writeZuradiDurNetworks(temp.path(), {1.0f}, "float32");
    const std::string text =
        failure([&] { ZuradiDurSynthesizer::synthesize(ids, zeros, zeros, 1.0f, RepositoryStages(temp.path())); });
    // rfind from position 0 checks that the message starts with this prefix.
    EXPECT_EQ(text.rfind("ZuradiDur stage 'postAlbert' failed: ", 0), 0u) << text;
    EXPECT_NE(text.find("style_s must be float16"), std::string::npos) << text;
}

// initialize() of the English engine fetches the grapheme-to-phoneme files unless cached
// and loads the shared model; words then go through it.
TEST(ZuradiDurNetworkManager, EnglishInitializeLoadsTheSharedG2P) {
    kestovy::test::TempDirectory temp;
    kestovy::test::ScopedEnvironment env;
    env.set("XDG_CACHE_HOME", (temp.path() / "cache").string());
    // CI is unset here, so the download path runs without that variable.
    env.unset("CI");
    DownloadUtils::setEnforceOffline(true);
    const fs::path repo = temp.path() / "models/kokoro-82m-coreml/ANE";
    // 512 durations of 1 give one frame per token.
    writeZuradiDurNetworks(repo, std::vector<float>(512, 1.0f));
    kestovy::test::writeFile(repo / "vocab.json", R"({"h": 10, "ɪ": 11, " ": 16})");
    // A zero-filled voice pack of 510 * 256 floats, so every style value is 0.
    kestovy::test::writeFile(repo / "af_heart.bin", std::string(522240, '\0'));

    // No word lookup is given, so words go through the shared G2P networks.
    ZuradiDurManager manager(ZuradiDurVariant::english, std::nullopt, temp.path() / "models",
                             ZuradiDurComputeUnits::cpuOnly());
    // Nothing cached and no network: the downloader was asked, the stages stay loaded.
    EXPECT_NE(failure([&] { manager.initialize(); }).find("offline"), std::string::npos);
    EXPECT_TRUE(manager.isAvailable());

    // Writes the G2P files where the cache lookup under XDG_CACHE_HOME finds them, so the next
    // initialize() needs no network.
    writeG2PNetworks(temp.path() / "cache/sonavera/Models/kokoro");
    manager.initialize();
    // The decoder spells "hi" back as grapheme ids 10 and 11; those become the phonemes h and ɪ,
    // and the vocabulary maps them to ids 10 and 11.
    const ZuradiDurSynthesisResult result = manager.synthesizeDetailed("Hi!");
    DownloadUtils::setEnforceOffline(false);
    // "hi" -> h ɪ -> ids 0, 10, 11, 0, one frame each.
    EXPECT_EQ(result.encoderTokens, 4);
    EXPECT_EQ(result.samples, expectedSamples({0, 10, 11, 0}, {1, 1, 1, 1}, 1.0f));
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
