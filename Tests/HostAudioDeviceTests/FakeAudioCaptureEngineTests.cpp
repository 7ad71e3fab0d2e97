/*
 * Checks that the fake capture engine factory gives each new engine the next queued script, or a
 * 48000 Hz mono one once the queue is empty. It also checks that factory.deliver and
 * factory.postConfigurationChange report whether a started engine's tap or handler took the event.
 */
#include "Host/AudioDevice/FakeAudioCaptureEngine.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace host {
namespace {
namespace KESTOVY_UNITY_ID {

TEST(FakeAudioCaptureEngineTest, FollowsItsScriptsAndStopsDeliveringWhenTold) {
    FakeAudioCaptureEngineFactory factory;
    factory.enqueueScript(FakeAudioEngineScript::failingStart({44100, 2}, "busy"));
    auto first = factory.makeEngine(AudioCaptureSource::defaultInput);
    EXPECT_EQ(first->inputFormat(), (AudioStreamFormat{44100, 2}));
    EXPECT_THROW(first->start(), AudioDeviceError);

    auto second = factory.makeEngine(AudioCaptureSource::defaultInput);
    EXPECT_EQ(second->inputFormat(), (AudioStreamFormat{48000, 1}));
    std::vector<std::uint32_t> frames;
    second->installTap(480, [&](const AudioBufferView& buffer) { frames.push_back(buffer.frameCount); });
    int changes = 0;
    second->setConfigurationChangeHandler([&] { ++changes; });
    // Delivery needs both an installed tap and a started engine; here the tap exists but start has
    // not run.
    EXPECT_FALSE(factory.deliver(std::vector<float>(480)));  // not started yet
    second->start();
    EXPECT_TRUE(factory.deliver(std::vector<float>(480)));
    EXPECT_TRUE(factory.postConfigurationChange());
    second->removeTap();
    second->setConfigurationChangeHandler(nullptr);
    EXPECT_FALSE(factory.deliver(std::vector<float>(480)));
    EXPECT_FALSE(factory.postConfigurationChange());
    EXPECT_EQ(frames, std::vector<std::uint32_t>{480});
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(factory.enginesMade(), 2u);
    // The first engine's failed start counts as an attempt too, so two engines give two attempts.
    EXPECT_EQ(factory.startAttempts(), 2u);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace host
