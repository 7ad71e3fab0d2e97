#pragma once

// The byte exchange with the echo-cancellation program. The codec part is inline and
// free of dependencies so the program itself shares it; all integers little-endian.
//
// stdin:  handshake (20 bytes), then packets of one 10 ms frame each:
//         u64 sequence, i64 start frame, u16 valid count, u16 last-packet flag,
//         F × i16 speaker samples, F × i16 microphone samples.
// stdout: u64 sequence, u16 sample count, u16 status, then (audio only) count × i16.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <type_traits>

namespace kestovy::webrtcaec3 {

inline constexpr std::array<char, 6> protocolMagic{'K', 'S', 'A', 'E', 'C', '3'};
inline constexpr std::uint16_t protocolVersion = 2;
inline constexpr std::size_t handshakeByteCount = 20;
inline constexpr std::size_t inputHeaderByteCount = 20;
inline constexpr std::size_t outputHeaderByteCount = 12;
inline constexpr std::uint16_t statusAudio = 0;
inline constexpr std::uint16_t statusHeartbeat = 1;

template <class Integer>
inline void storeLittleEndian(std::byte* destination, Integer value) noexcept {
    using Unsigned = std::make_unsigned_t<Integer>;
    auto bits = static_cast<Unsigned>(value);
    for (std::size_t i = 0; i < sizeof(Integer); ++i) {
        destination[i] = static_cast<std::byte>(bits & 0xFF);
        bits = static_cast<Unsigned>(bits >> 8);
    }
}

template <class Integer>
inline Integer loadLittleEndian(const std::byte* source) noexcept {
    using Unsigned = std::make_unsigned_t<Integer>;
    Unsigned bits = 0;
    for (std::size_t i = sizeof(Integer); i-- > 0;) bits = static_cast<Unsigned>((bits << 8) | std::to_integer<Unsigned>(source[i]));
    return static_cast<Integer>(bits);
}

struct Handshake {
    std::uint32_t sampleRate = 0;
    std::uint16_t channelCount = 0;
    std::uint16_t frameSampleCount = 0;
};

inline std::array<std::byte, handshakeByteCount> encodeHandshake(const Handshake& handshake) noexcept {
    std::array<std::byte, handshakeByteCount> bytes{};
    std::memcpy(bytes.data(), protocolMagic.data(), protocolMagic.size());
    storeLittleEndian<std::uint16_t>(bytes.data() + 6, protocolVersion);
    storeLittleEndian<std::uint32_t>(bytes.data() + 8, handshake.sampleRate);
    storeLittleEndian<std::uint16_t>(bytes.data() + 12, handshake.channelCount);
    storeLittleEndian<std::uint16_t>(bytes.data() + 14, handshake.frameSampleCount);
    storeLittleEndian<std::uint32_t>(bytes.data() + 16, 0);
    return bytes;
}

// Absent for a wrong magic or version; the fields are returned as sent.
inline std::optional<Handshake> decodeHandshake(std::span<const std::byte, handshakeByteCount> bytes) noexcept {
    if (std::memcmp(bytes.data(), protocolMagic.data(), protocolMagic.size()) != 0) return std::nullopt;
    if (loadLittleEndian<std::uint16_t>(bytes.data() + 6) != protocolVersion) return std::nullopt;
    return Handshake{loadLittleEndian<std::uint32_t>(bytes.data() + 8),
                     loadLittleEndian<std::uint16_t>(bytes.data() + 12),
                     loadLittleEndian<std::uint16_t>(bytes.data() + 14)};
}

struct InputPacketHeader {
    std::uint64_t sequence = 0;
    std::int64_t startFrame = 0;
    std::uint16_t validSampleCount = 0;
    std::uint16_t lastPacket = 0;
};

inline void encodeInputPacketHeader(const InputPacketHeader& header, std::byte* destination) noexcept {
    storeLittleEndian<std::uint64_t>(destination, header.sequence);
    storeLittleEndian<std::int64_t>(destination + 8, header.startFrame);
    storeLittleEndian<std::uint16_t>(destination + 16, header.validSampleCount);
    storeLittleEndian<std::uint16_t>(destination + 18, header.lastPacket);
}

inline InputPacketHeader decodeInputPacketHeader(const std::byte* source) noexcept {
    return {loadLittleEndian<std::uint64_t>(source), loadLittleEndian<std::int64_t>(source + 8),
            loadLittleEndian<std::uint16_t>(source + 16), loadLittleEndian<std::uint16_t>(source + 18)};
}

struct OutputPacketHeader {
    std::uint64_t sequence = 0;
    std::uint16_t sampleCount = 0;
    std::uint16_t status = statusAudio;
};

inline void encodeOutputPacketHeader(const OutputPacketHeader& header, std::byte* destination) noexcept {
    storeLittleEndian<std::uint64_t>(destination, header.sequence);
    storeLittleEndian<std::uint16_t>(destination + 8, header.sampleCount);
    storeLittleEndian<std::uint16_t>(destination + 10, header.status);
}

inline OutputPacketHeader decodeOutputPacketHeader(const std::byte* source) noexcept {
    return {loadLittleEndian<std::uint64_t>(source), loadLittleEndian<std::uint16_t>(source + 8),
            loadLittleEndian<std::uint16_t>(source + 10)};
}

// 1 and above (and NaN) give 32767; halves round away from zero.
inline std::int16_t sampleFromFloat(float value) noexcept {
    if (!(value < 1.0f)) return 32767;
    return static_cast<std::int16_t>(std::lround(std::max(value, -1.0f) * 32767.0f));
}

inline float floatFromSample(std::int16_t sample) noexcept { return static_cast<float>(sample) / 32767.0f; }

}  // namespace kestovy::webrtcaec3
