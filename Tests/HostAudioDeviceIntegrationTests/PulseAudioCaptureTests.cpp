#include "Host/AudioDevice/AudioCaptureEngine.hpp"
#include "Host/AudioDevice/AudioPlaybackSink.hpp"
#include "Host/Process/Process.hpp"
#include "Host/Log/LogSink.hpp"
#include "KestovyAudioIO/RecordingAudioProbe.hpp"
#include "KestovyRecordingCapture/AVAudioEngineMicrophoneCaptureSession.hpp"
#include "KestovyAudioIO/StreamingAudioFileWriter.hpp"
#include "KestovyRecordingCapture/CaptureControllerError.hpp"
#include "KestovyRecordingCapture/SystemAudioCaptureSession.hpp"
#include "Support/TempDirectory.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

std::string pactl(const std::string& arguments) {
    std::string output;
    FILE* pipe = popen(("/usr/bin/pactl " + arguments + " 2>&1").c_str(), "r");
    if (!pipe) return output;
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe)) output += buffer;
    const int status = pclose(pipe);
    EXPECT_EQ(status, 0) << "pactl " << arguments << ": " << output;
    while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) output.pop_back();
    return output;
}

// A microphone that delivers in real time: module-sine-source posts its audio in
// two-second blocks, so a sine is played into a null sink of its own and that sink's
// monitor is remapped into an ordinary source. Everything is unloaded afterwards.
class PacedMicrophone {
public:
    PacedMicrophone(const std::string& name, int rate, int frequency) : name_(name) {
        const std::string sink = name + "_sink";
        load("module-null-sink sink_name=" + sink + " rate=" + std::to_string(rate) + " channels=1");
        load("module-sine sink=" + sink + " frequency=" + std::to_string(frequency));
        load("module-remap-source master=" + sink + ".monitor source_name=" + name);
    }
    ~PacedMicrophone() { unload(); }

    void unload() {
        keeper_.reset();
        for (auto index = modules_.rbegin(); index != modules_.rend(); ++index) pactl("unload-module " + *index);
        modules_.clear();
    }
    void makeDefault() const { pactl("set-default-source " + name_); }

    // A fresh null sink first renders one two-second block; a stream kept open on the
    // source brings it down to short blocks before the test records. Leaves this source
    // the default.
    void warmUp() {
        makeDefault();
        keeper_ = host::makePulseAudioCaptureEngineFactory()->makeEngine(host::AudioCaptureSource::defaultInput);
        keeper_->installTap(480, [this](const host::AudioBufferView&) {
            const std::lock_guard lock(mutex_);
            warm_ = true;
            warmed_.notify_all();
        });
        keeper_->start();
        std::unique_lock lock(mutex_);
        ASSERT_TRUE(warmed_.wait_for(lock, 10s, [this] { return warm_; }));
    }

private:
    void load(const std::string& arguments) { modules_.push_back(pactl("load-module " + arguments)); }

    std::string name_;
    std::vector<std::string> modules_;
    std::unique_ptr<host::AudioCaptureEngine> keeper_;
    std::mutex mutex_;
    std::condition_variable warmed_;
    bool warm_ = false;
};

class PulseAudioCaptureTest : public testing::Test {
protected:
    void SetUp() override {
        const char* available = std::getenv("KESTOVY_TEST_PULSE");
        ASSERT_TRUE(available && std::string(available) == "1")
            << "No private PulseAudio server: run the tests through scripts/test";
    }
};

// module-sine plays a sine of amplitude 1/2 (its RMS is 0.5 / sqrt 2).
constexpr double sineRMS = 0.5 / 1.4142135623730951;

TEST_F(PulseAudioCaptureTest, EngineFollowsTheDefaultSourceAndRefusesAMonitor) {
    PacedMicrophone microphone("kestovy_test_mic_a", 44100, 440);
    microphone.makeDefault();
    auto factory = host::makePulseAudioCaptureEngineFactory();
    auto engine = factory->makeEngine(host::AudioCaptureSource::defaultInput);
    EXPECT_EQ(engine->inputFormat(), (host::AudioStreamFormat{44100, 1}));

    std::mutex mutex;
    std::condition_variable delivered;
    std::uint64_t frames = 0;
    double sumOfSquares = 0;
    engine->installTap(4096, [&](const host::AudioBufferView& buffer) {
        const std::lock_guard lock(mutex);
        for (std::size_t i = 0; i < buffer.sampleCount(); ++i) sumOfSquares += buffer.samples[i] * buffer.samples[i];
        frames += buffer.frameCount;
        delivered.notify_all();
    });
    engine->start();
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(delivered.wait_for(lock, 10s, [&] { return frames >= 22050; }));
        EXPECT_NEAR(std::sqrt(sumOfSquares / static_cast<double>(frames)), sineRMS, 0.02);
    }
    engine->stop();

    pactl("set-default-source kestovy_null.monitor");
    auto onMonitor = factory->makeEngine(host::AudioCaptureSource::defaultInput);
    EXPECT_FALSE(onMonitor->inputFormat().isUsable());
    EXPECT_THROW(onMonitor->start(), host::AudioDeviceError);
    auto systemAudio = factory->makeEngine(host::AudioCaptureSource::defaultOutputMonitor);
    EXPECT_TRUE(systemAudio->inputFormat().isUsable());
}

TEST_F(PulseAudioCaptureTest, VoiceProcessingDeliversProcessedMonoAt48kHz) {
    PacedMicrophone microphone("kestovy_test_mic_vp", 44100, 440);
    microphone.makeDefault();
    auto engine = host::makePulseAudioCaptureEngineFactory()->makeEngine(host::AudioCaptureSource::defaultInput);
    engine->setVoiceProcessingEnabled(true);
    EXPECT_EQ(engine->inputFormat(), (host::AudioStreamFormat{48000, 1}));
    std::mutex mutex;
    std::condition_variable delivered;
    std::uint64_t frames = 0;
    engine->installTap(4096, [&](const host::AudioBufferView& buffer) {
        const std::lock_guard lock(mutex);
        EXPECT_EQ(buffer.frameCount % 480, 0u);
        frames += buffer.frameCount;
        delivered.notify_all();
    });
    engine->start();
    std::unique_lock lock(mutex);
    EXPECT_TRUE(delivered.wait_for(lock, 10s, [&] { return frames >= 24000; }));
    lock.unlock();
    engine->stop();
}

kestovy::MicrophoneCaptureSessionConfiguration configurationFor(const std::filesystem::path& url) {
    kestovy::MicrophoneCaptureSessionConfiguration configuration;
    configuration.sessionID = "pulse";
    configuration.url = url;
    configuration.relativePath = "mic.caf";
    configuration.tapBufferSize = 4096;
    configuration.levelSampleIntervalSeconds = 0.08;
    return configuration;
}

TEST_F(PulseAudioCaptureTest, SessionRecordsTwoSecondsOfTheSine) {
    PacedMicrophone microphone("kestovy_test_mic_b", 48000, 440);
    microphone.makeDefault();
    microphone.warmUp();
    kestovy::test::TempDirectory folder;
    auto session = kestovy::AVAudioEngineMicrophoneCaptureSession::make(configurationFor(folder / "mic.caf"));
    const auto started = std::chrono::steady_clock::now();
    session->start();
    std::this_thread::sleep_for(2s);  // the recording's length, not a wait for an event
    const auto stopping = std::chrono::steady_clock::now();
    const auto result = session->stop();

    // The track runs from the start to the stop, the time start() took to reach the server
    // included (up to 0.18 s on two busy cores, which a track that began with the stream
    // left out).
    const auto metrics = kestovy::RecordingAudioProbe::inspectMetrics(folder / "mic.caf", 4096);
    EXPECT_NEAR(metrics.durationSeconds, std::chrono::duration<double>(stopping - started).count(), 0.05);
    EXPECT_NEAR(metrics.rms, sineRMS, 0.02);
    EXPECT_EQ(result.info.frameCount, metrics.frameCount);
}

