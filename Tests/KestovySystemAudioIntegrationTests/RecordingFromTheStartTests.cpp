#include "Host/AudioDevice/AudioCaptureEngine.hpp"
#include "Host/AudioDevice/AudioPlaybackSink.hpp"
#include "Host/Process/Process.hpp"
#include "KestovyAudioIO/AudioFloatReader.hpp"
#include "KestovyAudioIO/StreamingAudioFileWriter.hpp"
#include "KestovyRecordingCapture/SystemAudioCaptureController.hpp"
#include "KestovyRecordingCapture/SystemAudioWithMicrophoneCaptureController.hpp"
#include "KestovyRecordingStore/RecordingStore.hpp"
#include "Support/FakePermissionProviders.hpp"
#include "Support/TempDirectory.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kestovy {
namespace {

using namespace std::chrono_literals;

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

// The state the server shows for a sink ("IDLE", "RUNNING", "SUSPENDED"); empty when unknown.
std::string sinkState(const std::string& name) {
    std::istringstream lines(pactl("list sinks short"));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string index, sink, driver, format, state;
        std::getline(fields, index, '\t');
        std::getline(fields, sink, '\t');
        std::getline(fields, driver, '\t');
        std::getline(fields, format, '\t');
        std::getline(fields, state, '\t');
        if (sink == name) return state;
    }
    return {};
}

// The latency the server reports for a sink: how far it plays behind what it rendered.
std::optional<long> sinkLatencyMicroseconds(const std::string& name) {
    std::istringstream lines(pactl("list sinks"));
    std::string line;
    bool inSink = false;
    while (std::getline(lines, line)) {
        const auto text = line.substr(std::min(line.find_first_not_of(" \t"), line.size()));
        if (text.rfind("Name: ", 0) == 0) inSink = text == "Name: " + name;
        if (inSink && text.rfind("Latency: ", 0) == 0) return std::stol(text.substr(9));
    }
    return std::nullopt;
}

// A steady 440 Hz tone at half scale for `seconds`: it shows where a track holds sound.
std::filesystem::path writeTone(const std::filesystem::path& path, double seconds) {
    constexpr int rate = 48000;
    auto writer = StreamingAudioFileWriter::make(path, rate, 2);
    std::vector<float> samples;
    for (std::size_t i = 0; i < static_cast<std::size_t>(seconds * rate); ++i) {
        const auto value = 0.5f * static_cast<float>(std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / rate));
        samples.insert(samples.end(), 2, value);
    }
    writer->appendInterleavedFloat32(samples);
    writer->finalize();
    return path;
}

// A tenth of a second of noise: played over the tone, its first sample is a sharp mark.
std::filesystem::path writeBurst(const std::filesystem::path& path) {
    auto writer = StreamingAudioFileWriter::make(path, 48000, 2);
    std::mt19937 random(11);
    std::uniform_real_distribution<float> noise(-0.4f, 0.4f);
    std::vector<float> samples{0.4f, 0.4f};
    while (samples.size() < 4800 * 2) samples.push_back(noise(random));
    writer->appendInterleavedFloat32(samples);
    writer->finalize();
    return path;
}

// The RMS of each 5 ms of the track.
std::vector<double> windowLevels(const AudioFloatMonoFrames& track) {
    const auto window = static_cast<std::size_t>(track.sampleRate / 200);
    std::vector<double> levels;
    for (std::size_t from = 0; window > 0 && from + window <= track.frames.size(); from += window) {
        double sum = 0;
        for (std::size_t i = from; i < from + window; ++i) sum += double{track.frames[i]} * track.frames[i];
        levels.push_back(std::sqrt(sum / static_cast<double>(window)));
    }
    return levels;
}

// Seconds from the track's start to the first 5 ms whose RMS passes `threshold`.
std::optional<double> soundOnset(const AudioFloatMonoFrames& track, double threshold) {
    const std::vector<double> levels = windowLevels(track);
    const auto first = std::find_if(levels.begin(), levels.end(), [&](double level) { return level > threshold; });
    if (first == levels.end()) return std::nullopt;
    return static_cast<double>(first - levels.begin()) * 0.005;
}

