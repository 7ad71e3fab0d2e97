#include "KestovyAudioIO/AudioFloatReader.hpp"
#include "KestovyAudioIO/StreamingAudioFileWriter.hpp"
#include "KestovyRecordingCapture/FallbackMicCleanProcessor.hpp"
#include "KestovyRecordingCapture/MicCleanArtifactJob.hpp"
#include "KestovyRecordingCapture/MicCleanEchoDetector.hpp"
#include "KestovyRecordingCapture/SystemAudioWithMicrophoneCaptureController.hpp"
#include "KestovyRecordingStore/RecordingStore.hpp"
#include "Support/FakePermissionProviders.hpp"
#include "Support/TempDirectory.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace kestovy {
namespace {

std::string pactl(const std::string& arguments) {
    std::string output;
    FILE* pipe = popen(("/usr/bin/pactl " + arguments + " 2>&1").c_str(), "r");
    if (!pipe) return output;
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe)) output += buffer;
    EXPECT_EQ(pclose(pipe), 0) << "pactl " << arguments << ": " << output;
    while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) output.pop_back();
    return output;
}

// A room: what the default sink plays comes back on a microphone (the server's
// loopback module delivered nothing on the private test server, so the microphone
// hears the output directly, mixed down to mono).
class EchoRoom {
public:
    EchoRoom() {
        load("module-remap-source master=kestovy_null.monitor source_name=room_mic channels=1 "
             "channel_map=mono master_channel_map=front-left");
        pactl("set-default-sink kestovy_null");
        pactl("set-default-source room_mic");
    }
    ~EchoRoom() {
        for (auto index = modules_.rbegin(); index != modules_.rend(); ++index) pactl("unload-module " + *index);
    }

private:
    void load(const std::string& arguments) { modules_.push_back(pactl("load-module " + arguments)); }
    std::vector<std::string> modules_;
};

class EchoCleaningTest : public testing::Test {
protected:
    void SetUp() override {
        const char* available = std::getenv("KESTOVY_TEST_PULSE");
        ASSERT_TRUE(available && std::string(available) == "1")
            << "No private PulseAudio server: run the tests through scripts/test";
    }

    // Plays `seconds` of speech (or of silence) into the default sink while a combined
    // automatic recording runs, and returns the stopped record.
    Recording record(bool speech) {
        const auto played = folder / "played.wav";
        if (speech) {
            EXPECT_EQ(std::system(("/usr/bin/espeak-ng -w '" + played.string() +
                                   "' 'Thanks everyone for joining. Let us go through the quarterly numbers first, "
                                   "then the launch plan for Thursday.'")
                                      .c_str()),
                      0);
        } else {
            auto writer = StreamingAudioFileWriter::make(played, 22050, 1);
            writer->appendInterleavedFloat32(std::vector<float>(22050 * 4, 0.0f));
            writer->finalize();
        }
        SystemAudioWithMicrophoneCaptureController::Configuration c;
        c.systemAudioReadinessProvider =
            std::make_shared<test::FakeSystemAudioCaptureReadinessProvider>(SystemAudioCaptureReadiness::ready);
        c.microphonePermissionProvider = std::make_shared<test::FakeMicrophonePermissionProvider>(
            MicrophonePermissionStatus::granted, MicrophonePermissionStatus::granted);
        c.micProcessingMode = RecordingMicProcessingMode::automatic;
        c.speakerRelativeAudioPath = "speaker.caf";
        c.micRelativeAudioPath = "mic.caf";
        c.micCleanRelativeAudioPath = "mic-clean.wav";
        c.micCleanJob = makeMicCleanArtifactJob(
            {RecordingMicProcessingMode::automatic, "mic-clean.wav",
             std::make_shared<FallbackMicCleanProcessor>(FallbackMicCleanProcessor::standard()),
             std::make_shared<MicCleanEchoDetector>(MicCleanEchoDetectionPolicy::standard()), {}});
        SystemAudioWithMicrophoneCaptureController controller(std::move(c));
        controller.start(store, std::nullopt, host::Date::now());
        EXPECT_EQ(std::system(("/usr/bin/paplay --device=kestovy_null '" + played.string() + "'").c_str()), 0);
        return controller.stop(store, host::Date::now(), [this](const CaptureStopEvent& event) {
            if (event.eventCase == CaptureStopEvent::Case::cleaningMicrophone && event.progress) {
                fractions.push_back(*event.progress);
            }
        });
    }

    test::TempDirectory folder;
    RecordingStore store{folder / "Recordings"};
    std::vector<double> fractions;
};

