/*
 * Reads finished audio files through AudioReadSource. A File opens the source once and keeps its
 * format as a Descriptor, and each free function makes a temporary File for one call. forEachChunk
 * rewinds and walks the file through one planar buffer, handing per-channel spans to the body.
 * readWindow seeks and fills one vector per channel. Allocation failures become AudioIOError.
 */
#include "KestovyAudioIO/AVAudioSampleReader.hpp"

#include "KestovyAudioIO/AudioIOError.hpp"
#include "KestovyAudioIO/AudioReadSource.hpp"

#include <algorithm>
#include <new>

namespace kestovy::AVAudioSampleReader {

namespace {

AudioIOError allocationFailure() { return AudioIOError::unsupportedFormat("Could not allocate an audio read buffer."); }

Descriptor describe(const AudioReadSource::Format& format) {
    return Descriptor{
        .sampleRate = format.sampleRate,
        .channelCount = format.channelCount,
        .frameCount = format.frameCount,
        .bitsPerSample = format.bitsPerChannel == 0 ? 16 : format.bitsPerChannel,
    };
}

}  // namespace

Descriptor descriptor(const std::filesystem::path& url) { return describe(AudioReadSource::open(url)->format()); }

File::File(const std::filesystem::path& url)
    : source_(AudioReadSource::open(url)), descriptor_(describe(source_->format())) {}

File::~File() = default;
File::File(File&&) noexcept = default;
File& File::operator=(File&&) noexcept = default;

void forEachChunk(const std::filesystem::path& url, std::int64_t framesPerChunk, const ChunkBody& body) {
    File(url).forEachChunk(framesPerChunk, body);
}

Window readWindow(const std::filesystem::path& url, std::int64_t startFrame, std::int64_t frameCount) {
    if (frameCount <= 0) {
        return {};
    }
    return File(url).readWindow(startFrame, frameCount);
}

void File::forEachChunk(std::int64_t framesPerChunk, const ChunkBody& body) {
    AudioReadSource* source = source_.get();
    // Rewound first, so a pass made after readWindow or after an earlier pass still starts at
    // frame 0.
    source->setFramePosition(0);
    const AudioReadSource::Format& format = source->format();
    const auto channelCount = static_cast<std::size_t>(format.channelCount);
    // No chunk can be longer than the file, so the buffer never needs to be either.
    const std::int64_t capacity =
        std::min(std::max<std::int64_t>(framesPerChunk, 1), std::max<std::int64_t>(format.frameCount, 1));

    // Example: framesPerChunk 4096 on a 1000-frame file gives a capacity of 1000. A chunk size of
    // 0, or an empty file, gives 1, so the buffer is never zero-sized.
    std::vector<float> storage;
    std::vector<float*> pointers(channelCount);
    std::vector<std::span<const float>> views(channelCount);
    try {
        storage.resize(static_cast<std::size_t>(capacity) * channelCount);
    } catch (const std::bad_alloc&) {
        throw allocationFailure();
    }
    // Planar layout: channel c starts c * capacity floats in, so with a capacity of 1000, channel
    // 1 starts at 1000.
    for (std::size_t c = 0; c < channelCount; ++c) {
        pointers[c] = storage.data() + c * static_cast<std::size_t>(capacity);
    }

    std::int64_t startFrame = 0;
    // Stops at the reported frame count or at a read that delivers nothing, whichever comes first.
    while (source->framePosition() < format.frameCount) {
        const std::int64_t frames = source->read(pointers, capacity);
        if (frames == 0) {
            break;
        }
        for (std::size_t c = 0; c < channelCount; ++c) {
            // Views span only the frames read, so the last chunk may be shorter than capacity.
            views[c] = std::span<const float>(pointers[c], static_cast<std::size_t>(frames));
        }
        body(views, frames, startFrame);
        startFrame += frames;
    }
}

Window File::readWindow(std::int64_t startFrame, std::int64_t frameCount) {
    if (frameCount <= 0) {
        return {};
    }
    AudioReadSource* source = source_.get();
    const AudioReadSource::Format& format = source->format();
    source->setFramePosition(startFrame);
    if (startFrame < 0 || startFrame >= format.frameCount) {
        return {};
    }
    // The read cannot deliver more than the file holds after the start.
    const std::int64_t capacity = std::min(frameCount, format.frameCount - startFrame);

    // Example: a 10000-frame file with start 9000 and count 4096 gives a capacity of 1000.
    Window window;
    std::vector<float*> pointers;
    try {
        window.channels.resize(static_cast<std::size_t>(format.channelCount));
        for (std::vector<float>& channel : window.channels) {
            channel.resize(static_cast<std::size_t>(capacity));
            pointers.push_back(channel.data());
        }
    } catch (const std::bad_alloc&) {
        throw allocationFailure();
    }
    const std::int64_t frames = source->read(pointers, capacity);
    // A read that delivers nothing yields an empty Window, not channels of zeros.
    if (frames <= 0) {
        return {};
    }
    // Trimmed to the frames actually read, so every channel's size equals frameCount.
    for (std::vector<float>& channel : window.channels) {
        channel.resize(static_cast<std::size_t>(frames));
    }
    window.frameCount = frames;
    return window;
}

}  // namespace kestovy::AVAudioSampleReader
