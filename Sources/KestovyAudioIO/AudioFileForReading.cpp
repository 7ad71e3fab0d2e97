/*
 * Wraps one AudioReadSource opened from a path and forwards every query to it: rate, channel count
 * and length come from the source's format, while framePosition, setFramePosition and read share
 * the source's single cursor, so each read moves what framePosition returns.
 */
#include "KestovyAudioIO/AudioFileForReading.hpp"

#include "KestovyAudioIO/AudioReadSource.hpp"

namespace kestovy {

std::shared_ptr<AudioFileForReading> AudioFileForReading::open(const std::filesystem::path& url) {
    // The constructor is private, so make_shared cannot reach it; if AudioReadSource::open throws,
    // no object is built.
    return std::shared_ptr<AudioFileForReading>(new AudioFileForReading(url, AudioReadSource::open(url)));
}

AudioFileForReading::AudioFileForReading(std::filesystem::path url, std::unique_ptr<AudioReadSource> source)
    : url_(std::move(url)), source_(std::move(source)) {}

AudioFileForReading::~AudioFileForReading() = default;

double AudioFileForReading::sampleRate() const noexcept { return source_->format().sampleRate; }
std::int64_t AudioFileForReading::channelCount() const noexcept { return source_->format().channelCount; }
std::int64_t AudioFileForReading::length() const noexcept { return source_->format().frameCount; }
std::int64_t AudioFileForReading::framePosition() const noexcept { return source_->framePosition(); }
void AudioFileForReading::setFramePosition(std::int64_t frame) { source_->setFramePosition(frame); }

std::int64_t AudioFileForReading::read(std::span<float* const> channels, std::int64_t capacity) {
    return source_->read(channels, capacity);
}

}  // namespace kestovy
