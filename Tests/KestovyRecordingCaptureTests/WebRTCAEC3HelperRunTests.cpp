/*
 * Tests `runStreamingHelper` against stub helper programs, each chosen by a mode string, and
 * checks what each stub run leaves behind. Each run writes a microphone and a speaker WAV at 48
 * kHz into a temporary folder. It then fills `HelperRunInputs` from readers over those files and
 * streams the helper's result into `out.wav`. The tests check that output matches the microphone,
 * that the recorded input packets have the right layout, and the exact failure texts for stalls,
 * the deadline, exits and protocol violations. They also check truncation of standard error and
 * rejection of impossible figures before launch. The fixture base checks after each test that no
 * process or descriptor was left behind.
 */
#include "KestovyRecordingCapture/WebRTCAEC3HelperRun.hpp"

#include "Host/Process/Process.hpp"
#include "KestovyAudioIO/StreamingWAVWriter.hpp"
#include "KestovyRecordingCapture/WebRTCAEC3Protocol.hpp"
#include "KestovyRecordingCaptureTests/MicCleanTestSupport.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace kestovy::webrtcaec3 {
namespace {
namespace KESTOVY_UNITY_ID {

using namespace std::chrono_literals;

// Every run must leave no child and no descriptor behind.
class WebRTCAEC3HelperRunTest : public test::NoLeftoversTest {
protected:
    // A run over a speaker and a microphone track of `micFrames` frames at 48 kHz.
    void run(const std::string& mode, std::int64_t micFrames, const host::SteadyClock& clock = host::SteadyClock::system(),
             WebRTCAEC3ProcessingPolicy policy = WebRTCAEC3ProcessingPolicy::standard()) {
        // The microphone noise is kept in `microphone_` and also written to `mic.wav`. The speaker
        // track gets different noise, written with 2 channels and twice as many samples.
        microphone_ = test::noise(micFrames, 0.25f, 3);
        test::writeWAV(folder_ / "speaker.wav", 48000, 2, test::noise(2 * micFrames, 0.25f, 4));
        test::writeWAV(folder_ / "mic.wav", 48000, 1, microphone_);
        HelperRunInputs inputs;
        inputs.helperURL = test::stubHelper(folder_.path(), mode);
        inputs.speakerReader = std::make_shared<const AudioFloatReader>(folder_ / "speaker.wav");
        inputs.speakerDescriptor = inputs.speakerReader->descriptor();
        inputs.microphoneReader = std::make_shared<const AudioFloatReader>(folder_ / "mic.wav");
        inputs.microphoneDescriptor = inputs.microphoneReader->descriptor();
        inputs.validOutputFrameCount = micFrames;
        // Rounds up to whole 480-frame packets (10 ms at 48 kHz). For example, 48240 frames become
        // (48240 + 479) / 480 = 101 packets, or 48480 frames. `validOutputFrameCount` stays 48240,
        // so the written output keeps the recording's length.
        inputs.helperFrameCount = (micFrames + 479) / 480 * 480;
        inputs.streamDelayMilliseconds = 60;
        StreamingWAVWriter writer(folder_ / "out.wav", 48000, 1);
        // `finalize` is reached only when the run returns normally, so a throwing run never
        // produces a finished `out.wav`.
        runStreamingHelper(policy, inputs, writer, clock);
        writer.finalize();
    }

    // Returns the text of whatever `std::exception` the run throws. It returns the sentinel "(no
    // failure)" when nothing is thrown, so an `EXPECT_EQ` on the text reports a missing failure as
    // a plain mismatch.
    std::string failure(const std::string& mode, std::int64_t micFrames, const host::SteadyClock& clock,
                        WebRTCAEC3ProcessingPolicy policy = WebRTCAEC3ProcessingPolicy::standard()) {
        try {
            run(mode, micFrames, clock, policy);
        } catch (const std::exception& error) {
            return error.what();
        }
        return "(no failure)";
    }

