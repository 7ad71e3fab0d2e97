#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kestovy::test {

// Runs a shell command line built by the test itself; returns its standard output.
// Fails the calling test when the command exits non-zero.
std::string runCommand(const std::string& commandLine);

// A canonical 16-bit PCM WAV file.
void writePCM16WAV(const std::filesystem::path& path, int sampleRate, int channelCount,
                   const std::vector<std::int16_t>& interleaved);

// `frames` frames of a sine per channel (channel c at 220 × (c + 1) Hz), amplitude 0.5,
// as 16-bit integers, interleaved.
std::vector<std::int16_t> sineInt16(int sampleRate, int channelCount, std::int64_t frames);

// The 16-bit samples ffmpeg decodes from a file, interleaved.
std::vector<std::int16_t> decodeWithFFmpeg(const std::filesystem::path& path);

// ffprobe's view of the first audio stream: "codec_name=alac", "sample_rate=48000", ...
std::string probe(const std::filesystem::path& path, const std::string& entries);

}  // namespace kestovy::test
