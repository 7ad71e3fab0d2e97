/*
 * Builds a whole 16-bit PCM WAV in memory: RIFF header, a 16-byte fmt chunk with format code 1,
 * then the data chunk with samples interleaved frame by frame, all little-endian.
 */
#pragma once

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace sonavera::test {

// Writes a 16-bit PCM WAV file of the given channels (equal lengths), interleaving them.
inline void writeWav(const std::filesystem::path& path, const std::vector<std::vector<float>>& channels, int rate) {
    const auto frames = channels[0].size();
    const auto count = channels.size();
    std::string bytes;
    auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) bytes += char(v >> (8 * i));
    };
    auto u16 = [&](std::uint32_t v) {
        bytes += char(v);
        bytes += char(v >> 8);
    };
    // For example, 1,000 stereo frames give 4,000 data bytes and a RIFF size of 4,036.
    const auto dataSize = static_cast<std::uint32_t>(frames * count * 2);
    bytes += "RIFF";
    u32(36 + dataSize);
    bytes += "WAVEfmt ";
    u32(16);
    u16(1);
    u16(std::uint32_t(count));
    u32(std::uint32_t(rate));
    u32(std::uint32_t(rate * count * 2));
    u16(std::uint32_t(count * 2));
    u16(16);
    bytes += "data";
    u32(dataSize);
    for (std::size_t i = 0; i < frames; ++i) {
        // Samples are scaled by 32767 and rounded, so 0.5 becomes 16384; negatives go through
        // int16 so u16 writes their two's-complement bytes.
        for (const auto& c : channels) u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(c[i] * 32767))));
    }
    std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace sonavera::test
