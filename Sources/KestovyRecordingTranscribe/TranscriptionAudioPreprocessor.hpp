#pragma once

// Measures a channel's audio before recognition and, when the speech is quiet, hands
// the recogniser a gain-normalised temporary copy; writes amplified excerpts for retries.

#include "KestovyAudioIO/AudioFileForReading.hpp"
#include "KestovyAudioIO/WaveformBuckets.hpp"
#include "KestovyRecordingTranscribe/TranscriptionTypes.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kestovy {

struct TranscriptionAudioPreprocessingPolicy {
    double targetRMS = 0.08;
    double maximumGain = 8.0;
    double clippingCeiling = 0.95;
    double gainActivationThreshold = 1.05;
    double silenceRMSFloor = 0.0001;
    double silencePeakFloor = 0.0005;
    double clippingWarningThreshold = 0.99;
    double statsBucketDurationSeconds = 0.05;
    double activityFloorRMS = 0.002;
    double peakPercentile = 0.95;
    std::int64_t minimumActiveBuckets = 4;

    friend bool operator==(const TranscriptionAudioPreprocessingPolicy&,
                           const TranscriptionAudioPreprocessingPolicy&) = default;
};

struct TranscriptionAudioMetrics {
    double rms = 0;
    double peak = 0;
    std::optional<double> activeRMS{};
    std::optional<double> p95Peak{};

    friend bool operator==(const TranscriptionAudioMetrics&, const TranscriptionAudioMetrics&) = default;
};

struct PreparedTranscriptionAudioFile {
    std::shared_ptr<AudioFileForReading> audioFile;  // at frame 0
    TranscriptionAudioMetrics metrics{};
    double gain = 1.0;
    std::vector<AmplitudeBucket> buckets{};
    double bucketDurationSeconds = 0;
    std::vector<std::string> warnings{};
    // Removes the normalised copy, ignoring failures; safe to run twice.
    std::function<void()> cleanup = [] {};
};

struct PreparedTranscriptionAudioExcerpt {
    std::shared_ptr<AudioFileForReading> audioFile;
    std::function<void()> cleanup = [] {};
    double startSeconds = 0;
};

using TranscriptionProgressHandler = std::function<void(double)>;

// A plain value; operations block on file I/O and keep no state between calls. One
// source file must not be read elsewhere while an operation runs (it moves the read
// position); each successful call leaves it at frame 0. Temporary files are created
// exclusively with mode 0600, and a failed write removes its partial file.
class TranscriptionAudioPreprocessor {
public:
    static constexpr std::int64_t chunkFrames = 8192;

    // `maximumReadBufferBytes`: a read buffer larger than this is not made (as if the
    // allocation failed); the default only refuses absurd channel counts.
    TranscriptionAudioPreprocessor(TranscriptionAudioPreprocessingPolicy policy,
                                   std::filesystem::path temporaryDirectory,
                                   std::size_t maximumReadBufferBytes = std::size_t{256} << 20);

    // The production preprocessor: default policy, the process's private temporary
    // folder (copies hold meeting audio). Throws host::FileSystemError when no private
    // folder can be made.
    static TranscriptionAudioPreprocessor makeDefault();

    const TranscriptionAudioPreprocessingPolicy& policy() const noexcept { return policy_; }
    const std::filesystem::path& temporaryDirectory() const noexcept { return temporaryDirectory_; }

    // Throws the audio layer's and file system's errors.
    PreparedTranscriptionAudioFile prepareAudioFile(const std::shared_ptr<AudioFileForReading>& source,
                                                    const TranscriptionAudioChannel& channel,
                                                    const TranscriptionProgressHandler& progressHandler = {}) const;
    // Frames between the two times (clamped to the file) times `gain`, limited.
    PreparedTranscriptionAudioExcerpt writeAmplifiedExcerpt(const std::shared_ptr<AudioFileForReading>& source,
                                                            double startSeconds, double endSeconds,
                                                            double gain) const;

    double gainAdjustment(const TranscriptionAudioMetrics& metrics) const;
    // Scales in place in single precision; samples past the knee approach ±1 softly.
    void applyGain(float gain, std::span<float> samples) const;
    std::vector<std::string> audioQualityWarnings(const TranscriptionAudioMetrics& metrics,
                                                  const TranscriptionAudioChannel& channel) const;

private:
    struct Inspection {
        TranscriptionAudioMetrics metrics;
        std::vector<AmplitudeBucket> buckets;
        double bucketDurationSeconds = 0;
    };

    std::optional<Inspection> cachedInspection(const AudioFileForReading& file,
                                               const TranscriptionAudioChannel& channel) const;
    Inspection inspect(AudioFileForReading& file, const TranscriptionProgressHandler& progress) const;
    std::optional<std::pair<double, double>> activeLevelStats(const std::vector<AmplitudeBucket>& buckets) const;
    // Writes frames [from, to) of `source` times `gain` into a new private file named
    // prefix + UUID + ".caf" and opens it; rewinds the source. A failed write leaves no file.
    std::shared_ptr<AudioFileForReading> writeAmplifiedCopy(AudioFileForReading& source,
                                                            std::vector<std::vector<float>>& buffer,
                                                            const std::string& namePrefix, std::int64_t fromFrame,
                                                            std::int64_t toFrame, double gain,
                                                            const TranscriptionProgressHandler& progress) const;
    // Nothing when the buffer cannot be made.
    std::optional<std::vector<std::vector<float>>> makeBuffer(std::int64_t channels, std::int64_t frames) const;

    TranscriptionAudioPreprocessingPolicy policy_;
    std::filesystem::path temporaryDirectory_;
    std::size_t maximumReadBufferBytes_;
};

}  // namespace kestovy
