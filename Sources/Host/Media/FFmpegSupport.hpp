#pragma once

// Private to this layer: RAII and error text for FFmpeg objects, and FFmpeg itself,
// loaded when first used: its libraries bring a hundred more (every codec it was built
// with), which a start that decodes nothing would otherwise load and relocate.
//
// Include this header before any other FFmpeg header: the functions below are then called
// through the loaded libraries (each call is a macro calling its pointer). A function that
// is not listed fails to link, since the layer no longer links FFmpeg: add it here.

#include "Host/Media/MediaError.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/intreadwrite.h>
#include <libavutil/log.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include <memory>
#include <string>
#include <string_view>

#define KESTOVY_FFMPEG_FUNCTIONS(X) \
    X(av_channel_layout_copy) \
    X(av_channel_layout_default) \
    X(av_dict_free) \
    X(av_dict_set) \
    X(av_find_best_stream) \
    X(av_frame_alloc) \
    X(av_frame_free) \
    X(av_frame_get_buffer) \
    X(av_frame_make_writable) \
    X(av_frame_unref) \
    X(av_free) \
    X(av_freep) \
    X(av_get_bytes_per_sample) \
    X(av_get_exact_bits_per_sample) \
    X(av_log_set_level) \
    X(av_malloc) \
    X(av_packet_alloc) \
    X(av_packet_free) \
    X(av_packet_get_side_data) \
    X(av_packet_rescale_ts) \
    X(av_packet_unref) \
    X(av_read_frame) \
    X(av_rescale_q) \
    X(av_sample_fmt_is_planar) \
    X(av_seek_frame) \
    X(av_strerror) \
    X(av_write_frame) \
    X(av_write_trailer) \
    X(avcodec_alloc_context3) \
    X(avcodec_find_encoder) \
    X(avcodec_flush_buffers) \
    X(avcodec_free_context) \
    X(avcodec_open2) \
    X(avcodec_parameters_from_context) \
    X(avcodec_parameters_to_context) \
    X(avcodec_receive_frame) \
    X(avcodec_receive_packet) \
    X(avcodec_send_frame) \
    X(avcodec_send_packet) \
    X(avformat_alloc_output_context2) \
    X(avformat_close_input) \
    X(avformat_find_stream_info) \
    X(avformat_free_context) \
    X(avformat_new_stream) \
    X(avformat_open_input) \
    X(avformat_write_header) \
    X(avio_alloc_context) \
    X(avio_context_free) \
    X(avio_feof) \
    X(avio_flush) \
    X(swr_alloc_set_opts2) \
    X(swr_convert) \
    X(swr_free) \
    X(swr_get_out_samples) \
    X(swr_init) \
    X(swr_set_matrix)

namespace host::media {

struct FFmpegFunctions {
#define KESTOVY_FFMPEG_POINTER(name) decltype(&::name) name;
    KESTOVY_FFMPEG_FUNCTIONS(KESTOVY_FFMPEG_POINTER)
#undef KESTOVY_FFMPEG_POINTER
};

// Loads FFmpeg's libraries once (thread-safe). Throws MediaError(unsupportedCodec) when
// they cannot be loaded or lack a function.
const FFmpegFunctions& ffmpeg();

}  // namespace host::media

