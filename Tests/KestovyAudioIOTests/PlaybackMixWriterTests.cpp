/*
 * Exercises PlaybackMixWriter end to end. Speaker and microphone files are written with the
 * reader-test writers and mixed into an M4A file, which is then decoded back and measured by RMS
 * over frame windows. The tests cover the length of the mix, how the two volumes scale the tracks,
 * which path is reported when a file has no audio, and that a failed export keeps the previous
 * output and leaves no hidden temporary file. Each test gets its own TempDirectory through the
 * fixture, and the three paths are fixed names inside it.
 */
#include "KestovyAudioIO/PlaybackMixWriter.hpp"

#include "Host/Media/MediaError.hpp"

#include "M4ATestSupport.hpp"
#include "ReaderTestFiles.hpp"
#include "Support/TempDirectory.hpp"
#include "WriterTestSupport.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace {
namespace KESTOVY_UNITY_ID {

using kestovy::PlaybackMixWriter;
using kestovy::PlaybackMixWriterError;
using kestovy::PlaybackMixWriterResult;
using kestovy::test::FailingEncoders;
using kestovy::test::rms;
using kestovy::test::TempDirectory;

// A sine of `hz` at `amplitude`, the same on every channel, interleaved.
std::vector<float> tone(double seconds, double rate, std::int64_t channels, double hz, float amplitude) {
    // The frame count truncates seconds times rate, so 3.0 s at 48 kHz gives 144,000 frames.
    const auto frames = static_cast<std::int64_t>(seconds * rate);
    std::vector<float> samples;
    for (std::int64_t i = 0; i < frames; ++i) {
        const auto v = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / rate));
        for (std::int64_t c = 0; c < channels; ++c) samples.push_back(v);
    }
    return samples;
}

class PlaybackMixWriterTest : public ::testing::Test {
protected:
    TempDirectory folder;
    std::filesystem::path speaker = folder / "speaker.caf";
    std::filesystem::path microphone = folder / "mic-clean.wav";
    std::filesystem::path output = folder / "playback-mix.m4a";
};

TEST_F(PlaybackMixWriterTest, TheMixLastsAsLongAsTheLongerTrack) {
    kestovy::readertest::writeCAF(speaker, 48'000, 2, tone(3.0, 48'000, 2, 440, 0.25F));
    kestovy::readertest::writeWAV(microphone, 16'000, 1, tone(2.0, 16'000, 1, 1'000, 0.25F));
    const PlaybackMixWriterResult result = PlaybackMixWriter(1.0F, 1.0F).write(speaker, microphone, output);
    EXPECT_EQ(result, (PlaybackMixWriterResult{output, 3.0}));

    double rate = 0;
    const auto mix = kestovy::test::decodeAll(output, &rate);
    // The mix takes the speaker's rate and channel count here; the 16 kHz mono microphone does not
    // lower them.
    ASSERT_EQ(rate, 48'000);
    ASSERT_EQ(mix.size(), 2u);
    EXPECT_NEAR(static_cast<double>(mix[0].size()) / rate, 3.0, 0.05);
    // This is the RMS of a sine of amplitude 0.25, about 0.177.
    const double one = 0.25 / std::sqrt(2.0);
    for (std::size_t c = 0; c < 2; ++c) {  // the mono microphone is heard on both sides
        // Frames 24,000 to 72,000 lie between 0.5 and 1.5 s, while both tones play. The 440 Hz and
        // 1 kHz sines are unrelated, so their powers add and the RMS is sqrt(2) times one, about
        // 0.25.
        EXPECT_NEAR(rms(mix, c, 24'000, 72'000), std::sqrt(2.0) * one, 0.01);  // both tracks
        // Frames 110,000 to 140,000 fall after the 2 s microphone ends, so only the speaker
        // remains.
        EXPECT_NEAR(rms(mix, c, 110'000, 140'000), one, 0.01);                 // the speaker alone
    }
}

TEST_F(PlaybackMixWriterTest, VolumesReachTheMixUnchanged) {
    // replace_extension changes the fixture's speaker path in place, so every later use of speaker
    // in this test names the .wav file.
    kestovy::readertest::writeWAV(speaker.replace_extension(".wav"), 48'000, 1, tone(1.0, 48'000, 1, 440, 0.2F));
    kestovy::readertest::writeWAV(microphone, 48'000, 1, tone(1.0, 48'000, 1, 440, 0.2F));
    struct Case {
        float speakerVolume;
        float microphoneVolume;
        double level;  // of the mix, relative to one track at full volume
    };
    const double one = 0.2 / std::sqrt(2.0);
    // Both tracks hold the same in-phase 440 Hz tone, so the mix level is the sum of the two
    // volumes. Volumes of 1 and -1 cancel to 0, and 1.5 alone gives 1.5 times one.
    for (const Case& c : {Case{0.0F, 1.0F, 1.0}, Case{1.0F, 0.0F, 1.0}, Case{0.0F, 0.0F, 0.0}, Case{1.5F, 0.0F, 1.5},
                          Case{1.0F, -1.0F, 0.0}}) {
        SCOPED_TRACE(c.speakerVolume);
        PlaybackMixWriter(c.speakerVolume, c.microphoneVolume).write(speaker, microphone, output);
        const auto mix = kestovy::test::decodeAll(output);
        // The window from 4,800 to 40,000 stays 0.1 s clear of the start and ends about 0.17 s
        // before the one-second tracks stop.
        EXPECT_NEAR(rms(mix, 0, 4'800, 40'000), c.level * one, 0.01);
        // Each successful write must also leave no hidden temporary file behind.
        EXPECT_TRUE(kestovy::test::temporaryFiles(folder.path()).empty());
    }
}

