/*
 * Wraps an FFmpeg SwrContext that converts planar float audio between sample rates and channel
 * counts. The constructor checks the rate and channel count, builds the context with FFmpeg's
 * default layouts on both sides and, for mono input, sets its own mix matrix before initialising.
 * convert() points reusable per-channel pointer arrays at the caller's buffers and asks
 * swr_convert for at most maxOutputFrames(inputFrames) frames. Calling it with no input and zero
 * frames drains the samples still held inside the filter.
 */
#include "Host/Media/AudioResampler.hpp"

#include "Host/Media/FFmpegSupport.hpp"

#include <cmath>
#include <vector>

namespace host {

using namespace media;

// The pointer arrays are sized once in the constructor and only overwritten in convert(), so a
// conversion allocates nothing.
struct AudioResampler::State {
    SwrPtr swr;
    int inputRate = 0;
    int outputRate = 0;
    int inputChannels = 0;
    int outputChannels = 0;
    std::vector<const std::uint8_t*> inputPointers;
    std::vector<std::uint8_t*> outputPointers;
};

namespace {

// The rate is checked before rounding because swr takes whole-number rates: 44100.4 becomes 44100,
// while 0.5, NaN or infinity is rejected.
int checkedRate(double rate) {
    if (!std::isfinite(rate) || rate < 1 || rate > 1'000'000'000) {
        throw MediaError(MediaError::Kind::invalidArgument, "Unsupported sample rate for resampling");
    }
    return static_cast<int>(std::lround(rate));
}

int checkedChannels(std::int64_t count) {
    if (count < 1 || count > 64) {
        throw MediaError(MediaError::Kind::invalidArgument, "Unsupported channel count for resampling");
    }
    return static_cast<int>(count);
}

}  // namespace

AudioResampler::AudioResampler(double inputSampleRate, std::int64_t inputChannelCount, double outputSampleRate,
                               std::int64_t outputChannelCount)
    : state_(std::make_unique<State>()) {
    silenceFFmpegLog();
    State& state = *state_;
    state.inputRate = checkedRate(inputSampleRate);
    state.outputRate = checkedRate(outputSampleRate);
    state.inputChannels = checkedChannels(inputChannelCount);
    state.outputChannels = checkedChannels(outputChannelCount);
    AVChannelLayout inputLayout = defaultLayout(state.inputChannels);
    AVChannelLayout outputLayout = defaultLayout(state.outputChannels);
    SwrContext* raw = nullptr;
    int code = swr_alloc_set_opts2(&raw, &outputLayout, AV_SAMPLE_FMT_FLTP, state.outputRate, &inputLayout,
                                   AV_SAMPLE_FMT_FLTP, state.inputRate, 0, nullptr);
    state.swr.reset(raw);
    // The matrix has to be set after allocation and before swr_init. With stride 1, output channel
    // o reads its single coefficient from ones[o].
    if (code >= 0 && state.inputChannels == 1 && state.outputChannels > 1) {
        // Mono goes to every output channel at full level, as a duplicated track would.
        std::vector<double> ones(static_cast<std::size_t>(state.outputChannels), 1.0);
        code = swr_set_matrix(raw, ones.data(), 1);
    }
    // swr_init runs only when every earlier step succeeded, and code then holds the first failing
    // call's error, so the message reports that call.
    if (code < 0 || (code = swr_init(raw)) < 0) {
        fail(MediaError::Kind::invalidArgument, "Could not set up the resampler", code);
    }
    state.inputPointers.resize(static_cast<std::size_t>(state.inputChannels));
    state.outputPointers.resize(static_cast<std::size_t>(state.outputChannels));
}

AudioResampler::~AudioResampler() = default;

std::int64_t AudioResampler::maxOutputFrames(std::int64_t inputFrames) const {
    // The count covers samples already buffered in the filter as well as the new input; a negative
    // result is reported as room for 0 frames.
    int frames = swr_get_out_samples(state_->swr.get(), static_cast<int>(inputFrames));
    return frames < 0 ? 0 : frames;
}

std::int64_t AudioResampler::convert(std::span<const float* const> input, std::int64_t inputFrames,
                                     std::span<float* const> output) {
    State& state = *state_;
    // Input buffers are checked only when there are frames to read, so a flush may pass an empty
    // span.
    if (static_cast<int>(output.size()) != state.outputChannels ||
        (inputFrames > 0 && static_cast<int>(input.size()) != state.inputChannels)) {
        throw MediaError(MediaError::Kind::invalidArgument, "Wrong number of channel buffers");
    }
    for (std::size_t c = 0; c < output.size(); ++c) {
        state.outputPointers[c] = reinterpret_cast<std::uint8_t*>(output[c]);
    }
    // A null input array makes swr_convert drain its delayed samples instead of reading new ones.
    const std::uint8_t** in = nullptr;
    if (inputFrames > 0) {
        for (std::size_t c = 0; c < input.size(); ++c) {
            state.inputPointers[c] = reinterpret_cast<const std::uint8_t*>(input[c]);
        }
        in = state.inputPointers.data();
    }
    // The room given to swr is exactly what callers were told to provide, so no more than
    // maxOutputFrames(inputFrames) frames are written per channel.
    const int room = static_cast<int>(maxOutputFrames(inputFrames));
    int converted = swr_convert(state.swr.get(), state.outputPointers.data(), room, in,
                                static_cast<int>(inputFrames));
    if (converted < 0) fail(MediaError::Kind::decodeFailed, "Could not resample", converted);
    return converted;
}

}  // namespace host
