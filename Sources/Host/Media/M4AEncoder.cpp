/*
 * Encodes planar or interleaved float audio to an MPEG-4 audio file with FFmpeg's ALAC or AAC
 * encoder. The constructor validates the settings, opens the encoder, prepares the ipod muxer and
 * creates the file through FileOutput, whose callbacks use pwrite so the muxer can seek back and
 * patch earlier bytes. write() and writeInterleaved() stage samples in a fixed-size frame. When
 * AAC needs another rate or fewer channels, samples first pass through an AudioResampler in
 * 4096-frame blocks. Each full frame goes to encode(), which writes the header with the first
 * packet. finish() drains the resampler, the staged frame and the encoder, then writes the trailer
 * and syncs the file; after any failure, writes are refused.
 */
#include "Host/Media/AudioEncoder.hpp"

#include "Host/Media/AudioResampler.hpp"
#include "Host/Media/FFmpegSupport.hpp"

extern "C" {
#include <libavutil/channel_layout.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <vector>

namespace host {

using namespace media;

namespace {

constexpr MediaError::Kind kEncodeFailed = MediaError::Kind::encodeFailed;

// x × scale rounded half away from zero, clamped to [-scale, scale - 1]; not finite → 0.
template <class Integer>
inline Integer quantize(float x, float scale) {
    // For 16 bits (scale 32768): 0.5 gives 16384; -0.00002 gives y = -0.655, whole 0, rest -0.655,
    // so -1; 1.0 hits the upper clamp 32767 and -1.0 gives -32768.
    if (!std::isfinite(x)) return 0;
    float y = x * scale;
    // The clamps come before the int32 cast, so the cast only ever sees values it can hold.
    if (y >= scale - 1) return static_cast<Integer>(scale - 1);
    if (y <= -scale) return static_cast<Integer>(-scale);
    auto whole = static_cast<std::int32_t>(y);  // toward zero
    // rest keeps the sign of y, so halves round away from zero on both sides: 2.5 gives 3 and -2.5
    // gives -3.
    float rest = y - static_cast<float>(whole);
    if (rest >= 0.5f) ++whole;
    else if (rest <= -0.5f) --whole;
    return static_cast<Integer>(whole);
}

inline float finiteOrZero(float x) { return std::isfinite(x) ? x : 0.0f; }

// The muxer's output: our own descriptor, so the file is created like every other
// recording file (0600, a symlink at the path replaced rather than written through)
// and a delayed write error surfaces at close instead of passing unnoticed.
class FileOutput {
public:
    explicit FileOutput(const std::filesystem::path& path) : path_(path) {
        // Whatever is at the path, a file or a symlink, is removed so that O_EXCL can then demand
        // a fresh file; a path that does not exist (ENOENT) is fine.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            fail(kEncodeFailed, "Could not replace " + path.string(), AVERROR(errno));
        }
        // With O_EXCL and O_NOFOLLOW, the open fails rather than follow a link that appears at the
        // path after the unlink.
        descriptor_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (descriptor_ < 0) fail(kEncodeFailed, "Could not create " + path.string(), AVERROR(errno));
        constexpr int kBufferSize = 1 << 16;
        auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferSize));
        // write_flag 1 with no read callback makes the context write-only; the seek callback lets
        // the muxer go back and rewrite bytes it has already written.
        if (buffer) context_ = avio_alloc_context(buffer, kBufferSize, 1, this, nullptr, &FileOutput::writePacket, &FileOutput::seek);
        // The destructor does not run when a constructor throws, so this branch frees the buffer
        // (null is fine for av_free) and closes the descriptor itself.
        if (!context_) {
            av_free(buffer);
            ::close(descriptor_);
            throw MediaError(kEncodeFailed, "Out of memory");
        }
    }
    ~FileOutput() {
        if (context_) {
            // The buffer is freed through context_->buffer, the one the context currently holds,
            // before the context itself.
            av_freep(&context_->buffer);
            avio_context_free(&context_);
        }
        if (descriptor_ >= 0) ::close(descriptor_);
    }
    FileOutput(const FileOutput&) = delete;
    FileOutput& operator=(const FileOutput&) = delete;

    AVIOContext* context() const { return context_; }

    // Flushes, syncs and closes; throws when any of it fails.
    void close() {
        // Flushing pushes the buffered tail through writePacket; a write error there is recorded
        // in context_->error.
        avio_flush(context_);
        int error = context_->error;
        const int descriptor = descriptor_;
        // The descriptor is cleared before any check, so the destructor never closes it a second
        // time, whether or not close() throws.
        descriptor_ = -1;
        // fsync is skipped once an error is known, and close still runs. An EINTR from close is
        // not reported.
        if (error >= 0 && ::fsync(descriptor) != 0) error = AVERROR(errno);
        if (::close(descriptor) != 0 && errno != EINTR && error >= 0) error = AVERROR(errno);
        // The first error wins: a flush error hides fsync and close errors, and an fsync error
        // hides a close error.
        if (error < 0) fail(kEncodeFailed, "Could not write " + path_.string(), error);
    }

private:
    // Writes go to position_ rather than the descriptor's own offset, so seek() only has to move
    // position_. Short writes loop until every byte is out, EINTR retries, and a zero-byte write
    // becomes EIO so the loop cannot spin.
    static int writePacket(void* opaque, std::uint8_t* bytes, int size) {
        auto& self = *static_cast<FileOutput*>(opaque);
        int done = 0;
        while (done < size) {
            ssize_t written = ::pwrite(self.descriptor_, bytes + done, static_cast<std::size_t>(size - done),
                                       static_cast<off_t>(self.position_));
            if (written < 0) {
                if (errno == EINTR) continue;
                return AVERROR(errno);
            }
            if (written == 0) return AVERROR(EIO);
            done += static_cast<int>(written);
            self.position_ += written;
        }
        // size_ is the furthest byte ever written, which AVSEEK_SIZE reports and SEEK_END counts
        // from; rewriting the start after 1000 bytes leaves it at 1000.
        self.size_ = std::max(self.size_, self.position_);
        return size;
    }

    static std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
        auto& self = *static_cast<FileOutput*>(opaque);
        // AVSEEK_FORCE has no meaning for a plain descriptor, so it is masked off before the
        // switch.
        switch (whence & ~AVSEEK_FORCE) {
        // AVSEEK_SIZE asks for the size without moving the position.
        case AVSEEK_SIZE: return self.size_;
        case SEEK_SET: self.position_ = offset; break;
        case SEEK_CUR: self.position_ += offset; break;
        case SEEK_END: self.position_ = self.size_ + offset; break;
        default: return AVERROR(EINVAL);
        }
        return self.position_;
    }

    std::filesystem::path path_;
    int descriptor_ = -1;
    AVIOContext* context_ = nullptr;
    std::int64_t position_ = 0;
    std::int64_t size_ = 0;
};

