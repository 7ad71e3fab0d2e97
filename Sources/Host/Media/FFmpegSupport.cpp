#include "Host/Media/FFmpegSupport.hpp"

#include <dlfcn.h>

#include <mutex>
#include <string>
#include <vector>

namespace host::media {

namespace {

struct Loaded {
    FFmpegFunctions functions{};
    std::string error;  // why FFmpeg could not be loaded; empty when it was
};

Loaded load() {
    Loaded loaded;
    // Kept loaded for the process. The names are the versions this layer was built against.
    std::vector<void*> handles;
    for (const char* library : {KESTOVY_LIBAVFORMAT, KESTOVY_LIBAVCODEC, KESTOVY_LIBAVUTIL, KESTOVY_LIBSWRESAMPLE}) {
        void* handle = ::dlopen(library, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char* why = ::dlerror();
            loaded.error = std::string("FFmpeg cannot be loaded: ") + (why ? why : library);
            return loaded;
        }
        handles.push_back(handle);
    }
    const auto find = [&](const char* name) -> void* {
        for (void* handle : handles) {
            if (void* symbol = ::dlsym(handle, name)) return symbol;
        }
        loaded.error = std::string("FFmpeg lacks ") + name;
        return nullptr;
    };
#define KESTOVY_FFMPEG_BIND(name) \
    loaded.functions.name = reinterpret_cast<decltype(&::name)>(find(#name));
    KESTOVY_FFMPEG_FUNCTIONS(KESTOVY_FFMPEG_BIND)
#undef KESTOVY_FFMPEG_BIND
    return loaded;
}

}  // namespace

const FFmpegFunctions& ffmpeg() {
    static const Loaded loaded = load();
    if (!loaded.error.empty()) throw MediaError(MediaError::Kind::unsupportedCodec, loaded.error);
    return loaded.functions;
}

void silenceFFmpegLog() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

std::string errorText(int code) {
    char buffer[AV_ERROR_MAX_STRING_SIZE] = {};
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
