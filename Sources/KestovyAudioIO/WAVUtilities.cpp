/*
 * Reads little-endian fields and text out of a byte buffer, builds the fixed 44-byte PCM16 WAV
 * header and turns float samples into 16-bit integers. Every reader first checks its range with
 * requireRange, so a short or corrupt buffer throws AudioIOError::invalidFormat instead of reading
 * past the end. The header builder checks each value against the width of its field before writing
 * it. writePCM16LE and pcm16Data both go through convertSample, so each sample is converted by the
 * same rule.
 */
#include "KestovyAudioIO/WAVUtilities.hpp"

#include "Host/Text/Text.hpp"
#include "KestovyAudioIO/AudioIOError.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>

namespace kestovy::WAVUtilities {

namespace {

void requireRange(std::span<const std::uint8_t> bytes, std::int64_t offset, std::int64_t count) {
    // Compares count against the room left after offset instead of adding the two, so a huge count
    // cannot overflow. For example, with 44 bytes, offset 40 and count 4 pass, but offset 42 and
    // count 4 fail because 4 > 2.
    if (offset < 0 || count < 0 || offset > static_cast<std::int64_t>(bytes.size()) ||
        count > static_cast<std::int64_t>(bytes.size()) - offset) {
        throw AudioIOError::invalidFormat("Unexpected end of file.");
    }
}

void putUInt16(std::uint8_t* out, std::uint32_t value) {
    // Least significant byte first, the order every WAV field uses.
    out[0] = static_cast<std::uint8_t>(value);
    out[1] = static_cast<std::uint8_t>(value >> 8);
}

void putUInt32(std::uint8_t* out, std::uint32_t value) {
    out[0] = static_cast<std::uint8_t>(value);
    out[1] = static_cast<std::uint8_t>(value >> 8);
    out[2] = static_cast<std::uint8_t>(value >> 16);
    out[3] = static_cast<std::uint8_t>(value >> 24);
}

void putTag(std::uint8_t* out, const char (&tag)[5]) {
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<std::uint8_t>(tag[i]);
    }
}

// Branch-free, so a signal's sign changes cost nothing. The product is taken in float;
// rounding it half away from zero in double is exact (a float has 24 significant bits).
inline std::int16_t convertSample(float sample) noexcept {
    const float finite = std::isfinite(sample) ? sample : 0.0f;
    const float clamped = std::min(std::max(finite, -1.0f), 1.0f);
    const double scaled = static_cast<double>(clamped * 32767.0f);
    const int rounded = static_cast<int>(scaled + std::copysign(0.5, scaled));
    // Only an input at or below −1 maps to −32768. Anything else uses the rounded value, so 1.0
    // gives 32767, 0.5 gives 16383.5 rounded to 16384, and −0.5 gives −16384.
    return static_cast<std::int16_t>(clamped <= -1.0f ? -32768 : rounded);
}

}  // namespace

std::string asciiString(std::span<const std::uint8_t> bytes, std::int64_t offset, std::int64_t count) {
    requireRange(bytes, offset, count);
    // The range check above guarantees that the view lies inside the buffer before it is built.
    const std::string_view raw(reinterpret_cast<const char*>(bytes.data()) + offset, static_cast<std::size_t>(count));
    return host::Text::repairedUTF8(raw);
}

std::uint32_t uint32LE(std::span<const std::uint8_t> bytes, std::int64_t offset) {
    requireRange(bytes, offset, 4);
    const std::uint8_t* p = bytes.data() + offset;
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint16_t uint16LE(std::span<const std::uint8_t> bytes, std::int64_t offset) {
    requireRange(bytes, offset, 2);
    const std::uint8_t* p = bytes.data() + offset;
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

std::array<std::uint8_t, 44> makePCM16WAVHeader(std::int64_t sampleRate, std::int64_t channelCount,
                                                std::int64_t dataByteCount) {
    constexpr std::int64_t uint32Max = 4'294'967'295;
    // Checked first, so the RIFF size written below (data + 36) always fits its 32-bit field.
    if (dataByteCount > maximumDataByteCount) {
        throw AudioIOError::fileTooLarge();
    }
    if (sampleRate < 1 || sampleRate > uint32Max) {
        throw AudioIOError::invalidSampleRate(static_cast<double>(sampleRate));
    }
    if (channelCount < 1 || channelCount > 65'535) {
        throw AudioIOError::invalidChannelCount(channelCount);
    }
    // Both factors are bounded by 32 bits, so the product cannot overflow 64.
    const std::int64_t byteRate = sampleRate * channelCount * 2;
    // For example, 192000 Hz with 65535 channels gives about 25 billion bytes per second and is
    // rejected here.
    if (byteRate > uint32Max) {
        throw AudioIOError::invalidFormat("Byte rate exceeds the WAV header limit.");
    }
    // The block alignment field is 16 bits wide.
    if (channelCount * 2 > 65'535) {
        throw AudioIOError::invalidChannelCount(channelCount);
    }

    std::array<std::uint8_t, 44> header{};
    std::uint8_t* p = header.data();
    putTag(p + 0, "RIFF");
    // 36 is the header length of 44 minus the 8 bytes of the RIFF tag and the size field itself.
    putUInt32(p + 4, static_cast<std::uint32_t>(dataByteCount + 36));
    putTag(p + 8, "WAVE");
    putTag(p + 12, "fmt ");
    putUInt32(p + 16, 16);
    putUInt16(p + 20, 1);
    putUInt16(p + 22, static_cast<std::uint32_t>(channelCount));
    putUInt32(p + 24, static_cast<std::uint32_t>(sampleRate));
    putUInt32(p + 28, static_cast<std::uint32_t>(byteRate));
    putUInt16(p + 32, static_cast<std::uint32_t>(channelCount * 2));
    putUInt16(p + 34, 16);
    putTag(p + 36, "data");
    putUInt32(p + 40, static_cast<std::uint32_t>(dataByteCount));
    return header;
}

std::int16_t pcm16Sample(float sample) noexcept { return convertSample(sample); }

void writePCM16LE(std::span<const float> samples, std::uint8_t* out) noexcept {
    for (const float sample : samples) {
        // Casting to uint16 keeps the two's-complement bits. For example, −2 becomes 0xFFFE and is
        // stored as FE FF.
        const auto value = static_cast<std::uint16_t>(convertSample(sample));
        out[0] = static_cast<std::uint8_t>(value);
        out[1] = static_cast<std::uint8_t>(value >> 8);
        out += 2;
    }
}

std::vector<std::uint8_t> pcm16Data(std::span<const float> samples) {
    // Sized to exactly two bytes per sample, which is what writePCM16LE needs.
    std::vector<std::uint8_t> data(samples.size() * 2);
    writePCM16LE(samples, data.data());
    return data;
}

}  // namespace kestovy::WAVUtilities