// The first frame from `from` on that begins 1 ms in which the track jumps, ten times or
// more, by more than the tone ever does in one step: noise, not the tone's own first
// frame or a player's underrun, which jump once.
std::optional<std::size_t> burstOnset(const AudioFloatMonoFrames& track, std::size_t from) {
    const auto span = static_cast<std::size_t>(track.sampleRate / 1000);
    const auto jumps = [&](std::size_t i) { return std::fabs(track.frames[i] - track.frames[i - 1]) > 0.15f; };
    for (std::size_t i = std::max<std::size_t>(from, 1); i + span < track.frames.size(); ++i) {
        if (!jumps(i)) continue;
        std::size_t count = 0;
        for (std::size_t k = i; k < i + span; ++k) count += jumps(k) ? 1 : 0;
        if (count >= 10) return i;
    }
    return std::nullopt;
}

// The seconds of the record's warning that the system audio began late, if it has one.
std::optional<double> lateStartWarning(const Recording& recording) {
    static const std::regex pattern("^System audio began ([0-9.]+)s after the recording's start");
    for (const std::string& warning : recording.captureDiagnostics.warnings) {
        std::smatch match;
        if (std::regex_search(warning, match, pattern)) return std::stod(match[1].str());
    }
    return std::nullopt;
}

// The output's other clients while a recording runs: a program recording its monitor
// at its default latency and a paused (corked) player. Neither may see a suspend.
class OtherClientsOfTheOutput {
public:
    OtherClientsOfTheOutput()
        : recorder_("/usr/bin/parec", {"-v", "--device=kestovy_null.monitor", "--raw"},
                    [](std::span<const std::byte>) {},
                    [this](std::span<const std::byte> data) {
                        const std::lock_guard lock(mutex_);
                        notices_.append(reinterpret_cast<const char*>(data.data()), data.size());
                    }),
          player_(host::makePulseAudioPlaybackSink("Kestovy Test Player")) {
        player_->start(48000, [](float* samples, std::size_t frames) { std::fill_n(samples, frames * 2, 0.0f); },
                       [this](const std::string&) { playerFailed_ = true; });
        player_->setCorked(true);
    }
    ~OtherClientsOfTheOutput() {
        player_->stop();
        recorder_.terminate();
    }
    void expectUndisturbed() {
        EXPECT_TRUE(recorder_.isRunning());
        const std::lock_guard lock(mutex_);
        EXPECT_THAT(notices_, testing::Not(testing::HasSubstr("Stream device suspended")));
        EXPECT_FALSE(playerFailed_.load());
    }

private:
    std::mutex mutex_;
    std::string notices_;
    std::atomic<bool> playerFailed_{false};
    host::ChildProcess recorder_;
    std::unique_ptr<host::AudioPlaybackSink> player_;
};

// From the first to the last 5 ms louder than `threshold`, in seconds from the track's start.
std::optional<std::pair<double, double>> loudSpan(const AudioFloatMonoFrames& track, double threshold) {
    const std::vector<double> levels = windowLevels(track);
    const auto loud = [&](double level) { return level > threshold; };
    const auto first = std::find_if(levels.begin(), levels.end(), loud);
    if (first == levels.end()) return std::nullopt;
    const auto last = std::find_if(levels.rbegin(), levels.rend(), loud);
    return std::pair{static_cast<double>(first - levels.begin()) * 0.005,
                     static_cast<double>(levels.rend() - last) * 0.005};
}

class RecordingFromTheStartTest : public testing::Test {
protected:
    void SetUp() override {
        const char* available = std::getenv("KESTOVY_TEST_PULSE");
        ASSERT_TRUE(available && std::string(available) == "1")
            << "No private PulseAudio server: run the tests through scripts/test";
        pactl("set-default-sink kestovy_null");
        // The room's microphone hears the output, as a laptop's does.
        modules_.push_back(pactl("load-module module-remap-source master=kestovy_null.monitor source_name=room_mic "
                                 "channels=1 channel_map=mono master_channel_map=front-left"));
        pactl("set-default-source room_mic");
    }
    void TearDown() override {
        for (auto index = modules_.rbegin(); index != modules_.rend(); ++index) pactl("unload-module " + *index);
    }