TEST_F(PulseAudioCaptureTest, SessionSurvivesTheSourceBeingReplaced) {
    PacedMicrophone first("kestovy_test_mic_c", 48000, 440);
    first.makeDefault();
    first.warmUp();
    kestovy::test::TempDirectory folder;
    host::LogCapture logs;
    auto session = kestovy::AVAudioEngineMicrophoneCaptureSession::make(configurationFor(folder / "mic.caf"));
    const auto started = std::chrono::steady_clock::now();
    session->start();
    std::this_thread::sleep_for(1s);
    PacedMicrophone second("kestovy_test_mic_d", 44100, 660);
    first.unload();
    second.makeDefault();
    second.warmUp();
    std::this_thread::sleep_for(2s);
    // The track ends where the stop began: a stop slowed by a busy machine adds nothing.
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const auto result = session->stop();

    bool restarted = false;
    for (const auto& record : logs.records()) {
        if (record.message.rfind("Microphone engine restarted after configuration change: 44100.", 0) == 0) {
            restarted = true;
        }
    }
    EXPECT_TRUE(restarted);
    // The file keeps the start's format and, with the gap filled, the wall clock's length.
    EXPECT_EQ(result.info.sampleRate, 48000);
    EXPECT_NEAR(result.metrics.durationSeconds, elapsed, 0.05);
}

TEST_F(PulseAudioCaptureTest, SessionFollowsANewDefaultInput) {
    PacedMicrophone first("kestovy_test_mic_e", 48000, 440);
    PacedMicrophone second("kestovy_test_mic_f", 32000, 660);
    second.warmUp();
    first.warmUp();
    kestovy::test::TempDirectory folder;
    host::LogCapture logs;
    auto session = kestovy::AVAudioEngineMicrophoneCaptureSession::make(configurationFor(folder / "mic.caf"));
    const auto started = std::chrono::steady_clock::now();
    session->start();
    std::this_thread::sleep_for(1s);
    second.makeDefault();
    std::this_thread::sleep_for(1s);
    // The track ends where the stop began: a stop slowed by a busy machine adds nothing.
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const auto result = session->stop();

    bool followed = false;
    for (const auto& record : logs.records()) {
        if (record.message == "Microphone engine restarted after configuration change: 32000.000000Hz/1ch") {
            followed = true;
        }
    }
    EXPECT_TRUE(followed);
    EXPECT_EQ(result.info.sampleRate, 48000);
    // The silence after the switch also stands in for the audio the server still held
    // when the old stream closed, so the track follows the wall clock, not the samples.
    EXPECT_NEAR(result.metrics.durationSeconds, elapsed, 0.05);
}


// Modules loaded for one test, unloaded in reverse order however it ends.
class Modules {
public:
    explicit Modules(const std::vector<std::string>& arguments) {
        for (const auto& argument : arguments) indices_.push_back(pactl("load-module " + argument));
    }
    ~Modules() {
        for (auto index = indices_.rbegin(); index != indices_.rend(); ++index) pactl("unload-module " + *index);
    }

private:
    std::vector<std::string> indices_;
};

