/*
 * Tests PocketTtsManager end to end on a six-layer scripted pack written into its directory, with
 * downloads forced offline. The tests cover repeated initialisation and its log lines, synthesis
 * to samples and to WAV files, cleanup and re-initialisation, and reproducible seeded synthesis.
 * Streaming sessions must agree with one-shot output, and a cloned voice must enter as one
 * conditioning prefill.
 */
#include "Sonavera/TTS/PocketTTS/PocketTtsManager.hpp"

#include "PocketTtsEncoderFixture.hpp"
#include "PocketTtsSynthesisFixture.hpp"
#include "Sonavera/Shared/DownloadUtils.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace {
namespace KESTOVY_UNITY_ID {

using namespace sonavera;
using namespace pockettts::test;

// A complete English pack in the manager's directory, so loading never goes online.
class PocketTtsManagerOnPack : public testing::Test {
protected:
    void SetUp() override {
        // The offline switch is global, so TearDown clears it to keep later tests unaffected.
        DownloadUtils::setEnforceOffline(true);
        pack.setEosScript([](int) { return 0.0f; });  // every chunk: five frames
    }
    void TearDown() override { DownloadUtils::setEnforceOffline(false); }

    ScriptedPack pack{6, true};
    PocketTtsManager manager{"alba", PocketTtsLanguage::english, pack.root()};
};

TEST_F(PocketTtsManagerOnPack, InitialisesEveryTimeAndSynthesisesWithTheStore) {
    AppLogger::Capture capture;
    manager.initialize();
    manager.initialize();
    EXPECT_EQ(capture.messages("PocketTtsManager"),
              (std::vector<std::string>{"PocketTtsManager initialized", "PocketTtsManager initialized"}));
    EXPECT_TRUE(manager.isAvailable());

    // The shipped voice's snapshot is the cache: no conditioning of the voice, positions from its offsets.
    const auto result = manager.synthesizeDetailed("Hi there");
    EXPECT_EQ(result.frameCount, 5);
    EXPECT_EQ(result.samples.size(), 5u * 1920u);
    const auto steps = pack.calls("flowlm");
    ASSERT_FALSE(steps.empty());
    // The step positions lead the stamps by 10, which is layer 0's offset in the shipped voice
    // file.
    EXPECT_EQ(steps[0].positions.front() - steps[0].stamps.front(), 10.0f);

    const auto output = pack.root() / "speech.wav";
    manager.synthesizeToFile("Hi there", output);
    // 44 header bytes plus 2 bytes for each of 5 × 1920 samples gives 19244 bytes.
    EXPECT_EQ(std::filesystem::file_size(output), 44u + 2u * 5u * 1920u);

    manager.cleanup();
    // After cleanup, synthesis throws until initialize runs again.
    EXPECT_ANY_THROW(manager.synthesize("Hi"));
    manager.initialize();
    EXPECT_NO_THROW(manager.synthesize("Hi"));
}

TEST_F(PocketTtsManagerOnPack, SeededSynthesisRepeatsAndSessionsSpeakFromTheStore) {
    manager.initialize();
    auto& store = manager.modelStore();
    const auto first = PocketTtsSynthesizer::synthesize(&store, "Hi there", "alba", 0.7f, 77, false, 50,
                                                        PocketTtsLanguage::english);
    const auto second = PocketTtsSynthesizer::synthesize(&store, "Hi there", "alba", 0.7f, 77, false, 50,
                                                         PocketTtsLanguage::english);
    EXPECT_EQ(first.samples, second.samples);
    const auto deEssed = PocketTtsSynthesizer::synthesize(&store, "Hi there", "alba", 0.7f, 77, true, 50,
                                                          PocketTtsLanguage::english);
    EXPECT_EQ(deEssed.samples.size(), first.samples.size());
    // De-essing changes the samples but not their count.
    EXPECT_NE(deEssed.samples, first.samples);

    auto session = manager.makeSession(std::nullopt, 0.7f, 77);
    auto frames = session->frames();
    session->enqueue("Hi there");
    session->finish();
    std::vector<float> spoken;
    while (auto frame = frames.next()) spoken.insert(spoken.end(), frame->samples.begin(), frame->samples.end());
    EXPECT_EQ(spoken.size(), first.samples.size());
    // Same seed, same noise: the latent samples agree; the Mimi state starts from the pack's files in both.
    EXPECT_EQ(spoken, first.samples);
}

TEST_F(PocketTtsManagerOnPack, ClonesWithoutInitialisingAndSpeaksTheClone) {
    // false selects the dense output layout.
    const ScriptedEncoder encoder("pocket-manager-encoder", false);
    encoder.writeBundle(pack.root() / "Models" / "pocket-tts" / "mimi_encoderv2.mlmodelc");
    EXPECT_FALSE(manager.isVoiceCloningAvailable());  // no pack loaded yet
    // Cloning works before initialize because it only needs the encoder bundle, while synthesising
    // with the clone still throws until initialize.
    const auto voice = manager.cloneVoice(std::vector<float>(48000, 0.1f));
    ASSERT_GT(voice.promptLength, 0);
    EXPECT_ANY_THROW(manager.synthesize("Hi there", voice));

    manager.initialize();
    EXPECT_TRUE(manager.isVoiceCloningAvailable());
    const auto audio = manager.synthesize("Hi there", voice, 0.7f, false);
    // The returned buffer has the same size as the WAV file written in the first test.
    EXPECT_EQ(audio.size(), 44u + 2u * 5u * 1920u);
    // The clone goes in as one prefill run: the row before the voice, then its frames.
    const auto prefills = pack.calls("prefill");
    ASSERT_GE(prefills.size(), 2u);
    EXPECT_EQ(prefills[0].validLen, static_cast<float>(voice.promptLength + 1));
    // 0.25 is the value of every float in bos_before_voice.bin, so the first prefill row is that
    // constant, not a voice frame.
    EXPECT_EQ(prefills[0].firstConditioning, 0.25f);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
