/*
 * Runs the WebRTC AEC3 helper executable end to end, both behind the mic-clean processors and
 * directly through runProgram. The echo tests use synthesised speech. They mix a far voice into
 * the microphone track at a known delay and gain, clean it, and then read the WAV files back. From
 * those files they measure the drop in energy, the change in the near voice, alignment by
 * cross-correlation and the echo detector's score. The protocol tests build byte streams by hand.
 * A well-formed stream must be answered packet for packet, with samples in place. Each kind of
 * malformed input must end with a nonzero status and one error line, never a signal.
 */
#include "Host/Process/Process.hpp"
#include "KestovyAudioIO/AudioFloatReader.hpp"
#include "KestovyAudioIO/StreamingWAVWriter.hpp"
#include "KestovyRecordingCapture/FallbackMicCleanProcessor.hpp"
#include "KestovyRecordingCapture/MicCleanEchoDetector.hpp"
#include "KestovyRecordingCapture/WebRTCAEC3HelperLocator.hpp"
#include "KestovyRecordingCapture/WebRTCAEC3MicCleanProcessor.hpp"
#include "KestovyRecordingCapture/WebRTCAEC3Protocol.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <random>

namespace kestovy {
namespace {
namespace KESTOVY_UNITY_ID {

namespace protocol = webrtcaec3;
using namespace std::chrono_literals;

// The first echo test asserts that WebRTCAEC3HelperLocator::isTrustedExecutable accepts this path
// before anything else uses it.
const std::filesystem::path helperPath =
    std::filesystem::path(KESTOVY_BINARY_DIR) / "libexec" / "kestovy" / "webrtc-aec3-helper";

// Runs a program to its end, feeding it `input`; returns its exit status and output.
struct ProgramRun {
    // Stays -1 until waitForExit fills it; signaled tells an exit apart from a termination by
    // signal.
    int status = -1;
    bool signaled = false;
    std::string output;
    std::string error;
};

ProgramRun runProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                      const std::vector<std::byte>& input) {
    // The result and its lock are owned jointly by the callbacks handed to ChildProcess rather
    // than referenced from this frame. The mutex keeps appends to output and error from
    // interleaving on the shared object.
    auto run = std::make_shared<ProgramRun>();
    auto mutex = std::make_shared<std::mutex>();
    // Picks the target string by pointer to member, so one factory serves both stdout and stderr.
    auto append = [run, mutex](std::string ProgramRun::*field) {
        return [run, mutex, field](std::span<const std::byte> data) {
            std::lock_guard lock(*mutex);
            (*run.*field).append(reinterpret_cast<const char*>(data.data()), data.size());
        };
    };
    host::ChildProcess process(program, arguments, append(&ProgramRun::output), append(&ProgramRun::error));
    try {
        process.writeInput(input);
        process.closeInput();
    } catch (const std::system_error&) {
        // The program may stop reading early; its status tells.
    }
    run->status = process.waitForExit();
    run->signaled = process.wasSignaled();
    // After the handlers are stopped, whatever readAvailableOutput and readAvailableError still
    // return is appended in 64 KiB reads until one comes back empty.
    process.stopOutputHandlers();
    auto drain = [](auto read, std::string& into) {
        for (;;) {
            const std::vector<std::byte> rest = read(65536);
            if (rest.empty()) break;
            into.append(reinterpret_cast<const char*>(rest.data()), rest.size());
        }
    };
    drain([&](std::size_t size) { return process.readAvailableOutput(size); }, run->output);
    drain([&](std::size_t size) { return process.readAvailableError(size); }, run->error);
    return *run;
}

std::vector<float> readMono(const std::filesystem::path& path) { return AudioFloatReader(path).read().monoFrames(); }

void writeWAV(const std::filesystem::path& path, double rate, std::int64_t channels, const std::vector<float>& samples) {
    StreamingWAVWriter writer(path, rate, channels);
    writer.appendInterleavedFloat32(samples);
    writer.finalize();
}

// Speech of one voice, at 48 kHz, through espeak-ng and sox.
std::vector<float> speech(const test::TempDirectory& folder, const std::string& name, const std::string& voice,
                          const std::string& text) {
    // espeak-ng writes its own file, and sox resamples it to 48 kHz mono 16-bit, the rate every
    // caller assumes. A failed step is recorded as a test failure, but the resampled file is still
    // read.
    const std::filesystem::path raw = folder / (name + "-22k.wav");
    const std::filesystem::path resampled = folder / (name + ".wav");
    const ProgramRun spoken = runProgram("/usr/bin/espeak-ng", {"-v", voice, "-s", "150", "-w", raw.string(), text}, {});
    EXPECT_EQ(spoken.status, 0) << spoken.error;
    const ProgramRun converted =
        runProgram("/usr/bin/sox", {raw.string(), "-r", "48000", "-c", "1", "-b", "16", resampled.string()}, {});
    EXPECT_EQ(converted.status, 0) << converted.error;
    return readMono(resampled);
}

// Adds gain × source into target from index at. Samples past target's end are dropped, so a
// delayed copy is cut off rather than growing the track.
void mixInto(std::vector<float>& target, const std::vector<float>& source, std::size_t at, float gain) {
    for (std::size_t i = 0; i < source.size() && at + i < target.size(); ++i) target[at + i] += gain * source[i];
}

// Mean square over [from, to) in decibels, with a 1e-20 floor that keeps silence at a finite -200
// dB. A constant 0.5 gives 0.25, about -6.0 dB. The difference of two calls is a reduction in dB.
double energyDecibels(const std::vector<float>& samples, std::size_t from, std::size_t to) {
    double sum = 0;
    for (std::size_t i = from; i < to; ++i) sum += static_cast<double>(samples[i]) * samples[i];
    return 10 * std::log10(sum / static_cast<double>(to - from) + 1e-20);
}

// The shift of `shifted` against `reference` over [from, to), within ±`range` samples,
// by the largest cross-correlation.
std::ptrdiff_t lagOf(const std::vector<float>& reference, const std::vector<float>& shifted, std::size_t from,
                     std::size_t to, std::ptrdiff_t range) {
    // Tries every lag from -range to range, at a cost of range × (to - from) products. A positive
    // lag means shifted is later. On a tie the first, most negative lag stays. Partners outside
    // shifted add nothing.
    std::ptrdiff_t best = 0;
    double bestSum = -1e300;
    for (std::ptrdiff_t lag = -range; lag <= range; ++lag) {
        double sum = 0;
        for (std::size_t i = from; i < to; ++i) {
            const auto j = static_cast<std::ptrdiff_t>(i) + lag;
            if (j >= 0 && j < static_cast<std::ptrdiff_t>(shifted.size())) {
                sum += static_cast<double>(reference[i]) * shifted[static_cast<std::size_t>(j)];
            }
        }
        if (sum > bestSum) {
            bestSum = sum;
            best = lag;
        }
    }
    return best;
}

// Strongest window by confidence × |correlation|, or 0 with no windows; analysisMetadata must be
// present.
double echoScore(const MicCleanEchoDetectionResult& result) {
    double score = 0;
    for (const auto& window : result.analysisMetadata->windows) score = std::max(score, window.confidence * std::abs(window.correlation));
    return score;
}

// The microphone holds the speaker 60 ms late (2880 samples) at half strength. The near voice sits
// in the half-second gap between the two far voices, so the measured spans never overlap. The
// speaker file is stereo with equal channels, the microphone mono.
TEST(WebRTCAEC3HelperProgramTest, CleansTheSpeakerEchoAndKeepsTheNearVoice) {
    ASSERT_TRUE(WebRTCAEC3HelperLocator::isTrustedExecutable(helperPath));
    test::TempDirectory folder;
    const std::vector<float> farVoice = speech(folder, "far", "en-us",
        "The quarterly numbers look better than we expected, and the team in Osaka finished the migration early. "
        "We should plan the next release for the end of the month.");
    const std::vector<float> farVoice2 = speech(folder, "far2", "en-us",
        "Thank you everyone, I will send the notes after this call and we can meet again on Thursday morning.");
    const std::vector<float> nearVoice = speech(folder, "near", "en+f3",
        "I agree, but the budget review has to happen before we commit to that date.");
    ASSERT_GT(farVoice.size(), 48000u);

    const std::size_t rate = 48000;
    const std::size_t nearStart = farVoice.size() + rate / 2;
    const std::size_t far2Start = nearStart + nearVoice.size() + rate / 2;
    const std::size_t total = far2Start + farVoice2.size() + rate / 2;
    std::vector<float> speaker(total, 0.0f);
    mixInto(speaker, farVoice, 0, 0.8f);
    mixInto(speaker, farVoice2, far2Start, 0.8f);
    std::vector<float> microphone(total, 0.0f);
    mixInto(microphone, speaker, rate * 60 / 1000, 0.5f);  // the loudspeaker, 60 ms later at half strength
    mixInto(microphone, nearVoice, nearStart, 0.5f);
    std::vector<float> stereoSpeaker;
    for (float sample : speaker) stereoSpeaker.insert(stereoSpeaker.end(), {sample, sample});
    writeWAV(folder / "speaker.wav", 48000, 2, stereoSpeaker);
    writeWAV(folder / "mic.wav", 48000, 1, microphone);

    const FallbackMicCleanProcessor processor = FallbackMicCleanProcessor::standard();
    const MicCleanProcessingResult result =
        processor.process({folder / "speaker.wav", folder / "mic.wav", folder / "mic-clean.wav", "mic-clean.wav"});
    EXPECT_EQ(result.backend, MicCleanProcessingBackend::webRTCAEC3);
    EXPECT_EQ(result.audioInfo.frameCount, static_cast<std::int64_t>(total));
    EXPECT_EQ(result.audioInfo.channelCount, 1);
    EXPECT_EQ(result.audioInfo.bitsPerSample, 16);
    EXPECT_NEAR(result.estimatedDelayMilliseconds, 60, 2);

    const std::vector<float> cleaned = readMono(folder / "mic-clean.wav");
    const std::vector<float> raw = readMono(folder / "mic.wav");
    ASSERT_EQ(cleaned.size(), total);
    // Starting at two seconds gives the canceller time to converge. Each far span must drop by at
    // least 15 dB, while the near voice may change by at most 3 dB.
    const double farReduction = energyDecibels(raw, 2 * rate, farVoice.size()) - energyDecibels(cleaned, 2 * rate, farVoice.size());
    const double far2Reduction = energyDecibels(raw, far2Start, far2Start + farVoice2.size()) -
                                 energyDecibels(cleaned, far2Start, far2Start + farVoice2.size());
    const double nearChange = energyDecibels(raw, nearStart, nearStart + nearVoice.size()) -
                              energyDecibels(cleaned, nearStart, nearStart + nearVoice.size());
    std::cout << "far-end reduction " << farReduction << " dB, later " << far2Reduction << " dB; near-end change "
              << nearChange << " dB\n";
    EXPECT_GE(farReduction, 15);
    EXPECT_GE(far2Reduction, 15);
    EXPECT_LE(std::abs(nearChange), 3);
    // The cleaned near voice sits where the raw one does (it lay 8 ms late when the
    // canceller's own delay was kept), so the cleaned track lines up with the speaker's.
    const std::ptrdiff_t lag = lagOf(raw, cleaned, nearStart, nearStart + nearVoice.size(), 960);
    std::cout << "cleaned near voice " << lag << " samples from the raw one\n";
    EXPECT_LE(std::abs(lag), 48);

    const MicCleanEchoDetector detector(MicCleanEchoDetectionPolicy::standard());
    const MicCleanEchoDetectionResult before = detector.analyze(folder / "speaker.wav", folder / "mic.wav", std::nullopt);
    const MicCleanEchoDetectionResult after = detector.analyze(folder / "speaker.wav", folder / "mic-clean.wav", std::nullopt);
    ASSERT_TRUE(before.hasEcho);
    std::cout << "echo score " << echoScore(before) << " raw, " << echoScore(after) << " cleaned\n";
    // Passes if the detector finds no echo after cleaning, or its score falls below three quarters
    // of the raw score.
    EXPECT_TRUE(!after.hasEcho || echoScore(after) < 0.75 * echoScore(before));
}

// Tracks stamped in step put the echo of a nearby loudspeaker, or of the output's own
// monitor, within a few milliseconds of its reference; the canceller took such an echo
// down far less than a later one until it was handed the microphone a fixed time late.
TEST(WebRTCAEC3HelperProgramTest, CancelsAnEchoThatArrivesWithItsReference) {
    test::TempDirectory folder;
    const std::vector<float> farVoice = speech(folder, "far", "en-us",
        "The quarterly numbers look better than we expected, and the team in Osaka finished the migration early. "
        "We should plan the next release for the end of the month.");
    const std::size_t rate = 48000;
    ASSERT_GT(farVoice.size(), 4 * rate);
    const std::size_t total = farVoice.size() + rate / 2;
    std::vector<float> speaker(total, 0.0f);
    mixInto(speaker, farVoice, 0, 0.8f);
    writeWAV(folder / "speaker.wav", 48000, 1, speaker);
    const WebRTCAEC3MicCleanProcessor processor(WebRTCAEC3ProcessingPolicy::standard());
    // Delays of 0, 48 and 144 samples reuse one speaker file and overwrite the microphone and
    // cleaned files on each pass. The estimated delay must fall within 2 ms and the second-half
    // reduction must reach 25 dB.
    for (const std::size_t echoDelayMilliseconds : {0u, 1u, 3u}) {
        std::vector<float> microphone(total, 0.0f);
        mixInto(microphone, speaker, rate * echoDelayMilliseconds / 1000, 0.5f);
        writeWAV(folder / "mic.wav", 48000, 1, microphone);
        const MicCleanProcessingResult result =
            processor.process({folder / "speaker.wav", folder / "mic.wav", folder / "mic-clean.wav", "mic-clean.wav"});
        EXPECT_NEAR(result.estimatedDelayMilliseconds, static_cast<double>(echoDelayMilliseconds), 2);
        const std::vector<float> cleaned = readMono(folder / "mic-clean.wav");
        ASSERT_EQ(cleaned.size(), total);
        // Over the second half of the speech, once the canceller has converged.
        const std::size_t from = farVoice.size() / 2;
        const double reduction =
            energyDecibels(microphone, from, farVoice.size()) - energyDecibels(cleaned, from, farVoice.size());
        std::cout << "echo " << echoDelayMilliseconds << " ms late: " << reduction << " dB down\n";
        EXPECT_GE(reduction, 25) << "echo " << echoDelayMilliseconds << " ms late";
    }
}

// 44101 frames at 44.1 kHz last 44101/44100 s, about 48001.09 frames at 48 kHz, so the output must
// hold 48001. The speaker holds 2 × 44101 interleaved values, that is 44101 stereo frames of
// noise.
TEST(WebRTCAEC3HelperProgramTest, OtherSourceRatesGiveTheMicrophoneDurationAt48kHz) {
    test::TempDirectory folder;
    std::mt19937 random(5);
    std::uniform_real_distribution<float> noise(-0.2f, 0.2f);
    std::vector<float> speaker(2 * 44101);
    std::vector<float> microphone(44101);
    for (float& sample : speaker) sample = noise(random);
    for (float& sample : microphone) sample = noise(random);
    writeWAV(folder / "speaker.wav", 44100, 2, speaker);
    writeWAV(folder / "mic.wav", 44100, 1, microphone);
    const WebRTCAEC3MicCleanProcessor processor(WebRTCAEC3ProcessingPolicy::standard());
    const MicCleanProcessingResult result =
        processor.process({folder / "speaker.wav", folder / "mic.wav", folder / "mic-clean.wav", "mic-clean.wav"});
    EXPECT_EQ(result.audioInfo.frameCount, 48001);
    EXPECT_EQ(AudioFloatReader(folder / "mic-clean.wav").descriptor().frameCount, 48001);
}

// A well-formed stream of `packets` 10 ms packets at 48 kHz.
std::vector<std::byte> stream(std::size_t packets, std::uint32_t handshakeRate = 48000, std::uint16_t frame = 480) {
    const auto handshake = protocol::encodeHandshake({handshakeRate, 1, frame});
    std::vector<std::byte> bytes(handshake.begin(), handshake.end());
    const std::size_t packetBytes = protocol::inputHeaderByteCount + 4 * std::size_t{frame};
    for (std::size_t sequence = 0; sequence < packets; ++sequence) {
        std::vector<std::byte> packet(packetBytes, std::byte{0});
        const bool last = sequence + 1 == packets;
        protocol::encodeInputPacketHeader({sequence, static_cast<std::int64_t>(sequence * frame), frame,
                                           static_cast<std::uint16_t>(last ? 1 : 0)},
                                          packet.data());
        bytes.insert(bytes.end(), packet.begin(), packet.end());
    }
    return bytes;
}

TEST(WebRTCAEC3HelperProgramTest, AnswersAWellFormedStreamPacketForPacket) {
    // Five packets in must give five out, each an output header plus 480 two-byte samples.
    const ProgramRun run = runProgram(helperPath, {"--stream-v2", "48000", "1", "60"}, stream(5));
    EXPECT_EQ(run.status, 0) << run.error;
    EXPECT_EQ(run.output.size(), 5 * (protocol::outputHeaderByteCount + 960));
}

// Clicks on the microphone (nothing from the speaker) come back where they were, at
// every rate: the cleaned track lines up with the raw one sample for sample.
TEST(WebRTCAEC3HelperProgramTest, CleanedSamplesKeepTheirPlace) {
    // The frame is 10 ms at each rate, from 80 samples at 8 kHz to 480 at 48 kHz, and the delay
    // argument is 0.
    for (const std::uint32_t rate : {8000u, 16000u, 32000u, 48000u}) {
        const auto frame = static_cast<std::uint16_t>(rate / 100);
        const std::size_t packets = 150;
        // Clicks fall half a second in, just past one second, and five samples before the end, so
        // the final packet is covered too.
        const std::vector<std::size_t> clicks{rate / 2 + 7, rate + 123, packets * frame - 5};
        std::vector<std::byte> input = stream(packets, rate, frame);
        const std::size_t packetBytes = protocol::inputHeaderByteCount + 4 * std::size_t{frame};
        for (const std::size_t click : clicks) {
            // Each payload holds two blocks of frame 16-bit samples, and the click goes into the
            // second. At 48 kHz the click at 24007 is in packet 50 at index 7. Its bytes therefore
            // start after the handshake, 50 packets, one header and 2 × (480 + 7).
            std::byte* microphone = input.data() + protocol::handshakeByteCount + (click / frame) * packetBytes +
                protocol::inputHeaderByteCount + 2 * (frame + click % frame);
            protocol::storeLittleEndian<std::int16_t>(microphone, 20000);
        }
        const ProgramRun run = runProgram(helperPath, {"--stream-v2", std::to_string(rate), "1", "0"}, input);
        ASSERT_EQ(run.status, 0) << run.error;
        std::vector<std::int16_t> cleaned;
        const auto* bytes = reinterpret_cast<const std::byte*>(run.output.data());
        // Walks packets while a whole header remains, each header's sampleCount saying how many
        // 16-bit samples follow.
        for (std::size_t at = 0; at + protocol::outputHeaderByteCount <= run.output.size();) {
            const auto header = protocol::decodeOutputPacketHeader(bytes + at);
            at += protocol::outputHeaderByteCount;
            for (std::size_t i = 0; i < header.sampleCount; ++i, at += 2) {
                cleaned.push_back(protocol::loadLittleEndian<std::int16_t>(bytes + at));
            }
        }
        ASSERT_EQ(cleaned.size(), packets * frame);
        for (const std::size_t click : clicks) {
            // Within 50 samples before and 500 after each click, clipped to the track, the loudest
            // sample must be the click itself; any shift fails.
            std::size_t loudest = click - 50;
            for (std::size_t i = click - 50; i < std::min(cleaned.size(), click + 500); ++i) {
                if (std::abs(cleaned[i]) > std::abs(cleaned[loudest])) loudest = i;
            }
            EXPECT_EQ(loudest, click) << rate << " Hz";
        }
    }
}

TEST(WebRTCAEC3HelperProgramTest, MalformedInputEndsWithAnErrorNeverACrash) {
    // The offsets below are written out by hand from the layout stream() builds at 48 kHz, and
    // must follow any change to the handshake or header layout.
    std::vector<std::byte> badMagic = stream(3);
    badMagic[0] = std::byte{'X'};
    std::vector<std::byte> oldVersion = stream(3);
    oldVersion[6] = std::byte{1};
    std::vector<std::byte> gap = stream(3);
    gap[20 + 1940] = std::byte{2};  // the second packet claims sequence 2
    std::vector<std::byte> truncated = stream(3);
    truncated.resize(truncated.size() - 7);
    std::vector<std::byte> noLast = stream(3);
    noLast[20 + 2 * 1940 + 18] = std::byte{0};
    std::vector<std::byte> tooManyValid = stream(1);
    protocol::storeLittleEndian<std::uint16_t>(tooManyValid.data() + 20 + 16, 481);
    std::vector<std::byte> randomBytes(5000);
    std::mt19937 random(9);
    for (std::byte& b : randomBytes) b = static_cast<std::byte>(random());

    const struct {
        const char* name;
        std::vector<std::string> arguments;
        std::vector<std::byte> input;
    } cases[] = {
        {"bad magic", {"--stream-v2", "48000", "1", "60"}, badMagic},
        {"version 1", {"--stream-v2", "48000", "1", "60"}, oldVersion},
        {"rate unlike the arguments", {"--stream-v2", "16000", "1", "60"}, stream(3)},
        {"frame not rate / 100", {"--stream-v2", "48000", "1", "60"}, stream(3, 48000, 512)},
        {"sequence gap", {"--stream-v2", "48000", "1", "60"}, gap},
        {"truncated packet", {"--stream-v2", "48000", "1", "60"}, truncated},
        {"no last packet", {"--stream-v2", "48000", "1", "60"}, noLast},
        {"valid count above the frame", {"--stream-v2", "48000", "1", "60"}, tooManyValid},
        {"random bytes", {"--stream-v2", "48000", "1", "60"}, randomBytes},
        {"empty input", {"--stream-v2", "48000", "1", "60"}, {}},
        {"unsupported rate 44100", {"--stream-v2", "44100", "1", "60"}, stream(3, 44100, 441)},
        {"missing arguments", {"--stream-v2", "48000"}, stream(3)},
        {"negative delay", {"--stream-v2", "48000", "1", "-5"}, stream(3)},
    };
    // Each case must exit rather than be signalled, with a nonzero status and exactly one stderr
    // line carrying the helper's prefix.
    for (const auto& testCase : cases) {
        const ProgramRun run = runProgram(helperPath, testCase.arguments, testCase.input);
        EXPECT_FALSE(run.signaled) << testCase.name;
        EXPECT_NE(run.status, 0) << testCase.name;
        EXPECT_TRUE(run.error.starts_with("WebRTC AEC3 helper: ")) << testCase.name << ": " << run.error;
        EXPECT_EQ(std::count(run.error.begin(), run.error.end(), '\n'), 1) << testCase.name << ": " << run.error;
    }
    // An unsupported rate fails with status 2 even with no input, so the arguments are refused
    // before any reading.
    EXPECT_EQ(runProgram(helperPath, {"--stream-v2", "44100", "1", "60"}, {}).status, 2);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy
