#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace host {

// In-process voice processing of a mono 48 kHz microphone stream with the WebRTC audio
// processing library: high-pass filter, noise suppression, adaptive digital gain and,
// while reference audio arrives, echo cancellation against it. Works in 10 ms frames;
// all buffers are allocated at construction, so the audio thread allocates nothing.
// Not thread-safe: feed both streams from one thread.
class VoiceProcessor {
public:
    static constexpr int sampleRate = 48000;
    static constexpr std::size_t frameSamples = 480;  // 10 ms

    // Throws AudioDeviceError when the library cannot be loaded or refuses the
    // configuration.
    VoiceProcessor();
    ~VoiceProcessor();
    VoiceProcessor(const VoiceProcessor&) = delete;
    VoiceProcessor& operator=(const VoiceProcessor&) = delete;

    // What the output device plays, as heard by its monitor (mono, 48 kHz). Enables
    // echo cancellation from the first full frame on.
    void addReference(std::span<const float> samples) noexcept;

    // Processes microphone samples; every complete 10 ms frame is processed and written
    // to `output`, the rest waits for the next call. `output` must hold
    // maxOutputSamples(samples.size()). Returns the samples written.
    std::size_t process(std::span<const float> samples, std::span<float> output) noexcept;

    // Most samples process() can write for `inputSamples` input samples.
    static std::size_t maxOutputSamples(std::size_t inputSamples) noexcept {
        return (inputSamples / frameSamples + 1) * frameSamples;
    }

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace host
