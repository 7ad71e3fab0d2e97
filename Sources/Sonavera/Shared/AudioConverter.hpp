#pragma once

// Conversion of audio files, PCM buffers and sample arrays to mono 32-bit float at a
// model's rate (16,000 Hz unless a converter is made for another), and WAV packing.
// Files are decoded with FFmpeg; channels are averaged; rates are changed with
// libswresample, continuously over a whole input.

#include "Sonavera/Shared/AppLogger.hpp"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sonavera {

class AudioConverterError : public std::exception {
public:
    enum class Case {
        conversionFailed,
        sampleBufferCopyFailed,
        failedToCreateConverter,
        failedToCreateBuffer,
        sampleBufferFormatMissing,
        failedToCreateSourceFormat,
    };
    // conversionFailed with the underlying error's description, or none ("Unknown error").
    static AudioConverterError conversionFailed(std::optional<std::string> underlying = std::nullopt);
    static AudioConverterError sampleBufferCopyFailed(std::int32_t status);
    explicit AudioConverterError(Case c);

    Case errorCase() const noexcept { return case_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    AudioConverterError(Case c, std::string description) : case_(c), description_(std::move(description)) {}
    Case case_;
    std::string description_;
};

struct AudioFormat {
    enum class CommonFormat { float32, int16 };
    double sampleRate = 16000;
    int channelCount = 1;
    CommonFormat commonFormat = CommonFormat::float32;
    bool interleaved = false;

    friend bool operator==(const AudioFormat&, const AudioFormat&) = default;
    static AudioFormat monoFloat(double sampleRate) { return {sampleRate, 1, CommonFormat::float32, false}; }
};

// A PCM buffer in any layout: non-interleaved channels lie one after another, each
// frameCapacity long; interleaved frames hold one sample per channel.
class AudioPCMBuffer {
public:
    // std::invalid_argument for a rate that is not positive and finite or a channel count
    // outside 1 ... 64.
    AudioPCMBuffer(AudioFormat format, std::uint32_t frameCapacity);

    const AudioFormat& format() const { return format_; }
    std::uint32_t frameCapacity() const { return capacity_; }
    std::uint32_t frameLength() const { return length_; }
    void setFrameLength(std::uint32_t frames);  // clamped to the capacity

    // Channel c of a non-interleaved float buffer; null otherwise.
    float* floatChannelData(int channel);
    const float* floatChannelData(int channel) const;
    // The raw samples of an interleaved buffer, or of channel 0 onwards.
    float* floatData() { return floats_.data(); }
    std::int16_t* int16Data() { return ints_.data(); }
    const std::int16_t* int16Data() const { return ints_.data(); }
    const float* floatData() const { return floats_.data(); }
    // Sample of channel c at frame i as a float, whatever the layout.
    float sample(int channel, std::uint32_t frame) const;

private:
    AudioFormat format_;
    std::uint32_t capacity_;
    std::uint32_t length_ = 0;
    std::vector<float> floats_;
    std::vector<std::int16_t> ints_;
};

class AudioConverter {
public:
    explicit AudioConverter(std::optional<AudioFormat> targetFormat = std::nullopt, bool debug = false);
    explicit AudioConverter(double sampleRate, bool debug = false);

    const AudioFormat& targetFormat() const { return targetFormat_; }

    // A whole file. Opening and reading failures are host::MediaError, unchanged.
    std::vector<float> resampleAudioFile(const std::filesystem::path& path) const;
    std::vector<float> resampleBuffer(const AudioPCMBuffer& buffer) const;
    std::vector<float> resample(std::span<const float> samples, double sampleRate) const;
    // `buffer` to mono float at `format`'s rate: one or two channels go through the rate
    // converter; three or more are averaged and interpolated linearly.
    std::vector<float> convertBuffer(const AudioPCMBuffer& buffer, const AudioFormat& format) const;

private:
    bool isTargetFormat(const AudioFormat& format) const { return format == targetFormat_; }
    std::vector<float> linearResample(const AudioPCMBuffer& buffer, const AudioFormat& format) const;
    std::vector<float> resampleMono(std::span<const float> mono, double fromRate, double toRate) const;

    AppLogger logger_{"AudioConverter"};
    AudioFormat targetFormat_;
    bool debug_;
};

namespace AudioWAV {
// A 16-bit mono WAV file in memory, peak-normalised. Non-finite samples do not count
// toward the peak (NaN packs as 32,767, as the format rule gives).
std::vector<std::uint8_t> data(std::span<const float> samples, double sampleRate);
}  // namespace AudioWAV

}  // namespace sonavera
