/*
 * Runs a mono 48 kHz voice stream through a lazily loaded WebRTC AudioProcessing instance. The
 * constructor sets up the high-pass filter, high-level noise suppression, adaptive digital gain
 * and the echo suppression level. Microphone and reference samples can arrive in chunks of any
 * size. forEachFrame gathers them into 480-sample frames held in State, with one buffer and fill
 * count per stream so that partial frames carry over between calls. Reference frames go through
 * ProcessReverseStream and turn echo cancellation on; capture frames go through ProcessStream into
 * the caller's output.
 */
#include "Host/AudioDevice/VoiceProcessor.hpp"

#include "Host/AudioDevice/AudioCaptureEngine.hpp"

#include "LazyLibraries/LazyWebRTCAudioProcessing.hpp"

#include <algorithm>
#include <array>
#include <string>

namespace host {

// Owns the library instance and both frame buffers, all created in the constructor so that
// addReference and process do not allocate.
struct VoiceProcessor::State {
    std::unique_ptr<webrtc::AudioProcessing> apm;
    // One channel at sampleRate, used for every stream in Initialize and in each processing call.
    webrtc::StreamConfig config{sampleRate, 1};
    std::array<float, frameSamples> capture{};
    // Samples already gathered in capture; between calls it stays in 0..479.
    std::size_t captureFill = 0;
    std::array<float, frameSamples> reference{};
    std::size_t referenceFill = 0;
    // Becomes true only once Enable reports kNoError; until then process sets no stream delay.
    bool echoCancelling = false;
};

namespace {

// Turns any code other than kNoError into an AudioDeviceError naming the step that failed.
void check(int code, const char* what) {
    if (code != webrtc::AudioProcessing::kNoError) {
        throw AudioDeviceError(std::string("Voice processing could not be set up: ") + what + " (" +
                               std::to_string(code) + ")");
    }
}

// Collects samples into `frame` and calls `full` with each completed 10 ms frame;
// stops early when `full` answers false.
template <class Full>
void forEachFrame(std::span<const float> samples, std::array<float, VoiceProcessor::frameSamples>& frame,
                  std::size_t& fill, Full full) {
    while (!samples.empty()) {
        const std::size_t take = std::min(samples.size(), frame.size() - fill);
        std::copy_n(samples.begin(), take, frame.begin() + static_cast<std::ptrdiff_t>(fill));
        fill += take;
        samples = samples.subspan(take);
        // A partial frame stays buffered. For example, with fill 400 and 100 new samples, 80
        // complete the frame, it is handed on, and the last 20 are left at fill 20.
        if (fill < frame.size()) return;
        fill = 0;
        // When full answers false, fill is already 0, so the gathered frame and any remaining
        // samples are not kept.
        if (!full()) return;
    }
}

// The processing interval between the reference reaching the monitor and its echo in
// the microphone is not known here; the delay-agnostic mode estimates it itself.
constexpr int assumedEchoDelayMilliseconds = 60;

}  // namespace

VoiceProcessor::VoiceProcessor() : state_(std::make_unique<State>()) {
    webrtc::Config config;
    // Both options go into the Config passed at creation, so they are set before the instance
    // exists.
    config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
    config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
    // A null result ends in AudioDeviceError just below.
    state_->apm.reset(lazy::LazyWebRTCAudioProcessing().createAudioProcessing(config));
    if (!state_->apm) {
        throw AudioDeviceError("Voice processing could not be set up: the library is unavailable");
    }
    webrtc::AudioProcessing& apm = *state_->apm;
    // The same mono config is used for all four streams: input, output, reverse input and reverse
    // output.
    const webrtc::ProcessingConfig processing{{state_->config, state_->config, state_->config, state_->config}};
    check(apm.Initialize(processing), "initialize");
    check(apm.high_pass_filter()->Enable(true), "high-pass filter");
    check(apm.noise_suppression()->set_level(webrtc::NoiseSuppression::kHigh), "noise suppression level");
    check(apm.noise_suppression()->Enable(true), "noise suppression");
    check(apm.gain_control()->set_mode(webrtc::GainControl::kAdaptiveDigital), "gain control mode");
    check(apm.gain_control()->Enable(true), "gain control");
    // Only the level is set here; addReference enables echo cancellation itself.
    check(apm.echo_cancellation()->set_suppression_level(webrtc::EchoCancellation::kHighSuppression),
          "echo suppression level");
}

VoiceProcessor::~VoiceProcessor() = default;

void VoiceProcessor::addReference(std::span<const float> samples) noexcept {
    State& state = *state_;
    forEachFrame(samples, state.reference, state.referenceFill, [&] {
        if (!state.echoCancelling) {
            // Enable is retried on each reference frame until it succeeds.
            state.echoCancelling = state.apm->echo_cancellation()->Enable(true) == webrtc::AudioProcessing::kNoError;
        }
        float* channel = state.reference.data();
        // The frame is processed in place, so the same buffer serves as input and output.
        state.apm->ProcessReverseStream(&channel, state.config, state.config, &channel);
        return true;
    });
}

std::size_t VoiceProcessor::process(std::span<const float> samples, std::span<float> output) noexcept {
    State& state = *state_;
    std::size_t written = 0;
    forEachFrame(samples, state.capture, state.captureFill, [&] {
        // With output sized by maxOutputSamples this never stops early. For example, captureFill
        // 479 plus 481 new samples gives two frames, and (481/480+1)*480 = 960 matches.
        if (written + frameSamples > output.size()) return false;
        // The delay is given before every ProcessStream call while echo cancellation is on.
        if (state.echoCancelling) state.apm->set_stream_delay_ms(assumedEchoDelayMilliseconds);
        const float* source = state.capture.data();
        float* destination = output.data() + written;
        if (state.apm->ProcessStream(&source, state.config, state.config, &destination) !=
            webrtc::AudioProcessing::kNoError) {
            // A frame the library refuses is passed on unprocessed rather than lost.
            std::copy(state.capture.begin(), state.capture.end(), destination);
        }
        // Counts frames that were passed through unprocessed as well, so the result is always a
        // multiple of 480.
        written += frameSamples;
        return true;
    });
    return written;
}

}  // namespace host