// Every listed call goes through the loaded libraries.
#define av_channel_layout_copy(...) (::host::media::ffmpeg().av_channel_layout_copy(__VA_ARGS__))
#define av_channel_layout_default(...) (::host::media::ffmpeg().av_channel_layout_default(__VA_ARGS__))
#define av_dict_free(...) (::host::media::ffmpeg().av_dict_free(__VA_ARGS__))
#define av_dict_set(...) (::host::media::ffmpeg().av_dict_set(__VA_ARGS__))
#define av_find_best_stream(...) (::host::media::ffmpeg().av_find_best_stream(__VA_ARGS__))
#define av_frame_alloc(...) (::host::media::ffmpeg().av_frame_alloc(__VA_ARGS__))
#define av_frame_free(...) (::host::media::ffmpeg().av_frame_free(__VA_ARGS__))
#define av_frame_get_buffer(...) (::host::media::ffmpeg().av_frame_get_buffer(__VA_ARGS__))
#define av_frame_make_writable(...) (::host::media::ffmpeg().av_frame_make_writable(__VA_ARGS__))
#define av_frame_unref(...) (::host::media::ffmpeg().av_frame_unref(__VA_ARGS__))
#define av_free(...) (::host::media::ffmpeg().av_free(__VA_ARGS__))
#define av_freep(...) (::host::media::ffmpeg().av_freep(__VA_ARGS__))
#define av_get_bytes_per_sample(...) (::host::media::ffmpeg().av_get_bytes_per_sample(__VA_ARGS__))
#define av_get_exact_bits_per_sample(...) (::host::media::ffmpeg().av_get_exact_bits_per_sample(__VA_ARGS__))
#define av_log_set_level(...) (::host::media::ffmpeg().av_log_set_level(__VA_ARGS__))
#define av_malloc(...) (::host::media::ffmpeg().av_malloc(__VA_ARGS__))
#define av_packet_alloc(...) (::host::media::ffmpeg().av_packet_alloc(__VA_ARGS__))
#define av_packet_free(...) (::host::media::ffmpeg().av_packet_free(__VA_ARGS__))
#define av_packet_get_side_data(...) (::host::media::ffmpeg().av_packet_get_side_data(__VA_ARGS__))
#define av_packet_rescale_ts(...) (::host::media::ffmpeg().av_packet_rescale_ts(__VA_ARGS__))
#define av_packet_unref(...) (::host::media::ffmpeg().av_packet_unref(__VA_ARGS__))
#define av_read_frame(...) (::host::media::ffmpeg().av_read_frame(__VA_ARGS__))
#define av_rescale_q(...) (::host::media::ffmpeg().av_rescale_q(__VA_ARGS__))
#define av_sample_fmt_is_planar(...) (::host::media::ffmpeg().av_sample_fmt_is_planar(__VA_ARGS__))
#define av_seek_frame(...) (::host::media::ffmpeg().av_seek_frame(__VA_ARGS__))
#define av_strerror(...) (::host::media::ffmpeg().av_strerror(__VA_ARGS__))
#define av_write_frame(...) (::host::media::ffmpeg().av_write_frame(__VA_ARGS__))
#define av_write_trailer(...) (::host::media::ffmpeg().av_write_trailer(__VA_ARGS__))
#define avcodec_alloc_context3(...) (::host::media::ffmpeg().avcodec_alloc_context3(__VA_ARGS__))
#define avcodec_find_encoder(...) (::host::media::ffmpeg().avcodec_find_encoder(__VA_ARGS__))
#define avcodec_flush_buffers(...) (::host::media::ffmpeg().avcodec_flush_buffers(__VA_ARGS__))
#define avcodec_free_context(...) (::host::media::ffmpeg().avcodec_free_context(__VA_ARGS__))
#define avcodec_open2(...) (::host::media::ffmpeg().avcodec_open2(__VA_ARGS__))
#define avcodec_parameters_from_context(...) (::host::media::ffmpeg().avcodec_parameters_from_context(__VA_ARGS__))
#define avcodec_parameters_to_context(...) (::host::media::ffmpeg().avcodec_parameters_to_context(__VA_ARGS__))
#define avcodec_receive_frame(...) (::host::media::ffmpeg().avcodec_receive_frame(__VA_ARGS__))
#define avcodec_receive_packet(...) (::host::media::ffmpeg().avcodec_receive_packet(__VA_ARGS__))
#define avcodec_send_frame(...) (::host::media::ffmpeg().avcodec_send_frame(__VA_ARGS__))
#define avcodec_send_packet(...) (::host::media::ffmpeg().avcodec_send_packet(__VA_ARGS__))
#define avformat_alloc_output_context2(...) (::host::media::ffmpeg().avformat_alloc_output_context2(__VA_ARGS__))
#define avformat_close_input(...) (::host::media::ffmpeg().avformat_close_input(__VA_ARGS__))
#define avformat_find_stream_info(...) (::host::media::ffmpeg().avformat_find_stream_info(__VA_ARGS__))
#define avformat_free_context(...) (::host::media::ffmpeg().avformat_free_context(__VA_ARGS__))
#define avformat_new_stream(...) (::host::media::ffmpeg().avformat_new_stream(__VA_ARGS__))
#define avformat_open_input(...) (::host::media::ffmpeg().avformat_open_input(__VA_ARGS__))
#define avformat_write_header(...) (::host::media::ffmpeg().avformat_write_header(__VA_ARGS__))
#define avio_alloc_context(...) (::host::media::ffmpeg().avio_alloc_context(__VA_ARGS__))
#define avio_context_free(...) (::host::media::ffmpeg().avio_context_free(__VA_ARGS__))
#define avio_feof(...) (::host::media::ffmpeg().avio_feof(__VA_ARGS__))
#define avio_flush(...) (::host::media::ffmpeg().avio_flush(__VA_ARGS__))
#define swr_alloc_set_opts2(...) (::host::media::ffmpeg().swr_alloc_set_opts2(__VA_ARGS__))
#define swr_convert(...) (::host::media::ffmpeg().swr_convert(__VA_ARGS__))
#define swr_free(...) (::host::media::ffmpeg().swr_free(__VA_ARGS__))
#define swr_get_out_samples(...) (::host::media::ffmpeg().swr_get_out_samples(__VA_ARGS__))
#define swr_init(...) (::host::media::ffmpeg().swr_init(__VA_ARGS__))
#define swr_set_matrix(...) (::host::media::ffmpeg().swr_set_matrix(__VA_ARGS__))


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
