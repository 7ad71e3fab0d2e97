/*
 * Shared helpers for the M4A-related tests: a model of the sample the ALAC writer stores, a scan
 * for leftover hidden temporary files, a video-only file made with the ffmpeg command line, and
 * readers that decode a file and measure its level. FailingEncoders hands out an encoder factory
 * whose encoders wrap the real M4A encoder. They throw host::MediaError at the stage chosen in its
 * fields, and each creation is counted in created. The factory's lambda and every encoder it makes
 * keep a reference to the FailingEncoders object, so that object must outlive them.
 */
#include "M4ATestSupport.hpp"

#include "WriterTestSupport.hpp"

#include "Host/Media/AudioDecoder.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace kestovy::test {

// Example: 0.5 gives 16384, 1.0 gives 32768 and is clamped to 32767, while -1.0 stays at -32768.
std::int16_t alacStoredSample(float x) {
    if (!std::isfinite(x)) return 0;
    const double y = std::round(static_cast<double>(x) * 32768.0);
    return static_cast<std::int16_t>(std::clamp(y, -32768.0, 32767.0));
}

std::vector<std::string> temporaryFiles(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        // Only hidden names with the .tmp.m4a suffix count; other files in the folder, including
        // the finished output, are ignored.
        if (name.starts_with(".") && name.ends_with(".tmp.m4a")) names.push_back(name);
    }
    return names;
}

void writeVideoOnlyFile(const std::filesystem::path& path) {
    // The lavfi colour source gives a black 16 by 16 picture for 0.2 seconds. With no audio input
    // the file holds only the video track, and the path is quoted for the shell.
    runCommand("ffmpeg -nostdin -v error -y -f lavfi -i color=c=black:s=16x16:d=0.2 -c:v mpeg4 '" + path.string() +
               "'");
}

namespace {

class FailingEncoder final : public host::AudioEncoder {
public:
    FailingEncoder(std::unique_ptr<host::AudioEncoder> real, FailingEncoders& plan) : real_(std::move(real)), plan_(plan) {}
    void write(std::span<const float* const> channels, std::int64_t frameCount) override {
        failIfDue();
        real_->write(channels, frameCount);
    }
    void writeInterleaved(const float* samples, std::int64_t frameCount) override {
        failIfDue();
        real_->writeInterleaved(samples, frameCount);
    }
    void finish() override {
        if (plan_.when == FailingEncoders::When::onFinish) {
            throw host::MediaError(host::MediaError::Kind::encodeFailed, "Injected failure at finish");
        }
        real_->finish();
    }

private:
    void failIfDue() {
        // The && keeps writes_ from counting unless the plan is onWrite. With writesBeforeFailure
        // 1 the first write passes (0 >= 1 is false) and the second throws.
        if (plan_.when == FailingEncoders::When::onWrite && writes_++ >= plan_.writesBeforeFailure) {
            throw host::MediaError(host::MediaError::Kind::encodeFailed, "Injected write failure");
        }
    }
    std::unique_ptr<host::AudioEncoder> real_;
    // This is a reference, not a copy, so changes to the plan after the factory is made still take
    // effect.
    FailingEncoders& plan_;
    int writes_ = 0;
};

}  // namespace

host::AudioEncoderFactory FailingEncoders::factory() {
    return [this](const std::filesystem::path& path, const host::AudioEncoderSettings& settings)
               -> std::unique_ptr<host::AudioEncoder> {
        // The creation is counted before any injected failure, so a failed creation still shows up
        // in created.
        ++created;
        if (when == When::creating) {
            throw host::MediaError(host::MediaError::Kind::encodeFailed, "Injected failure at creation");
        }
        if (when == When::creatingUnsupported) {
            throw host::MediaError(host::MediaError::Kind::unsupportedCodec, "Injected missing encoder");
        }
        // The real encoder is built only after both creation checks pass.
        return std::make_unique<FailingEncoder>(host::makeM4AEncoder(path, settings), *this);
    };
}

double rms(const std::vector<std::vector<float>>& channels, std::size_t channel, std::int64_t startFrame,
           std::int64_t endFrame) {
    double sum = 0;
    for (std::int64_t i = startFrame; i < endFrame; ++i) {
        const double v = channels.at(channel).at(static_cast<std::size_t>(i));
        sum += v * v;
    }
    // The frame range must be non-empty and inside the channel; at() throws std::out_of_range on
    // an index past the end.
    return std::sqrt(sum / static_cast<double>(endFrame - startFrame));
}

std::vector<std::vector<float>> decodeAll(const std::filesystem::path& path, double* sampleRate) {
    host::AudioDecoder decoder(path);
    if (sampleRate) *sampleRate = decoder.info().sampleRate;
    const auto channelCount = static_cast<std::size_t>(decoder.info().channelCount);
    // Each channel is sized to the frame count the decoder reports up front, and read fills these
    // planar buffers through the pointer list.
    std::vector<std::vector<float>> result(channelCount, std::vector<float>(static_cast<std::size_t>(decoder.info().frameCount)));
    std::vector<float*> pointers;
    for (auto& channel : result) pointers.push_back(channel.data());
    const std::int64_t got = decoder.read(pointers, decoder.info().frameCount);
    // A short read is reported as a test failure, but the result is still returned with the unread
    // tail left at zero.
    EXPECT_EQ(got, decoder.info().frameCount);
    return result;
}

}  // namespace kestovy::test
