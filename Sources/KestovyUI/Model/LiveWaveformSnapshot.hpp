#pragma once

#include <array>
#include <cstddef>

namespace kestovy {

// The live level bars (oldest first, each 0...1) and the newest level.
struct LiveWaveformSnapshot {
    static constexpr std::size_t barCount = 42;
    static constexpr float floorLevel = 0.04F;

    std::array<float, barCount> values{};
    float peak = 0;

    // 42 bars at the floor, peak 0.
    static constexpr LiveWaveformSnapshot resting() {
        LiveWaveformSnapshot snapshot;
        snapshot.values.fill(floorLevel);
        return snapshot;
    }

    // Every bar and the peak within `tolerance` of the other's.
    bool matches(const LiveWaveformSnapshot& other, float tolerance) const;

    friend bool operator==(const LiveWaveformSnapshot&, const LiveWaveformSnapshot&) = default;
};

}  // namespace kestovy
