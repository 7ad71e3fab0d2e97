/*
 * Opens an audio file through FFmpeg, selects its best audio stream, and delivers it as planar
 * float channels. openState builds the shared State: the demuxer, the decoder, and the cursor into
 * the current decoded frame. The constructor finds the length from the container duration for FLAC
 * and ALAC, from a packet scan for AAC, MP3 and Opus, or else by decoding everything. The last two
 * use up the demuxer, so the state is then reopened. read() pulls frames from decodeNextFrame and
 * converts them through deliver. seek() either decodes forward, or seeks in the container and
 * trims by timestamp, falling back to decoding from the start.
 */
#include "Host/Media/AudioDecoder.hpp"

#include "Host/Media/FFmpegSupport.hpp"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/intreadwrite.h>
#include <libavutil/mathematics.h>
#include <libavutil/samplefmt.h>
}

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

namespace host {

using namespace media;

struct AudioDecoder::State {
    std::filesystem::path path;
    FormatInputPtr format;
    AVStream* stream = nullptr;
    CodecContextPtr codec;
    PacketPtr packet;
    FramePtr frame;
    SwrPtr swr;
    // The sample format the current resampler was built for; a frame in a different format forces
    // a rebuild.
    int swrInputFormat = AV_SAMPLE_FMT_NONE;
    AudioStreamInfo info;
    // Stream start time in stream time-base units; seek subtracts it when mapping timestamps to
    // frame positions. It stays 0 when the stream has no start time.
    std::int64_t startPts = 0;
    // Frames from the start of the stream, advanced by read and set by seek, even past the end.
    std::int64_t position = 0;
    int frameOffset = 0;     // first frame of `frame` not yet delivered
    int frameRemaining = 0;  // frames of `frame` not yet delivered
    bool draining = false;   // the demuxer is exhausted; the decoder is being flushed
    bool finished = false;   // the decoder has delivered its last frame
    // The error of a packet the decoder refused, while it is not yet known whether more
    // packets follow it (0: none). A refused last packet is the stream's end.
    int refused = 0;
    // Per-channel pointer arrays reused by every swr_convert call; openState sizes them to the
    // channel count.
    std::vector<const std::uint8_t*> inputPointers;
    std::vector<std::uint8_t*> outputPointers;
};

namespace {

using State = AudioDecoder::State;

[[noreturn]] void failOpen(const std::filesystem::path& path, MediaError::Kind kind, const char* what,
                           int code) {
    fail(kind, std::string(what) + " " + path.string(), code);
}

// Relies on FFmpeg's codec ID order: from the first audio ID up to, but not including,
// AV_CODEC_ID_ADPCM_IMA_QT, the IDs are the PCM variants.
bool isPCM(AVCodecID id) {
    return id >= AV_CODEC_ID_FIRST_AUDIO && id < AV_CODEC_ID_ADPCM_IMA_QT;
}

std::unique_ptr<State> openState(const std::filesystem::path& path) {
    silenceFFmpegLog();
    auto state = std::make_unique<State>();
    state->path = path;

    // Only regular files: a FIFO or device at the path would block or never end.
    struct stat status {};
    // stat follows symbolic links, so a link to a regular file is accepted. errno is wrapped with
    // AVERROR so that fail reports it like FFmpeg's own codes.
    if (::stat(path.c_str(), &status) != 0) {
        failOpen(path, MediaError::Kind::cannotOpen, "Could not open", AVERROR(errno));
    }
    if (!S_ISREG(status.st_mode)) {
        throw MediaError(MediaError::Kind::cannotOpen, "Not a regular file: " + path.string());
    }
    // The path is a file name, never a URL or protocol of FFmpeg's, and nothing the file
    // refers to is fetched from elsewhere.
    AVDictionary* options = nullptr;
    // The whitelist, together with the "file:" prefix, makes a path that looks like another
    // protocol's URL still be read as a local file.
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    AVFormatContext* rawFormat = nullptr;
    const std::string url = "file:" + path.string();
    int opened = avformat_open_input(&rawFormat, url.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (opened < 0) {
        failOpen(path, MediaError::Kind::cannotOpen, "Could not open", opened);
    }
    // Ownership is taken as soon as the open succeeds, so every later failure in this function
    // closes the context through the smart pointer.
    state->format.reset(rawFormat);
    if (int code = avformat_find_stream_info(rawFormat, nullptr); code < 0) {
        failOpen(path, MediaError::Kind::cannotOpen, "Could not read the streams of", code);
    }

    const AVCodec* decoder = nullptr;
    int index = av_find_best_stream(rawFormat, AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
    // No audio stream at all is reported separately from an audio stream that FFmpeg has no
    // decoder for.
    if (index == AVERROR_STREAM_NOT_FOUND) {
        throw MediaError(MediaError::Kind::noAudioStream, "No audio stream in " + path.string());
    }
    if (index < 0 || !decoder) {
        failOpen(path, MediaError::Kind::unsupportedCodec, "No decoder for the audio of", index);
    }
    // Marking the other streams AVDISCARD_ALL lets the demuxer skip their data. Readers still
    // filter on stream_index.
    for (unsigned i = 0; i < rawFormat->nb_streams; ++i) {
        if (static_cast<int>(i) != index) rawFormat->streams[i]->discard = AVDISCARD_ALL;
    }
    state->stream = rawFormat->streams[index];

    state->codec.reset(avcodec_alloc_context3(decoder));
    if (!state->codec) throw MediaError(MediaError::Kind::decodeFailed, "Out of memory");
    if (int code = avcodec_parameters_to_context(state->codec.get(), state->stream->codecpar); code < 0) {
        failOpen(path, MediaError::Kind::unsupportedCodec, "Unusable audio parameters in", code);
    }
    // Gives the decoder the stream's time base, so that frame timestamps come out in the units
    // seek converts from.
    state->codec->pkt_timebase = state->stream->time_base;
    if (int code = avcodec_open2(state->codec.get(), decoder, nullptr); code < 0) {
        failOpen(path, MediaError::Kind::unsupportedCodec, "Could not start the decoder for", code);
    }

    const AVCodecContext& codec = *state->codec;
    if (codec.sample_rate <= 0 || codec.ch_layout.nb_channels <= 0) {
        throw MediaError(MediaError::Kind::unsupportedCodec,
                         "Audio of " + path.string() + " has no sample rate or channels");
    }
    AudioStreamInfo& info = state->info;
    info.sampleRate = codec.sample_rate;
    info.channelCount = codec.ch_layout.nb_channels;
    info.codecName = decoder->name;
    info.containerName = rawFormat->iformat->name;
    const AVCodecParameters& parameters = *state->stream->codecpar;
    // Only PCM reports a bit depth. The raw sample bits from the container are preferred;
    // otherwise the exact bits of the codec are used, for example 24 for 24-bit PCM.
    if (isPCM(parameters.codec_id)) {
        info.bitsPerSample = parameters.bits_per_raw_sample > 0
                                 ? parameters.bits_per_raw_sample
                                 : av_get_exact_bits_per_sample(parameters.codec_id);
    }
    if (state->stream->start_time != AV_NOPTS_VALUE) state->startPts = state->stream->start_time;

    state->packet = makePacket();
    state->frame = makeFrame();
    state->inputPointers.resize(static_cast<std::size_t>(info.channelCount));
    state->outputPointers.resize(static_cast<std::size_t>(info.channelCount));
    return state;
}

// Receives the next decoded frame into state.frame; false at the end of the stream.
bool decodeNextFrame(State& state) {
    // Each pass first asks the decoder for a frame and reads another packet only when none is
    // ready. A packet the decoder refuses is not fatal at once. It becomes fatal when another
    // packet of the stream follows, and is forgiven when the file ends instead. A damaged final
    // packet therefore just ends the stream.
    for (;;) {
        av_frame_unref(state.frame.get());
        int received = avcodec_receive_frame(state.codec.get(), state.frame.get());
        if (received == 0) {
            // Output is sized by the stream's initial channel count and rate, so a mid-stream
            // change cannot be delivered.
            if (state.frame->ch_layout.nb_channels != state.info.channelCount ||
                state.frame->sample_rate != static_cast<int>(state.info.sampleRate)) {
                throw MediaError(MediaError::Kind::decodeFailed,
                                 "The audio format changes part-way through " + state.path.string());
            }
            // Frames with no samples are skipped rather than returned, because callers treat a
            // true return as frames being available.
            if (state.frame->nb_samples <= 0) continue;
            state.frameOffset = 0;
            state.frameRemaining = state.frame->nb_samples;
            return true;
        }
        if (received == AVERROR_EOF) {
            state.finished = true;
            return false;
        }
        if (received != AVERROR(EAGAIN)) {
            // Whatever the flushed decoder refuses is the end's own.
            if (state.draining) {
                state.finished = true;
                return false;
            }
            // Outside draining, a receive error is held like a refused packet, and reading
            // continues to learn whether more data follows.
            state.refused = received;
        }
        if (state.draining) {  // the flushed decoder asks for more: nothing left
            state.finished = true;
            return false;
        }
        int read = av_read_frame(state.format.get(), state.packet.get());
        // A file cut short mid-packet (a crash, a full disk) may fail its last read.
        if (read == AVERROR_EOF || (read < 0 && state.format->pb && avio_feof(state.format->pb))) {
            state.refused = 0;
            state.draining = true;
            avcodec_send_packet(state.codec.get(), nullptr);
            continue;
        }
        if (read < 0) {
            fail(MediaError::Kind::decodeFailed, "Could not read " + state.path.string(), read);
        }
        if (state.packet->stream_index != state.stream->index) {
            av_packet_unref(state.packet.get());
            continue;
        }
        // Reached only for a packet of the selected stream, so other streams' packets never turn a
        // held error into a failure.
        if (state.refused != 0) {  // more follows the refused packet: the file is damaged within
            av_packet_unref(state.packet.get());
            fail(MediaError::Kind::decodeFailed, "Could not decode " + state.path.string(), state.refused);
        }
        int sent = avcodec_send_packet(state.codec.get(), state.packet.get());
        av_packet_unref(state.packet.get());
        // Send errors other than EAGAIN are held in refused rather than thrown, under the rule
        // above.
        if (sent < 0 && sent != AVERROR(EAGAIN)) state.refused = sent;
    }
}

// Converts `count` frames of state.frame, from frameOffset on, into channels at `at`.
void deliver(State& state, std::span<float* const> channels, std::int64_t at, int count) {
    // Planar float frames are copied straight into the channels. Any other format passes through
    // swresample, whose input and output share rate and layout, so only the sample format changes.
    AVFrame& frame = *state.frame;
    const auto format = static_cast<AVSampleFormat>(frame.format);
    const int channelCount = static_cast<int>(state.info.channelCount);
    if (format == AV_SAMPLE_FMT_FLTP) {
        for (int c = 0; c < channelCount; ++c) {
            const auto* source = reinterpret_cast<const float*>(frame.extended_data[c]) + state.frameOffset;
            std::memcpy(channels[static_cast<std::size_t>(c)] + at, source, sizeof(float) * static_cast<std::size_t>(count));
        }
        return;
    }
    // The resampler is built lazily and rebuilt only when the frame's sample format differs from
    // the one it was made for.
    if (!state.swr || state.swrInputFormat != format) {
        AVChannelLayout layout = defaultLayout(channelCount);
        SwrContext* raw = nullptr;
        int code = swr_alloc_set_opts2(&raw, &layout, AV_SAMPLE_FMT_FLTP, frame.sample_rate, &layout, format,
                                       frame.sample_rate, 0, nullptr);
        state.swr.reset(raw);
        if (code < 0 || (code = swr_init(raw)) < 0) {
            fail(MediaError::Kind::unsupportedCodec, "Could not convert the samples of " + state.path.string(), code);
        }
        state.swrInputFormat = format;
    }
    const int bytes = av_get_bytes_per_sample(format);
    if (av_sample_fmt_is_planar(format)) {
        for (int c = 0; c < channelCount; ++c) {
            state.inputPointers[static_cast<std::size_t>(c)] = frame.extended_data[c] + static_cast<std::ptrdiff_t>(state.frameOffset) * bytes;
        }
    } else {
        // Packed formats hold all channels interleaved in one plane, so the offset covers every
        // channel: packed 16-bit stereo at frameOffset 10 starts 10 × 2 × 2 = 40 bytes in.
        state.inputPointers[0] = frame.extended_data[0] + static_cast<std::ptrdiff_t>(state.frameOffset) * bytes * channelCount;
    }
    for (int c = 0; c < channelCount; ++c) {
        state.outputPointers[static_cast<std::size_t>(c)] = reinterpret_cast<std::uint8_t*>(channels[static_cast<std::size_t>(c)] + at);
    }
    int converted = swr_convert(state.swr.get(), state.outputPointers.data(), count, state.inputPointers.data(), count);
    // Without a rate change the converter should return every frame at once. Any shortfall is
    // treated as an error rather than buffered.
    if (converted != count) {
        fail(MediaError::Kind::decodeFailed, "Could not convert the samples of " + state.path.string(),
             converted < 0 ? converted : AVERROR_BUG);
    }
}

// Decodes the entire stream and sums each frame's samples. It leaves the state at the end, which
// is why the constructor reopens afterwards.
std::int64_t countFramesByDecoding(State& state) {
    std::int64_t count = 0;
    while (decodeNextFrame(state)) count += state.frameRemaining;
    return count;
}

bool containerLengthIsExact(const State& state) {
    AVCodecID id = state.stream->codecpar->codec_id;
    // Only FLAC and ALAC with a known, non-negative stream duration are taken at the container's
    // word.
    return (id == AV_CODEC_ID_ALAC || id == AV_CODEC_ID_FLAC) && state.stream->duration != AV_NOPTS_VALUE &&
           state.stream->duration >= 0;
}

// Codecs whose decoder delivers a length each packet itself tells, so the demuxer
// alone gives the length: the trims FFmpeg's decode layer applies (encoder delay
// and edit list as skip-samples side data, packets the edit list drops) are
// applied here to those lengths.
bool lengthFollowsPackets(AVCodecID id) {
    return id == AV_CODEC_ID_AAC || id == AV_CODEC_ID_MP3 || id == AV_CODEC_ID_OPUS;
}

// The frames an Opus packet decodes to at 48 kHz, from its table-of-contents byte
// (the decoder goes by it, not by a container's shorter last duration); 0 when malformed.
std::int64_t opusPacketFrames(const AVPacket& packet) {
    // The top five bits of the first byte select the mode and frame duration, and the low two bits
    // the frame count. For example, config 19 with count code 0 gives CELT units 8, so 120 × 8 × 1
    // = 960 frames (20 ms). With code 3, the count is the low six bits of the second byte. A total
    // over 5760 (120 ms), such as 8 units × 7 frames = 6720, is treated as malformed.
    if (packet.size < 1) return 0;
    const unsigned toc = packet.data[0];
    const unsigned config = toc >> 3;
    // In units of 2.5 ms (120 frames at 48 kHz).
    static constexpr unsigned silk[] = {4, 8, 16, 24};
    static constexpr unsigned hybrid[] = {4, 8};
    static constexpr unsigned celt[] = {1, 2, 4, 8};
    const unsigned units = config < 12 ? silk[config % 4] : config < 16 ? hybrid[config % 2] : celt[config % 4];
    unsigned frames = 1;
    switch (toc & 3) {
        case 0:
            break;
        case 1:
        case 2:
            frames = 2;
            break;
        default:
            if (packet.size < 2) return 0;
            frames = packet.data[1] & 0x3F;
    }
    const std::int64_t total = std::int64_t{120} * units * frames;
    return total > 5760 ? 0 : total;  // at most 120 ms
}

// The frames a full decode delivers, from the packets alone; nullopt when a packet's
// length is unknown.
std::optional<std::int64_t> countFramesFromPackets(State& state) {
    const AVCodecParameters& parameters = *state.stream->codecpar;
    const bool opus = parameters.codec_id == AV_CODEC_ID_OPUS;
    // Opus packet lengths are counted at 48 kHz. Any other decoded rate gives up, and the
    // constructor falls back to decoding.
    if (opus && state.info.sampleRate != 48000) return std::nullopt;
    std::int64_t count = 0;
    // The skip still owed carries across packets, because a leading skip can be longer than one
    // packet.
    std::int64_t skip = 0;
    for (;;) {
        const int read = av_read_frame(state.format.get(), state.packet.get());
        if (read == AVERROR_EOF) break;
        if (read < 0) fail(MediaError::Kind::decodeFailed, "Could not read " + state.path.string(), read);
        const AVPacket& packet = *state.packet;
        if (packet.stream_index != state.stream->index) {
            av_packet_unref(state.packet.get());
            continue;
        }
        // Decoders deliver a whole frame for every packet, also for a last one the
        // container marks shorter; Opus packets differ in length.
        std::int64_t frames = opus ? opusPacketFrames(packet) : parameters.frame_size;
        // A packet with no known length makes the count unreliable, so the whole scan gives up.
        if (frames <= 0) {
            av_packet_unref(state.packet.get());
            return std::nullopt;
        }
        std::int64_t padding = 0;
        std::size_t sideSize = 0;
        // The skip-samples side data starts with two little-endian 32-bit values: frames to drop
        // at the start and frames to drop at the end. Sizes below 10 bytes are ignored. A new
        // start value replaces the owed skip rather than adding to it.
        if (const std::uint8_t* side = av_packet_get_side_data(&packet, AV_PKT_DATA_SKIP_SAMPLES, &sideSize);
            side != nullptr && sideSize >= 10) {
            skip = std::max<std::int64_t>(0, static_cast<std::int32_t>(AV_RL32(side)));
            padding = static_cast<std::int32_t>(AV_RL32(side + 4));
        }
        // Packets flagged for discard deliver nothing but still use up owed skip. For AAC with
        // frame size 1024 and a skip of 2112, the first two packets deliver 0 and the third
        // delivers 960.
        if ((packet.flags & AV_PKT_FLAG_DISCARD) != 0) {
            skip = std::max<std::int64_t>(0, skip - frames);
            frames = 0;
        } else if (skip > 0) {
            const std::int64_t skipped = std::min(skip, frames);
            skip -= skipped;
            frames -= skipped;
        }
        // Padding is removed only when it fits in what remains of the packet.
        if (padding > 0 && padding <= frames) frames -= padding;
        count += frames;
        av_packet_unref(state.packet.get());
    }
    return count;
}

// Skips `frames` frames from the current decoder position without delivering them.
void discard(State& state, std::int64_t frames) {
    // Stops early at the end of the stream; callers still set position to their target.
    while (frames > 0) {
        if (state.frameRemaining == 0 && !decodeNextFrame(state)) return;
        int n = static_cast<int>(std::min<std::int64_t>(frames, state.frameRemaining));
        state.frameOffset += n;
        state.frameRemaining -= n;
        frames -= n;
    }
}

}  // namespace

AudioDecoder::AudioDecoder(const std::filesystem::path& path) : state_(openState(path)) {
    // Both counting paths consume the demuxer, so the state is opened afresh to start reading at
    // frame 0. The old state is released by the assignment.
    if (containerLengthIsExact(*state_)) {
        state_->info.frameCount = av_rescale_q(state_->stream->duration, state_->stream->time_base,
                                               AVRational{1, static_cast<int>(state_->info.sampleRate)});
    } else {
        std::optional<std::int64_t> counted;
        if (lengthFollowsPackets(state_->stream->codecpar->codec_id)) counted = countFramesFromPackets(*state_);
        std::int64_t count = counted ? *counted : countFramesByDecoding(*state_);
        state_ = openState(path);
        state_->info.frameCount = count;
    }
}

AudioDecoder::~AudioDecoder() = default;
AudioDecoder::AudioDecoder(AudioDecoder&&) noexcept = default;
AudioDecoder& AudioDecoder::operator=(AudioDecoder&&) noexcept = default;

const AudioStreamInfo& AudioDecoder::info() const { return state_->info; }

std::int64_t AudioDecoder::position() const { return state_->position; }

// Fills at most maxFrames frames per channel, starting at the channel pointers. It returns fewer
// only at the end of the stream, and 0 when maxFrames is 0 or less.
std::int64_t AudioDecoder::read(std::span<float* const> channels, std::int64_t maxFrames) {
    State& state = *state_;
    if (static_cast<std::int64_t>(channels.size()) != state.info.channelCount) {
        throw MediaError(MediaError::Kind::invalidArgument, "Wrong number of channel buffers");
    }
    std::int64_t delivered = 0;
    while (delivered < maxFrames) {
        if (state.frameRemaining == 0) {
            // finished is checked first, so the decoder is not asked again once it has delivered
            // its last frame.
            if (state.finished || !decodeNextFrame(state)) break;
        }
        int n = static_cast<int>(std::min<std::int64_t>(maxFrames - delivered, state.frameRemaining));
        deliver(state, channels, delivered, n);
        state.frameOffset += n;
        state.frameRemaining -= n;
        delivered += n;
    }
    state.position += delivered;
    return delivered;
}

void AudioDecoder::seek(std::int64_t frame) {
    if (frame < 0) throw MediaError(MediaError::Kind::invalidArgument, "Negative seek position");
    State& state = *state_;
    if (frame == state.position) return;
    // Moves forward by up to 8192 frames by decoding through them, which avoids a container seek
    // and decoder flush.
    if (frame > state.position && frame - state.position <= 2 * 4096) {
        discard(state, frame - state.position);
        state.position = frame;
        return;
    }

    const AVRational sampleBase{1, static_cast<int>(state.info.sampleRate)};
    // Maps frames to stream time, for example frame 100000 at 44.1 kHz with time base 1/44100 and
    // startPts 0 gives target 100000. AVSEEK_FLAG_BACKWARD lands at or before the target.
    std::int64_t target = av_rescale_q(frame, sampleBase, state.stream->time_base) + state.startPts;
    bool seeked = av_seek_frame(state.format.get(), state.stream->index, target, AVSEEK_FLAG_BACKWARD) >= 0;
    if (seeked) {
        // After a container seek, the decoder, the frame cursor and every end-of-stream flag must
        // be reset, or old samples or an old end would leak into the new position.
        avcodec_flush_buffers(state.codec.get());
        av_frame_unref(state.frame.get());
        state.frameOffset = 0;
        state.frameRemaining = 0;
        state.draining = false;
        state.finished = false;
        state.refused = 0;
        if (decodeNextFrame(state)) {
            std::int64_t pts = state.frame->best_effort_timestamp;
            std::int64_t at = pts == AV_NOPTS_VALUE
                                  ? -1
                                  : av_rescale_q(pts - state.startPts, state.stream->time_base, sampleBase);
            // The landing frame's timestamp tells how far to decode on. If it landed at 98304 for
            // target 100000, 1696 frames are discarded. A landing after the target, or without a
            // timestamp, falls back to decoding from the start.
            if (at >= 0 && at <= frame) {
                discard(state, frame - at);
                state.position = frame;
                return;
            }
        } else if (frame >= state.info.frameCount) {
            state.position = frame;
            return;
        }
    }
    // The container could not place us exactly: decode from the start.
    auto fresh = openState(state.path);
    // The info is copied so the fresh state keeps the measured frameCount without counting again.
    fresh->info = state.info;
    state_ = std::move(fresh);
    discard(*state_, frame);
    state_->position = frame;
}

}  // namespace host
