// The sliding-window recogniser driving the batch recogniser's TorchScript networks
// (range-shaped bundles) over the default preset's full 27 s windows.
#include "SonaveraASRTests/SpelledModels.hpp"
#include "Sonavera/ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.hpp"
#include "Support/ScopedEnvironment.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

namespace {
namespace KESTOVY_UNITY_ID {

using namespace sonavera;

TEST(SlidingWindowTorchTest, DefaultPresetDecodesTwentySevenSecondWindowsOnTheStreamTimeLine) {
    kestovy::test::ScopedEnvironment env;
    env.set("TDT_EMISSION_DELAY_FRAMES", "0");
    kestovy::test::TempDirectory folder;
    auto models = std::make_shared<const AsrModels>(test::makeSpelledModels(folder.path()));

    // 32 s: tokens 7 and 8 at frames 10 and 20; token 40 over frames 300-301 (24 s),
    // which only the second window, [80,000, 512,000), reaches.
    std::vector<float> audio(512000, 0.0f);
    const auto level = [&audio](int frame, int id) {
        std::fill_n(audio.begin() + frame * 1280, 1280, static_cast<float>(id) / 1000.0f);
    };
    level(10, 7);
    level(20, 8);
    level(300, 40);
    level(301, 40);

    SlidingWindowAsrManager manager;
    manager.loadModels(models);
    manager.startStreaming(AudioSource::system);
    const auto updates = manager.transcriptionUpdates();
    for (std::size_t at = 0; at < audio.size(); at += 16000) {
        AudioPCMBuffer buffer(AudioFormat::monoFloat(16000), 16000);
        std::copy_n(audio.begin() + static_cast<std::ptrdiff_t>(at), 16000, buffer.floatChannelData(0));
        buffer.setFrameLength(16000);
        manager.streamAudio(std::move(buffer));
    }
    const auto first = updates->next();
    const auto second = updates->next();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->text, "w7 w8");
    EXPECT_TRUE(first->isConfirmed);
    // The window starts half a frame into frame 62: the two token frames are read as
    // half, full and half levels at window frames 237-239, beyond the first 15 s.
    EXPECT_EQ(second->tokenIds, (std::vector<std::int64_t>{20, 40, 20}));
    ASSERT_EQ(second->tokenTimings.size(), 3u);
    EXPECT_DOUBLE_EQ(second->tokenTimings[0].startTime, 299 * 0.08);
    EXPECT_DOUBLE_EQ(second->tokenTimings[2].startTime, 301 * 0.08);
    EXPECT_TRUE(second->isConfirmed);
    EXPECT_EQ(manager.confirmedTranscript(), "w7 w8");
    manager.finish();
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
