// webrtc-aec3-helper --stream-v2 <rate> 1 <delay-ms>
//
// Cancels the echo of a speaker (reference) signal in a microphone signal, streamed in
// 10 ms packets on standard input; writes the cleaned microphone on standard output.
// The input is untrusted: every figure is checked against the arguments and the
// handshake, and any mismatch ends the program with one line on standard error and a
// non-zero status. This build runs WebRTC's classic echo canceller (extended filter,
// delay-agnostic), which takes 10 ms frames at 8, 16, 32 or 48 kHz.

#include "KestovyRecordingCapture/WebRTCAEC3Protocol.hpp"

#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <algorithm>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace protocol = kestovy::webrtcaec3;

constexpr int exitFailure = 1;
constexpr int exitUsage = 2;

[[noreturn]] void fail(int status, const std::string& message) {
    const std::string line = "WebRTC AEC3 helper: " + message + "\n";
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
    std::_Exit(status);
}

// Reads exactly `size` bytes; false at end of file before the first byte, a failure
// (truncated input) at end of file after it.
bool readExactly(std::byte* destination, std::size_t size, const char* what) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t count = ::read(STDIN_FILENO, destination + done, size - done);
        if (count < 0) {
            if (errno == EINTR) continue;
            fail(exitFailure, std::string("cannot read standard input: ") + std::strerror(errno));
        }
        if (count == 0) {
            if (done == 0) return false;
            fail(exitFailure, std::string("truncated ") + what);
        }
        done += static_cast<std::size_t>(count);
    }
    return true;
}

void writeAll(const std::byte* data, std::size_t size) {
    while (size > 0) {
        const ssize_t count = ::write(STDOUT_FILENO, data, size);
        if (count < 0) {
            if (errno == EINTR) continue;
            fail(exitFailure, std::string("cannot write standard output: ") + std::strerror(errno));
        }
        data += count;
        size -= static_cast<std::size_t>(count);
    }
}

// Collects output packets and writes them in large pieces.
class OutputBuffer {
public:
    void append(const std::byte* data, std::size_t size) {
        buffer_.insert(buffer_.end(), data, data + size);
        if (buffer_.size() >= 32768) flush();
    }
    void flush() {
        writeAll(buffer_.data(), buffer_.size());
        buffer_.clear();
    }

private:
    std::vector<std::byte> buffer_;
};

std::int64_t parseDecimal(std::string_view text, const char* what) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        fail(exitUsage, std::string("invalid ") + what + ": " + std::string(text));
    }
    return value;
}

void check(bool condition, const std::string& message) {
    if (!condition) fail(exitFailure, message);
}

// The canceller hands every sample back this many samples late (its block buffering
// and, above 16 kHz, its band-splitting filters), the same at every point of a run;
// measured with impulses through this build. The output is written that much earlier,
// so the cleaned track lines up with the microphone it came from.
std::size_t processingLatencySamples(std::int64_t rate) {
    switch (rate) {
    case 32000:
        return 228;
    case 48000:
        return 382;
    default:
        return 112;  // 8 and 16 kHz: no band splitting
    }
}

// The canceller cancels well only an echo that arrives a while after its reference: an
// echo at almost no lag is taken down far less than one a few tens of ms late.
// Tracks stamped in step put the echo of a nearby loudspeaker (or of the output's own
// monitor) at about 0 ms, so a shorter stream delay is made up to this one by delaying
// the microphone.
constexpr std::int64_t cancellerEchoLagMilliseconds = 40;

