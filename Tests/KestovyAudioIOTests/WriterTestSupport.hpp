#pragma once

// Helpers for the writer tests, also used by the reader tests of this module.

#include "KestovyAudioIO/AudioFileManager.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestovy::test {

// Interleaved sine: channel c of frame i is 0.5 × sin(2π × (440 + 110c) × i / rate).
std::vector<float> sineSamples(std::int64_t frameCount, std::int64_t channelCount, double sampleRate,
                               std::int64_t firstFrame = 0);

// A file manager over the real file system whose files fail on request and record
// every append, for the paths a writer takes when the disk fills up.
class ScriptedFileManager : public AudioFileManager {
public:
    struct Script {
        int failAppendNumber = -1;      // 0-based append call that fails after writing half its bytes
        bool failWriteAt = false;
        bool failClose = false;
        bool failTruncate = false;
        std::vector<std::size_t> appendSizes;  // of every append call, the failing one included
        int closeCount = 0;
    };

    std::unique_ptr<AudioOutputFile> createFile(const std::filesystem::path& path) override;

    std::shared_ptr<Script> script = std::make_shared<Script>();
};

// Runs a command through the shell and returns its standard output; fails the test
// when it exits with a non-zero status. Arguments must already be quoted.
std::string runCommand(const std::string& command);

struct FFprobeStream {
    std::string codecName;
    std::int64_t sampleRate = 0;
    std::int64_t channels = 0;
    std::int64_t durationTs = 0;  // in samples per channel; 0 when ffprobe gives none
};
// The first audio stream as ffprobe reports it.
FFprobeStream ffprobe(const std::filesystem::path& file);
// Every sample of the file decoded by ffmpeg as interleaved signed 16-bit.
std::vector<std::int16_t> ffmpegDecodeS16(const std::filesystem::path& file);

// A WAV and a CAF written by a child process that is killed with SIGKILL once its
// samples are on disk, as a crashed capture leaves them.
struct KilledWriterFiles {
    std::filesystem::path wav;  // stereo 48 kHz: 250,000 frames, then 3 stray bytes of a torn frame
    std::filesystem::path caf;  // stereo 48 kHz: cafFrameCount frames of sineSamples, data size unknown
    std::int64_t wavFrameCount = 250'000;
    std::int64_t cafFrameCount = 0;
};
KilledWriterFiles writeFilesInKilledChild(const std::filesystem::path& folder);

}  // namespace kestovy::test
