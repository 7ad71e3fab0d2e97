#pragma once

// Random-access mono float sample sources for the batch engines: samples in memory, or a
// memory-mapped temporary file made by converting an audio file on disk.

#include "Sonavera/Shared/AppLogger.hpp"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace sonavera {

enum class AudioSource { microphone, system };
// The case name, as messages write a source: "microphone" or "system".
inline const char* audioSourceName(AudioSource source) {
    return source == AudioSource::microphone ? "microphone" : "system";
}

class AudioSourceError : public std::exception {
public:
    static AudioSourceError processingFailed(std::string message) { return AudioSourceError(std::move(message)); }
    const std::string& message() const noexcept { return message_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    explicit AudioSourceError(std::string message)
        : message_(std::move(message)), description_("Processing failed: " + message_) {}
    std::string message_;
    std::string description_;
};

class AudioSampleSource {
public:
    virtual ~AudioSampleSource() = default;
    virtual std::int64_t sampleCount() const = 0;
    // Copies min(count, sampleCount - offset) samples from `offset` (a negative offset
    // counts as 0) into `destination`, which must have room for them; nothing for a count
    // below 1, an empty source or an offset at or past the end. Reads from several
    // threads at once are safe.
    virtual void copySamples(float* destination, std::int64_t offset, std::int64_t count) const = 0;
};

class ArrayAudioSampleSource final : public AudioSampleSource {
public:
    explicit ArrayAudioSampleSource(std::vector<float> samples) : samples(std::move(samples)) {}
    std::int64_t sampleCount() const override { return static_cast<std::int64_t>(samples.size()); }
    void copySamples(float* destination, std::int64_t offset, std::int64_t count) const override;

    const std::vector<float> samples;
};

// A read-only mapping of a whole file, unmapped with its last holder.
class MappedFile;

class DiskBackedAudioSampleSource final : public AudioSampleSource {
public:
    std::int64_t sampleCount() const override { return sampleCount_; }
    void copySamples(float* destination, std::int64_t offset, std::int64_t count) const override;
    const std::filesystem::path& fileURL() const { return fileURL_; }
    static constexpr int floatStride = 4;
    // Deletes the temporary file; a failure (already deleted) is ignored. The mapping
    // stays readable until the last copy of the source goes away.
    void cleanup() const;

private:
    friend class AudioSourceFactory;
    DiskBackedAudioSampleSource(std::shared_ptr<const MappedFile> mapped, std::filesystem::path file, std::int64_t count)
        : mappedData_(std::move(mapped)), fileURL_(std::move(file)), sampleCount_(count) {}
    std::shared_ptr<const MappedFile> mappedData_;
    std::filesystem::path fileURL_;
    std::int64_t sampleCount_;
};

class AudioSourceFactory {
public:
    struct Result {
        DiskBackedAudioSampleSource source;
        double loadDuration;  // seconds
    };

    // Streams `file` to mono float at `targetSampleRate` into a new private temporary file
    // "sonavera-streaming-<UUID>.raw" and maps it. Every failure is
    // AudioSourceError::processingFailed; a file the call created is left for the caller
    // only on success (a failed call removes it).
    Result makeDiskBackedSource(const std::filesystem::path& file, int targetSampleRate) const;

private:
    AppLogger logger_{"AudioSourceFactory"};
};

}  // namespace sonavera
