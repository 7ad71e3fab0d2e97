#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <utility>
#include <vector>

namespace kestovy {

enum class WaveformDisplayBucketProfile;

struct AudioFloatDescriptor {
    double sampleRate = 0;
    std::int64_t channelCount = 0;
    std::int64_t frameCount = 0;
    std::int64_t bitsPerSample = 0;  // as stored; 16 for compressed formats

    double durationSeconds() const noexcept {
        return sampleRate > 0 ? static_cast<double>(frameCount) / sampleRate : 0;
    }
    friend bool operator==(const AudioFloatDescriptor&, const AudioFloatDescriptor&) = default;
};

// Samples in memory, interleaved frame by frame in channel order.
struct AudioFloatBuffer {
    double sampleRate = 0;
    std::int64_t channelCount = 0;
    std::vector<float> frames;

    // Whole frames only; 0 when the channel count is not positive.
    std::int64_t frameCount() const noexcept;
    double durationSeconds() const noexcept;
    // The mean of each frame's channels (in float); a one-channel buffer as it is.
    std::vector<float> monoFrames() const;

    friend bool operator==(const AudioFloatBuffer&, const AudioFloatBuffer&) = default;
};

struct AudioFloatMonoFrames {
    std::vector<float> frames;
    double sampleRate = 0;
};

struct AudioFloatMonoRMS {
    double rms = 0;
    double sampleRate = 0;
    std::int64_t framesRead = 0;
};

// Reads an audio file into 32-bit float samples at its own rate and channel count.
// Holds only the path: every operation opens the file afresh through
// AVAudioSampleReader and closes it before returning. Throws AudioIOError.
// Whole-file operations hold the whole file in memory.
class AudioFloatReader {
public:
    static constexpr std::int64_t defaultChunkFrames = 16384;

    // (chunk, startFrame)
    using ChunkBody = std::function<void(const AudioFloatBuffer& chunk, std::int64_t startFrame)>;

    explicit AudioFloatReader(std::filesystem::path url) : url_(std::move(url)) {}

    const std::filesystem::path& url() const noexcept { return url_; }

    AudioFloatDescriptor descriptor() const;
    AudioFloatBuffer read() const;
    // Clamped to the file; an empty buffer still carries the file's rate and channels.
    AudioFloatBuffer readWindow(std::int64_t startFrame, std::int64_t frameCount) const;
    AudioFloatBuffer readPrefix(double durationSeconds) const;
    void forEachChunk(std::int64_t framesPerChunk, const ChunkBody& body) const;
    AudioFloatMonoFrames readMonoFrames() const;
    // `chunkFrames` does not change the result.
    AudioFloatMonoRMS readMonoRMS(std::uint32_t chunkFrames = static_cast<std::uint32_t>(defaultChunkFrames)) const;
    std::vector<float> readPeakBuckets(std::int64_t bucketCount) const;
    std::vector<float> readDisplayBuckets(std::int64_t bucketCount, WaveformDisplayBucketProfile profile) const;

private:
    std::filesystem::path url_;
};

}  // namespace kestovy