// AAC keeps the rate when the encoder lists it.
int aacRate(const AVCodec* codec, int rate) {
    // An encoder that lists no rates takes any rate. Otherwise a listed 44100 is kept, and an
    // unlisted rate falls back to 48000, which the resampler then produces.
    if (!codec->supported_samplerates) return rate;
    for (const int* r = codec->supported_samplerates; *r; ++r) {
        if (*r == rate) return rate;
    }
    return 48000;
}

class M4AEncoder final : public AudioEncoder {
public:
    M4AEncoder(const std::filesystem::path& path, const AudioEncoderSettings& settings);
    ~M4AEncoder() override;

    void write(std::span<const float* const> channels, std::int64_t frameCount) override;
    void writeInterleaved(const float* samples, std::int64_t frameCount) override;
    void finish() override;

private:
    // avformat_free_context leaves pb alone, and FileOutput owns and frees pb.
    struct OutputDeleter {
        void operator()(AVFormatContext* context) const { avformat_free_context(context); }
    };

    void checkWritable() const;
    // Fills the staging frame from `source`, sending each full frame to the encoder.
    // Access(c, i) is sample i of channel c.
    template <class Access>
    void append(std::int64_t frameCount, Access access);
    void appendPlanar(const float* const* channels, std::int64_t frameCount);
    void resampleAndAppend(std::int64_t frameCount);
    void sendStagedFrame();
    void encode(const AVFrame* frame);
    void writeHeader(bool empty);
    void finishOrThrow();

