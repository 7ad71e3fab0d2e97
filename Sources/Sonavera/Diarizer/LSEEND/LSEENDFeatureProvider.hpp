#pragma once

// The per-stream front end of the LS-EEND diarizer: buffers audio, turns whole chunks of
// it into log10-mel frames normalised by a running mean from the stream's start, cuts the
// frames into overlapping model windows with context on both sides and fills the
// stream's one LSEENDInput. Drains the end of a stream with silence; takes and restores
// snapshots. Every operation holds the provider's lock.

#include "Sonavera/Diarizer/LSEEND/LSEENDModel.hpp"
#include "Sonavera/Shared/AudioConverter.hpp"
#include "Sonavera/Shared/AudioMelSpectrogram.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace host {
class AudioResampler;
}

namespace sonavera {

// A float queue handing out windows of left context + chunk + right context that
// overlap by the context. Reads only move the head; consumed floats are dropped when an
// append would otherwise grow the buffer.
struct StreamingChunkQueue {
    std::int64_t stride = 1;
    std::int64_t contextFloats = 0;
    std::int64_t chunkFloats = 0;
    std::int64_t paddedChunkFloats = 0;
    std::int64_t leftContextFloats = 0;
    std::int64_t head = 0;
    std::vector<float> buffer;

    // Sizes in items; the right context may be negative. Starts with the left context
    // as zeros.
    StreamingChunkQueue(std::int64_t chunkItems, std::int64_t leftContextItems, std::int64_t rightContextItems,
                        std::int64_t stride);

    void append(std::span<const float> values);
    void appendRepeating(float value, std::int64_t count);
    std::optional<std::span<const float>> popNextChunk();
    std::optional<std::span<const float>> popAllChunks();
    std::int64_t readyChunks() const;
    std::int64_t unreadFloats() const { return static_cast<std::int64_t>(buffer.size()) - head; }
    bool isEmpty() const { return buffer.empty(); }
    bool hasChunk() const { return unreadFloats() >= paddedChunkFloats; }
    void reset();

private:
    void makeRoom(std::size_t count);
};

class LSEENDFeatureProvider {
public:
    struct Snapshot {
        LSEENDState state;  // a deep copy
        StreamingChunkQueue melQueue;
        StreamingChunkQueue audioQueue;
        std::vector<float> cmnMean;
        std::int64_t cmnCount;
        std::int64_t decoderMaskEnd;
        std::int64_t audioSampleCount;
    };

    // Allocation errors of the model input pass through.
    explicit LSEENDFeatureProvider(const LSEENDMetadata& metadata, std::optional<Snapshot> restoringFrom = std::nullopt);
    ~LSEENDFeatureProvider();
    LSEENDFeatureProvider(const LSEENDFeatureProvider&) = delete;
    LSEENDFeatureProvider& operator=(const LSEENDFeatureProvider&) = delete;

    // Complete feature windows waiting.
    std::int64_t readyChunks() const;
    // Samples at another rate go through one resampler per stream, kept across calls
    // and flushed when the stream is drained or the rate changes; without a rate they
    // must be at the model's. Converter errors append nothing.
    void enqueueAudio(std::span<const float> samples, std::optional<double> sampleRate, bool eagerPreprocessing);
    // Reads and converts the whole file before taking the lock; returns the samples appended.
    std::int64_t enqueueAudioFile(const std::filesystem::path& file);
    // Silence for the last frames' context and the model's delay, up to whole chunks.
    void drainRightContextWithSilence(bool flush);
    // The filled input, the same object every time (predict before asking again), or null.
    LSEENDInput* emitNextChunk();
    Snapshot takeSnapshot() const;
    void rollback(Snapshot snapshot, bool keepingState);
    void reset();

    std::int64_t flushSampleCount() const { return flushSampleCount_; }
    // Samples of audio (at the model's rate) queued since the stream started, the silence
    // of drains not counted.
    std::int64_t audioSampleCount() const;
    const std::vector<float>& runningMean() const { return cmnMean_; }
    std::int64_t decoderMaskEnd() const;
    const LSEENDInput& input() const { return input_; }

private:
    void processAudioQueue();
    void flushResampler();
    void appendAudio(std::span<const float> samples);

    LSEENDMetadata metadata_;
    std::unique_ptr<AudioMelSpectrogram> melSpectrogram_;
    AudioConverter converter_;
    LSEENDInput input_;
    StreamingChunkQueue melQueue_;
    StreamingChunkQueue audioQueue_;
    std::vector<float> cmnMean_;
    std::int64_t cmnCount_ = 0;
    std::int64_t decoderMaskEnd_ = 0;
    std::int64_t audioSampleCount_ = 0;
    mutable std::mutex lock_;
    std::vector<float> decoderMask_;
    std::int64_t flushSampleCount_;
    AudioMelSpectrogram::FlatResult mel_;
    std::unique_ptr<host::AudioResampler> resampler_;
    double resamplerRate_ = 0;
    std::vector<float> resampled_;
};

}  // namespace sonavera
