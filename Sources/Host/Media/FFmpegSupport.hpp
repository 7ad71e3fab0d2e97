#pragma once

// Private to this layer: RAII and error text for FFmpeg objects, and FFmpeg itself,
// loaded when first used: its libraries bring a hundred more (every codec it was built
// with), which a start that decodes nothing would otherwise load and relocate.
//
// Include this header before any other FFmpeg header: FFmpeg's functions are then called
// through the loaded libraries, and fail with MediaError(libraryUnavailable) when they
// cannot be loaded. A function not listed in CMakeLists.txt fails to link: add it there.

#include "Host/Media/MediaError.hpp"

#include "LazyLibraries/LazyFFmpeg.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace host::media {

// FFmpeg prints to stderr by default; this layer reports through MediaError instead.
void silenceFFmpegLog();

std::string errorText(int code);
[[noreturn]] void fail(MediaError::Kind kind, std::string_view what, int code);

struct FormatInputDeleter {
    void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
struct CodecContextDeleter {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FrameDeleter {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketDeleter {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct SwrDeleter {
    void operator()(SwrContext* context) const { swr_free(&context); }
};

using FormatInputPtr = std::unique_ptr<AVFormatContext, FormatInputDeleter>;
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;
using SwrPtr = std::unique_ptr<SwrContext, SwrDeleter>;

FramePtr makeFrame();
PacketPtr makePacket();

// The channel layout FFmpeg uses by default for `channelCount` channels.
AVChannelLayout defaultLayout(int channelCount);

}  // namespace host::media