// Everything one engine delivered, as channel 0, with its first frame's capture time.
class Recorded {
public:
    host::AudioCaptureEngine::TapBlock tap() {
        return [this](const host::AudioBufferView& buffer) {
            const std::lock_guard lock(mutex_);
            if (frames_.empty()) {
                stamped_ = buffer.hasCaptureTime;
                first_ = buffer.captureTime;
            }
            for (std::uint32_t f = 0; f < buffer.frameCount; ++f) frames_.push_back(buffer.samples[f * buffer.format.channelCount]);
            arrived_.notify_all();
        };
    }
    bool waitForFrames(std::size_t count) {
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, 10s, [&] { return frames_.size() >= count; });
    }
    // The index of the first sample louder than `threshold`, if any.
    std::optional<std::size_t> onset(float threshold) {
        const std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < frames_.size(); ++i) {
            if (std::fabs(frames_[i]) > threshold) return i;
        }
        return std::nullopt;
    }
    std::optional<std::chrono::steady_clock::time_point> firstFrame() {
        const std::lock_guard lock(mutex_);
        if (frames_.empty() || !stamped_) return std::nullopt;
        return first_;
    }
    double rms() {
        const std::lock_guard lock(mutex_);
        double sum = 0;
        for (const float v : frames_) sum += static_cast<double>(v) * v;
        return frames_.empty() ? 0 : std::sqrt(sum / static_cast<double>(frames_.size()));
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<float> frames_;
    std::chrono::steady_clock::time_point first_{};
    bool stamped_ = false;
};

// Half a second of silence, then a burst of noise: its onset is a sharp mark in time.
std::filesystem::path writeMarkedNoise(const std::filesystem::path& folder) {
    const auto path = folder / "marked.wav";
    auto writer = kestovy::StreamingAudioFileWriter::make(path, 48000, 1);
    std::vector<float> samples(48000 / 2, 0.0f);
    std::mt19937 random(7);
    std::uniform_real_distribution<float> noise(-0.6f, 0.6f);
    for (int i = 0; i < 48000; ++i) samples.push_back(i == 0 ? 0.6f : noise(random));
    writer->appendInterleavedFloat32(samples);
    writer->finalize();
    return path;
}

TEST_F(PulseAudioCaptureTest, TestServerRunsAt48kHz) { EXPECT_NE(pactl("info").find("48000Hz"), std::string::npos); }

// The output's monitor and a microphone remapped from it hear the same sound, through
// different buffering, from streams started 110 ms apart: the capture times the engines
// stamp place the same moment of sound at the same time, whether the output starts idle
// (its blocks long until a stream asks for less) or already has a stream on its monitor
// (the first fragments come at once; none may be lost before the first is placed).
TEST_F(PulseAudioCaptureTest, StampsOfTwoStreamsAgreeWithTheirContent) {
    pactl("set-default-sink kestovy_null");
    for (const bool warm : {false, true}) {
        SCOPED_TRACE(warm ? "warm" : "idle");
        const Modules remap({"module-remap-source master=kestovy_null.monitor source_name=kestovy_test_remap "
                             "channels=1 channel_map=mono master_channel_map=front-left"});
        pactl("set-default-source kestovy_test_remap");
        kestovy::test::TempDirectory folder;
        const auto marked = writeMarkedNoise(folder.path());
        auto factory = host::makePulseAudioCaptureEngineFactory();
        std::unique_ptr<host::AudioCaptureEngine> keeper;
        Recorded warming;
        if (warm) {
            keeper = factory->makeEngine(host::AudioCaptureSource::defaultOutputMonitor);
            keeper->installTap(480, warming.tap());
            keeper->start();
            ASSERT_TRUE(warming.waitForFrames(4800));
        }
        auto monitor = factory->makeEngine(host::AudioCaptureSource::defaultOutputMonitor);
        auto microphone = factory->makeEngine(host::AudioCaptureSource::defaultInput);
        Recorded monitorFrames;
        Recorded microphoneFrames;
        monitor->installTap(4096, monitorFrames.tap());
        microphone->installTap(4096, microphoneFrames.tap());
        monitor->start();
        std::this_thread::sleep_for(110ms);  // the head start under test, not a wait for an event
        microphone->start();
        ASSERT_EQ(std::system(("/usr/bin/paplay --device=kestovy_null '" + marked.string() + "'").c_str()), 0);
        ASSERT_TRUE(monitorFrames.waitForFrames(1));
        ASSERT_TRUE(microphoneFrames.waitForFrames(1));
        microphone->stop();
        monitor->stop();
        if (keeper) keeper->stop();

        const auto monitorStart = monitorFrames.firstFrame();
        const auto microphoneStart = microphoneFrames.firstFrame();
        ASSERT_TRUE(monitorStart && microphoneStart) << "a first buffer without the server's capture time";
        const auto monitorOnset = monitorFrames.onset(0.3f);
        const auto microphoneOnset = microphoneFrames.onset(0.3f);
        ASSERT_TRUE(monitorOnset && microphoneOnset);
        const auto at = [](std::chrono::steady_clock::time_point first, std::size_t index) {
            return std::chrono::duration<double>(first.time_since_epoch()).count() + static_cast<double>(index) / 48000;
        };
        // Arrival times put them a fragment apart, and so did trusting the first timing
        // replies: the remapped monitor reports no latency for the time since its last
        // block. The earliest placement over 0.3 s of replies, asked for every
        // millisecond while the streams take 10 ms fragments, keeps them well within the
        // bound below even beside busy loops on the same cores; large fragments did not.
        EXPECT_NEAR(at(*microphoneStart, *microphoneOnset), at(*monitorStart, *monitorOnset), 0.005);
    }
}

