/*
 * Fixture and helpers for tests of the sliding-window manager over the scripted models. SetUp
 * fixes the emission delay and builds the models in a temporary folder. started() loads the TDT
 * set and starts streaming, and feed splits audio into buffers. The logging helpers search
 * messages captured under "SlidingWindowASR".
 */
#pragma once

#include "SlidingWindowTestModels.hpp"
#include "Sonavera/ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.hpp"
#include "Sonavera/Shared/AppLogger.hpp"
#include "Support/ScopedEnvironment.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace sonavera::test {

// Chunks of 4 s after 2 s of left context (25 encoder frames, where the decoder resumes
// a carried state), no right context: window k decodes exactly frames [50k, 50k + 50).
inline SlidingWindowAsrConfig fourSecondWindows(double threshold = 0.5) {
    return SlidingWindowAsrConfig(4.0, 1.0, 2.0, 0.0, 0.0, threshold);
}

class SlidingWindowFixture : public testing::Test {
protected:
    void SetUp() override {
        // Token times read as encoder frame × 0.08 s.
        env.set("TDT_EMISSION_DELAY_FRAMES", "0");
        models = std::make_unique<SlidingWindowTestModels>(temp.path() / "models");
    }

    std::unique_ptr<SlidingWindowAsrManager> started(SlidingWindowAsrConfig config,
                                                     AudioSource source = AudioSource::microphone) {
        // Models are loaded before streaming starts.
        auto manager = std::make_unique<SlidingWindowAsrManager>(std::move(config));
        manager->loadModels(models->tdt());
        manager->startStreaming(source);
        return manager;
    }

    static void feed(SlidingWindowAsrManager& manager, const std::vector<float>& samples, std::size_t piece = 4000) {
        // Pieces of at most `piece` samples: 10,000 samples at 4000 go in as 4000, 4000 and 2000.
        for (std::size_t at = 0; at < samples.size(); at += piece) {
            const std::size_t n = std::min(piece, samples.size() - at);
            manager.streamAudio(monoBuffer(std::span<const float>(samples).subspan(at, n)));
        }
    }

    std::vector<std::string> messages() const { return capture.messages("SlidingWindowASR"); }
    bool logged(const std::string& message) const {
        const auto all = messages();
        return std::find(all.begin(), all.end(), message) != all.end();
    }
    bool loggedPrefix(const std::string& prefix) const {
        const auto all = messages();
        // rfind at position 0 matches only a prefix.
        return std::any_of(all.begin(), all.end(), [&](const std::string& m) { return m.rfind(prefix, 0) == 0; });
    }

    // Members are destroyed in reverse order, so models are released before the folder is removed
    // and the environment is restored last.
    kestovy::test::ScopedEnvironment env;
    kestovy::test::TempDirectory temp;
    AppLogger::Capture capture;
    std::unique_ptr<SlidingWindowTestModels> models;
};

}  // namespace sonavera::test