    std::filesystem::path path_;
    int inputChannels_ = 0;
    int outputChannels_ = 0;
    AVSampleFormat sampleFormat_ = AV_SAMPLE_FMT_NONE;
    float scale_ = 0;  // integer formats: 2^(bits - 1)
    int shift_ = 0;    // 24-bit samples sit in the top of 32-bit words
    std::unique_ptr<FileOutput> file_;
    std::unique_ptr<AVFormatContext, OutputDeleter> output_;
    AVStream* stream_ = nullptr;
    CodecContextPtr codec_;
    FramePtr frame_;
    PacketPtr packet_;
    // Samples copied into frame_ but not yet sent. Between calls it stays below
    // frame_->nb_samples, because a full frame is sent at once.
    int staged_ = 0;
    // pts of the next frame in samples at the output rate, which is also the codec's time base.
    std::int64_t nextPts_ = 0;
    std::unique_ptr<AudioResampler> resampler_;
    std::vector<std::vector<float>> resampleInput_;
    std::vector<std::vector<float>> resampleOutput_;
    std::vector<const float*> resampleInputPointers_;
    std::vector<float*> resampleInputMutable_;
    std::vector<float*> resampleOutputPointers_;
    // finished_ is set by the first finish() call even if it throws. failed_ marks an error after
    // which the file cannot be completed. checkWritable refuses writes on either flag.
    bool headerWritten_ = false;
    bool finished_ = false;
    bool failed_ = false;

    static constexpr std::int64_t kResampleBlock = 4096;
};

M4AEncoder::M4AEncoder(const std::filesystem::path& path, const AudioEncoderSettings& settings) : path_(path) {
    silenceFFmpegLog();
    // The rate must fit an int before lround; 44100.0 becomes 44100.
    if (!std::isfinite(settings.sampleRate) || settings.sampleRate < 1 || settings.sampleRate > INT_MAX) {
        throw MediaError(MediaError::Kind::invalidArgument, "Unsupported sample rate for encoding");
    }
    if (settings.channelCount < 1 || settings.channelCount > 64) {
        throw MediaError(MediaError::Kind::invalidArgument, "Unsupported channel count for encoding");
    }
    const int inputRate = static_cast<int>(std::lround(settings.sampleRate));
    inputChannels_ = static_cast<int>(settings.channelCount);

    const bool alac = settings.codec == AudioCodec::alac;
    const AVCodec* codec = avcodec_find_encoder(alac ? AV_CODEC_ID_ALAC : AV_CODEC_ID_AAC);
    if (!codec) {
        throw MediaError(MediaError::Kind::unsupportedCodec, alac ? "No ALAC encoder" : "No AAC encoder");
    }

    int outputRate = inputRate;
    outputChannels_ = inputChannels_;
    codec_.reset(avcodec_alloc_context3(codec));
    if (!codec_) throw MediaError(kEncodeFailed, "Out of memory");
    if (alac) {
        // ALAC keeps the input rate and channel count, so no resampler is ever made for it.
        if (inputChannels_ > 8) {
            throw MediaError(MediaError::Kind::invalidArgument, "ALAC holds at most 8 channels");
        }
        // Any depth over 16 is stored as 24-bit. bitsPerSample 20 gives S32P samples scaled by
        // 2^23 and shifted left 8, so the 24 significant bits sit in the top of each 32-bit word.
        const bool wide = settings.bitsPerSample > 16;
        sampleFormat_ = wide ? AV_SAMPLE_FMT_S32P : AV_SAMPLE_FMT_S16P;
        codec_->bits_per_raw_sample = wide ? 24 : 16;
        scale_ = wide ? 8388608.0f : 32768.0f;
        shift_ = wide ? 8 : 0;
    } else {
        sampleFormat_ = AV_SAMPLE_FMT_FLTP;
        outputRate = aacRate(codec, inputRate);
        // AAC output is at most stereo. Six input channels become 2, and with bitRate 0 the rate
        // is 96000 × 2 = 192000 b/s.
        outputChannels_ = std::min(inputChannels_, 2);
        codec_->bit_rate = settings.bitRate > 0 ? settings.bitRate : 96000 * outputChannels_;
    }
    codec_->sample_fmt = sampleFormat_;
    codec_->sample_rate = outputRate;
    codec_->ch_layout = defaultLayout(outputChannels_);
    // A time base of one sample makes pts a plain sample count, which nextPts_ relies on.
    codec_->time_base = AVRational{1, outputRate};

    AVFormatContext* rawOutput = nullptr;
    if (int code = avformat_alloc_output_context2(&rawOutput, nullptr, "ipod", path.c_str()); code < 0) {
        fail(kEncodeFailed, "Could not prepare " + path.string(), code);
    }
    output_.reset(rawOutput);
    // The flag must be set before avcodec_open2 so the encoder puts its setup into extradata for
    // the container.
    if (rawOutput->oformat->flags & AVFMT_GLOBALHEADER) codec_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (int code = avcodec_open2(codec_.get(), codec, nullptr); code < 0) {
        fail(MediaError::Kind::unsupportedCodec, "Could not start the encoder for " + path.string(), code);
    }
    // The stream is added after the encoder opens, so codecpar receives what opening filled in,
    // such as extradata.
    stream_ = avformat_new_stream(rawOutput, nullptr);
    if (!stream_) throw MediaError(kEncodeFailed, "Out of memory");
    stream_->time_base = codec_->time_base;
    if (int code = avcodec_parameters_from_context(stream_->codecpar, codec_.get()); code < 0) {
        fail(kEncodeFailed, "Could not describe the audio of " + path.string(), code);
    }
    // Failures before this line leave whatever is at the path untouched; from here on the file
    // exists.
    file_ = std::make_unique<FileOutput>(path);
    rawOutput->pb = file_->context();
    // CUSTOM_IO marks pb as the caller's, so freeing the output context leaves it to FileOutput.
    rawOutput->flags |= AVFMT_FLAG_CUSTOM_IO;

    frame_ = makeFrame();
    packet_ = makePacket();
    frame_->format = sampleFormat_;
    frame_->sample_rate = outputRate;
    // The staging frame is the encoder's fixed frame size, or 4096 samples when the encoder fixes
    // none. append() fills exactly this many samples before sending.
    frame_->nb_samples = codec_->frame_size > 0 ? codec_->frame_size : 4096;
    if (int code = av_channel_layout_copy(&frame_->ch_layout, &codec_->ch_layout); code < 0) {
        fail(kEncodeFailed, "Out of memory", code);
    }
    if (int code = av_frame_get_buffer(frame_.get(), 0); code < 0) fail(kEncodeFailed, "Out of memory", code);

    // Only AAC can reach this. A mono or stereo input at a listed rate needs no resampler.
    if (outputRate != inputRate || outputChannels_ != inputChannels_) {
        resampler_ = std::make_unique<AudioResampler>(inputRate, inputChannels_, outputRate, outputChannels_);
        resampleInput_.assign(static_cast<std::size_t>(inputChannels_), std::vector<float>(kResampleBlock));
        // Output buffers get maxOutputFrames(4096) plus one more block. The end-of-stream flush in
        // finishOrThrow writes into these same buffers.
        const auto room = static_cast<std::size_t>(resampler_->maxOutputFrames(kResampleBlock) + kResampleBlock);
        resampleOutput_.assign(static_cast<std::size_t>(outputChannels_), std::vector<float>(room));
        // Both input-pointer vectors view the same storage: the const one is passed to convert(),
        // and the writable one is used by the copy loops.
        for (auto& channel : resampleInput_) {
            resampleInputPointers_.push_back(channel.data());
            resampleInputMutable_.push_back(channel.data());
        }
        for (auto& channel : resampleOutput_) resampleOutputPointers_.push_back(channel.data());
    }
}

