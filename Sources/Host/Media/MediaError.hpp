#pragma once

// Audio decoding, resampling and M4A encoding live in this layer, the only place that
// sees FFmpeg; its types keep their FFmpeg state behind opaque pointers.

#include <exception>
#include <string>
#include <utility>

namespace host {

class MediaError : public std::exception {
public:
    enum class Kind {
        cannotOpen,        // missing file, not a media file, unreadable container
        noAudioStream,     // the container opened but holds no audio stream
        unsupportedCodec,  // no decoder or encoder for the format
        decodeFailed,      // a read or decode failed part-way
        encodeFailed,      // the encoder or muxer refused, or the file could not be completed
        invalidArgument,   // a caller passed something outside the documented domain
        libraryUnavailable,  // FFmpeg could not be loaded; what() says why, naming the file
    };

    MediaError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
    Kind kind() const noexcept { return kind_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    Kind kind_;
    std::string message_;
};

}  // namespace host