// A fixed delay of whole samples, for one frame at a time.
class DelayLine {
public:
    explicit DelayLine(std::size_t samples) : samples_(samples, 0) {}
    std::size_t length() const { return samples_.size(); }
    // Puts `frame` in and takes the same number out, oldest first, in place.
    void pass(std::int16_t* frame, std::size_t count) {
        if (samples_.empty()) return;
        for (std::size_t i = 0; i < count; ++i) {
            samples_.push_back(frame[i]);
            frame[i] = samples_.front();
            samples_.pop_front();
        }
    }

private:
    std::deque<std::int16_t> samples_;
};

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    if (argc != 5 || std::string_view(argv[1]) != "--stream-v2" || std::string_view(argv[3]) != "1") {
        fail(exitUsage, "usage: webrtc-aec3-helper --stream-v2 <sample-rate> 1 <stream-delay-ms>");
    }
    const std::int64_t rate = parseDecimal(argv[2], "sample rate");
    const std::int64_t delay = parseDecimal(argv[4], "stream delay");
    if (rate != 8000 && rate != 16000 && rate != 32000 && rate != 48000) {
        fail(exitUsage, "unsupported sample rate " + std::to_string(rate) + " (8000, 16000, 32000 or 48000)");
    }
    if (delay < 0 || delay > 10000) fail(exitUsage, "invalid stream delay " + std::to_string(delay));
    const auto frame = static_cast<std::size_t>(rate / 100);

    std::array<std::byte, protocol::handshakeByteCount> handshakeBytes;
    check(readExactly(handshakeBytes.data(), handshakeBytes.size(), "handshake"), "missing handshake");
    const std::optional<protocol::Handshake> handshake = protocol::decodeHandshake(handshakeBytes);
    check(handshake.has_value(), "bad handshake magic or version");
    check(handshake->sampleRate == rate, "handshake sample rate " + std::to_string(handshake->sampleRate) +
                                             " differs from the argument " + std::to_string(rate));
    check(handshake->channelCount == 1, "unsupported channel count " + std::to_string(handshake->channelCount));
    check(handshake->frameSampleCount == frame,
          "handshake frame of " + std::to_string(handshake->frameSampleCount) + " samples, expected " +
              std::to_string(frame));

    webrtc::Config config;
    config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
    config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
    const std::unique_ptr<webrtc::AudioProcessing> processing(webrtc::AudioProcessing::Create(config));
    check(processing != nullptr, "cannot create the echo canceller");
    // The 16-bit interface wants the forward and reverse streams at one rate, set up front.
    const webrtc::StreamConfig mono(static_cast<int>(rate), 1);
    check(processing->Initialize(webrtc::ProcessingConfig({mono, mono, mono, mono})) ==
              webrtc::AudioProcessing::kNoError,
          "cannot set up the echo canceller at " + std::to_string(rate) + " Hz");
    // Low suppression: in double talk every level took the echo down as far, and the
    // higher ones only took more of the near voice with it.
    check(processing->echo_cancellation()->enable_drift_compensation(false) == webrtc::AudioProcessing::kNoError &&
              processing->echo_cancellation()->set_suppression_level(webrtc::EchoCancellation::kLowSuppression) ==
                  webrtc::AudioProcessing::kNoError &&
              processing->echo_cancellation()->Enable(true) == webrtc::AudioProcessing::kNoError,
          "cannot configure the echo canceller");

    // The microphone's delay is taken off the output again, so the cleaned track keeps
    // its place.
    DelayLine microphoneDelay(
        static_cast<std::size_t>(rate * std::max<std::int64_t>(cancellerEchoLagMilliseconds - delay, 0) / 1000));
    const int cancellerStreamDelay = static_cast<int>(std::max(delay, cancellerEchoLagMilliseconds));

    auto speaker = std::make_unique<webrtc::AudioFrame>();
    auto microphone = std::make_unique<webrtc::AudioFrame>();
    for (webrtc::AudioFrame* audio : {speaker.get(), microphone.get()}) {
        audio->sample_rate_hz_ = static_cast<int>(rate);
        audio->num_channels_ = 1;
        audio->samples_per_channel_ = frame;
    }

    const std::size_t packetBytes = protocol::inputHeaderByteCount + 4 * frame;
    std::vector<std::byte> packet(packetBytes);
    std::vector<std::byte> outputPacket(protocol::outputHeaderByteCount + 2 * frame);
    OutputBuffer output;
    std::uint64_t expected = 0;
    bool sawLast = false;
    // Cleaned samples not yet sent, after the first `latency` were dropped; a packet's
    // answer goes out once enough of them are there.
    std::deque<std::int16_t> cleaned;
    std::size_t toDrop = processingLatencySamples(rate) + microphoneDelay.length();
    std::deque<std::pair<std::uint64_t, std::uint16_t>> unanswered;  // sequence, valid count
    const auto keepCleaned = [&] {
        for (std::size_t i = 0; i < frame; ++i) {
            if (toDrop > 0) {
                --toDrop;
                continue;
            }
            cleaned.push_back(microphone->data_[i]);
        }
    };
    const auto answerReadyPackets = [&] {
        while (!unanswered.empty() && cleaned.size() >= unanswered.front().second) {
            const auto [sequence, count] = unanswered.front();
            unanswered.pop_front();
            protocol::encodeOutputPacketHeader({sequence, count, protocol::statusAudio}, outputPacket.data());
            for (std::size_t i = 0; i < count; ++i) {
                protocol::storeLittleEndian<std::int16_t>(outputPacket.data() + protocol::outputHeaderByteCount + 2 * i,
                                                          cleaned.front());
                cleaned.pop_front();
            }
            output.append(outputPacket.data(), protocol::outputHeaderByteCount + 2 * std::size_t{count});
        }
    };
    while (readExactly(packet.data(), packetBytes, "packet")) {
        check(!sawLast, "data after the last packet");
        const protocol::InputPacketHeader header = protocol::decodeInputPacketHeader(packet.data());
        check(header.sequence == expected, "packet sequence " + std::to_string(header.sequence) + ", expected " +
                                               std::to_string(expected));
        check(header.startFrame == static_cast<std::int64_t>(expected * frame),
              "packet " + std::to_string(expected) + " starts at frame " + std::to_string(header.startFrame));
        check(header.lastPacket <= 1, "bad last-packet flag " + std::to_string(header.lastPacket));
        check(header.validSampleCount >= 1 && header.validSampleCount <= frame &&
                  (header.lastPacket == 1 || header.validSampleCount == frame),
              "packet " + std::to_string(expected) + " has " + std::to_string(header.validSampleCount) +
                  " valid samples");
        sawLast = header.lastPacket == 1;

        const std::byte* samples = packet.data() + protocol::inputHeaderByteCount;
        for (std::size_t i = 0; i < frame; ++i) {
            speaker->data_[i] = protocol::loadLittleEndian<std::int16_t>(samples + 2 * i);
            microphone->data_[i] = protocol::loadLittleEndian<std::int16_t>(samples + 2 * (frame + i));
        }
        microphoneDelay.pass(microphone->data_, frame);
        const int reverseStatus = processing->ProcessReverseStream(speaker.get());
        check(reverseStatus == webrtc::AudioProcessing::kNoError,
              "echo canceller rejected the speaker frame (" + std::to_string(reverseStatus) + ")");
        processing->set_stream_delay_ms(cancellerStreamDelay);
        const int forwardStatus = processing->ProcessStream(microphone.get());
        check(forwardStatus == webrtc::AudioProcessing::kNoError,
              "echo canceller rejected the microphone frame (" + std::to_string(forwardStatus) + ")");

        keepCleaned();
        unanswered.emplace_back(expected, header.validSampleCount);
        answerReadyPackets();
        ++expected;
    }
    check(sawLast, "input ended before the last packet");
    // The tail still inside the canceller: pushed out with silence on both sides.
    while (!unanswered.empty()) {
        for (webrtc::AudioFrame* audio : {speaker.get(), microphone.get()}) {
            std::fill(audio->data_, audio->data_ + frame, std::int16_t{0});
        }
        microphoneDelay.pass(microphone->data_, frame);
        check(processing->ProcessReverseStream(speaker.get()) == webrtc::AudioProcessing::kNoError,
              "echo canceller rejected the closing speaker frame");
        processing->set_stream_delay_ms(cancellerStreamDelay);
        check(processing->ProcessStream(microphone.get()) == webrtc::AudioProcessing::kNoError,
              "echo canceller rejected the closing microphone frame");
        keepCleaned();
        answerReadyPackets();
    }
    output.flush();
    return 0;
}