// The default sink's monitor is the one the server names, whatever its name: here a
// source already held the usual "<sink>.monitor", so the sink's monitor got another.
TEST_F(PulseAudioCaptureTest, SystemAudioRecordsTheSinksOwnMonitor) {
    const Modules modules({"module-remap-source master=kestovy_null.monitor source_name=kestovy_test_named.monitor",
                           "module-null-sink sink_name=kestovy_test_named rate=48000",
                           "module-sine sink=kestovy_test_named frequency=440"});
    pactl("set-default-sink kestovy_test_named");
    auto engine = host::makePulseAudioCaptureEngineFactory()->makeEngine(host::AudioCaptureSource::defaultOutputMonitor);
    Recorded frames;
    engine->installTap(4096, frames.tap());
    engine->start();
    const bool heard = frames.waitForFrames(24000);
    engine->stop();
    pactl("set-default-sink kestovy_null");
    ASSERT_TRUE(heard);
    EXPECT_NEAR(frames.rms(), sineRMS, 0.02);
}

// A fresh null sink renders its first two seconds at once, so a microphone remapped from
// its monitor delivers nothing for about two seconds: the track still covers the time
// from the start to the stop, and what the server held at the stop is in it.
TEST_F(PulseAudioCaptureTest, MicrophoneTrackCoversTheTimeBetweenStartAndStop) {
    PacedMicrophone microphone("kestovy_test_mic_long", 48000, 437);
    microphone.makeDefault();
    kestovy::test::TempDirectory folder;
    auto session = kestovy::AVAudioEngineMicrophoneCaptureSession::make(configurationFor(folder / "mic.caf"));
    const auto started = std::chrono::steady_clock::now();
    session->start();
    std::this_thread::sleep_for(3s);  // the recording's length, not a wait for an event
    const auto stopping = std::chrono::steady_clock::now();
    const auto result = session->stop();
    // About two seconds short when the track began with its first delivered buffer.
    EXPECT_NEAR(result.metrics.durationSeconds, std::chrono::duration<double>(stopping - started).count(), 0.05);
}