    SystemAudioWithMicrophoneCaptureController makeController() {
        SystemAudioWithMicrophoneCaptureController::Configuration c;
        c.systemAudioReadinessProvider =
            std::make_shared<test::FakeSystemAudioCaptureReadinessProvider>(SystemAudioCaptureReadiness::ready);
        c.microphonePermissionProvider = std::make_shared<test::FakeMicrophonePermissionProvider>(
            MicrophonePermissionStatus::granted, MicrophonePermissionStatus::granted);
        c.micProcessingMode = RecordingMicProcessingMode::off;
        c.speakerRelativeAudioPath = "speaker.caf";
        c.micRelativeAudioPath = "mic.caf";
        c.micCleanRelativeAudioPath = "mic-clean.wav";
        return SystemAudioWithMicrophoneCaptureController(std::move(c));
    }

    test::TempDirectory folder;
    RecordingStore store{folder / "Recordings"};
    std::vector<std::string> modules_;
};

// The call is already sounding when the user presses record: the speaker track holds
// it from the recording's first moment, and the microphone, which hears the same
// output, holds it in step (a burst played over it marks the time). The player asks for a call's short latency: a sink renders
// ahead by as much as its players allow (up to 2 s), and what it rendered before the
// recording's stream joined its monitor never reaches that stream.
TEST_F(RecordingFromTheStartTest, SoundAlreadyPlayingIsInTheSpeakerTrackFromItsStart) {
    const auto tone = writeTone(folder / "tone.wav", 10);
    const auto burst = writeBurst(folder / "burst.wav");
    host::ChildProcess player("/usr/bin/paplay", {"--device=kestovy_null", "--latency-msec=20", tone.string()}, nullptr, nullptr);
    // Until then the output still plays out what it rendered ahead while it was idle.
    std::optional<long> latency;
    for (int attempt = 0; attempt < 500 && !(sinkState("kestovy_null") == "RUNNING" && latency && *latency < 30'000);
         ++attempt) {
        std::this_thread::sleep_for(10ms);
        latency = sinkLatencyMicroseconds("kestovy_null");
    }
    ASSERT_TRUE(latency && *latency < 30'000) << "the output never settled to the player's latency";
    // The application has the sound server's library loaded long before a recording starts.
    ASSERT_TRUE(host::makePulseAudioCaptureEngineFactory()
                    ->makeEngine(host::AudioCaptureSource::defaultOutputMonitor)
                    ->inputFormat()
                    .isUsable());
    auto controller = makeController();
    const auto pressed = std::chrono::steady_clock::now();
    const Recording started = controller.start(store, std::nullopt, host::Date::now());
    const double startSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - pressed).count();
    std::this_thread::sleep_for(500ms);  // the recording runs on, then the burst plays over the tone
    ASSERT_EQ(std::system(("/usr/bin/paplay --device=kestovy_null '" + burst.string() + "'").c_str()), 0);
    std::this_thread::sleep_for(500ms);
    controller.stop(store, host::Date::now());
    player.terminate();

    const auto speaker = AudioFloatReader(store.artifactURL(started.sessionID, "speaker.caf")).readMonoFrames();
    const auto microphone = AudioFloatReader(store.artifactURL(started.sessionID, "mic.caf")).readMonoFrames();
    const auto speakerOnset = soundOnset(speaker, 0.1);
    const auto microphoneOnset = soundOnset(microphone, 0.1);
    ASSERT_TRUE(speakerOnset && microphoneOnset);
    std::cout << "start " << startSeconds << " s, tone in speaker track from " << *speakerOnset
              << " s, in microphone track from " << *microphoneOnset << " s\n";
    EXPECT_LT(*speakerOnset, 0.05);
    // The burst lies at the same place in both: within 5 ms, as for speech.
    ASSERT_EQ(speaker.sampleRate, microphone.sampleRate);
    const auto pastTheStart = static_cast<std::size_t>(speaker.sampleRate * 0.3);
    const auto speakerBurst = burstOnset(speaker, pastTheStart);
    const auto microphoneBurst = burstOnset(microphone, pastTheStart);
    ASSERT_TRUE(speakerBurst && microphoneBurst);
    EXPECT_LE(std::abs(static_cast<long>(*speakerBurst) - static_cast<long>(*microphoneBurst)), 240);
}

// An output that delivers nothing (suspended here, as one another program holds or a
// sleeping headset may be) once failed the whole recording after 2 s, and the
// microphone's audio stayed outside any usable recording. The microphone goes on: the
// record is ready with the microphone's sound, and its system-audio track is silence the
// record says never arrived. The output is left as the user had it.
TEST_F(RecordingFromTheStartTest, SuspendedOutputLeavesTheMicrophoneRecordingWithAWarning) {
    const std::string output = "kestovy_test_asleep";
    modules_.push_back(pactl("load-module module-null-sink rate=48000 sink_name=" + output));
    modules_.push_back(pactl("load-module module-null-sink rate=48000 channels=1 sink_name=kestovy_test_voice"));
    modules_.push_back(pactl("load-module module-sine sink=kestovy_test_voice frequency=440"));
    modules_.push_back(pactl("load-module module-remap-source master=kestovy_test_voice.monitor "
                             "source_name=kestovy_test_voice_mic"));
    pactl("set-default-source kestovy_test_voice_mic");
    pactl("set-default-sink " + output);
    pactl("suspend-sink " + output + " 1");

    auto controller = makeController();
    const Recording started = controller.start(store, std::nullopt, host::Date::now());
    std::this_thread::sleep_for(3s);  // the recording's length, past the output's old 2 s watchdog
    const Recording stopped = controller.stop(store, host::Date::now());
    EXPECT_EQ(sinkState(output), "SUSPENDED");
    pactl("suspend-sink " + output + " 0");
    pactl("set-default-sink kestovy_null");

    EXPECT_EQ(stopped.status, RecordingStatus::ready);
    EXPECT_FALSE(stopped.captureDiagnostics.failureMessage);
    EXPECT_THAT(stopped.captureDiagnostics.warnings,
                testing::Contains(testing::StartsWith("No system audio arrived within")));
    EXPECT_EQ(stopped.artifacts.micAudioPath, "mic.caf");
    const auto microphone = AudioFloatReader(store.artifactURL(started.sessionID, "mic.caf")).readMonoFrames();
    const auto sine = loudSpan(microphone, 0.2);
    ASSERT_TRUE(sine) << "the microphone's sine is not in its track";
    EXPECT_GT(sine->second - sine->first, 0.5);
    const auto speaker = AudioFloatReader(store.artifactURL(started.sessionID, "speaker.caf")).readMonoFrames();
    EXPECT_FALSE(loudSpan(speaker, 0.01));
    ASSERT_TRUE(stopped.durationSeconds);
    EXPECT_NEAR(static_cast<double>(speaker.frames.size()) / speaker.sampleRate, *stopped.durationSeconds, 0.1);
}

// A clip played right after the start on an idle output: the output renders ahead in
// two-second blocks and hands its monitor nothing until the block it was in ends, and a
// new reader cannot hear what the output rendered before the reader joined (measured: the
// clip's first audio 0.2-1.4 s after the start with 10 ms fragments asked for; with no
// latency asked for, the clip played on time but a new reader lost its first 0.4-0.9 s).
// So the clip lies whole in the speaker track, from within 0.35 s of the start or from
// where the record's warning says the system audio began; the output's other clients
// see no suspend. System audio alone: a start that waits for no microphone.
TEST_F(RecordingFromTheStartTest, ClipPlayedOnAnIdleOutputLiesWholeOrTheRecordSaysHowLateItBegan) {
    const auto clip = writeTone(folder / "clip.wav", 2);
    ASSERT_EQ(sinkState("kestovy_null"), "IDLE");
    OtherClientsOfTheOutput others;
    ASSERT_TRUE(host::makePulseAudioCaptureEngineFactory()
                    ->makeEngine(host::AudioCaptureSource::defaultOutputMonitor)
                    ->inputFormat()
                    .isUsable());
    SystemAudioCaptureController controller(
        std::make_shared<test::FakeSystemAudioCaptureReadinessProvider>(SystemAudioCaptureReadiness::ready),
        "speaker.caf");
    const auto pressed = std::chrono::steady_clock::now();
    const Recording started = controller.start(store, std::nullopt, host::Date::now());
    const double startSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - pressed).count();
    host::ChildProcess player("/usr/bin/paplay", {"--device=kestovy_null", clip.string()}, nullptr, nullptr);
    EXPECT_EQ(player.waitForExit(), 0);
    // Long enough for a clip the output only began to render two seconds late.
    std::this_thread::sleep_until(pressed + 4500ms);
    const Recording stopped = controller.stop(store, host::Date::now());
    others.expectUndisturbed();

    const auto speaker = AudioFloatReader(store.artifactURL(started.sessionID, "speaker.caf")).readMonoFrames();
    const auto speakerClip = loudSpan(speaker, 0.1);
    ASSERT_TRUE(speakerClip);
    const auto late = lateStartWarning(stopped);
    std::cout << "start " << startSeconds << " s, clip in speaker track " << speakerClip->first << "-"
              << speakerClip->second << " s; warning: " << (late ? std::to_string(*late) : "none") << "\n";
    EXPECT_NEAR(speakerClip->second - speakerClip->first, 2.0, 0.02);
    if (speakerClip->first > 0.35) {
        ASSERT_TRUE(late) << "the clip begins " << speakerClip->first << " s in, with no word of it";
        EXPECT_NEAR(*late, speakerClip->first, 0.06);
    }
    if (late) {
        EXPECT_LE(*late, speakerClip->first + 0.06);
    }
}

