/*
 * Turns a decoded file into one mono stream at a target rate and hands it to a caller's sink block
 * by block. The constructor sizes one buffer per decoder channel and a mono buffer to the block
 * size. It makes a resampler only when the decoder's rate differs from the target. run() reads
 * blocks into the channel buffers, averages them when there is more than one channel, and passes
 * them through that single resampler. It then drains the resampler with empty inputs.
 */
#include "Sonavera/Shared/MonoAudioReader.hpp"

#include "Host/Media/AudioDecoder.hpp"
#include "Host/Media/AudioResampler.hpp"

namespace sonavera {

MonoAudioReader::MonoAudioReader(host::AudioDecoder& decoder, double targetRate, std::int64_t blockFrames)
    : decoder_(decoder), blockFrames_(blockFrames) {
    const auto& info = decoder.info();
    // Exact comparison: equal rates such as 16000 and 16000 skip conversion, so samples reach the
    // sink unchanged.
    if (info.sampleRate != targetRate) {
        resampler_ = std::make_unique<host::AudioResampler>(info.sampleRate, 1, targetRate, 1);
    }
    channels_.assign(static_cast<std::size_t>(info.channelCount), std::vector<float>(static_cast<std::size_t>(blockFrames)));
    mono_.resize(static_cast<std::size_t>(blockFrames));
}

MonoAudioReader::~MonoAudioReader() = default;

std::int64_t MonoAudioReader::run(const std::function<void(std::span<const float>)>& sink) {
    std::vector<float*> pointers;
    // Taken once; the channel vectors are never resized after construction, so these pointers stay
    // valid.
    for (auto& c : channels_) pointers.push_back(c.data());
    auto emit = [&](const float* samples, std::int64_t n) -> std::int64_t {
        if (!resampler_) {
            sink({samples, static_cast<std::size_t>(n)});
            return n;
        }
        // output_ is kept between blocks and only grows, so it reallocates only for a larger bound
        // than seen before.
        const auto room = static_cast<std::size_t>(resampler_->maxOutputFrames(n)) + 1;
        if (output_.size() < room) output_.resize(room);
        const float* in[] = {samples};
        float* out[] = {output_.data()};
        const auto produced = resampler_->convert(in, n, out);
        // The span points into output_, which the next convert overwrites; a sink must copy what
        // it keeps.
        sink({output_.data(), static_cast<std::size_t>(produced)});
        return produced;
    };
    std::int64_t frames = 0;
    while (true) {
        const std::int64_t n = decoder_.read(pointers, blockFrames_);
        if (n == 0) break;
        // Counts input frames at the file's own rate, not resampled ones.
        frames += n;
        const float* samples = channels_[0].data();
        if (channels_.size() > 1) {
            // E.g. stereo samples 0.2 and 0.6 give (0.2 + 0.6) * 0.5 = 0.4.
            const float scale = 1.0f / static_cast<float>(channels_.size());
            for (std::int64_t i = 0; i < n; ++i) {
                float sum = 0;
                for (const auto& c : channels_) sum += c[static_cast<std::size_t>(i)];
                mono_[static_cast<std::size_t>(i)] = sum * scale;
            }
            samples = mono_.data();
        }
        emit(samples, n);
    }
    if (resampler_ && frames > 0) {
        // Null input with zero frames flushes the resampler; the loop stops at the first call
        // producing nothing, and is skipped when nothing was decoded.
        while (emit(nullptr, 0) > 0) {
        }
    }
    return frames;
}

}  // namespace sonavera