// The default output changes mid-recording: the system-audio track follows it and stays
// one track as long as the recording.
TEST_F(PulseAudioCaptureTest, SystemAudioFollowsANewDefaultOutput) {
    pactl("set-default-sink kestovy_null");
    const Modules sink({"module-null-sink sink_name=kestovy_test_next rate=44100"});
    // A fresh null sink renders two seconds ahead until a stream on its monitor asks for
    // less; one that has played for a while does not.
    pactl("set-default-sink kestovy_test_next");
    auto keeper = host::makePulseAudioCaptureEngineFactory()->makeEngine(host::AudioCaptureSource::defaultOutputMonitor);
    Recorded warming;
    keeper->installTap(480, warming.tap());
    keeper->start();
    ASSERT_TRUE(warming.waitForFrames(44100));
    pactl("set-default-sink kestovy_null");
    kestovy::test::TempDirectory folder;
    host::LogCapture logs;
    auto session = kestovy::SystemAudioCaptureSession::make(
        {"pulse", folder / "speaker.caf", "speaker.caf", "Kestovy System Audio", 2, true, {}, 0.08, {}});
    const auto started = std::chrono::steady_clock::now();
    session->start();
    std::this_thread::sleep_for(1s);
    pactl("set-default-sink kestovy_test_next");
    std::this_thread::sleep_for(1500ms);
    const auto stopping = std::chrono::steady_clock::now();
    const auto result = session->stop();
    pactl("set-default-sink kestovy_null");

    std::vector<std::string> messages;
    for (const auto& record : logs.records()) messages.push_back(record.message);
    EXPECT_THAT(messages, testing::Contains("The default output changed; system audio recording follows it."));
    EXPECT_EQ(result.info.sampleRate, 48000);
    // The stop may wait behind the new stream's start (its timing takes up to 0.3 s), and
    // what that stream captured after the stop is not the recording's: 0.4-0.8 s too long
    // when it was kept.
    EXPECT_NEAR(result.metrics.durationSeconds, std::chrono::duration<double>(stopping - started).count(), 0.05);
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

// Another program recording the output's monitor at its default latency (which keeps
// the output rendering in two-second blocks): what it received and what it was told.
class MonitorRecorder {
public:
    explicit MonitorRecorder(const std::string& sink)
        : process_("/usr/bin/parec", {"-v", "--device=" + sink + ".monitor", "--raw"},
                   [this](std::span<const std::byte> data) { bytes_ += data.size(); },
                   [this](std::span<const std::byte> data) {
                       const std::lock_guard lock(mutex_);
                       notices_.append(reinterpret_cast<const char*>(data.data()), data.size());
                   }) {}
    ~MonitorRecorder() { process_.terminate(); }

    std::size_t bytes() const { return bytes_.load(); }
    // True once it has received more than `count` bytes, within ten seconds.
    bool receivesMoreThan(std::size_t count) const {
        for (int attempt = 0; attempt < 1000 && bytes_.load() <= count; ++attempt) std::this_thread::sleep_for(10ms);
        return bytes_.load() > count;
    }
    bool isRunning() { return process_.isRunning(); }
    std::string notices() {
        const std::lock_guard lock(mutex_);
        return notices_;
    }

private:
    std::atomic<std::size_t> bytes_{0};
    std::mutex mutex_;
    std::string notices_;
    host::ChildProcess process_;
};

// A recorder leaves the user's output as it found it. The output is idle (nothing
// plays, so its monitor's first audio comes only when its two-second block ends): the
// start returns at once, another program recording the monitor and a paused (corked)
// player on the output are never suspended and go on, and the track covers the time
// from the start to the stop, its head silence (all of it when the recording ends before
// the output's first block). An output someone else suspended stays suspended, and the
// engine says so.
TEST_F(PulseAudioCaptureTest, SystemAudioLeavesTheOutputAndItsOtherClientsAlone) {
    struct Case {
        const char* name;
        bool pausedPlayer;
    };
    for (const Case& c : {Case{"recording client", false}, Case{"recording client and paused player", true}}) {
        SCOPED_TRACE(c.name);
        const std::string sink = "kestovy_test_idle";
        const Modules modules({"module-null-sink rate=48000 sink_name=" + sink});
        pactl("set-default-sink " + sink);
        MonitorRecorder other(sink);
        ASSERT_TRUE(other.receivesMoreThan(0));
        std::unique_ptr<host::AudioPlaybackSink> player;
        std::atomic<bool> playerFailed{false};
        if (c.pausedPlayer) {
            player = host::makePulseAudioPlaybackSink("Kestovy Test Player");
            player->start(48000, [](float* samples, std::size_t frames) { std::fill_n(samples, frames * 2, 0.0f); },
                          [&playerFailed](const std::string&) { playerFailed = true; });
            player->setCorked(true);
        }
        ASSERT_EQ(sinkState(sink), "IDLE");

        kestovy::test::TempDirectory folder;
        auto session = kestovy::SystemAudioCaptureSession::make(
            {"pulse", folder / "speaker.caf", "speaker.caf", "Kestovy System Audio", 2, true, {}, 0.08, {}});
        const auto started = std::chrono::steady_clock::now();
        session->start();
        EXPECT_EQ(sinkState(sink), "IDLE");
        const std::size_t before = other.bytes();
        std::this_thread::sleep_for(2500ms);  // the recording's length, past the output's first block
        const auto stopping = std::chrono::steady_clock::now();
        const auto result = session->stop();
        // The first block after the output's long one is placed less closely than audio
        // that comes at once.
        EXPECT_NEAR(result.metrics.durationSeconds, std::chrono::duration<double>(stopping - started).count(), 0.1);

        EXPECT_TRUE(other.receivesMoreThan(before + 88200));  // half a second of its 16-bit stereo at 44.1 kHz
        EXPECT_TRUE(other.isRunning());
        EXPECT_THAT(other.notices(), testing::Not(testing::HasSubstr("Stream device suspended")));
        if (player) {
            EXPECT_FALSE(playerFailed.load());
            player->setCorked(false);
            bool played = false;
            for (int attempt = 0; attempt < 1000 && !played; ++attempt) {
                played = player->playedFrames() > 0;
                if (!played) std::this_thread::sleep_for(10ms);
            }
            EXPECT_TRUE(played);
            player->stop();
        }
        pactl("set-default-sink kestovy_null");
    }

    // Stopped before the idle output's first block: the track is the recording's silence.
    {
        const std::string sink = "kestovy_test_short";
        const Modules modules({"module-null-sink rate=48000 sink_name=" + sink});
        pactl("set-default-sink " + sink);
        kestovy::test::TempDirectory folder;
        auto session = kestovy::SystemAudioCaptureSession::make(
            {"pulse", folder / "speaker.caf", "speaker.caf", "Kestovy System Audio", 2, true, {}, 0.08, {}});
        const auto started = std::chrono::steady_clock::now();
        session->start();
        std::this_thread::sleep_for(300ms);  // the recording's length, within the output's first block
        const auto stopping = std::chrono::steady_clock::now();
        const auto result = session->stop();
        pactl("set-default-sink kestovy_null");
        EXPECT_NEAR(result.metrics.durationSeconds, std::chrono::duration<double>(stopping - started).count(), 0.05);
        EXPECT_EQ(result.metrics.peak, 0);
    }

    const std::string sink = "kestovy_test_suspended";
    const Modules modules({"module-null-sink rate=48000 sink_name=" + sink});
    pactl("set-default-sink " + sink);
    pactl("suspend-sink " + sink + " 1");
    auto engine = host::makePulseAudioCaptureEngineFactory()->makeEngine(host::AudioCaptureSource::defaultOutputMonitor);
    std::atomic<int> changes{0};
    engine->setConfigurationChangeHandler([&changes] { ++changes; });
    Recorded frames;
    engine->installTap(4096, frames.tap());
    engine->start();
    EXPECT_EQ(sinkState(sink), "SUSPENDED");
    EXPECT_TRUE(engine->isSourceSuspended());
    pactl("suspend-sink " + sink + " 0");
    EXPECT_TRUE(frames.waitForFrames(24000));
    EXPECT_FALSE(engine->isSourceSuspended());
    engine->stop();
    EXPECT_EQ(changes.load(), 0);
    pactl("set-default-sink kestovy_null");
}

// The private server, stopped and started again exactly as scripts/services started it;
// running again when the test ends, however it ends.
class PrivateServer {
public:
    PrivateServer() {
        const char* start = std::getenv("KESTOVY_TEST_PULSE_START");
        EXPECT_TRUE(start) << "No start script for the private PulseAudio: run the tests through scripts/test";
        if (start) start_ = start;
    }
    ~PrivateServer() {
        if (stopped_) start();
    }
    PrivateServer(const PrivateServer&) = delete;
    PrivateServer& operator=(const PrivateServer&) = delete;

    void stop() {
        stopped_ = true;
        ASSERT_EQ(std::system("pulseaudio --kill >/dev/null 2>&1"), 0);
        ASSERT_TRUE(waitFor([] { return std::system("pulseaudio --check >/dev/null 2>&1") != 0; }));
    }
    void start() {
        ASSERT_FALSE(start_.empty());
        ASSERT_EQ(std::system(("'" + start_ + "'").c_str()), 0);
        ASSERT_TRUE(waitFor([] { return std::system("/usr/bin/pactl info >/dev/null 2>&1") == 0; }));
        stopped_ = false;
    }

private:
    template <class Done>
    static bool waitFor(Done done) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }

    std::string start_;
    bool stopped_ = false;
};