// The system audio starts before the microphone; unless both tracks start at the same
// moment the echo lies before its reference and the microphone is passed through.
TEST_F(EchoCleaningTest, SpeechEchoIsCleaned) {
    EchoRoom room;
    const Recording stopped = record(true);
    ASSERT_TRUE(stopped.artifacts.micCleanProcessing);
    const auto& processing = *stopped.artifacts.micCleanProcessing;
    EXPECT_EQ(processing.status, RecordingMicCleanProcessingStatus::completed)
        << processing.warningMessage.value_or("") << " / " << testing::PrintToString(stopped.captureDiagnostics.notes);
    EXPECT_EQ(processing.backend, MicCleanProcessingBackend::webRTCAEC3)
        << testing::PrintToString(stopped.captureDiagnostics.notes);
    EXPECT_EQ(stopped.artifacts.micCleanAudioPath, "mic-clean.wav");
    EXPECT_TRUE(std::filesystem::exists(store.artifactURL(stopped.sessionID, "mic-clean.wav")));
    // The microphone is the output's own monitor: with both tracks placed by the server's
    // timing the echo lies at (nearly) no delay, against 86 to 102 ms when buffers were
    // placed by their arrival. The remapped monitor hands its audio over in blocks, which
    // can only place it late: 0 to 7 ms on a quiet machine, up to 19 ms in 35 runs beside
    // eight busy loops on two cores. An echo before its reference is never right.
    ASSERT_TRUE(processing.echoAnalysis && processing.echoAnalysis->selectedWindowIndex);
    const auto& window = processing.echoAnalysis->windows.at(
        static_cast<std::size_t>(*processing.echoAnalysis->selectedWindowIndex));
    EXPECT_GE(window.estimatedDelayMilliseconds, -5);
    EXPECT_LE(window.estimatedDelayMilliseconds, 35);
    // The cleaning's own progress fills the span between its two fixed points.
    ASSERT_GE(fractions.size(), 4u);
    EXPECT_THAT(std::vector<double>(fractions.begin(), fractions.begin() + 2), testing::ElementsAre(0.12, 0.28));
    EXPECT_THAT(std::vector<double>(fractions.end() - 2, fractions.end()), testing::ElementsAre(0.82, 0.94));
    EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
    EXPECT_GE(fractions.size(), 4u + 1u) << testing::PrintToString(fractions);
}

// The mixer tells the two streams of a recording apart by their names.
TEST_F(EchoCleaningTest, StreamsCarryTheirNamesOnTheServer) {
    EchoRoom room;
    SystemAudioWithMicrophoneCaptureController::Configuration c;
    c.systemAudioReadinessProvider =
        std::make_shared<test::FakeSystemAudioCaptureReadinessProvider>(SystemAudioCaptureReadiness::ready);
    c.microphonePermissionProvider = std::make_shared<test::FakeMicrophonePermissionProvider>(
        MicrophonePermissionStatus::granted, MicrophonePermissionStatus::granted);
    c.micProcessingMode = RecordingMicProcessingMode::off;
    c.speakerRelativeAudioPath = "speaker.caf";
    c.micRelativeAudioPath = "mic.caf";
    c.micCleanRelativeAudioPath = "mic-clean.wav";
    SystemAudioWithMicrophoneCaptureController controller(std::move(c));
    controller.start(store, std::nullopt, host::Date::now());
    const std::string outputs = pactl("list source-outputs");
    controller.stop(store, host::Date::now());
    EXPECT_THAT(outputs, testing::HasSubstr("media.name = \"Kestovy System Audio\""));
    EXPECT_THAT(outputs, testing::HasSubstr("media.name = \"Kestovy Microphone\""));
}

TEST_F(EchoCleaningTest, SilenceIsPassedThrough) {
    EchoRoom room;
    const Recording stopped = record(false);
    ASSERT_TRUE(stopped.artifacts.micCleanProcessing);
    EXPECT_EQ(stopped.artifacts.micCleanProcessing->backend, MicCleanProcessingBackend::passThrough);
    EXPECT_EQ(stopped.artifacts.micCleanAudioPath, "mic.caf");
    EXPECT_THAT(fractions, testing::ElementsAre(0.12, 0.28, 0.72, 0.92));
    EXPECT_THAT(stopped.captureDiagnostics.notes,
                testing::Contains("Mic-clean audio copied from raw microphone because automatic mode found no usable "
                                  "speaker activity. Correlation 0.000, gain 0.000."));
}

}  // namespace
}  // namespace kestovy
