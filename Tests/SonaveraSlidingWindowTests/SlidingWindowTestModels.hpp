#pragma once

// Scripted stand-ins for the TDT and CTC networks over "spelled" audio: every 1,280-sample
// frame whose level is id / 1000 names TDT token `id` (0 is silence), and the CTC models
// read level × 100 as their token (1 ... 28, anything else the blank 29). Every
// preprocessor call is recorded as (samples, "audio_length"); chosen calls can be made
// to fail, and the joint's probability per token is the test's choice.

#include "Sonavera/ASR/Parakeet/SlidingWindow/CustomVocabulary/CtcModels.hpp"
#include "Sonavera/ASR/Parakeet/SlidingWindow/TDT/AsrModels.hpp"
#include "Sonavera/Shared/AudioConverter.hpp"
#include "Support/ScriptedModelBackend.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

namespace sonavera::test {

class SlidingWindowTestModels {
public:
    // `hidden` is the encoder width the TDT set declares (1,024 for v3).
    explicit SlidingWindowTestModels(const std::filesystem::path& folder);
    ~SlidingWindowTestModels();

    std::shared_ptr<const AsrModels> tdt() const { return tdt_; }
    // A v3 set whose vocabulary is replaced (id -> piece).
    std::shared_ptr<const AsrModels> tdtWithVocabulary(TokenVocabulary vocabulary) const;
    CtcModels ctc() const;

    std::vector<std::pair<std::int64_t, std::int64_t>> preprocessorCalls() const;
    int ctcCalls() const;
    void failPreprocessorCall(int index);  // 0-based
    void setProbability(std::function<float(int token)> probability);
    // Runs at the start of every preprocessor call, given the call's index, outside the
    // models' record lock (it may wait for the test).
    void setPreprocessorHook(std::function<void(int call)> hook);

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
    std::vector<std::unique_ptr<kestovy::test::ScriptedModelBackend>> backends_;
    std::shared_ptr<const AsrModels> tdt_;
    std::filesystem::path folder_;
};

// Frames of 1,280 samples at level id / 1000, in order (0: silence).
std::vector<float> spelled(const std::vector<int>& frameIds);
// `frames` silent frames with `ids` placed from frame `first` on, one per frame.
std::vector<float> spelledAt(int frames, int first, const std::vector<int>& ids);
AudioPCMBuffer monoBuffer(std::span<const float> samples, double sampleRate = 16000);

}  // namespace sonavera::test
