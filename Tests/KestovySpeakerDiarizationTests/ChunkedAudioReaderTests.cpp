/*
 * Exercises the reader that decodes an audio file into mono 16 kHz float chunks. The same 2-second
 * 48 kHz stereo sine, stored as WAV, ALAC and big-endian PCM CAF, must give the right frame
 * counts. The returning and the callback forms of readChunk must produce the same chunks sample
 * for sample. An exception thrown by the callback must propagate. Missing, symlinked, directory
 * and non-audio paths must fail to open with an audioUnreadable error.
 */
#include "KestovySpeakerDiarization/ChunkedAudioReader.hpp"
#include "KestovySpeakerDiarization/DiarizationRecords.hpp"

#include "HostMediaTests/MediaTestSupport.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <span>
#include <stdexcept>

namespace kestovy {
namespace {
namespace KESTOVY_UNITY_ID {

// Opens the path expecting the constructor to throw. It checks the error's kind and path and
// returns its reason, or records a test failure and returns an empty string if the file opened.
std::string audioUnreadableReason(const std::string& path) {
    try {
        ChunkedAudioReader reader(path);
    } catch (const SpeakerDiarizationError& error) {
        EXPECT_EQ(error.kind(), SpeakerDiarizationError::Kind::audioUnreadable);
        EXPECT_EQ(error.path(), path);
        return error.reason();
    }
    ADD_FAILURE() << "opened " << path;
    return {};
}

TEST(ChunkedAudioReaderTests, ReadsStereo48kAsMono16kInOrder) {
    test::TempDirectory folder;
    const auto wav = folder / "in.wav";
    // 96000 source frames at 48 kHz are two seconds, which is 32000 frames at the 16 kHz target.
    test::writePCM16WAV(wav, 48000, 2, test::sineInt16(48000, 2, 96000));
    const auto alac = folder / "in.m4a";
    const auto caf = folder / "in.caf";
    // ffmpeg must be available to run the conversions; both keep the 48 kHz stereo layout of the
    // WAV.
    test::runCommand("ffmpeg -nostdin -v error -i '" + wav.string() + "' -c:a alac '" + alac.string() + "'");
    test::runCommand("ffmpeg -nostdin -v error -i '" + wav.string() + "' -c:a pcm_s16be '" + caf.string() + "'");

    for (const auto& path : {wav, alac, caf}) {
        SCOPED_TRACE(path.filename().string());
        ChunkedAudioReader reader(path.string());
        EXPECT_EQ(reader.totalTargetFrames(), 32000);
        // Asking for zero frames returns nothing and consumes no source frames.
        EXPECT_TRUE(reader.readChunk(0).empty());
        EXPECT_EQ(reader.sourceFramesRead(), 0);

        // 16000 target frames consume 48000 source frames (16000 × 3). The converter may hold some
        // output back, hence the tolerance of 64.
        const auto first = reader.readChunk(16000);
        EXPECT_EQ(reader.sourceFramesRead(), 48000);
        EXPECT_NEAR(double(first.size()), 16000, 64);
        float peak = 0;
        for (float sample : first) peak = std::max(peak, std::abs(sample));
        EXPECT_GT(peak, 0.1f);  // the sine arrives, mixed down

        const auto rest = reader.readChunk(1'000'000);
        // Asking for far more than remains returns the rest, and the held-back tail is flushed, so
        // the two chunks total exactly 32000.
        EXPECT_EQ(first.size() + rest.size(), 32000u);  // the tail is flushed at the end
        EXPECT_TRUE(reader.readChunk(16000).empty());

        // Handed over block by block, the same chunks arrive sample for sample.
        ChunkedAudioReader streamed(path.string());
        // Gathers the blocks the callback receives into one vector and stores the frame count that
        // readChunk returns in count.
        auto collect = [&](std::int64_t frames, std::int64_t& count) {
            std::vector<float> samples;
            count = streamed.readChunk(frames, [&](std::span<const float> block) {
                EXPECT_FALSE(block.empty());
                samples.insert(samples.end(), block.begin(), block.end());
            });
            return samples;
        };
        std::int64_t count = -1;
        // A fresh reader given the same requests must deliver identical samples, and its returned
        // count must equal the number of samples delivered.
        EXPECT_EQ(collect(16000, count), first);
        EXPECT_EQ(count, static_cast<std::int64_t>(first.size()));
        EXPECT_EQ(collect(1'000'000, count), rest);
        EXPECT_EQ(count, static_cast<std::int64_t>(rest.size()));
        EXPECT_TRUE(collect(16000, count).empty());
        EXPECT_EQ(count, 0);
    }
}

TEST(ChunkedAudioReaderTests, WhatTheConsumerThrowsPassesThrough) {
    test::TempDirectory folder;
    const auto wav = folder / "in.wav";
    test::writePCM16WAV(wav, 48000, 2, test::sineInt16(48000, 2, 48000));
    ChunkedAudioReader reader(wav.string());
    // readChunk does not catch what the consumer throws; the logic_error reaches the caller
    // unchanged.
    EXPECT_THROW(reader.readChunk(16000, [](std::span<const float>) { throw std::logic_error("stop"); }),
                 std::logic_error);
}

TEST(ChunkedAudioReaderTests, RefusesWhatItCannotReadSafely) {
    test::TempDirectory folder;
    const auto wav = folder / "in.wav";
    test::writePCM16WAV(wav, 16000, 1, test::sineInt16(16000, 1, 1600));
    std::filesystem::create_symlink(wav, folder / "link.wav");
    test::writeFile(folder / "text.wav", "not audio");

    // rfind with position 0 tests that the reason starts with the prefix.
    EXPECT_EQ(audioUnreadableReason((folder / "missing.wav").string()).rfind("AVAudioFile open failed: ", 0), 0u);
    EXPECT_EQ(audioUnreadableReason((folder / "link.wav").string()).rfind("AVAudioFile open failed: ", 0), 0u);
    EXPECT_EQ(audioUnreadableReason(folder.path().string()).rfind("AVAudioFile open failed: ", 0), 0u);
    const auto textReason = audioUnreadableReason((folder / "text.wav").string());
    EXPECT_EQ(textReason.rfind("AVAudioFile open failed: ", 0), 0u);
    // The reason given for the non-audio file must not contain a /proc/ path.
    EXPECT_EQ(textReason.find("/proc/"), std::string::npos) << textReason;
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy
