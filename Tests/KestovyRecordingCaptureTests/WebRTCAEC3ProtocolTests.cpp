/*
 * Unit tests for the pieces the helper run is built from. These are the handshake and input packet
 * header encodings, and the float and 16-bit sample conversions. They also include `OutputParser`,
 * which rebuilds output packets from arbitrary byte chunks, passes audio to a sink and keeps the
 * first error it meets. The remaining pieces are the standard error ring buffer and failure text,
 * the deadline rule, the drift shift and resampled window reads. Each test checks exact values so
 * that a change to any byte layout or rounding rule shows up at once.
 */
#include "KestovyRecordingCapture/MicCleanProcessingError.hpp"
#include "KestovyRecordingCapture/WebRTCAEC3HelperRun.hpp"
#include "KestovyRecordingCapture/WebRTCAEC3OutputParser.hpp"
#include "KestovyRecordingCapture/WebRTCAEC3Protocol.hpp"

#include "KestovyRecordingCaptureTests/MicCleanTestSupport.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kestovy::webrtcaec3 {
namespace {
namespace KESTOVY_UNITY_ID {

// Builds a byte vector from small integers and character literals, so expected layouts can be
// written inline.
std::vector<std::byte> bytes(std::initializer_list<int> values) {
    std::vector<std::byte> result;
    for (int value : values) result.push_back(static_cast<std::byte>(value));
    return result;
}

TEST(WebRTCAEC3ProtocolTest, HandshakeAt48kHzIsTheDocumentedBytes) {
    // The handshake is 20 bytes: a six-character tag followed by the encoded figures.
    EXPECT_EQ(makeHandshake(48000, 1, 480),
              bytes({'K', 'S', 'A', 'E', 'C', '3', 0x02, 0x00, 0x80, 0xBB, 0x00, 0x00, 0x01, 0x00, 0xE0, 0x01, 0, 0, 0, 0}));
    // Round trip at 16 kHz with 160-sample frames: decoding gives back the figures that went in.
    const auto decoded = decodeHandshake(std::span<const std::byte, 20>(makeHandshake(16000, 1, 160).data(), 20));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->sampleRate, 16000u);
    EXPECT_EQ(decoded->frameSampleCount, 160);

    // A zero sample rate, zero channels, a zero frame size, or a frame size of 65536 (2^16) must
    // all throw rather than produce a handshake.
    for (auto figures : {std::array<std::int64_t, 3>{0, 1, 480}, {48000, 0, 480}, {48000, 1, 0}, {48000, 1, 65536}}) {
        EXPECT_THROW(makeHandshake(figures[0], figures[1], figures[2]), MicCleanProcessingError);
    }
    std::vector<std::byte> wrongVersion = makeHandshake(48000, 1, 480);
    // Byte 6 is the version; any other value makes `decodeHandshake` return an empty result
    // instead of throwing.
    wrongVersion[6] = std::byte{1};
    EXPECT_FALSE(decodeHandshake(std::span<const std::byte, 20>(wrongVersion.data(), 20)));
}

// The scale is 32767 and the range is symmetric. 0.5 × 32767 = 16383.5 rounds to 16384, 1.5 clamps
// to 32767 and -1.5 to -32767, never -32768. NaN maps to 32767. Going back, -32768 / 32767 gives
// -1.0000305.
TEST(WebRTCAEC3ProtocolTest, SampleConversions) {
    const struct {
        float value;
        std::int16_t sample;
    } toSample[] = {{1.5f, 32767}, {1.0f, 32767}, {-1.5f, -32767}, {0.5f, 16384}, {-0.5f, -16384},
                    {0.0f, 0}, {std::numeric_limits<float>::quiet_NaN(), 32767}};
    for (const auto& [value, sample] : toSample) EXPECT_EQ(sampleFromFloat(value), sample) << value;
    EXPECT_FLOAT_EQ(floatFromSample(-32768), -1.0000305f);
    EXPECT_FLOAT_EQ(floatFromSample(32767), 1.0f);
}

TEST(WebRTCAEC3ProtocolTest, InputPacketHeaderLayout) {
    std::array<std::byte, inputHeaderByteCount> header;
    // The fields are sequence 249, start frame 119520, 480 valid samples and the last-packet flag.
    // These match the final packet of a 120000-frame recording, and they are checked by decoding
    // the header again.
    encodeInputPacketHeader({249, 119520, 480, 1}, header.data());
    EXPECT_EQ(std::vector(header.begin(), header.end()),
              bytes({249, 0, 0, 0, 0, 0, 0, 0, 0xE0, 0xD2, 0x01, 0, 0, 0, 0, 0, 0xE0, 0x01, 0x01, 0x00}));
    const InputPacketHeader decoded = decodeInputPacketHeader(header.data());
    EXPECT_EQ(decoded.startFrame, 119520);
    EXPECT_EQ(decoded.lastPacket, 1);
}

// An output packet is a header followed by little-endian 16-bit samples. `declaredCount` lets a
// test put a count in the header that differs from the samples actually attached.
std::vector<std::byte> outputPacket(std::uint64_t sequence, std::uint16_t status, std::vector<std::int16_t> samples,
                                    std::optional<std::uint16_t> declaredCount = std::nullopt) {
    std::vector<std::byte> packet(outputHeaderByteCount + 2 * samples.size());
    encodeOutputPacketHeader({sequence, declaredCount.value_or(static_cast<std::uint16_t>(samples.size())), status},
                             packet.data());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        storeLittleEndian<std::int16_t>(packet.data() + outputHeaderByteCount + 2 * i, samples[i]);
    }
    return packet;
}

// Sequence 77 is out of order on purpose: the parsing test shows a heartbeat's sequence is not
// checked and does not advance the expected one.
std::vector<std::byte> heartbeat(std::uint16_t count = 0) { return outputPacket(77, statusHeartbeat, {}, count); }

std::vector<std::byte> joined(std::initializer_list<std::vector<std::byte>> parts) {
    std::vector<std::byte> result;
    for (const auto& part : parts) result.insert(result.end(), part.begin(), part.end());
    return result;
}

// The parser keeps its error as an `exception_ptr`. Rethrowing it is the only way to read the
// text; an empty string means no error was kept.
std::string errorText(const OutputParser& parser) {
    if (!parser.error()) return "";
    try {
        std::rethrow_exception(parser.error());
    } catch (const std::exception& error) {
        return error.what();
    }
}

TEST(WebRTCAEC3OutputParserTest, TakesPacketsApartAcrossArbitraryPieces) {
    // From the cases below, the first figure caps a packet at 4 samples and the second caps the
    // whole output at 7 frames.
    OutputParser parser(4, 7);
    std::vector<float> received;
    // 4 + 3 = 7 samples, exactly filling the total, with a heartbeat between the two audio
    // packets.
    const auto stream = joined({outputPacket(0, statusAudio, {32767, -32767, 0, 16384}), heartbeat(),
                                outputPacket(1, statusAudio, {1, 2, 3})});
    // One byte at a time: partial headers and payloads wait for the rest.
    std::int64_t packets = 0;
    for (std::byte b : stream) {
        // `consume` returns the number of packets it completed in this call, heartbeats included,
        // which is why the sum comes to 3.
        packets += parser.consume(std::span(&b, 1), [&](std::span<const float> samples) {
            received.insert(received.end(), samples.begin(), samples.end());
        });
    }
    EXPECT_EQ(errorText(parser), "");
    EXPECT_EQ(packets, 3);
    EXPECT_EQ(parser.outputFramesWritten(), 7);
    EXPECT_EQ(parser.expectedSequence(), 2u);  // the heartbeat counts for neither
    EXPECT_EQ(parser.pendingByteCount(), 0u);
    ASSERT_EQ(received.size(), 7u);
    // The samples 32767 and -32767 come back as exactly 1.0 and -1.0, since the divisor is 32767.
    EXPECT_EQ(received[0], 1.0f);
    EXPECT_EQ(received[1], -1.0f);
}

// Each case breaks one rule: a heartbeat carrying samples, audio with none, a packet over 4
// samples, a sequence gap, a non-audio status, or a total over 7 frames.
TEST(WebRTCAEC3OutputParserTest, ViolationsStopParsing) {
    const std::string invalid = "WebRTC AEC3 helper output is invalid.";
    const struct {
        const char* name;
        std::vector<std::byte> stream;
        std::string error;
    } cases[] = {
        {"heartbeat with samples", heartbeat(2), invalid},
        {"audio without samples", outputPacket(0, statusAudio, {}), invalid},
        {"more than a frame", outputPacket(0, statusAudio, {1, 2, 3, 4, 5}), invalid},
        {"sequence 5 for 4, status 7",
         joined({outputPacket(0, 0, {1}), outputPacket(1, 0, {1}), outputPacket(2, 0, {1}), outputPacket(3, 0, {1}),
                 outputPacket(5, 7, {1})}),
         "WebRTC AEC3 helper failed: Helper output sequence mismatch: expected 4, got 5."},
        {"status 3", outputPacket(0, 3, {1}), "WebRTC AEC3 helper failed: Helper output packet 0 returned status 3."},
        {"more samples than the recording", joined({outputPacket(0, 0, {1, 2, 3, 4}), outputPacket(1, 0, {1, 2, 3, 4})}),
         invalid},
    };
    for (const auto& testCase : cases) {
        OutputParser parser(4, 7);
        parser.consume(testCase.stream, [](std::span<const float>) {});
        EXPECT_EQ(errorText(parser), testCase.error) << testCase.name;
        // Later data is ignored once an error is kept.
        const std::int64_t written = parser.outputFramesWritten();
        // Once an error is kept, `consume` completes no packets and passes nothing on, even for a
        // packet with the right sequence.
        EXPECT_EQ(parser.consume(outputPacket(parser.expectedSequence(), 0, {1}), [](std::span<const float>) {}), 0);
        EXPECT_EQ(parser.outputFramesWritten(), written) << testCase.name;
    }

    OutputParser failingSink(4, 7);
    // An exception thrown by the sink becomes the parser's kept error, with its own text.
    failingSink.consume(outputPacket(0, 0, {1}), [](std::span<const float>) { throw std::runtime_error("disk full"); });
    EXPECT_EQ(errorText(failingSink), "disk full");
}

// The ring keeps the last `max` bytes and returns true when bytes are dropped. "abc" fits in 5, so
// false. Adding "def" makes 6, drops "a" and leaves "bcdef", so true. "0123456" leaves "23456".
// With a limit of 0, the non-empty ring is cleared (true); clearing it again drops nothing
// (false).
TEST(WebRTCAEC3HelperFailureTextTest, StandardErrorRingKeepsTheTail) {
    auto data = [](const std::string& text) { return std::as_bytes(std::span(text.data(), text.size())); };
    std::string ring;
    EXPECT_FALSE(appendToRingBuffer(data("abc"), ring, 5));
    EXPECT_TRUE(appendToRingBuffer(data("def"), ring, 5));
    EXPECT_EQ(ring, "bcdef");
    EXPECT_TRUE(appendToRingBuffer(data("0123456"), ring, 5));
    EXPECT_EQ(ring, "23456");
    EXPECT_TRUE(appendToRingBuffer(data(""), ring, 0));
    EXPECT_EQ(ring, "");
    EXPECT_FALSE(appendToRingBuffer(data(""), ring, 0));

    // The helper's text is trimmed of surrounding white space. If it is blank or holds a byte that
    // is not valid UTF-8, the fallback text is used. If it was truncated, it gets the "[stderr
    // truncated]" line in front.
    EXPECT_EQ(helperFailureMessage(" \n oops\n", false, "exit 3"), "oops");
    EXPECT_EQ(helperFailureMessage("\n \t", false, "exit 3"), "exit 3");
    EXPECT_EQ(helperFailureMessage("bad \xff byte", false, "exit 1"), "exit 1");
    EXPECT_EQ(helperFailureMessage("tail", true, "exit 1"), "[stderr truncated]\ntail");
}

TEST(WebRTCAEC3HelperFailureTextTest, DeadlineIsAQuarterOfTheLengthAndAtLeastTenMinutes) {
    // A ten-minute recording gives 600 / 4 = 150 s, raised to the 600 s floor. Three hours gives
    // 10800 / 4 = 2700 s. 480 frames is far below the floor and also gets 600 s.
    EXPECT_EQ(deadlineSeconds(48000LL * 600, 48000), 600);
    EXPECT_EQ(deadlineSeconds(48000LL * 3 * 3600, 48000), 2700);
    EXPECT_EQ(deadlineSeconds(480, 48000), 600);
}

TEST(WebRTCAEC3StreamingInputTest, DriftShiftFollowsTheCorrectionWithinItsBound) {
    // A drift rate of 0, or no correction at all, gives no shift.
    const MicCleanAlignmentDriftCorrection flat{60, 0, 60, 2000};
    EXPECT_EQ(driftShiftFrames(48000 * 100, 48000, flat), 0);
    EXPECT_EQ(driftShiftFrames(48000 * 100, 48000, std::nullopt), 0);
    // 0.03 ms/s: after 100 s the echo is 3 ms later than told, so the speaker is read
    // 144 frames earlier.
    const MicCleanAlignmentDriftCorrection drifting{60, 0.03, 60, 2000};
    EXPECT_EQ(driftShiftFrames(48000 * 100, 48000, drifting), -144);
    // Bounded by the maximum correction, both signs.
    EXPECT_EQ(driftShiftFrames(48000LL * 1000000, 48000, drifting), -96000);
    const MicCleanAlignmentDriftCorrection early{60, -0.03, 60, 2000};
    EXPECT_EQ(driftShiftFrames(48000LL * 1000000, 48000, early), 96000);
    // A NaN figure, or a sample rate of zero, gives no shift rather than an error.
    const MicCleanAlignmentDriftCorrection broken{std::nan(""), 0, 60, 2000};
    EXPECT_EQ(driftShiftFrames(0, 48000, broken), 0);
    EXPECT_EQ(driftShiftFrames(0, 0, drifting), 0);
}

TEST(WebRTCAEC3StreamingInputTest, ResampledWindowsInterpolateAndPadWithSilence) {
    test::TempDirectory folder;
    // The ramp is i / 1000 over 441 samples, 10 ms at 44.1 kHz. Expected values are taken from the
    // samples as read back from the WAV, not from the ramp itself.
    std::vector<float> ramp(441);
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i) / 1000;
    test::writeWAV(folder / "ramp.wav", 44100, 1, ramp);
    const AudioFloatReader reader(folder / "ramp.wav");
    const AudioFloatDescriptor descriptor = reader.descriptor();
    const std::vector<float> stored = test::readMono(folder / "ramp.wav");

    // 44.1 kHz read at 48 kHz: source positions are 44100/48000 of the target positions.
    const std::vector<float> window = readResampledMonoWindow(reader, descriptor, 100, 10, 48000);
    ASSERT_EQ(window.size(), 10u);
    for (int i = 0; i < 10; ++i) {
        // For example, i = 0 gives position 44100 × 100 / 48000 = 91.875. The expected value is
        // 0.125 × stored[91] + 0.875 × stored[92].
        const double position = 44100.0 * (100 + i) / 48000;
        const auto j = static_cast<std::size_t>(position);
        const auto fraction = static_cast<float>(position - static_cast<double>(j));
        EXPECT_FLOAT_EQ(window[static_cast<std::size_t>(i)], (1 - fraction) * stored[j] + fraction * stored[j + 1]);
    }

    // Before the start and past the end of the track: zeros.
    const std::vector<float> early = readResampledMonoWindow(reader, descriptor, -5, 10, 44100);
    EXPECT_EQ(std::vector(early.begin(), early.begin() + 5), std::vector<float>(5, 0.0f));
    EXPECT_EQ(std::vector(early.begin() + 5, early.end()), std::vector(stored.begin(), stored.begin() + 5));
    const std::vector<float> late = readResampledMonoWindow(reader, descriptor, 436, 10, 44100);
    EXPECT_EQ(std::vector(late.begin(), late.begin() + 5), std::vector(stored.begin() + 436, stored.end()));
    EXPECT_EQ(std::vector(late.begin() + 5, late.end()), std::vector<float>(5, 0.0f));

    // A zero-length window is empty for any rate, but a target rate of zero throws.
    EXPECT_TRUE(readResampledMonoWindow(reader, descriptor, 0, 0, 48000).empty());
    EXPECT_THROW(readResampledMonoWindow(reader, descriptor, 0, 10, 0), MicCleanProcessingError);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy::webrtcaec3
