/*
 * Implements the media test helpers. Shell commands run through popen and hand back their standard
 * output, and WAV files are assembled byte by byte in little-endian order. Sine test signals are
 * generated as interleaved 16-bit integers, and ffmpeg and ffprobe are invoked to decode or
 * describe an encoded file.
 */
#include "MediaTestSupport.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <numbers>

namespace kestovy::test {

// Reads the pipe in 64 KiB chunks until end of file. A non-zero exit status fails the calling test
// but still returns the output read, and a popen failure returns an empty string.
std::string runCommand(const std::string& commandLine) {
    std::string output;
    FILE* pipe = ::popen(commandLine.c_str(), "r");
    if (!pipe) {
        ADD_FAILURE() << "Could not run " << commandLine;
        return output;
    }
    char buffer[65536];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    int status = ::pclose(pipe);
    EXPECT_EQ(status, 0) << commandLine;
    return output;
}

namespace {
// Low byte first, as WAV fields require; put32 builds on it as low half then high half.
void put16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& out, std::uint32_t v) {
    put16(out, static_cast<std::uint16_t>(v & 0xffff));
    put16(out, static_cast<std::uint16_t>(v >> 16));
}
// Single quotes keep a path with spaces as one shell word.
std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }
}  // namespace

void writePCM16WAV(const std::filesystem::path& path, int sampleRate, int channelCount,
                   const std::vector<std::int16_t>& interleaved) {
    const auto dataBytes = static_cast<std::uint32_t>(interleaved.size() * 2);
    std::string out = "RIFF";
    // The RIFF size counts everything after this field: 4 bytes of WAVE, 24 of the fmt chunk and 8
    // of the data header, hence dataBytes + 36.
    put32(out, dataBytes + 36);
    out += "WAVEfmt ";
    // fmt chunk of 16 bytes: format 1 (integer PCM), channels, rate, bytes per second (rate ×
    // channels × 2), bytes per frame and 16 bits per sample.
    put32(out, 16);
    put16(out, 1);
    put16(out, static_cast<std::uint16_t>(channelCount));
    put32(out, static_cast<std::uint32_t>(sampleRate));
    put32(out, static_cast<std::uint32_t>(sampleRate * channelCount * 2));
    put16(out, static_cast<std::uint16_t>(channelCount * 2));
    put16(out, 16);
    out += "data";
    put32(out, dataBytes);
    for (std::int16_t s : interleaved) put16(out, static_cast<std::uint16_t>(s));
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(out.data(), static_cast<std::streamsize>(out.size()));
    ASSERT_TRUE(file.good()) << path;
}

std::vector<std::int16_t> sineInt16(int sampleRate, int channelCount, std::int64_t frames) {
    std::vector<std::int16_t> samples(static_cast<std::size_t>(frames * channelCount));
    for (std::int64_t i = 0; i < frames; ++i) {
        for (int c = 0; c < channelCount; ++c) {
            double t = static_cast<double>(i) / sampleRate;
            double v = 0.5 * std::sin(2 * std::numbers::pi * 220.0 * (c + 1) * t);
            // The peak is lround(0.5 × 32767) = lround(16383.5) = 16384, well inside the 16-bit
            // range.
            samples[static_cast<std::size_t>(i * channelCount + c)] = static_cast<std::int16_t>(std::lround(v * 32767));
        }
    }
    return samples;
}

std::vector<std::int16_t> decodeWithFFmpeg(const std::filesystem::path& path) {
    // -f s16le writes raw little-endian 16-bit samples to standard output; the bytes are copied
    // straight into int16 values, and an odd trailing byte is dropped.
    std::string bytes = runCommand("ffmpeg -nostdin -v error -i " + quoted(path) + " -f s16le -");
    std::vector<std::int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

std::string probe(const std::filesystem::path& path, const std::string& entries) {
    // noprint_wrappers=1 prints bare key=value lines, one per requested entry, for the first audio
    // stream only.
    return runCommand("ffprobe -v error -select_streams a:0 -count_packets -show_entries stream=" + entries +
                      " -of default=noprint_wrappers=1 " + quoted(path));
}

}  // namespace kestovy::test