TEST_F(PlaybackMixWriterTest, ATrackWithoutAudioIsNamedSpeakerFirst) {
    kestovy::readertest::writeWAV(microphone, 48'000, 1, tone(0.5, 48'000, 1, 440, 0.2F));
    const auto video = folder / "video.mp4";
    kestovy::test::writeVideoOnlyFile(video);
    struct Case {
        std::filesystem::path speaker;
        std::filesystem::path microphone;
        std::filesystem::path reported;
    };
    // In every case the reported path is the one without audio; when both lack it, the speaker is
    // the one named.
    for (const Case& c : {Case{video, microphone, video}, Case{microphone, video, video}, Case{video, video, video}}) {
        try {
            PlaybackMixWriter(1.0F, 1.0F).write(c.speaker, c.microphone, output);
            ADD_FAILURE() << "mixed";
        } catch (const PlaybackMixWriterError& error) {
            EXPECT_EQ(error, PlaybackMixWriterError::missingAudioTrack(c.reported.string()));
            EXPECT_EQ(std::string(error.what()), "Audio track is missing: " + c.reported.string());
        }
    }
    // A file that cannot be loaded at all fails the loading step, before the audio check.
    EXPECT_THROW(PlaybackMixWriter(1.0F, 1.0F).write(video, folder / "nosuch.wav", output), host::MediaError);
    // None of the failed attempts above may have created the output.
    EXPECT_FALSE(std::filesystem::exists(output));
}

TEST_F(PlaybackMixWriterTest, AFailedMixLeavesThePreviousFileAndNoTemporaryFile) {
    kestovy::readertest::writeWAV(speaker.replace_extension(".wav"), 48'000, 2, tone(1.0, 48'000, 2, 440, 0.2F));
    kestovy::readertest::writeWAV(microphone, 48'000, 1, tone(1.0, 48'000, 1, 440, 0.2F));
    // The output is seeded with known contents so the test can tell whether a failed export
    // replaced the file.
    kestovy::test::writeFile(output, "previous");
    // onWrite with writesBeforeFailure 1 lets one write through and fails the second, and its
    // message carries the injected text. creatingUnsupported raises an unsupportedCodec error,
    // which the writer reports as an unavailable exporter without the injected text.
    for (auto [when, description] :
         {std::pair{FailingEncoders::When::onWrite, "Playback mix export failed: Injected write failure"},
          std::pair{FailingEncoders::When::creatingUnsupported, "Playback mix exporter is unavailable."}}) {
        FailingEncoders encoders{.when = when, .writesBeforeFailure = 1};
        try {
            // The injected factory replaces the encoder the writer would otherwise use. Each loop
            // pass makes a new FailingEncoders, which outlives the write.
            PlaybackMixWriter(1.0F, 1.0F, kestovy::AudioFileManager::standard(), encoders.factory())
                .write(speaker, microphone, output);
            ADD_FAILURE() << description;
        } catch (const PlaybackMixWriterError& error) {
            EXPECT_STREQ(error.what(), description);
        }
        EXPECT_EQ(kestovy::test::readFile(output), "previous");
        EXPECT_TRUE(kestovy::test::temporaryFiles(folder.path()).empty());
    }
    // Without the injected factory the same inputs export and overwrite the seeded file; the
    // default encoder writes AAC.
    PlaybackMixWriter(1.0F, 1.0F).write(speaker, microphone, output);
    EXPECT_EQ(kestovy::test::ffprobe(output).codecName, "aac");
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
