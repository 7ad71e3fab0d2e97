/*
 * Turns audio files, PCM buffers and sample arrays into mono float samples at the converter's
 * target rate, and packs samples into a 16-bit WAV image. Files go through host::AudioDecoder into
 * MonoAudioReader, which hands over blocks already at the target rate. Buffers are first averaged
 * to mono by monoMean, then passed either through resampleMono's piecewise host::AudioResampler
 * run (one or two channels) or through linearResample's interpolation (three or more). Failures
 * while building the reader or while resampling in resampleMono are rethrown as
 * AudioConverterError::conversionFailed with the original text, and debug mode logs sample counts
 * and their ratio.
 */
#include "Sonavera/Shared/AudioConverter.hpp"

#include "Host/DSP/VectorOps.hpp"
#include "Host/Media/AudioDecoder.hpp"
#include "Host/Media/AudioResampler.hpp"
#include "Host/Text/NumberText.hpp"
#include "Sonavera/Shared/MonoAudioReader.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>

namespace sonavera {

// With no underlying text the message ends in "Unknown error", the same text the Case-only
// constructor gives for this case.
AudioConverterError AudioConverterError::conversionFailed(std::optional<std::string> underlying) {
    return {Case::conversionFailed, "Audio conversion failed: " + underlying.value_or("Unknown error")};
}

// The status is written in decimal into the message; the Case-only constructor's text for this
// case shows status 0.
AudioConverterError AudioConverterError::sampleBufferCopyFailed(std::int32_t status) {
    return {Case::sampleBufferCopyFailed,
            "Failed to copy samples from CMSampleBuffer (status: " + std::to_string(status) + ")"};
}

// Each case gets a fixed message; for the two cases that have factories, it matches what the
// factory gives with no underlying error or status 0.
AudioConverterError::AudioConverterError(Case c) : case_(c) {
    switch (c) {
        case Case::conversionFailed: description_ = "Audio conversion failed: Unknown error"; break;
        case Case::sampleBufferCopyFailed: description_ = "Failed to copy samples from CMSampleBuffer (status: 0)"; break;
        case Case::failedToCreateConverter: description_ = "Failed to create audio converter"; break;
        case Case::failedToCreateBuffer: description_ = "Failed to create conversion buffer"; break;
        case Case::sampleBufferFormatMissing:
            description_ = "Sample buffer is missing a valid audio format description.";
            break;
        case Case::failedToCreateSourceFormat:
            description_ = "Failed to create a source audio format description for CMSampleBuffer.";
            break;
    }
}

// Zero-filled storage for frameCapacity frames of every channel goes into only one vector, floats_
// for float32 and ints_ for int16, so the other stays empty; the frame length starts at 0.
AudioPCMBuffer::AudioPCMBuffer(AudioFormat format, std::uint32_t frameCapacity)
    : format_(format), capacity_(frameCapacity) {
    if (!(format.sampleRate > 0) || !std::isfinite(format.sampleRate) || format.channelCount < 1 ||
        format.channelCount > 64) {
        throw std::invalid_argument("Unsupported audio buffer format");
    }
    // Example: 1,024 frames of 2 channels allocate 2,048 samples.
    const std::size_t samples = std::size_t{frameCapacity} * static_cast<std::size_t>(format.channelCount);
    if (format.commonFormat == AudioFormat::CommonFormat::float32) {
        floats_.assign(samples, 0.0f);
    } else {
        ints_.assign(samples, 0);
    }
}

// A request above the capacity stores the capacity, so asking for 5,000 frames in a 4,096-frame
// buffer gives 4,096.
void AudioPCMBuffer::setFrameLength(std::uint32_t frames) { length_ = std::min(frames, capacity_); }

// Forwards to the const overload so both share one set of checks.
float* AudioPCMBuffer::floatChannelData(int channel) {
    return const_cast<float*>(std::as_const(*this).floatChannelData(channel));
}

// Only a non-interleaved float32 buffer has separate channel planes; int16, interleaved or
// out-of-range channels give null, which monoMean and resampleBuffer test for.
const float* AudioPCMBuffer::floatChannelData(int channel) const {
    if (format_.commonFormat != AudioFormat::CommonFormat::float32 || format_.interleaved || channel < 0 ||
        channel >= format_.channelCount) {
        return nullptr;
    }
    // Planes are spaced by capacity, not by length: channel 2 of a 4,096-frame buffer starts at
    // sample 8,192.
    return floats_.data() + std::size_t{capacity_} * static_cast<std::size_t>(channel);
}

float AudioPCMBuffer::sample(int channel, std::uint32_t frame) const {
    const auto channels = static_cast<std::size_t>(format_.channelCount);
    // Interleaved frame 3, channel 1 of a stereo buffer is at 3 × 2 + 1 = 7; non-interleaved it is
    // capacity × channel + frame. No bounds are checked.
    const std::size_t at = format_.interleaved ? std::size_t{frame} * channels + static_cast<std::size_t>(channel)
                                               : std::size_t{capacity_} * static_cast<std::size_t>(channel) + frame;
    if (format_.commonFormat == AudioFormat::CommonFormat::float32) return floats_[at];
    // Int16 samples are divided by 32768, so -32768 maps to -1.0 and 32767 to just under 1.0.
    return static_cast<float>(ints_[at]) / 32768.0f;
}

namespace {

// The mean of a buffer's channels per frame, at its own rate.
std::vector<float> monoMean(const AudioPCMBuffer& buffer) {
    const std::uint32_t frames = buffer.frameLength();
    const int channels = buffer.format().channelCount;
    std::vector<float> mono(frames);
    // Only a one-channel non-interleaved float buffer is copied as is; every other layout is read
    // through sample(), so int16 and interleaved data also come out as floats.
    if (const float* first = buffer.floatChannelData(0); first != nullptr && channels == 1) {
        std::copy_n(first, frames, mono.begin());
        return mono;
    }
    // Example: a stereo frame of 0.2 and 0.6 averages to 0.4.
    const float scale = 1.0f / static_cast<float>(channels);
    for (std::uint32_t i = 0; i < frames; ++i) {
        float sum = 0;
        for (int c = 0; c < channels; ++c) sum += buffer.sample(c, i);
        mono[i] = sum * scale;
    }
    return mono;
}

// Formats ratios and rates for the debug lines.
std::string decimal(double value) { return host::Text::swiftDescription(value); }

// An hour's result is hundreds of megabytes of fresh memory, and touching it page by
// page cost more than the conversion itself: ask for large pages where the kernel
// gives them on request. Only whole 2 MiB spans inside the block are advised; the
// advice changes no contents and a refusal changes nothing.
void adviseLargePages(void* data, std::size_t bytes) {
    // Example: a block at 1 MiB spanning 6 MiB ends at 7 MiB; the start rounds up to 2 MiB and the
    // end down to 6 MiB, so 4 MiB is advised. A block holding no whole aligned span gives to ≤
    // from and no call.
    constexpr std::uintptr_t largePage = std::uintptr_t{2} << 20;
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t from = (begin + largePage - 1) & ~(largePage - 1);
    const std::uintptr_t to = (begin + bytes) & ~(largePage - 1);
    if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

}  // namespace

// Without a format the target is mono float at 16,000 Hz.
AudioConverter::AudioConverter(std::optional<AudioFormat> targetFormat, bool debug)
    : targetFormat_(targetFormat.value_or(AudioFormat::monoFloat(16000))), debug_(debug) {}

AudioConverter::AudioConverter(double sampleRate, bool debug)
    : targetFormat_(AudioFormat::monoFloat(sampleRate)), debug_(debug) {}

std::vector<float> AudioConverter::resampleMono(std::span<const float> mono, double fromRate, double toRate) const {
    std::vector<float> output;
    // Empty input returns at once, so the ratio in the debug line never divides by zero.
    if (mono.empty()) return output;
    try {
        // Exceptions from the resampler, including from its construction, become conversionFailed
        // below.
        host::AudioResampler resampler(fromRate, 1, toRate, 1);
        // Reserves the expected output plus a margin: 48,000 samples going from 48,000 to 16,000
        // Hz reserve 16,000 + 64.
        output.reserve(static_cast<std::size_t>(std::ceil(toRate / fromRate * double(mono.size()))) + 64);
        // Pieces keep the scratch small; the resampler carries its filter state across them.
        constexpr std::size_t piece = 1 << 16;
        std::vector<float> scratch;
        for (std::size_t at = 0;; at += piece) {
            // Once at passes the end, n is 0: these calls feed nothing and drain what the
            // resampler still holds. The loop ends at the first such call that yields nothing, so
            // trailing filter output is kept.
            const std::size_t n = at < mono.size() ? std::min(piece, mono.size() - at) : 0;
            // The scratch is sized from the resampler's own bound for n input frames, plus one.
            scratch.resize(static_cast<std::size_t>(resampler.maxOutputFrames(static_cast<std::int64_t>(n))) + 1);
            // std::min keeps the pointer at most one past the end during the drain calls.
            const float* in[] = {mono.data() + std::min(at, mono.size())};
            float* out[] = {scratch.data()};
            const auto produced = resampler.convert(in, static_cast<std::int64_t>(n), out);
            output.insert(output.end(), scratch.begin(), scratch.begin() + produced);
            if (n == 0 && produced == 0) break;
        }
    } catch (const std::exception& error) {
        throw AudioConverterError::conversionFailed(std::string(error.what()));
    }
    if (debug_) {
        logger_.debug("Audio conversion: " + std::to_string(mono.size()) + " samples → " +
                      std::to_string(output.size()) + " samples, ratio: " +
                      decimal(double(output.size()) / double(mono.size())));
    }
    return output;
}

// A failure to construct the decoder escapes unchanged; only the reader's construction is wrapped
// in conversionFailed.
std::vector<float> AudioConverter::resampleAudioFile(const std::filesystem::path& path) const {
    host::AudioDecoder decoder(path);
    const host::AudioStreamInfo& info = decoder.info();
    const double rate = info.sampleRate;
    // Reads about one second per call and never fewer than 4,096 frames: 44,100 at 44.1 kHz, 4,096
    // at 8 kHz.
    const auto readSize = static_cast<std::int64_t>(std::max<double>(4096, std::trunc(rate)));
    std::optional<MonoAudioReader> reader;
    try {
        reader.emplace(decoder, targetFormat_.sampleRate, readSize);
    } catch (const std::exception& error) {
        throw AudioConverterError::conversionFailed(std::string(error.what()));
    }
    std::vector<float> result;
    // Example: 60 s at 44,100 Hz is 2,646,000 frames, so 960,000 samples are expected at 16,000
    // Hz; a negative frame count counts as 0.
    const double expected = double(std::max<std::int64_t>(info.frameCount, 0)) * targetFormat_.sampleRate / rate;
    result.reserve(static_cast<std::size_t>(std::ceil(expected)) + 64);
    // Advised after reserve and before any insert writes the pages.
    adviseLargePages(result.data(), result.capacity() * sizeof(float));
    // The count that run returns is used only in the debug ratio.
    const std::int64_t frames = reader->run([&](std::span<const float> block) { result.insert(result.end(), block.begin(), block.end()); });
    if (debug_ && rate != targetFormat_.sampleRate && frames > 0) {
        logger_.debug("Audio conversion: " + std::to_string(frames) + " samples → " + std::to_string(result.size()) +
                      " samples, ratio: " + decimal(double(result.size()) / double(frames)));
    }
    return result;
}

std::vector<float> AudioConverter::resampleBuffer(const AudioPCMBuffer& buffer) const {
    // Only an exact match of rate, channel count, sample type and layout is copied straight from
    // channel 0, bounded by frameLength.
    if (isTargetFormat(buffer.format())) {
        const float* data = buffer.floatChannelData(0);
        if (buffer.frameLength() == 0 || data == nullptr) return {};
        return std::vector<float>(data, data + buffer.frameLength());
    }
    return convertBuffer(buffer, targetFormat_);
}

std::vector<float> AudioConverter::resample(std::span<const float> samples, double sampleRate) const {
    if (samples.empty()) return {};
    // Equal rates copy without any check; the rate check below runs only when a conversion is
    // needed, and empty input never reaches it.
    if (sampleRate == targetFormat_.sampleRate) return std::vector<float>(samples.begin(), samples.end());
    if (!(sampleRate > 0) || !std::isfinite(sampleRate)) throw AudioConverterError(AudioConverterError::Case::failedToCreateSourceFormat);
    return resampleMono(samples, sampleRate, targetFormat_.sampleRate);
}

std::vector<float> AudioConverter::convertBuffer(const AudioPCMBuffer& buffer, const AudioFormat& format) const {
    // A target rate that is not positive and finite fails before any work.
    if (!(format.sampleRate > 0) || !std::isfinite(format.sampleRate)) {
        throw AudioConverterError(AudioConverterError::Case::failedToCreateConverter);
    }
    // Three or more channels skip the rate converter and use linear interpolation.
    if (buffer.format().channelCount >= 3) return linearResample(buffer, format);
    const std::vector<float> mono = monoMean(buffer);
    if (mono.empty()) return {};
    // At the same rate the channel mean is the result.
    if (buffer.format().sampleRate == format.sampleRate) return mono;
    return resampleMono(mono, buffer.format().sampleRate, format.sampleRate);
}

std::vector<float> AudioConverter::linearResample(const AudioPCMBuffer& buffer, const AudioFormat& format) const {
    // Only float32 input is accepted here; int16 throws failedToCreateBuffer.
    if (buffer.format().commonFormat != AudioFormat::CommonFormat::float32) {
        throw AudioConverterError(AudioConverterError::Case::failedToCreateBuffer);
    }
    const std::vector<float> mono = monoMean(buffer);
    const double from = buffer.format().sampleRate, to = format.sampleRate;
    if (from == to) return mono;
    const double ratio = from / to;
    const auto frames = static_cast<std::int64_t>(mono.size());
    // The output length truncates frames / ratio: 4,800 frames at 48,000 → 16,000 Hz (ratio 3)
    // give 1,600 samples.
    const auto count = static_cast<std::int64_t>(double(frames) / ratio);
    std::vector<float> out(static_cast<std::size_t>(std::max<std::int64_t>(count, 0)));
    for (std::int64_t i = 0; i < count; ++i) {
        // Output i reads source position ratio × i: at ratio 3, out[5] is mono[15]; at ratio 0.5,
        // out[3] is halfway between mono[1] and mono[2].
        const double position = ratio * double(i);
        const auto index = static_cast<std::int64_t>(position);
        const auto fraction = static_cast<float>(position - double(index));
        if (index < frames - 1) {
            out[static_cast<std::size_t>(i)] = (1 - fraction) * mono[static_cast<std::size_t>(index)] +
                                               fraction * mono[static_cast<std::size_t>(index) + 1];
        } else if (index < frames) {
            out[static_cast<std::size_t>(i)] = mono[static_cast<std::size_t>(index)];
        }
    }
    if (debug_) {
        logger_.debug("Manual resampling: " + std::to_string(buffer.format().channelCount) + " channels → mono, " +
                      decimal(from) + "Hz → " + decimal(to) + "Hz");
    }
    return out;
}

// Finds the largest finite magnitude; every sample is later divided by it so the loudest one
// reaches full scale.
std::vector<std::uint8_t> AudioWAV::data(std::span<const float> samples, double sampleRate) {
    float peak = 0;
    for (float x : samples) {
        if (std::isfinite(x)) peak = std::max(peak, std::abs(x));
    }
    // Two bytes per 16-bit sample.
    const std::uint32_t dataSize = static_cast<std::uint32_t>(samples.size() * 2);
    std::vector<std::uint8_t> bytes(44 + std::size_t{dataSize});
    std::size_t at = 0;
    // The helpers append at `at`, low byte first, as the little-endian RIFF fields need.
    auto text = [&](const char* s) {
        for (int i = 0; i < 4; ++i) bytes[at++] = static_cast<std::uint8_t>(s[i]);
    };
    auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) bytes[at++] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    auto u16 = [&](std::uint32_t v) {
        bytes[at++] = static_cast<std::uint8_t>(v);
        bytes[at++] = static_cast<std::uint8_t>(v >> 8);
    };
    // Header: the RIFF chunk size (36 plus the data), a 16-byte fmt chunk with format 1 (PCM) and
    // one channel, the rate, the byte rate (rate × 2), block align 2 and 16 bits per sample, then
    // the data chunk.
    text("RIFF");
    u32(36 + dataSize);
    text("WAVE");
    text("fmt ");
    u32(16);
    u16(1);
    u16(1);
    // Truncated; a rate outside the 32-bit field is clamped rather than left undefined.
    auto field = [](double v) {
        // Example: 22,050.7 Hz writes 22,050; zero, negative or NaN rates write 0.
        return v >= 4294967295.0 ? 4294967295u : (v > 0 ? static_cast<std::uint32_t>(v) : 0u);
    };
    u32(field(sampleRate));
    u32(field(sampleRate * 2));
    u16(2);
    u16(16);
    text("data");
    u32(dataSize);
    for (float x : samples) {
        // With peak 0.5, a sample of 0.5 becomes 1.0 and -0.25 becomes -0.5; silent or empty input
        // is left unscaled.
        if (!samples.empty() && peak > 0) x /= peak;
        std::int16_t value;
        // Full scale and above, +infinity and NaN map to 32,767. The lower end clamps at -1, so
        // -infinity gives -32,767, and the cast truncates, so -0.5 gives -16,383.
        if (x >= 1 || std::isnan(x)) {
            value = 32767;
        } else {
            value = static_cast<std::int16_t>(std::max(x, -1.0f) * 32767.0f);
        }
        u16(static_cast<std::uint16_t>(value));
    }
    return bytes;
}

}  // namespace sonavera
