#include "RecoveryFixture/AudioFixtures.hpp"

#include "KestovyAudioIO/StreamingAudioFileWriter.hpp"
#include "KestovyAudioIO/StreamingCAFWriter.hpp"
#include "KestovyAudioIO/StreamingWAVWriter.hpp"

#include <cmath>
#include <fstream>
#include <vector>

namespace kestovy::fixture {

namespace {

std::vector<float> tone(std::int64_t frames, double sampleRate, std::int64_t channelCount, std::int64_t firstFrame) {
    std::vector<float> samples(static_cast<std::size_t>(frames * channelCount));
    for (std::int64_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(firstFrame + i) / sampleRate;
        for (std::int64_t c = 0; c < channelCount; ++c) {
            samples[static_cast<std::size_t>(i * channelCount + c)] = 0.25f * static_cast<float>(std::sin(2 * M_PI * 440.0 * t));
        }
    }
    return samples;
}

}  // namespace

void writeTone(const std::filesystem::path& path, std::int64_t frames, double sampleRate, std::int64_t channelCount,
               std::int64_t firstFrame) {
    auto writer = StreamingAudioFileWriter::make(path, sampleRate, channelCount);
    writer->appendInterleavedFloat32(tone(frames, sampleRate, channelCount, firstFrame));
    writer->finalize();
}

void writeInterruptedCAF(const std::filesystem::path& path, std::int64_t frames, double sampleRate) {
    writeTone(path, frames, sampleRate);
    // Back to "size unknown, to the end of the file", as before finalize.
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(StreamingCAFWriter::dataChunkSizeOffset));
    const char unknown[8] = {'\xff', '\xff', '\xff', '\xff', '\xff', '\xff', '\xff', '\xff'};
    file.write(unknown, sizeof unknown);
}

void writeInterruptedWAV(const std::filesystem::path& path, std::int64_t frames, std::int64_t trailingBytes,
                         double sampleRate) {
    {
        // Destroyed without finalize: the header keeps its data size of 0.
        // Two channels: a frame is 4 bytes, so up to 3 trailing bytes are a partial frame.
        StreamingWAVWriter writer(path, sampleRate, 2);
        writer.appendInterleavedFloat32(tone(frames, sampleRate, 2, 0));
    }
    std::ofstream file(path, std::ios::binary | std::ios::app);
    for (std::int64_t i = 0; i < trailingBytes; ++i) file.put('\x11');
}

void writeUnreadableALAC(const std::filesystem::path& path, std::int64_t frames, double sampleRate) {
    writeTone(path, frames, sampleRate);
    // Keep only the first bytes: the index written at finalize is gone.
    std::filesystem::resize_file(path, 64);
}

}  // namespace kestovy::fixture