M4AEncoder::~M4AEncoder() {
    // finish() sets finished_ before doing any work, so a finish() that already ran or threw is
    // not repeated here.
    if (!finished_) {
        try {
            finish();
        } catch (...) {
            // An abandoned file is completed as far as it goes; nobody is left to tell.
        }
    }
}

void M4AEncoder::checkWritable() const {
    if (finished_) throw MediaError(kEncodeFailed, "The encoder of " + path_.string() + " is finished");
    if (failed_) throw MediaError(kEncodeFailed, "The encoder of " + path_.string() + " failed earlier");
}

template <class Access>
void M4AEncoder::append(std::int64_t frameCount, Access access) {
    // Each pass copies at most the room left in the frame. With capacity 1024, staged_ 1000 and
    // 100 new frames, 24 go in and the frame is sent, then the other 76 start a fresh frame.
    const int capacity = frame_->nb_samples;
    std::int64_t done = 0;
    while (done < frameCount) {
        if (staged_ == 0) {
            // Only an empty frame is made writable. The encoder may still reference the buffer
            // sent last, and this gives a private buffer before it is overwritten.
            if (int code = av_frame_make_writable(frame_.get()); code < 0) {
                failed_ = true;
                fail(kEncodeFailed, "Out of memory", code);
            }
        }
        const int n = static_cast<int>(std::min<std::int64_t>(frameCount - done, capacity - staged_));
        for (int c = 0; c < outputChannels_; ++c) {
            std::uint8_t* plane = frame_->extended_data[c];
            if (sampleFormat_ == AV_SAMPLE_FMT_S16P) {
                auto* out = reinterpret_cast<std::int16_t*>(plane) + staged_;
                for (int i = 0; i < n; ++i) out[i] = quantize<std::int16_t>(access(c, done + i), scale_);
            } else if (sampleFormat_ == AV_SAMPLE_FMT_S32P) {
                auto* out = reinterpret_cast<std::int32_t*>(plane) + staged_;
                for (int i = 0; i < n; ++i) {
                    // The shift is done on the unsigned value so negative samples shift without
                    // signed rules; -1 becomes 0xFFFFFF00, which reads back as -256.
                    out[i] = static_cast<std::int32_t>(
                        static_cast<std::uint32_t>(quantize<std::int32_t>(access(c, done + i), scale_)) << shift_);
                }
            } else {
                auto* out = reinterpret_cast<float*>(plane) + staged_;
                // The AAC path passes floats through unscaled; only non-finite samples become 0.
                for (int i = 0; i < n; ++i) out[i] = finiteOrZero(access(c, done + i));
            }
        }
        staged_ += n;
        done += n;
        if (staged_ == capacity) sendStagedFrame();
    }
}

