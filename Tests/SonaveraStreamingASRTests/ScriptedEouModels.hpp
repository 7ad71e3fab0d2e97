#pragma once

// An end-of-utterance model folder run by scripted backends. The encoder answers each
// window with the codes a plan gives for it (one per encoder frame: 0 is nothing, 1024
// ends the utterance, anything else is a token), returns every cache plus one and records
// what it was given; the joint emits a frame's code once (blank when the prediction
// network was just fed that code), so the decoder emits exactly the planned tokens.

#include "Sonavera/ASR/Parakeet/Streaming/EOU/StreamingChunkSize.hpp"
#include "Support/ScriptedModelBackend.hpp"
#include "Support/TempDirectory.hpp"

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace sonavera::test {

class ScriptedEouModels {
public:
    using Plan = std::function<std::vector<int>(int window)>;
    struct EncoderCall {
        std::vector<float> mel;  // audio_signal, band-major
        std::vector<std::int64_t> preCacheShape;
        double preCache = 0;     // first element of each cache
        double channel = 0;
        double time = 0;
        double channelLen = 0;
        double audioLength = 0;
    };

    // Writes the folder: the three bundles and a vocabulary of id -> "▁t<id>" for ids
    // 1 ... 999 except 777.
    ScriptedEouModels(StreamingChunkSize chunkSize, Plan plan);
    ~ScriptedEouModels();

    const std::filesystem::path& folder() const { return folder_; }
    // Writes the four entries into `folder`.
    void writeFolder(const std::filesystem::path& folder) const;
    std::vector<EncoderCall> encoderCalls() const;
    // The next encoder prediction throws.
    void failNextEncoderRun() { shared_->failNext = true; }
    // Runs inside the next encoder prediction, as another thread's call would.
    void duringNextEncoderRun(std::function<void()> action);

    static constexpr int frameWidth = 4;

private:
    struct Shared {
        std::mutex mutex;
        std::vector<EncoderCall> calls;
        Plan plan;
        std::atomic<bool> failNext{false};
        std::function<void()> during;
    };
    StreamingChunkSize chunkSize_;
    std::string id_;
    kestovy::test::TempDirectory dir_;
    std::filesystem::path folder_;
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    std::unique_ptr<kestovy::test::ScriptedModelBackend> encoder_;
    std::unique_ptr<kestovy::test::ScriptedModelBackend> decoder_;
    std::unique_ptr<kestovy::test::ScriptedModelBackend> joint_;
};

}  // namespace sonavera::test
