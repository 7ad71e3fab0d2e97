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
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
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

// Where `shifted` best lines up with `reference`: the lag in frames, within ±`maximumLag`,
// at which `shifted[i + lag]` correlates best with `reference[i]`.
std::int64_t bestLag(const std::vector<float>& reference, const std::vector<float>& shifted, std::int64_t maximumLag) {
    const auto length = static_cast<std::int64_t>(std::min(reference.size(), shifted.size())) - 2 * maximumLag;
    std::int64_t best = 0;
    double bestCorrelation = -2;
    for (std::int64_t lag = -maximumLag; lag <= maximumLag && length > 0; ++lag) {
        double cross = 0;
        double energy = 0;
        for (std::int64_t i = maximumLag; i < maximumLag + length; ++i) {
            const double value = shifted[static_cast<std::size_t>(i + lag)];
            cross += reference[static_cast<std::size_t>(i)] * value;
            energy += value * value;
        }
        const double correlation = energy > 0 ? cross / std::sqrt(energy) : 0;
        if (correlation > bestCorrelation) {
            bestCorrelation = correlation;
            best = lag;
        }
    }
    return best;
}

AudioFloatMonoFrames monoTrack(const std::filesystem::path& path) { return AudioFloatReader(path).readMonoFrames(); }

std::filesystem::path speak(const std::filesystem::path& path, const std::string& voice, const std::string& text) {
    EXPECT_EQ(std::system(("/usr/bin/espeak-ng -v " + voice + " -w '" + path.string() + "' '" + text + "'").c_str()), 0);
    return path;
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

    // Plays speech (or silence) into `sink` while a combined recording runs (automatic
    // cleaning unless `mode` says otherwise), and `alongside` (when given) into the sink
    // `alongsideSink` at the same time, and returns the stopped record.
    Recording record(bool speech, RecordingMicProcessingMode mode = RecordingMicProcessingMode::automatic,
                     const std::string& sink = "kestovy_null",
                     const std::optional<std::filesystem::path>& alongside = std::nullopt,
                     const std::string& alongsideSink = {}) {
        const auto played = folder / "played.wav";
        if (speech) {
            speak(played, "en",
                  "Thanks everyone for joining. Let us go through the quarterly numbers first, then the launch plan "
                  "for Thursday.");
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
        c.micProcessingMode = mode;
        c.speakerRelativeAudioPath = "speaker.caf";
        c.micRelativeAudioPath = "mic.caf";
        c.micCleanRelativeAudioPath = "mic-clean.wav";
        c.micCleanJob = makeMicCleanArtifactJob(
            {mode, "mic-clean.wav",
             std::make_shared<FallbackMicCleanProcessor>(FallbackMicCleanProcessor::standard()),
             std::make_shared<MicCleanEchoDetector>(MicCleanEchoDetectionPolicy::standard()), {}});
        SystemAudioWithMicrophoneCaptureController controller(std::move(c));
        controller.start(store, std::nullopt, host::Date::now());
        std::thread second;
        if (alongside) {
            second = std::thread([&] {
                EXPECT_EQ(std::system(("/usr/bin/paplay --device=" + alongsideSink + " '" + alongside->string() + "'")
                                          .c_str()),
                          0);
            });
        }
        EXPECT_EQ(std::system(("/usr/bin/paplay --device=" + sink + " '" + played.string() + "'").c_str()), 0);
        if (second.joinable()) second.join();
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
    // timing they line up within a millisecond, even on busy cores (placed by their
    // arrival they were tens of milliseconds apart), and the
    // detector, which compares the tracks at 1 kHz and only at lags of 0 and more, finds
    // the echo at 0 or 1 ms, or one pitch period of the voice (9 ms) later. An echo
    // before its reference is never right.
    const auto speaker = monoTrack(store.artifactURL(stopped.sessionID, "speaker.caf"));
    const auto microphone = monoTrack(store.artifactURL(stopped.sessionID, "mic.caf"));
    ASSERT_EQ(speaker.sampleRate, microphone.sampleRate);
    EXPECT_LE(std::abs(bestLag(speaker.frames, microphone.frames, 960)), 240);  // 5 ms at 48 kHz
    ASSERT_TRUE(processing.echoAnalysis && processing.echoAnalysis->selectedWindowIndex);
    const auto& window = processing.echoAnalysis->windows.at(
        static_cast<std::size_t>(*processing.echoAnalysis->selectedWindowIndex));
    EXPECT_GE(window.estimatedDelayMilliseconds, 0);
    EXPECT_LE(window.estimatedDelayMilliseconds, 10);
    // An echo this close to its reference came out only 11-13 dB down before the
    // canceller was handed the microphone a fixed time late: the median over the seconds
    // with speech, after the first two while the canceller converges.
    const auto cleaned = monoTrack(store.artifactURL(stopped.sessionID, "mic-clean.wav"));
    ASSERT_EQ(cleaned.frames.size(), microphone.frames.size());
    const auto second = static_cast<std::size_t>(microphone.sampleRate);
    std::vector<double> reductions;
    for (std::size_t from = 2 * second; from + second <= microphone.frames.size(); from += second) {
        double raw = 0;
        double clean = 1e-20;
        for (std::size_t i = from; i < from + second; ++i) {
            raw += double{microphone.frames[i]} * microphone.frames[i];
            clean += double{cleaned.frames[i]} * cleaned.frames[i];
        }
        if (raw > 1e-4 * static_cast<double>(second)) reductions.push_back(10 * std::log10(raw / clean));
    }
    ASSERT_GE(reductions.size(), 2u);
    std::sort(reductions.begin(), reductions.end());
    const double reduction = reductions[reductions.size() / 2];
    std::cout << "echo " << reduction << " dB down: " << testing::PrintToString(reductions) << "\n";
    EXPECT_GE(reduction, 25);
    // The cleaning's own progress fills the span between its two fixed points.
    ASSERT_GE(fractions.size(), 4u);
    EXPECT_THAT(std::vector<double>(fractions.begin(), fractions.begin() + 2), testing::ElementsAre(0.12, 0.28));
    EXPECT_THAT(std::vector<double>(fractions.end() - 2, fractions.end()), testing::ElementsAre(0.82, 0.94));
    EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
    EXPECT_GE(fractions.size(), 4u + 1u) << testing::PrintToString(fractions);
}

// A talker in the room besides the echo: the microphone hears what the output plays (a
// combined sink feeds the output and the room alike) and a second voice that only the
// room plays. The cleaned track keeps the second voice where the raw microphone has it,
// so it lines up with the speaker track as the raw one does (8 ms late when the
// canceller's own delay was left in).
TEST_F(EchoCleaningTest, CleanedMicrophoneLinesUpWithTheSpeakerTrack) {
    const auto roomSink = pactl("load-module module-null-sink sink_name=room_sink rate=48000 channels=1");
    const auto both = pactl("load-module module-combine-sink sink_name=room_and_output slaves=kestovy_null,room_sink");
    const auto roomMic = pactl("load-module module-remap-source master=room_sink.monitor source_name=room_voice_mic");
    pactl("set-default-sink kestovy_null");
    pactl("set-default-source room_voice_mic");
    const auto voice = speak(folder / "voice.wav", "en+f3",
                             "Sorry to interrupt, could we also look at the hiring plan before we finish today?");
    // The canceller itself, without the echo detector in front: that compares the tracks at
    // 1 kHz and loses the echo under a second voice as loud.
    const Recording stopped = record(true, RecordingMicProcessingMode::webRTCAEC3, "room_and_output", voice, "room_sink");
    pactl("unload-module " + roomMic);
    pactl("unload-module " + both);
    pactl("unload-module " + roomSink);

    ASSERT_TRUE(stopped.artifacts.micCleanProcessing);
    const auto& processing = *stopped.artifacts.micCleanProcessing;
    ASSERT_EQ(processing.status, RecordingMicCleanProcessingStatus::completed)
        << processing.warningMessage.value_or("") << " / " << testing::PrintToString(stopped.captureDiagnostics.notes);
    EXPECT_EQ(processing.backend, MicCleanProcessingBackend::webRTCAEC3)
        << testing::PrintToString(stopped.captureDiagnostics.notes);
    ASSERT_EQ(stopped.artifacts.micCleanAudioPath, "mic-clean.wav");
    const auto raw = monoTrack(store.artifactURL(stopped.sessionID, "mic.caf"));
    const auto cleaned = monoTrack(store.artifactURL(stopped.sessionID, "mic-clean.wav"));
    ASSERT_EQ(raw.sampleRate, cleaned.sampleRate);
    EXPECT_LE(std::abs(bestLag(raw.frames, cleaned.frames, 960)), 48);  // 1 ms at 48 kHz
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