bool logged(const host::LogCapture& logs, const std::string& prefix) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (;;) {
        for (const auto& record : logs.records()) {
            if (record.message.rfind(prefix, 0) == 0) return true;
        }
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
}

// The sound server is restarted mid-recording: the engine reaches it again on its own and
// the system-audio track goes on, as long as the recording, the time the server was away
// written as silence and said in a warning. A server that stays away ends the track after
// the engine's limit, and the recording is told.
TEST_F(PulseAudioCaptureTest, SystemAudioRecordsThroughARestartOfTheServerAndEndsWhenItStaysAway) {
    pactl("set-default-sink kestovy_null");
    PrivateServer server;
    kestovy::test::TempDirectory folder;
    std::mutex mutex;
    std::condition_variable ended;
    std::vector<kestovy::CaptureEndReason> ends;
    const auto configuration = [&](const std::string& name) {
        kestovy::SystemAudioCaptureSessionConfiguration c{
            "pulse", folder / name, name, "Kestovy System Audio", 2, true, {}, 0.08, {}};
        c.endHandler = [&](kestovy::CaptureEndReason reason) {
            const std::lock_guard lock(mutex);
            ends.push_back(reason);
            ended.notify_all();
        };
        return c;
    };
    {
        host::LogCapture logs;
        auto session = kestovy::SystemAudioCaptureSession::make(configuration("restart.caf"));
        const auto started = std::chrono::steady_clock::now();
        session->start();
        std::this_thread::sleep_for(1s);  // the recording's length before the outage
        server.stop();
        server.start();
        ASSERT_TRUE(logged(logs, "The sound server came back after"));
        std::this_thread::sleep_for(1s);  // recorded after it
        const auto stopping = std::chrono::steady_clock::now();
        const auto result = session->stop();
        EXPECT_THAT(result.warnings, testing::Contains(testing::StartsWith("The sound server was away for ")));
        EXPECT_NEAR(result.metrics.durationSeconds, std::chrono::duration<double>(stopping - started).count(), 0.1);
        const std::lock_guard lock(mutex);
        EXPECT_TRUE(ends.empty());
    }
    {
        auto session = kestovy::SystemAudioCaptureSession::make(configuration("gone.caf"));
        session->start();
        std::this_thread::sleep_for(500ms);
        server.stop();
        {
            std::unique_lock lock(mutex);
            ASSERT_TRUE(ended.wait_for(lock, host::AudioCaptureEngine::serverReturnLimit + 20s,
                                       [&] { return !ends.empty(); }));
            EXPECT_EQ(ends, std::vector<kestovy::CaptureEndReason>{kestovy::CaptureEndReason::soundServerLost});
        }
        const auto result = session->stop();
        EXPECT_THAT(result.warnings,
                    testing::Contains(testing::StartsWith("Recording did not resume within 10s of losing the sound server (")));
        server.start();
    }
}

}  // namespace
