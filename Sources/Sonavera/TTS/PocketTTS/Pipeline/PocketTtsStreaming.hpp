#pragma once

// PocketTTS synthesis end to end: the frame stream a generation task fills while its
// consumer plays, the one-shot and streaming entry points over a loaded model store, and
// long-lived sessions that speak texts one after another in one voice. Every generation
// task is owned by its stream or session and joined by it; nothing outlives its owner.

#include "Host/Concurrency/Task.hpp"
#include "Host/Concurrency/ThreadPool.hpp"
#include "Sonavera/TTS/PocketTTS/Pipeline/PocketTtsGeneration.hpp"
#include "Sonavera/TTS/PocketTTS/Pipeline/PocketTtsModelStore.hpp"
#include "Sonavera/TTS/PocketTTS/Pipeline/PocketTtsTextChunking.hpp"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace sonavera {

namespace PocketTtsSynthesizer {

struct AudioFrame {
    std::vector<float> samples;  // as the Mimi decoder returned them, 24 kHz mono
    std::int64_t frameIndex = 0;  // step within its chunk
    std::int64_t chunkIndex = 0;
    std::int64_t chunkCount = 0;
    std::optional<std::int64_t> utteranceIndex;  // sessions only
};

// Unbounded: producing never waits, nothing is dropped until the consumer leaves.
class FrameChannel {
public:
    // Discarded once the channel is finished or its consumer has left.
    void yield(AudioFrame frame);
    void finish(std::exception_ptr error = nullptr);
    // Blocks for the next frame; nullopt at the end; rethrows the producer's error after
    // the frames made before it.
    std::optional<AudioFrame> next();
    void leave();

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<AudioFrame> frames_;
    bool finished_ = false;
    bool left_ = false;
    std::exception_ptr error_;
};

// The consuming side. Stopping or dropping it runs its termination action once (the
// producer is cancelled and joined) before it returns.
class FrameStream {
public:
    FrameStream() = default;
    FrameStream(std::shared_ptr<FrameChannel> channel, std::function<void()> onTermination);
    FrameStream(FrameStream&& other) noexcept;
    FrameStream& operator=(FrameStream&& other) noexcept;
    FrameStream(const FrameStream&) = delete;
    FrameStream& operator=(const FrameStream&) = delete;
    ~FrameStream();

    std::optional<AudioFrame> next();
    void stop();

private:
    std::shared_ptr<FrameChannel> channel_;
    std::function<void()> onTermination_;
};

// Everything generation reads from a loaded model store, taken once.
struct SynthesisModels {
    std::shared_ptr<const PocketTtsConstantsBundle> constants;
    PocketTtsModelStore::ModelPtr condModel;
    // The store's prefill model when prefill is usable, else condModel again.
    PocketTtsModelStore::ModelPtr condPrefillModel;
    bool useCondPrefill = false;
    PocketTtsModelStore::ModelPtr stepModel;
    PocketTtsModelStore::ModelPtr flowModel;
    PocketTtsModelStore::ModelPtr mimiModel;
    PocketTtsLayerKeys condLayerKeys;
    std::optional<PocketTtsLayerKeys> condPrefillLayerKeys;
    PocketTtsLayerKeys flowlmLayerKeys;
    PocketTtsMimiKeys mimiKeys;
    std::filesystem::path languageRoot;

    bool prefillInUse() const { return useCondPrefill && condPrefillLayerKeys.has_value(); }
};

// The store's parts, checked in a fixed order; the first missing one is reported.
// A null store fails with the missing-context error.
SynthesisModels takeModels(const PocketTtsModelStore* store);

// The voice into a fresh cache: its snapshot, or its prompt after the BOS-before-voice
// row (one prefill run or one step per row).
KVCacheState conditionVoice(const SynthesisModels& models, const PocketTtsVoiceData& voice);
// Text rows into the cache: one prefill run, or one step per row.
void conditionText(const SynthesisModels& models, const std::vector<std::vector<float>>& rows, KVCacheState& cache);

struct StreamingGenerator {
    SynthesisModels models;
    PocketTtsVoiceData voiceData;
    std::vector<TextChunk> chunks;
    MimiState mimiState;
    host::ml::MultiArrayPtr bosEmb;
    SeededRNG rng{0};
    float temperature = PocketTtsConstants::temperature;
    PocketTtsLanguage language = PocketTtsLanguage::english;

    // Runs every chunk into the channel, finishing it normally, on a stop or with the
    // first error.
    void generate(FrameChannel& channel, const std::stop_token& stop);
};

// Starts the generator on a task of the stream's own.
FrameStream makeStream(StreamingGenerator generator);

struct SynthesisResult {
    std::vector<std::uint8_t> audio;  // 16-bit mono WAV at 24 kHz
    std::vector<float> samples;
    std::int64_t frameCount = 0;
    std::optional<std::int64_t> eosStep;
};

// The store is the call's model-store context (null: "requires a model store context").
// An absent seed draws one from the system's random source.
FrameStream synthesizeStreaming(const PocketTtsModelStore* store, const std::string& text,
                                const PocketTtsVoiceData& voiceData, float temperature,
                                std::optional<std::uint64_t> seed, std::int64_t maxTokensPerChunk,
                                PocketTtsLanguage language);
FrameStream synthesizeStreaming(PocketTtsModelStore* store, const std::string& text, const std::string& voice,
                                float temperature, std::optional<std::uint64_t> seed,
                                std::int64_t maxTokensPerChunk, PocketTtsLanguage language);
SynthesisResult synthesize(const PocketTtsModelStore* store, const std::string& text,
                           const PocketTtsVoiceData& voiceData, float temperature,
                           std::optional<std::uint64_t> seed, bool deEss, std::int64_t maxTokensPerChunk,
                           PocketTtsLanguage language);
SynthesisResult synthesize(PocketTtsModelStore* store, const std::string& text, const std::string& voice,
                           float temperature, std::optional<std::uint64_t> seed, bool deEss,
                           std::int64_t maxTokensPerChunk, PocketTtsLanguage language);
// Joins the frames of a stream into one result (WAV, optional -3 dB de-essing).
SynthesisResult collect(FrameStream stream, bool deEss);

std::uint64_t randomSeed();

}  // namespace PocketTtsSynthesizer

// Speaks texts one after another in one voice, conditioned once; the Mimi state and the
// noise generator run on across texts. Dropping the session cancels and joins its loop.
class PocketTtsSession {
public:
    PocketTtsSession(PocketTtsSynthesizer::SynthesisModels models, PocketTtsSynthesizer::KVCacheState voiceCache,
                     PocketTtsSynthesizer::MimiState mimiState, std::uint64_t seed, float temperature,
                     PocketTtsLanguage language);
    ~PocketTtsSession();
    PocketTtsSession(const PocketTtsSession&) = delete;
    PocketTtsSession& operator=(const PocketTtsSession&) = delete;

    // The frame stream; its one consumer takes it once (later calls give an ended stream).
    PocketTtsSynthesizer::FrameStream frames();
    // Ignored after finish, cancel or the end of the frames.
    void enqueue(std::string text);
    void finish();
    // Returns once the loop has ended; the frames then end normally.
    void cancel();

private:
    struct Loop;
    std::shared_ptr<Loop> loop_;
};

namespace PocketTtsSynthesizer {
std::shared_ptr<PocketTtsSession> makeSession(const PocketTtsModelStore* store, const PocketTtsVoiceData& voiceData,
                                              float temperature, std::optional<std::uint64_t> seed,
                                              PocketTtsLanguage language);
}

}  // namespace sonavera
