#pragma once

// Cuts an irregular flow of timestamped audio blocks into regular, overlapping chunks of
// chunkDuration seconds, chunkSkip seconds apart, at one sample rate. Blocks are lined
// up on the stream's time axis (gaps filled with silence, overlaps rewritten) in a
// buffer of fixed capacity; finished chunks go to a bound consumer or wait for polling.
// Any number of threads may write, poll and bind at once; the consumer runs on the
// writing thread outside every lock, so it may call back into the stream.

#include "Sonavera/Shared/AudioConverter.hpp"

#include <functional>
#include <optional>
#include <shared_mutex>
#include <span>
#include <vector>

namespace sonavera {

enum class AudioStreamChunkingStrategy { useFixedSkip, useMostRecent };
enum class AudioStreamStartupStrategy { startSilent, rampUpChunkSize, waitForFullChunk };

class AudioStreamError : public std::exception {
public:
    enum class Case { bufferTooSmall, invalidChunkSkip, invalidChunkDuration };
    explicit AudioStreamError(Case c) : case_(c) {}
    Case errorCase() const noexcept { return case_; }
    const char* what() const noexcept override;

private:
    Case case_;
};

class AudioStream {
public:
    using Consumer = std::function<void(const std::vector<float>& chunk, double chunkStartTime)>;
    struct Chunk {
        std::vector<float> chunk;
        double chunkStartTime = 0;
    };

    // Throws AudioStreamError: invalidChunkDuration (chunk under one sample),
    // invalidChunkSkip (skip under one sample or above the chunk), bufferTooSmall
    // (capacity, default chunkDuration + chunkSkip, below one chunk).
    AudioStream(double chunkDuration, std::optional<double> chunkSkip, double streamStartTime,
                AudioStreamChunkingStrategy chunkingStrategy, AudioStreamStartupStrategy startupStrategy,
                double sampleRate, std::optional<double> bufferCapacitySeconds = std::nullopt);

    void bind(Consumer consumer);
    void unbind();

    // Appends a block whose last sample ends at `time` (seconds) when given. A consumer's
    // exception ends the write and reaches the writer; undelivered chunks stay.
    void write(std::span<const float> samples, std::optional<double> time = std::nullopt);
    // Converts the buffer to mono float at the stream's rate first; a conversion failure
    // (AudioConverterError) is thrown before anything is stored.
    void write(const AudioPCMBuffer& buffer, std::optional<double> time = std::nullopt);

    std::optional<Chunk> readChunkIfAvailable();
    template <class F>
    auto withChunkIfAvailable(F&& function) -> std::optional<decltype(function(std::vector<float>{}, 0.0))> {
        auto chunk = readChunkIfAvailable();
        if (!chunk) return std::nullopt;
        return function(std::move(chunk->chunk), chunk->chunkStartTime);
    }

    double sampleRate() const { return sampleRate_; }
    double chunkDuration() const { return chunkDuration_; }
    double chunkSkip() const { return chunkSkip_; }
    std::int64_t chunkSize() const { return chunkSize_; }
    std::int64_t skipSize() const { return skipSize_; }
    AudioStreamChunkingStrategy chunkingStrategy() const { return strategy_; }
    double chunkOverlap() const { return chunkDuration_ - chunkSkip_; }
    std::int64_t overlapSize() const { return chunkSize_ - skipSize_; }
    bool hasNewChunk() const;
    // Capacity of the buffer in samples.
    std::int64_t capacity() const { return static_cast<std::int64_t>(buffer_.size()); }

private:
    void writeContiguousSamples(std::span<const float> samples, std::optional<double> time);
    void appendZeros(std::int64_t count, std::int64_t beforeAdding);
    void append(const float* samples, std::int64_t count);
    std::int64_t prepareToAppend(std::int64_t count, std::int64_t cap, std::int64_t shiftTo);
    void forgetOldest(std::int64_t count);
    std::optional<Chunk> takeChunkLocked();

    const double sampleRate_;
    const double chunkDuration_;
    const double chunkSkip_;
    const std::int64_t chunkSize_;
    const std::int64_t skipSize_;
    const AudioStreamChunkingStrategy strategy_;
    const AudioConverter converter_;

    mutable std::shared_mutex mutex_;
    std::int64_t writeIndex_ = 0;
    std::int64_t temporaryChunkSize_ = 0;
    double bufferStartTime_ = 0;
    std::vector<float> buffer_;
    std::shared_ptr<const Consumer> callback_;
};

}  // namespace sonavera
