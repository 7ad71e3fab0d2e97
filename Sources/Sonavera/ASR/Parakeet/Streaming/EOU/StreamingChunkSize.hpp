#pragma once

// The end-of-utterance model's three exported window lengths and the figures that go
// with each. The 320 ms variant's window is 630 ms long (10,080 samples).

#include "Sonavera/Shared/Repo.hpp"

#include <array>
#include <functional>
#include <cstdint>
#include <string_view>

namespace sonavera {

class StreamingChunkSize {
public:
    enum Case : std::uint8_t { ms160, ms320, ms1280 };

    constexpr StreamingChunkSize(Case value) : case_(value) {}
    static constexpr std::array<Case, 3> allCases() { return {ms160, ms320, ms1280}; }
    constexpr Case value() const { return case_; }

    // Samples at 16 kHz in one window given to the encoder.
    constexpr std::int64_t chunkSamples() const { return pick(2560, 10080, 20480); }
    // Samples between the starts of consecutive windows.
    constexpr std::int64_t shiftSamples() const { return pick(1280, 5120, 20480); }
    // Mel frames the front end computes for one window.
    constexpr std::int64_t melFrames() const { return pick(17, 64, 129); }
    // chunkSamples / 16: 160, 630, 1280.
    constexpr std::int64_t durationMs() const { return pick(160, 630, 1280); }
    // Encoder frames of each window that are decoded.
    constexpr std::int64_t validOutputLen() const { return pick(2, 4, 16); }
    // Mel frames of the encoder's pre-encode cache.
    constexpr std::int64_t preCacheSize() const { return pick(16, 9, 16); }
    constexpr std::string_view modelSubdirectory() const {
        return case_ == ms160 ? "160ms" : case_ == ms320 ? "320ms" : "1280ms";
    }
    Repo repo() const {
        return case_ == ms160 ? Repo::parakeetEou160 : case_ == ms320 ? Repo::parakeetEou320 : Repo::parakeetEou1280;
    }
    // Milliseconds per decoded encoder frame: shift x 1000 / (valid x 16000), in single
    // precision, halves away from zero (40, 80, 80).
    std::int64_t frameDurationMs() const;

    friend constexpr bool operator==(StreamingChunkSize a, StreamingChunkSize b) { return a.case_ == b.case_; }

private:
    constexpr std::int64_t pick(std::int64_t a, std::int64_t b, std::int64_t c) const {
        return case_ == ms160 ? a : case_ == ms320 ? b : c;
    }
    Case case_;
};

}  // namespace sonavera

template <>
struct std::hash<sonavera::StreamingChunkSize> {
    std::size_t operator()(sonavera::StreamingChunkSize size) const noexcept { return std::hash<int>{}(size.value()); }
};