    // A fresh folder per test holds the stub program, both inputs, `out.wav` and any `input.bin`
    // written by the stubs.
    test::TempDirectory folder_;
    std::vector<float> microphone_;
};

// 48240 is not a multiple of 480, so this also checks that the padded last packet is cut back to
// the recording's length. The tolerance of 1/16384 is about two steps of the 16-bit round trip,
// and every 97th sample is compared.
TEST_F(WebRTCAEC3HelperRunTest, EchoProgramReproducesTheMicrophone) {
    run("echo", 48240);
    const std::vector<float> output = test::readMono(folder_ / "out.wav");
    const std::vector<float> input = test::readMono(folder_ / "mic.wav");
    ASSERT_EQ(output.size(), 48240u);
    for (std::size_t i = 0; i < output.size(); i += 97) EXPECT_NEAR(output[i], input[i], 1.0 / 16384) << i;
}

TEST_F(WebRTCAEC3HelperRunTest, ProcessLeftHoldingTheOutputPipesCannotHoldTheRun) {
    // The drain after the exit takes what the pipes hold without waiting for their end.
    run("leaves-grandchild", 4800);
    // 4800 frames is exactly ten full packets, all of which must reach the output even though the
    // pipes never report their end.
    EXPECT_EQ(test::readMono(folder_ / "out.wav").size(), 4800u);
}

// Case 1 has 48240 frames: 101 packets, the last starting at 100 × 480 = 48000 with 240 valid
// frames. Case 2 has 120000 frames, which divides evenly into 250 packets, the last starting at
// 119520 with all 480 frames valid.
TEST_F(WebRTCAEC3HelperRunTest, PacketsCoverTheRecordingInTenMillisecondFrames) {
    const struct {
        std::int64_t frames;
        std::uint64_t packets;
        std::int64_t lastStart;
        std::uint16_t lastValid;
    } cases[] = {{48240, 101, 48000, 240}, {120000, 250, 119520, 480}};
    for (const auto& testCase : cases) {
        run("record", testCase.frames);
        std::ifstream file(folder_ / "input.bin", std::ios::binary);
        std::vector<char> raw((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        // Each packet is a header followed by 480 two-byte samples before the microphone's 480
        // two-byte samples.
        const std::size_t packetBytes = inputHeaderByteCount + 4 * 480;
        // The file must hold the handshake followed by exactly the expected packets and nothing
        // more.
        ASSERT_EQ(raw.size(), handshakeByteCount + testCase.packets * packetBytes);
        const auto* bytes = reinterpret_cast<const std::byte*>(raw.data());
        for (std::uint64_t sequence = 0; sequence < testCase.packets; ++sequence) {
            const InputPacketHeader header = decodeInputPacketHeader(bytes + handshakeByteCount + sequence * packetBytes);
            ASSERT_EQ(header.sequence, sequence);
            ASSERT_EQ(header.startFrame, static_cast<std::int64_t>(sequence * 480));
            const bool last = sequence + 1 == testCase.packets;
            ASSERT_EQ(header.lastPacket, last ? 1 : 0);
            ASSERT_EQ(header.validSampleCount, last ? testCase.lastValid : 480);
        }
        const std::byte* lastPacket = bytes + handshakeByteCount + (testCase.packets - 1) * packetBytes;
        EXPECT_EQ(decodeInputPacketHeader(lastPacket).startFrame, testCase.lastStart);
        // The microphone samples of the last packet: the recording, then silence.
        const std::byte* micSamples = lastPacket + inputHeaderByteCount + 2 * 480;
        // The first microphone sample of the last packet must equal `mic.wav` at `lastStart`,
        // converted the same way the run converts it.
        EXPECT_EQ(loadLittleEndian<std::int16_t>(micSamples),
                  sampleFromFloat(test::readMono(folder_ / "mic.wav")[static_cast<std::size_t>(testCase.lastStart)]));
        if (testCase.lastValid < 480) {
            // The first sample past the valid ones is the padding, which must be zero.
            EXPECT_EQ(loadLittleEndian<std::int16_t>(micSamples + 2 * testCase.lastValid), 0);
        }
        // Removed so the next case starts without this case's file.
        std::filesystem::remove(folder_ / "input.bin");
    }
}

TEST_F(WebRTCAEC3HelperRunTest, StallsAndTheDeadlineGiveTheirExactTexts) {
    // Each case lifts the other limits, so only the one under test can trip.
    const WebRTCAEC3ProcessingPolicy standard = WebRTCAEC3ProcessingPolicy::standard();
    // Each policy copies the standard one and raises the other limits to 1e9 s. `deadlineOnly`
    // lifts both stall timeouts, so only the overall deadline remains, which is 600 s for 48000
    // frames.
    WebRTCAEC3ProcessingPolicy stdoutOnly = standard;
    stdoutOnly.stdinBackpressureTimeoutSeconds = 1e9;
    WebRTCAEC3ProcessingPolicy stdinOnly = standard;
    stdinOnly.stdoutProgressTimeoutSeconds = 1e9;
    WebRTCAEC3ProcessingPolicy deadlineOnly = stdoutOnly;
    deadlineOnly.stdoutProgressTimeoutSeconds = 1e9;
    const struct {
        const char* mode;
        std::int64_t frames;
        std::chrono::nanoseconds step;
        WebRTCAEC3ProcessingPolicy policy;
        std::string text;
    } cases[] = {
        {"never-writes", 48000, 1s, stdoutOnly, "WebRTC AEC3 helper failed: Helper stdout stalled after 30.0s at frame 0."},
        // SIGTERM ignored: killed once the 2 s grace has passed.
        {"ignores-term", 48000, 1s, stdoutOnly, "WebRTC AEC3 helper failed: Helper stdout stalled after 30.0s at frame 0."},
        {"stops-reading", 3 * 48000, 1s, stdinOnly,
         "WebRTC AEC3 helper failed: Helper stdin stalled after 30.0s at frame 48000."},
        {"heartbeats", 48000, 50s, deadlineOnly, "WebRTC AEC3 helper failed: Helper timed out after 600s."},
    };
    for (const auto& testCase : cases) {
        // Time stands still until a program that stops reading has taken the first
        // second, so the stall is reported at the end of that chunk.
        const std::filesystem::path marker = folder_ / "stopped-reading";
        // The `heartbeats` case steps 50 s per reading, so the 600 s deadline is crossed after
        // twelve readings rather than twelve real minutes.
        const test::SteppingClock clock(testCase.step, 5ms, [&] {
            return std::string_view(testCase.mode) != "stops-reading" || std::filesystem::exists(marker);
        });
        // `<< testCase.mode` names the failing case, since all cases share one loop.
        EXPECT_EQ(failure(testCase.mode, testCase.frames, clock, testCase.policy), testCase.text) << testCase.mode;
    }
}

// Covers exits and protocol violations. A non-zero exit reports the helper's standard error text,
// or the exit code when it wrote none. Malformed output gives the generic "invalid" text, and a
// sequence gap gives the parser's mismatch text.
TEST_F(WebRTCAEC3HelperRunTest, ExitsAndProtocolViolationsGiveTheirExactTexts) {
    const WebRTCAEC3ProcessingPolicy standard = WebRTCAEC3ProcessingPolicy::standard();
    const std::string invalid = "WebRTC AEC3 helper output is invalid.";
    const struct {
        const char* mode;
        std::int64_t frames;
        std::string text;
    } cases[] = {
        {"exit3-oops", 48000, "WebRTC AEC3 helper failed: oops"},
        {"exit3", 48000, "WebRTC AEC3 helper failed: exit 3"},
        {"sequence-5-for-4", 48000, "WebRTC AEC3 helper failed: Helper output sequence mismatch: expected 4, got 5."},
        {"one-short", 48240, invalid},
        {"half-packet", 48240, invalid},
    };
    for (const auto& testCase : cases) {
        // Each reading of this clock advances it by 50 ms.
        const test::SteppingClock clock(50ms);
        EXPECT_EQ(failure(testCase.mode, testCase.frames, clock, standard), testCase.text) << testCase.mode;
    }
}

// The kept tail is exactly 262144 bytes after the truncation marker. Ending in "xEND" shows that
// the last bytes written are the ones kept, not the first.
TEST_F(WebRTCAEC3HelperRunTest, OversizedStandardErrorKeepsItsTail) {
    const test::SteppingClock clock(50ms);
    const std::string text = failure("stderr-flood", 4800, clock);
    const std::string prefix = "WebRTC AEC3 helper failed: [stderr truncated]\n";
    ASSERT_EQ(text.substr(0, prefix.size()), prefix);
    EXPECT_EQ(text.size(), prefix.size() + 262144);
    EXPECT_EQ(text.substr(text.size() - 4), "xEND");
}

TEST_F(WebRTCAEC3HelperRunTest, ImpossibleFiguresFailBeforeLaunch) {
    WebRTCAEC3ProcessingPolicy policy = WebRTCAEC3ProcessingPolicy::standard();
    // 44150 Hz is rejected before the helper starts, so no `input.bin` is ever written.
    policy.processingSampleRate = 44150;
    EXPECT_EQ(failure("echo", 4800, host::SteadyClock::system(), policy), "Invalid microphone sample rate: 44150.0");
    EXPECT_FALSE(std::filesystem::exists(folder_ / "input.bin"));

    HelperRunInputs inputs;
    // A missing program path fails at launch with `host::ProcessError`.
    inputs.helperURL = folder_ / "missing-program";
    inputs.validOutputFrameCount = 480;
    inputs.helperFrameCount = 480;
    StreamingWAVWriter writer(folder_ / "x.wav", 48000, 1);
    EXPECT_THROW(runStreamingHelper(WebRTCAEC3ProcessingPolicy::standard(), inputs, writer, host::SteadyClock::system()),
                 host::ProcessError);
    // 470 frames is below the 480 valid frames and is not a whole number of 480-frame packets; the
    // run rejects it with `MicCleanProcessingError`. The same writer is reused after the failed
    // launch.
    inputs.helperFrameCount = 470;
    EXPECT_THROW(runStreamingHelper(WebRTCAEC3ProcessingPolicy::standard(), inputs, writer, host::SteadyClock::system()),
                 MicCleanProcessingError);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy::webrtcaec3
