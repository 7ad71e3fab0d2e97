/*
 * Writes float32 test audio whose every sample comes from a callback given the frame and channel,
 * as WAV or as CAF. Each writer puts out its header first, with the data size worked out in
 * advance from frames and channels. It then writes the samples interleaved, frame by frame,
 * channel by channel.
 */
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace kestovy::test {

// Writes a 32-bit float WAV whose samples come from `sample(frame, channel)`, so a test
// can tell exactly which frame it hears.
inline void writeFloatWave(const std::filesystem::path& path, std::uint32_t sampleRate, std::uint16_t channels,
                           std::int64_t frames, const std::function<float(std::int64_t, int)>& sample) {
    std::ofstream out(path, std::ios::binary);
    const auto put32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    const auto put16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    // Four bytes per interleaved sample; for example, 1000 frames of 2 channels give 8000 data
    // bytes.
    const auto dataBytes = static_cast<std::uint32_t>(frames * channels * 4);
    out.write("RIFF", 4);
    // The RIFF size counts every byte after this field: the 36 header bytes that follow plus the
    // data.
    put32(36 + dataBytes);
    out.write("WAVEfmt ", 8);
    put32(16);
    // Format tag 3 is IEEE float; the byte rate and block align that follow come from 4 bytes per
    // sample per channel.
    put16(3);
    put16(channels);
    put32(sampleRate);
    put32(sampleRate * channels * 4);
    put16(static_cast<std::uint16_t>(channels * 4));
    put16(32);
    out.write("data", 4);
    put32(dataBytes);
    std::vector<float> block;
    block.reserve(4096 * channels);
    for (std::int64_t frame = 0; frame < frames; ++frame) {
        for (int channel = 0; channel < channels; ++channel) block.push_back(sample(frame, channel));
        // Flushes every 4096 frames and after the last frame, so memory stays bounded however long
        // the file is.
        if (block.size() >= 4096u * channels || frame + 1 == frames) {
            out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 4));
            block.clear();
        }
    }
}

// The same samples in a Core Audio Format file (linear PCM, float32 little-endian).
inline void writeFloatCaf(const std::filesystem::path& path, double sampleRate, std::uint32_t channels,
                          std::int64_t frames, const std::function<float(std::int64_t, int)>& sample) {
    std::ofstream out(path, std::ios::binary);
    // CAF header fields are big-endian; this writes the low `bytes` bytes of v, most significant
    // first.
    const auto big = [&](std::uint64_t v, int bytes) {
        for (int i = bytes - 1; i >= 0; --i) out.put(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    out.write("caff", 4);
    big(1, 2);
    big(0, 2);
    out.write("desc", 4);
    // The description chunk is 32 bytes: rate, format ID, flags, bytes per packet, frames per
    // packet, channels, bits per channel.
    big(32, 8);
    std::uint64_t rateBits = 0;
    // The sample rate is stored as the bit pattern of the double, written big-endian.
    std::memcpy(&rateBits, &sampleRate, 8);
    big(rateBits, 8);
    out.write("lpcm", 4);
    big(1 | 2, 4);  // float, little-endian
    big(4 * channels, 4);
    big(1, 4);
    big(channels, 4);
    big(32, 4);
    out.write("data", 4);
    // The data chunk size counts the 4-byte edit count written next plus all the samples.
    big(static_cast<std::uint64_t>(4 + frames * channels * 4), 8);
    big(0, 4);
    for (std::int64_t frame = 0; frame < frames; ++frame) {
        for (std::uint32_t channel = 0; channel < channels; ++channel) {
            const float value = sample(frame, static_cast<int>(channel));
            out.write(reinterpret_cast<const char*>(&value), 4);
        }
    }
}

}  // namespace kestovy::test
