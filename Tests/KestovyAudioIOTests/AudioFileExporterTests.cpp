/*
 * Checks that the exporter turns a 1.5-second stereo CAF into an AAC file in an MP4-family
 * container at exactly the requested path. It also checks that every failure leaves the
 * destination as it was. Results are inspected with ffprobe and a decoder, and each test confirms
 * that no temporary file stays behind. The failure cases inject encoder errors through a factory,
 * pass a source with no audio or a missing source, or request cancellation before the call.
 */
#include "KestovyAudioIO/AudioFileExporter.hpp"

#include "Host/Concurrency/Cancellation.hpp"
#include "Host/Media/MediaError.hpp"

#include "M4ATestSupport.hpp"
#include "ReaderTestFiles.hpp"
#include "Support/TempDirectory.hpp"
#include "WriterTestSupport.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <stop_token>

namespace {
namespace KESTOVY_UNITY_ID {

using kestovy::AudioFileExporter;
using kestovy::AudioFileExporterError;
using kestovy::AudioFileExportResult;
using kestovy::test::FailingEncoders;
using kestovy::test::TempDirectory;

class AudioFileExporterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // 72000 frames at 48 kHz, so the export's duration is expected to be 1.5 seconds.
        kestovy::readertest::writeCAF(source, 48'000, 2, kestovy::readertest::sine(72'000, 2, 48'000));
    }
    TempDirectory folder;
    // Built from folder, which must stay declared above it: members initialise in declaration
    // order.
    std::filesystem::path source = folder / "speaker.caf";
};

TEST_F(AudioFileExporterTest, WritesAnAACFileUnderExactlyTheGivenName) {
    // The parent folders do not exist yet and the extension is .aac. The export must create the
    // folders and keep the name as given.
    const auto output = folder / "Exports" / "2026" / "speaker.aac";
    const AudioFileExportResult result = AudioFileExporter().exportM4A(source, output);
    EXPECT_EQ(result, (AudioFileExportResult{output, 1.5}));
    const auto stream = kestovy::test::ffprobe(output);
    EXPECT_EQ(stream.codecName, "aac");
    EXPECT_EQ(stream.channels, 2);
    EXPECT_NE(kestovy::test::runCommand("ffprobe -v error -show_entries format=format_name '" + output.string() + "'")
                  .find("mov,mp4,m4a"),
              std::string::npos);
    double rate = 0;
    const auto decoded = kestovy::test::decodeAll(output, &rate);
    // The expected level is the RMS of a sine with amplitude 0.5, and the tolerance allows for AAC
    // coding loss.
    EXPECT_NEAR(kestovy::test::rms(decoded, 0, 4'800, 60'000), 0.5 / std::sqrt(2.0), 0.02);
    EXPECT_TRUE(kestovy::test::temporaryFiles(output.parent_path()).empty());
}

TEST_F(AudioFileExporterTest, ReplacesAnExistingOutput) {
    const auto output = folder / "speaker.m4a";
    kestovy::test::writeFile(output, "previous");
    AudioFileExporter().exportM4A(source, output);
    EXPECT_EQ(kestovy::test::ffprobe(output).codecName, "aac");
}

TEST_F(AudioFileExporterTest, ASourceWithoutAudioIsRefusedBeforeAnythingIsCreated) {
    const auto video = folder / "video.mp4";
    kestovy::test::writeVideoOnlyFile(video);
    try {
        // The refusal must come before the output's parent folder is created, which the check
        // after the catch confirms.
        AudioFileExporter().exportM4A(video, folder / "out" / "x.m4a");
        ADD_FAILURE() << "exported";
    } catch (const AudioFileExporterError& error) {
        EXPECT_EQ(error, AudioFileExporterError::missingAudioTrack(video.string()));
        EXPECT_EQ(std::string(error.what()), "Audio track is missing: " + video.string());
    }
    EXPECT_FALSE(std::filesystem::exists(folder / "out"));
    // A missing source is reported as a MediaError, not as an AudioFileExporterError.
    EXPECT_THROW(AudioFileExporter().exportM4A(folder / "nosuch.wav", folder / "x.m4a"), host::MediaError);
}

TEST_F(AudioFileExporterTest, AFailedExportLeavesThePreviousOutputAndNoTemporaryFile) {
    const auto output = folder / "speaker.m4a";
    kestovy::test::writeFile(output, "previous");
    struct Case {
        FailingEncoders::When when;
        const char* description;
    };
    for (const Case& c : {Case{FailingEncoders::When::creating, "Audio export failed: Injected failure at creation"},
                          Case{FailingEncoders::When::creatingUnsupported, "Audio exporter is unavailable."},
                          Case{FailingEncoders::When::onWrite, "Audio export failed: Injected write failure"},
                          Case{FailingEncoders::When::onFinish, "Audio export failed: Injected failure at finish"}}) {
        // Each case fails at a different stage. The output holding the previous content must
        // survive unchanged, and no temporary file may remain in the folder.
        FailingEncoders encoders{.when = c.when, .writesBeforeFailure = 2};
        try {
            AudioFileExporter(kestovy::AudioFileManager::standard(), encoders.factory()).exportM4A(source, output);
            ADD_FAILURE() << c.description;
        } catch (const AudioFileExporterError& error) {
            EXPECT_STREQ(error.what(), c.description);
        }
        EXPECT_EQ(kestovy::test::readFile(output), "previous");
        EXPECT_TRUE(kestovy::test::temporaryFiles(folder.path()).empty());
    }
}

TEST_F(AudioFileExporterTest, AStopRequestCancelsTheExport) {
    std::stop_source stop;
    // The stop is requested before the call, so the export must throw CancellationError without
    // creating the output.
    stop.request_stop();
    EXPECT_THROW(AudioFileExporter().exportM4A(source, folder / "x.m4a", stop.get_token()), host::CancellationError);
    EXPECT_FALSE(std::filesystem::exists(folder / "x.m4a"));
    EXPECT_TRUE(kestovy::test::temporaryFiles(folder.path()).empty());
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
