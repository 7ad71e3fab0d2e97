#pragma once

#include "Host/Media/MediaError.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

namespace host {

// What a decoder delivers: non-interleaved 32-bit float at the file's own rate and
// channel count.
struct AudioStreamInfo {
    double sampleRate = 0;
    std::int64_t channelCount = 0;
    // Exact length in frames, as the decoder delivers them from position 0. Taken from
    // the container when that is exact for the codec (PCM, ALAC, FLAC), from the
    // demuxed packets and their trims for AAC, MP3 and Opus (nothing is decoded),
    // otherwise counted by decoding the stream once at open.
    std::int64_t frameCount = 0;
    std::string codecName;          // FFmpeg's short name: "pcm_s16le", "alac", "aac", ...
    std::int64_t bitsPerSample = 0; // bits per stored sample for PCM codecs; 0 for compressed ones
    std::string containerName;      // FFmpeg's demuxer name: "wav", "mov,mp4,m4a,3gp,3g2,mj2", ...
};

// Reads the first audio stream of a file. One object per thread at a time.
class AudioDecoder {
public:
    // Throws MediaError (cannotOpen, noAudioStream, unsupportedCodec, decodeFailed,
    // libraryUnavailable).
    explicit AudioDecoder(const std::filesystem::path& path);
    ~AudioDecoder();
    AudioDecoder(AudioDecoder&&) noexcept;
    AudioDecoder& operator=(AudioDecoder&&) noexcept;
    AudioDecoder(const AudioDecoder&) = delete;
    AudioDecoder& operator=(const AudioDecoder&) = delete;

    const AudioStreamInfo& info() const;

    // Decodes up to `maxFrames` frames into channels[c][0 ..); `channels` has exactly
    // info().channelCount pointers, each to room for maxFrames floats. Returns the number
    // of frames delivered, fewer than maxFrames only at the end of the stream, 0 there.
    // Throws MediaError(decodeFailed) when the file cannot be read or decoded further.
    // A last packet the decoder refuses (a file cut short mid-frame by a crash or a full
    // disk) is the stream's end: the file reads to its last whole frame.
    std::int64_t read(std::span<float* const> channels, std::int64_t maxFrames);

    // Moves the read position to `frame` exactly (decoding from an earlier point and
    // discarding where the container cannot seek to the sample). A frame at or past the
    // end leaves the decoder at the end. Negative → MediaError(invalidArgument).
    void seek(std::int64_t frame);

    // Frames delivered (or skipped by seek) since position 0.
    std::int64_t position() const;

    struct State;  // FFmpeg's objects, opaque here

private:
    std::unique_ptr<State> state_;
};

}  // namespace host
