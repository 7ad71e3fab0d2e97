#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace host {
class AudioDecoder;
class AudioResampler;
}  // namespace host

namespace kestovy {

// Reads an audio file as 16 kHz mono 32-bit float, one chunk after the other: the file
// is decoded and resampled block by block, either into the returned chunk or handed to
// a consumer block by block, so a caller that consumes as it goes holds no chunk at
// all. One resampler serves the whole file, so its filter state carries over between
// chunks; both forms give the same samples. Never seeks; one caller at a time.
//
// Every failure is SpeakerDiarizationError::audioUnreadable with the path as given.
class ChunkedAudioReader {
public:
    static constexpr double targetSampleRate = 16000;

    // Opens the file without following a symlink at its last component and only when
    // it is a regular file. A rate <= 0 or an unknown length is refused.
    explicit ChunkedAudioReader(std::string path);
    ~ChunkedAudioReader();
    ChunkedAudioReader(ChunkedAudioReader&&) noexcept;
    ChunkedAudioReader& operator=(ChunkedAudioReader&&) noexcept;

    const std::string& path() const noexcept { return path_; }
    double sourceSampleRate() const noexcept { return sourceSampleRate_; }
    // floor(16000 / source rate * exact source frame count), never negative.
    std::int64_t totalTargetFrames() const noexcept { return totalTargetFrames_; }
    // Source frames decoded so far.
    std::int64_t sourceFramesRead() const noexcept;

    // ceil(source rate / 16000 * targetFrames); 0 for a negative count.
    std::int64_t sourceFrames(std::int64_t targetFrames) const noexcept;

    // The next sourceFrames(targetFrameCount) source frames, converted; the sample count
    // may differ from the one asked by a few. Empty for a count below 1 (nothing is
    // read) and at the end of the file. At the end the resampler's held-back samples
    // are flushed into the last chunk.
    std::vector<float> readChunk(std::int64_t targetFrameCount);

    // The same chunk handed to `consume` in order, in blocks of at most a few thousand
    // samples (never an empty one) that stay valid only during the call; returns the
    // number of samples handed over. What `consume` throws passes through unchanged.
    using SampleConsumer = std::function<void(std::span<const float>)>;
    std::int64_t readChunk(std::int64_t targetFrameCount, const SampleConsumer& consume);

private:
    void allocateBlocks();


    std::string path_;
    int fd_ = -1;
    std::unique_ptr<host::AudioDecoder> decoder_;
    std::unique_ptr<host::AudioResampler> resampler_;
    double sourceSampleRate_ = 0;
    std::int64_t channelCount_ = 0;
    std::int64_t totalTargetFrames_ = 0;
    bool finished_ = false;
    // Reused by every read: one decoded block per channel and its converted samples.
    std::vector<std::vector<float>> block_;
    std::vector<float*> blockPointers_;
    std::vector<const float*> blockInputs_;
    std::vector<float> converted_;
};

}  // namespace kestovy
