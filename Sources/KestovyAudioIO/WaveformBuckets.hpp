#pragma once

#include "KestovyCore/JSONFwd.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kestovy {

// Amplitudes are linear magnitudes relative to full scale (1.0). A bucket's frame
// positions are counted in its document's sample rate.
struct AmplitudeBucket {
    std::int64_t index = 0;
    std::int64_t startFrame = 0;
    std::int64_t frameCount = 0;
    double sumSquares = 0;  // sum over the frames of each frame's mean square over channels
    double peak = 0;        // largest sample magnitude of any channel

    std::int64_t id() const noexcept { return index; }
    // sqrt(sumSquares / frameCount), 0 for an empty bucket.
    double rms() const noexcept;

    // Merges runs of round(target / source) consecutive buckets (at least 1) into one;
    // returns the input unchanged when either duration is not above 0.
    static std::vector<AmplitudeBucket> rebucket(const std::vector<AmplitudeBucket>& buckets,
                                                 double sourceBucketDurationSeconds,
                                                 double targetBucketDurationSeconds);

    static AmplitudeBucket decode(const ObjectReader& reader);
    void encode(ObjectWriter& writer) const;
    friend bool operator==(const AmplitudeBucket&, const AmplitudeBucket&) = default;
};

// The amplitude envelope of a session's audio, kept as waveform.json.
struct WaveformBucketsDocument {
    static constexpr std::int64_t currentVersion = 1;
    static constexpr const char* fileName = "waveform.json";

    std::int64_t version = currentVersion;
    double sampleRate = 0;
    std::int64_t channelCount = 0;
    double bucketDurationSeconds = 0;
    std::vector<AmplitudeBucket> buckets;

    // Reads and decodes a whole file; throws host::FileSystemError or JSONDecodingError.
    static WaveformBucketsDocument read(const std::filesystem::path& url);
    // Pretty-printed with sorted keys; the file is replaced whole or not at all.
    void writeAtomically(const std::filesystem::path& url) const;

    static WaveformBucketsDocument decode(const ObjectReader& reader);
    void encode(ObjectWriter& writer) const;
    friend bool operator==(const WaveformBucketsDocument&, const WaveformBucketsDocument&) = default;
};

struct WaveformArtifactWriterResult {
    std::string relativePath;
    std::filesystem::path url;
    WaveformBucketsDocument document;

    friend bool operator==(const WaveformArtifactWriterResult&, const WaveformArtifactWriterResult&) = default;
};

// Building buckets of audio. The display half (bars for drawing) lives in the same
// namespace, in WaveformDisplayBuckets.hpp.
namespace WaveformBucketBuilder {

inline constexpr double defaultBucketDurationSeconds = 0.05;
// The bucket cap of waveform.json.
inline constexpr std::int64_t persistedDisplayBucketCount = 6000;

// Buckets of interleaved samples already in memory; no buckets for a rate, channel
// count or duration that is not positive, or a sample count that is not whole frames.
std::vector<AmplitudeBucket> buildBuckets(std::span<const float> interleavedSamples, double sampleRate,
                                          std::int64_t channelCount, double bucketDurationSeconds);

}  // namespace WaveformBucketBuilder

// Measures finished audio files (read through AVAudioSampleReader) and writes
// waveform.json. Throws AudioIOError for audio that cannot be read, and the file
// system's or JSON coder's errors when the document cannot be written; on failure
// an existing document stays as it was.
namespace WaveformArtifactWriter {

WaveformArtifactWriterResult write(const std::filesystem::path& audioURL, const std::filesystem::path& outputURL,
                                   const std::string& relativePath, double bucketDurationSeconds);
// Several tracks combined into one document (bucket by bucket, loudest wins).
WaveformArtifactWriterResult write(const std::vector<std::filesystem::path>& audioURLs,
                                   const std::filesystem::path& outputURL, const std::string& relativePath,
                                   double bucketDurationSeconds);

// With a cap, longer files get longer buckets so that about `maximumBucketCount` remain.
WaveformBucketsDocument makeDocument(const std::filesystem::path& audioURL, double bucketDurationSeconds,
                                     std::optional<std::int64_t> maximumBucketCount);
WaveformBucketsDocument makeDocument(const std::vector<std::filesystem::path>& audioURLs, double bucketDurationSeconds,
                                     std::optional<std::int64_t> maximumBucketCount);

// One bucket per window of `bucketDurationSeconds` read every `strideSeconds`.
WaveformBucketsDocument makeSampledDocument(const std::filesystem::path& audioURL, double bucketDurationSeconds,
                                            double strideSeconds);

}  // namespace WaveformArtifactWriter

}  // namespace kestovy
