#pragma once

// Audio files for the reader tests: containers built byte by byte (so damaged and
// unusual layouts can be made on purpose) and files made by our own writers.

#include "KestovyAudioIO/AudioIOError.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace kestovy::readertest {

// Interleaved test signal: a different sine per channel, below full scale.
std::vector<float> sine(std::int64_t frames, std::int64_t channels, double sampleRate, float amplitude = 0.5F);

// Samples as stored, little- or big-endian.
std::string int16Bytes(const std::vector<float>& samples, bool bigEndian = false);  // x * 32767, rounded
std::string float32Bytes(const std::vector<float>& samples, bool bigEndian = false);
std::string int24Bytes(const std::vector<std::int32_t>& samples, bool bigEndian = false);
std::string int32Bytes(const std::vector<std::int32_t>& samples, bool bigEndian = false);

// A RIFF/WAVE file: "fmt " (16 bytes, or 40 with the extensible layout) then "data".
// `dataSize` overrides the data chunk's size field.
struct WAVLayout {
    std::uint16_t formatTag = 1;
    std::uint16_t channels = 1;
    std::uint32_t sampleRate = 48000;
    std::uint16_t bitsPerSample = 16;
    bool extensible = false;         // formatTag becomes the sub-format
    std::uint16_t validBits = 0;     // extensible only
    std::string chunksBeforeData{};  // whole chunks inserted between fmt and data
    std::int64_t dataSize = -1;      // -1: the real size
};
std::string wavFile(const WAVLayout& layout, const std::string& sampleBytes);

// A CAF file: "caff" header, "desc", optional extra chunks, then "data".
struct CAFLayout {
    double sampleRate = 48000;
    std::string formatID = "lpcm";
    std::uint32_t flags = 2;  // little-endian integer
    std::uint32_t channels = 1;
    std::uint32_t bitsPerChannel = 16;
    std::string chunksBeforeData{};
    bool unknownDataSize = false;  // size field -1: to the end of the file
    bool omitDesc = false;
};
std::string cafFile(const CAFLayout& layout, const std::string& sampleBytes);

// Writes through our streaming writers (16-bit PCM), finalized.
void writeCAF(const std::filesystem::path& path, double sampleRate, std::int64_t channels,
              const std::vector<float>& interleaved);
void writeWAV(const std::filesystem::path& path, double sampleRate, std::int64_t channels,
              const std::vector<float>& interleaved);
// An ALAC .m4a file written by the capture's writer factory.
void writeM4A(const std::filesystem::path& path, double sampleRate, std::int64_t channels,
              const std::vector<float>& interleaved);

void writeBytes(const std::filesystem::path& path, const std::string& bytes);

// Runs `call`, which must throw an AudioIOError, and returns that error.
AudioIOError audioIOErrorOf(const std::function<void()>& call);

// What a 16-bit file stores for x, read back as float: round(x * 32767) / 32768.
float int16RoundTrip(float x);
// What the ALAC writer stores for x, read back as float: round(x * 32768) / 32768.
float alacRoundTrip(float x);

}  // namespace kestovy::readertest
