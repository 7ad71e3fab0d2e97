#include "Host/AudioDevice/AudioCaptureEngine.hpp"
#include "Host/Log/LogSink.hpp"
#include "KestovyAudioIO/RecordingAudioProbe.hpp"
#include "KestovyRecordingCapture/AVAudioEngineMicrophoneCaptureSession.hpp"
#include "KestovyRecordingCapture/CaptureControllerError.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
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
    session->start();
    std::this_thread::sleep_for(2s);  // the recording's length, not a wait for an event
    const auto result = session->stop();

    const auto metrics = kestovy::RecordingAudioProbe::inspectMetrics(folder / "mic.caf", 4096);
    EXPECT_NEAR(metrics.durationSeconds, 2.0, 0.1);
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
    const auto result = session->stop();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    bool restarted = false;
    for (const auto& record : logs.records()) {
        if (record.message.rfind("Microphone engine restarted after configuration change: 44100.", 0) == 0) {
            restarted = true;
        }
    }
    EXPECT_TRUE(restarted);
    // The file keeps the start's format and, with the gap filled, the wall clock's length.
    EXPECT_EQ(result.info.sampleRate, 48000);
    EXPECT_NEAR(result.metrics.durationSeconds, elapsed, 0.3);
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
    const auto result = session->stop();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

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
    EXPECT_NEAR(result.metrics.durationSeconds, elapsed, 0.4);
}

}  // namespace
