#include "Host/AudioDevice/AudioCaptureEngine.hpp"
#include "Host/Process/Process.hpp"
#include "KestovyAudioIO/AudioFloatReader.hpp"
#include "KestovyAudioIO/StreamingAudioFileWriter.hpp"
#include "KestovyRecordingCapture/SystemAudioWithMicrophoneCaptureController.hpp"
#include "KestovyRecordingStore/RecordingStore.hpp"
#include "Support/FakePermissionProviders.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <random>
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

}  // namespace
}  // namespace kestovy