// A sound already playing at a player's default latency: the output renders almost two
// seconds ahead, and what it rendered before the recording's stream joined its monitor
// never reaches that stream. The tone is in the speaker track from its first 0.15 s, or
// the record says how late the system audio began, where the tone does.
TEST_F(RecordingFromTheStartTest, SoundAlreadyPlayingAtTheDefaultLatencyIsThereOrTheRecordSaysHowLate) {
    const auto tone = writeTone(folder / "tone.wav", 10);
    OtherClientsOfTheOutput others;
    host::ChildProcess player("/usr/bin/paplay", {"--device=kestovy_null", tone.string()}, nullptr, nullptr);
    for (int attempt = 0; attempt < 500 && sinkState("kestovy_null") != "RUNNING"; ++attempt) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(sinkState("kestovy_null"), "RUNNING");
    std::this_thread::sleep_for(300ms);  // well into the player's first block, as a call would be
    ASSERT_TRUE(host::makePulseAudioCaptureEngineFactory()
                    ->makeEngine(host::AudioCaptureSource::defaultOutputMonitor)
                    ->inputFormat()
                    .isUsable());
    auto controller = makeController();
    const Recording started = controller.start(store, std::nullopt, host::Date::now());
    std::this_thread::sleep_for(2500ms);  // past the output's block
    const Recording stopped = controller.stop(store, host::Date::now());
    player.terminate();
    others.expectUndisturbed();

    const auto speaker = AudioFloatReader(store.artifactURL(started.sessionID, "speaker.caf")).readMonoFrames();
    const auto microphone = AudioFloatReader(store.artifactURL(started.sessionID, "mic.caf")).readMonoFrames();
    const auto speakerOnset = soundOnset(speaker, 0.1);
    const auto microphoneOnset = soundOnset(microphone, 0.1);
    ASSERT_TRUE(speakerOnset && microphoneOnset);
    const auto late = lateStartWarning(stopped);
    std::cout << "tone in speaker track from " << *speakerOnset << " s, in microphone track from "
              << *microphoneOnset << " s; warning: " << (late ? std::to_string(*late) : "none") << "\n";
    if (*speakerOnset > 0.15) {
        ASSERT_TRUE(late) << "the tone begins " << *speakerOnset << " s in, with no word of it";
        EXPECT_NEAR(*late, *speakerOnset, 0.06);
    }
    if (late) {
        EXPECT_LE(*late, *speakerOnset + 0.06);
    }
}

}  // namespace
}  // namespace kestovy