void M4AEncoder::appendPlanar(const float* const* channels, std::int64_t frameCount) {
    append(frameCount, [channels](int c, std::int64_t i) { return channels[c][i]; });
}

void M4AEncoder::resampleAndAppend(std::int64_t frameCount) {
    // Converted frames go through the same staging as direct input, so frame sizes and pts stay
    // continuous across both paths.
    std::int64_t produced = resampler_->convert(resampleInputPointers_, frameCount, resampleOutputPointers_);
    appendPlanar(resampleOutputPointers_.data(), produced);
}

void M4AEncoder::write(std::span<const float* const> channels, std::int64_t frameCount) {
    checkWritable();
    // A frameCount of 0 is accepted and writes nothing.
    if (static_cast<int>(channels.size()) != inputChannels_ || frameCount < 0) {
        throw MediaError(MediaError::Kind::invalidArgument, "Wrong channel buffers for the encoder");
    }
    if (!resampler_) {
        appendPlanar(channels.data(), frameCount);
        return;
    }
    // Input is copied into the resampler's own buffers in blocks of at most kResampleBlock, with
    // non-finite values zeroed before they reach the filter: 10000 frames go as 4096, 4096 and
    // 1808.
    for (std::int64_t at = 0; at < frameCount; at += kResampleBlock) {
        const std::int64_t n = std::min(kResampleBlock, frameCount - at);
        for (int c = 0; c < inputChannels_; ++c) {
            for (std::int64_t i = 0; i < n; ++i) resampleInputMutable_[c][i] = finiteOrZero(channels[c][at + i]);
        }
        resampleAndAppend(n);
    }
}

void M4AEncoder::writeInterleaved(const float* samples, std::int64_t frameCount) {
    checkWritable();
    if (frameCount < 0) throw MediaError(MediaError::Kind::invalidArgument, "Negative frame count");
    const int stride = inputChannels_;
    if (!resampler_) {
        // Without resampling, the lambda reads channel c of frame i at i × channel count + c, so
        // nothing is copied.
        append(frameCount, [samples, stride](int c, std::int64_t i) { return samples[i * stride + c]; });
        return;
    }
    for (std::int64_t at = 0; at < frameCount; at += kResampleBlock) {
        const std::int64_t n = std::min(kResampleBlock, frameCount - at);
        for (std::int64_t i = 0; i < n; ++i) {
            for (int c = 0; c < stride; ++c) resampleInputMutable_[c][i] = finiteOrZero(samples[(at + i) * stride + c]);
        }
        resampleAndAppend(n);
    }
}

void M4AEncoder::sendStagedFrame() {
    const int capacity = frame_->nb_samples;
    // nb_samples is lowered to the staged count so a short last frame is sent as it is. It is then
    // restored to the buffer's capacity, on the error path too, because append() sizes its copies
    // by it.
    frame_->nb_samples = staged_;
    frame_->pts = nextPts_;
    // pts advances by the samples sent: frames of 1024 get pts 0, 1024, 2048.
    nextPts_ += staged_;
    staged_ = 0;
    try {
        encode(frame_.get());
    } catch (...) {
        frame_->nb_samples = capacity;
        throw;
    }
    frame_->nb_samples = capacity;
}

