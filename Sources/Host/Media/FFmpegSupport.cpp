/*
 * Shared error and allocation helpers for the media layer. LazyFFmpeg returns the loaded FFmpeg
 * function table or throws libraryUnavailable with the loader's reason. The helpers below turn
 * FFmpeg error codes into MediaError exceptions.
 */
#include "Host/Media/FFmpegSupport.hpp"

#include <mutex>
#include <string>

namespace host {

const lazy::LazyFFmpegFunctions& lazy::LazyFFmpeg() {
    std::string reason;
    if (const LazyFFmpegFunctions* functions = findLazyFFmpeg(reason)) return *functions;
    throw MediaError(MediaError::Kind::libraryUnavailable, reason);
}

}  // namespace host

namespace host::media {

void silenceFFmpegLog() {
    // call_once sets the log level only once, even when decoders and encoders start on different
    // threads.
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

std::string errorText(int code) {
    char buffer[AV_ERROR_MAX_STRING_SIZE] = {};
    // A code av_strerror cannot describe still yields text, for example "error -5".
    if (av_strerror(code, buffer, sizeof buffer) < 0) {
        return "error " + std::to_string(code);
    }
    return buffer;
}

void fail(MediaError::Kind kind, std::string_view what, int code) {
    throw MediaError(kind, std::string(what) + ": " + errorText(code));
}

FramePtr makeFrame() {
    FramePtr frame(av_frame_alloc());
    if (!frame) throw MediaError(MediaError::Kind::encodeFailed, "Out of memory");
    return frame;
}

PacketPtr makePacket() {
    PacketPtr packet(av_packet_alloc());
    if (!packet) throw MediaError(MediaError::Kind::encodeFailed, "Out of memory");
    return packet;
}

AVChannelLayout defaultLayout(int channelCount) {
    AVChannelLayout layout{};
    av_channel_layout_default(&layout, channelCount);
    return layout;
}

}  // namespace host::media
