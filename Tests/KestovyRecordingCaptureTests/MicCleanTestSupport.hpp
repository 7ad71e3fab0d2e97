#pragma once

#include "Host/Process/Process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace kestovy::test {

// Writes a 16-bit WAV file of interleaved samples.
void writeWAV(const std::filesystem::path& path, double sampleRate, std::int64_t channelCount,
              const std::vector<float>& samples);
// The mono samples of an audio file, as floats.
std::vector<float> readMono(const std::filesystem::path& path);

// A deterministic noise-like signal in [-amplitude, amplitude].
std::vector<float> noise(std::int64_t count, float amplitude, std::uint32_t seed = 1);
// `signal` delayed by `delay` samples (zeros in front), scaled, same length.
std::vector<float> delayed(const std::vector<float>& signal, std::int64_t delay, float gain);

// The stub program started under `mode`: a link named so in `folder`.
std::filesystem::path stubHelper(const std::filesystem::path& folder, const std::string& mode);

// Steady time that moves only when slept: each sleep advances it by at least `step`
// (once `gate`, when given, is true) and yields `realPause` of real time to the other
// threads.
class SteppingClock final : public host::SteadyClock {
public:
    explicit SteppingClock(std::chrono::nanoseconds step,
                           std::chrono::nanoseconds realPause = std::chrono::milliseconds(2),
                           std::function<bool()> gate = {})
        : step_(step), realPause_(realPause), gate_(std::move(gate)) {}
    TimePoint now() const override;
    void sleepFor(std::chrono::nanoseconds duration) const override;

private:
    std::chrono::nanoseconds step_;
    std::chrono::nanoseconds realPause_;
    std::function<bool()> gate_;
    mutable std::mutex mutex_;
    mutable TimePoint now_{};
};

// The number of open descriptors of this process.
std::size_t openDescriptorCount();
// Whether this process has any child, running or not yet reaped.
bool hasUnreapedChild();

// A fixture whose tests must leave no child process and no open descriptor behind.
class NoLeftoversTest : public ::testing::Test {
protected:
    void SetUp() override { descriptors_ = openDescriptorCount(); }
    void TearDown() override {
        EXPECT_FALSE(hasUnreapedChild());
        EXPECT_EQ(openDescriptorCount(), descriptors_);
    }

private:
    std::size_t descriptors_ = 0;
};

}  // namespace kestovy::test
