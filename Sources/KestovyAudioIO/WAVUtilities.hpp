#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kestovy {

// Little-endian field readers, the canonical 44-byte PCM16 header and the float to
// 16-bit conversion shared by every WAV the system writes.
namespace WAVUtilities {

// The largest data size whose RIFF size (data size + 36) still fits 32 bits.
inline constexpr std::int64_t maximumDataByteCount = 4'294'967'259;
inline constexpr std::int64_t headerByteCount = 44;

// The `count` bytes at `offset`, as UTF-8 with invalid sequences replaced by U+FFFD.
// Throws AudioIOError::invalidFormat("Unexpected end of file.") outside the buffer.
std::string asciiString(std::span<const std::uint8_t> bytes, std::int64_t offset, std::int64_t count);
std::uint32_t uint32LE(std::span<const std::uint8_t> bytes, std::int64_t offset);
std::uint16_t uint16LE(std::span<const std::uint8_t> bytes, std::int64_t offset);

// Throws AudioIOError: fileTooLarge, invalidSampleRate, invalidChannelCount, or
// invalidFormat when the byte rate does not fit 32 bits.
std::array<std::uint8_t, 44> makePCM16WAVHeader(std::int64_t sampleRate, std::int64_t channelCount,
                                                std::int64_t dataByteCount);

// Not finite → 0; ≤ −1 → −32768; ≥ 1 → 32767; else x × 32767 in float, rounded half
// away from zero.
std::int16_t pcm16Sample(float sample) noexcept;

// Two little-endian bytes per sample, in the order given.
std::vector<std::uint8_t> pcm16Data(std::span<const float> samples);
// The same into `out`, which holds at least 2 × samples.size() bytes.
void writePCM16LE(std::span<const float> samples, std::uint8_t* out) noexcept;

}  // namespace WAVUtilities

}  // namespace kestovy