// Written with the first packet: only then is it known whether the file holds audio.
// The muxer leaves a track without samples out of the index, so an empty file gets an
// index of its own (the fragmented layout's), in which the track is kept.
void M4AEncoder::writeHeader(bool empty) {
    AVDictionary* options = nullptr;
    if (empty) av_dict_set(&options, "movflags", "empty_moov", 0);
    // avformat_write_header takes the options it recognises and leaves the rest in the dictionary,
    // which is freed either way.
    int code = avformat_write_header(output_.get(), &options);
    av_dict_free(&options);
    if (code < 0) {
        failed_ = true;
        fail(kEncodeFailed, "Could not write the header of " + path_.string(), code);
    }
    headerWritten_ = true;
}

void M4AEncoder::encode(const AVFrame* frame) {
    // A null frame starts draining; the loop then collects the remaining packets until
    // AVERROR_EOF.
    if (int code = avcodec_send_frame(codec_.get(), frame); code < 0) {
        failed_ = true;
        fail(kEncodeFailed, "Could not encode the audio of " + path_.string(), code);
    }
    for (;;) {
        int code = avcodec_receive_packet(codec_.get(), packet_.get());
        // EAGAIN means the encoder wants more input. Both it and EOF end this call normally.
        if (code == AVERROR(EAGAIN) || code == AVERROR_EOF) return;
        if (code < 0) {
            failed_ = true;
            fail(kEncodeFailed, "Could not encode the audio of " + path_.string(), code);
        }
        if (!headerWritten_) writeHeader(false);
        // The muxer may set its own stream time base when the header is written, which is why
        // rescaling follows writeHeader.
        av_packet_rescale_ts(packet_.get(), codec_->time_base, stream_->time_base);
        packet_->stream_index = stream_->index;
        code = av_write_frame(output_.get(), packet_.get());
        av_packet_unref(packet_.get());
        // pb->error is checked as well, because a failed pwrite is recorded in the I/O context and
        // need not surface through av_write_frame's result.
        if (code < 0 || output_->pb->error < 0) {
            failed_ = true;
            fail(kEncodeFailed, "Could not write " + path_.string(), code < 0 ? code : output_->pb->error);
        }
    }
}

void M4AEncoder::finishOrThrow() {
    // A failed encoder is not drained; finish() then discards the output context and closes the
    // file.
    if (failed_) throw MediaError(kEncodeFailed, "Could not complete " + path_.string() + " after a failed write");
    if (resampler_) {
        // The resampler's delayed tail must be appended before the staged frame is sent, so those
        // samples join the last frames.
        std::int64_t produced = resampler_->convert({}, 0, resampleOutputPointers_);
        appendPlanar(resampleOutputPointers_.data(), produced);
    }
    if (staged_ > 0) sendStagedFrame();
    // Order matters: draining may write the header with its first packet, so only an encoder that
    // produced nothing reaches the empty-file header. The trailer comes next, and the fsync and
    // close come last.
    encode(nullptr);
    if (!headerWritten_) writeHeader(true);
    if (int code = av_write_trailer(output_.get()); code < 0) {
        fail(kEncodeFailed, "Could not complete " + path_.string(), code);
    }
    // close() is where a delayed write error surfaces, so finishing without a throw means flush,
    // fsync and close all succeeded.
    file_->close();
}

void M4AEncoder::finish() {
    if (finished_) return;
    // finished_ is set first, so a second call or the destructor does nothing even when this call
    // throws.
    finished_ = true;
    try {
        finishOrThrow();
    } catch (...) {
        failed_ = true;
        // The output context is freed before the FileOutput, because its pb points into the
        // FileOutput.
        output_.reset();
        file_.reset();  // closes the file if it is still open
        throw;
    }
    output_.reset();
    file_.reset();
}

}  // namespace

// This matches AudioEncoderFactory's signature; the concrete class stays private to this file.
std::unique_ptr<AudioEncoder> makeM4AEncoder(const std::filesystem::path& path, const AudioEncoderSettings& settings) {
    return std::make_unique<M4AEncoder>(path, settings);
}

}  // namespace host
