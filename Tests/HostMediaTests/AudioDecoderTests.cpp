/*
 * Tests AudioDecoder against files whose samples are known exactly. The fixture turns one 16-bit
 * stereo sine into planar floats and writes it both as PCM WAV and as ALAC in an m4a. `readAll`
 * drains a decoder in fixed chunks, so tests can check the chunk sizes, exact sample values after
 * seeks, and that the reported frame count equals what is actually delivered. The same count rule
 * is checked on lossy, truncated and mid-frame-cut files. Unreadable inputs must fail with a
 * MediaError of the right kind.
 */
#include "Host/Media/AudioDecoder.hpp"
#include "Host/Media/AudioEncoder.hpp"

#include "MediaTestSupport.hpp"
#include "Support/FloatWaveFile.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <vector>

namespace {
namespace KESTOVY_UNITY_ID {

using host::AudioDecoder;
using host::MediaError;
using kestovy::test::TempDirectory;

constexpr int kRate = 48000;
constexpr int kChannels = 2;
constexpr std::int64_t kFrames = 10000;

// Reads everything from the decoder's position on, in chunks of `chunk` frames.
std::vector<std::vector<float>> readAll(AudioDecoder& decoder, std::int64_t chunk,
                                        std::vector<std::int64_t>* chunkSizes = nullptr) {
    // Reads into one buffer per channel and appends only the n frames each read reports. The loop
    // ends on the first read that returns 0, so a short read in mid-stream still continues.
    const auto channels = static_cast<std::size_t>(decoder.info().channelCount);
    std::vector<std::vector<float>> result(channels);
    std::vector<std::vector<float>> buffer(channels, std::vector<float>(static_cast<std::size_t>(chunk)));
    std::vector<float*> pointers;
    for (auto& b : buffer) pointers.push_back(b.data());
    for (;;) {
        std::int64_t n = decoder.read(pointers, chunk);
        if (n == 0) break;
        if (chunkSizes) chunkSizes->push_back(n);
        for (std::size_t c = 0; c < channels; ++c) result[c].insert(result[c].end(), buffer[c].begin(), buffer[c].begin() + n);
    }
    return result;
}

class AudioDecoderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Dividing int16 by 32768 is exact in float, so these values can be compared with ==
        // against both decoders.
        samples = kestovy::test::sineInt16(kRate, kChannels, kFrames);
        expected.assign(kChannels, {});
        for (std::int64_t i = 0; i < kFrames; ++i) {
            for (int c = 0; c < kChannels; ++c) {
                expected[static_cast<std::size_t>(c)].push_back(samples[static_cast<std::size_t>(i * kChannels + c)] / 32768.0f);
            }
        }
        wav = folder / "tone.wav";
        kestovy::test::writePCM16WAV(wav, kRate, kChannels, samples);
        alac = folder / "tone.m4a";
        // ALAC is lossless, so encoding the 16-bit-exact floats and decoding them should give back
        // exactly the same values.
        auto encoder = host::makeM4AEncoder(alac, {host::AudioCodec::alac, kRate, kChannels, 16, 0});
        std::vector<const float*> pointers{expected[0].data(), expected[1].data()};
        encoder->write(pointers, kFrames);
        encoder->finish();
    }

    TempDirectory folder;
    std::vector<std::int16_t> samples;
    std::vector<std::vector<float>> expected;
    std::filesystem::path wav;
    std::filesystem::path alac;
};

TEST_F(AudioDecoderTest, DescribesAndReadsPCMAndALACExactlyInChunks) {
    struct Case {
        std::filesystem::path path;
        const char* codec;
        std::int64_t bits;
    };
    for (const Case& c : {Case{wav, "pcm_s16le", 16}, Case{alac, "alac", 0}}) {
        SCOPED_TRACE(c.codec);
        AudioDecoder decoder(c.path);
        const host::AudioStreamInfo& info = decoder.info();
        EXPECT_EQ(info.sampleRate, kRate);
        EXPECT_EQ(info.channelCount, kChannels);
        EXPECT_EQ(info.frameCount, kFrames);
        EXPECT_EQ(info.codecName, c.codec);
        EXPECT_EQ(info.bitsPerSample, c.bits);
        std::vector<std::int64_t> sizes;
        EXPECT_EQ(readAll(decoder, 4096, &sizes), expected);
        // 10,000 frames in chunks of 4,096 split as 4,096 + 4,096 + 1,808, with the last read
        // shorter and the next one returning 0.
        EXPECT_EQ(sizes, (std::vector<std::int64_t>{4096, 4096, 1808}));
        EXPECT_EQ(decoder.position(), kFrames);
    }
}

TEST_F(AudioDecoderTest, SeeksToTheExactSample) {
    // The targets straddle the 4,096-frame chunk edges (4095, 4096, 4097, 8191), go backwards (to
    // 0, 1 and 200), and reach the last frame, 9999.
    const std::vector<std::int64_t> targets{7000, 1, 4095, 4096, 4097, 0, 9999, 200, 8191, 5000};
    for (const auto& path : {wav, alac}) {
        SCOPED_TRACE(path.filename().string());
        AudioDecoder decoder(path);
        for (std::int64_t target : targets) {
            SCOPED_TRACE(target);
            decoder.seek(target);
            EXPECT_EQ(decoder.position(), target);
            std::vector<float> left(300), right(300);
            std::vector<float*> pointers{left.data(), right.data()};
            std::int64_t n = decoder.read(pointers, 300);
            // Near the end fewer frames come back: from 9999 only one frame is left.
            ASSERT_EQ(n, std::min<std::int64_t>(300, kFrames - target));
            for (std::int64_t i = 0; i < n; ++i) {
                ASSERT_EQ(left[static_cast<std::size_t>(i)], expected[0][static_cast<std::size_t>(target + i)]) << i;
                ASSERT_EQ(right[static_cast<std::size_t>(i)], expected[1][static_cast<std::size_t>(target + i)]) << i;
            }
        }
        // Seeking to or past the end is allowed and reads nothing, but a negative position throws.
        for (std::int64_t atOrPastEnd : {kFrames, kFrames + 5000}) {
            decoder.seek(atOrPastEnd);
            std::vector<float> left(10), right(10);
            std::vector<float*> pointers{left.data(), right.data()};
            EXPECT_EQ(decoder.read(pointers, 10), 0);
        }
        EXPECT_THROW(decoder.seek(-1), MediaError);
    }
}

TEST_F(AudioDecoderTest, CountsWhatALossyOrTruncatedFileReallyDelivers) {
    auto aac = folder / "tone.aac.m4a";
    {
        auto encoder = host::makeM4AEncoder(aac, {host::AudioCodec::aac, kRate, kChannels, 16, 0});
        std::vector<const float*> pointers{expected[0].data(), expected[1].data()};
        encoder->write(pointers, kFrames);
        encoder->finish();
    }
    // A WAV header that promises 10,000 frames over a file that holds 5,000.
    auto truncated = folder / "truncated.wav";
    std::filesystem::copy_file(wav, truncated);
    // Keeps the 44-byte header plus 5,000 frames of 2 channels × 2 bytes, so the header still
    // claims 10,000 frames.
    std::filesystem::resize_file(truncated, 44 + 5000 * 4);

    for (const auto& path : {aac, truncated}) {
        SCOPED_TRACE(path.filename().string());
        AudioDecoder decoder(path);
        auto all = readAll(decoder, 1000);
        // The reported frame count must match what the read loop really returns, not the header or
        // encoder's claim.
        EXPECT_EQ(decoder.info().frameCount, static_cast<std::int64_t>(all[0].size()));
        EXPECT_GT(decoder.info().frameCount, 0);
    }
    EXPECT_EQ(AudioDecoder(truncated).info().frameCount, 5000);
}

// A recording cut short by a crash or a full disk ends part-way through a frame; when
// the cut leaves less than one frame in the last packet the decoder refuses that packet.
// The file reads, and counts, to its last whole frame.
TEST(AudioDecoderTruncation, AFileCutMidFrameReadsToItsLastWholeFrame) {
    TempDirectory folder;
    const auto value = [](std::int64_t frame, int channel) {
        return static_cast<float>(frame % 500) / 1000.0f - static_cast<float>(channel) / 4.0f;
    };
    struct Case {
        const char* name;
        bool caf;
        std::uint16_t channels;
        std::int64_t headerBytes;
        std::int64_t dataBytes;  // kept after the header
    };
    // Both containers hand PCM out in packets of 4,096 bytes.
    const Case cases[] = {
        {"float-mono.wav", false, 1, 44, 4096 * 2 + 1},
        {"float-mono-3.wav", false, 1, 44, 4096 * 2 + 3},
        {"float-stereo.wav", false, 2, 44, 4096 * 3 + 5},
        {"float-stereo-more.wav", false, 2, 44, 4096 * 3 + 8 + 7},
        {"float-stereo.caf", true, 2, 68, 4096 * 2 + 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = folder / c.name;
        if (c.caf) {
            kestovy::test::writeFloatCaf(path, 8000, c.channels, 20000, value);
        } else {
            kestovy::test::writeFloatWave(path, 8000, c.channels, 20000, value);
        }
        std::filesystem::resize_file(path, static_cast<std::uintmax_t>(c.headerBytes + c.dataBytes));
        // Float32 samples take 4 bytes per channel, so a trailing partial frame is dropped. For
        // example, stereo 4096 × 3 + 5 = 12,293 bytes gives 1,536 whole frames, and 4096 × 3 + 15
        // gives 1,537.
        const std::int64_t whole = c.dataBytes / (4 * c.channels);
        AudioDecoder decoder(path);
        EXPECT_EQ(decoder.info().frameCount, whole);
        const auto all = readAll(decoder, 1000);
        ASSERT_EQ(static_cast<std::int64_t>(all[0].size()), whole);
        for (int channel = 0; channel < c.channels; ++channel) {
            EXPECT_EQ(all[static_cast<std::size_t>(channel)].back(), value(whole - 1, channel));
        }
        // Seeking 10 frames before the last whole frame must read exactly those 10, which shows
        // seeks also stop at the whole-frame end.
        decoder.seek(whole - 10);
        EXPECT_EQ(static_cast<std::int64_t>(readAll(decoder, 1000)[0].size()), 10);
    }
}

TEST(AudioDecoderLength, LossyLengthsFromTheContainerEqualAFullDecode) {
    TempDirectory folder;
    // Lengths that are no multiple of any codec's frame, so the last packet is partial.
    struct Source {
        int rate;
        int channels;
        std::int64_t frames;
    };
    // The name depends only on rate and channels, so sources that share both overwrite the same
    // WAV. This works because each `encoded` call writes it and ffmpeg reads it at once, and the
    // braced list builds its elements in order.
    const auto sourceWAV = [&](const Source& source) {
        const auto path = folder / ("source-" + std::to_string(source.rate) + "-" + std::to_string(source.channels) + ".wav");
        kestovy::test::writePCM16WAV(path, source.rate, source.channels,
                                     kestovy::test::sineInt16(source.rate, source.channels, source.frames));
        return path;
    };
    const auto exported = [&](const Source& source, const std::string& name) {
        const auto path = folder / name;
        const auto samples = kestovy::test::sineInt16(source.rate, source.channels, source.frames);
        std::vector<std::vector<float>> planes(static_cast<std::size_t>(source.channels));
        // Interleaved samples are split by index modulo channel count into the planar buffers the
        // encoder takes.
        for (std::size_t i = 0; i < samples.size(); ++i) {
            planes[i % planes.size()].push_back(samples[i] / 32768.0f);
        }
        std::vector<const float*> pointers;
        for (const auto& plane : planes) pointers.push_back(plane.data());
        auto encoder = host::makeM4AEncoder(path, {host::AudioCodec::aac, static_cast<double>(source.rate), source.channels, 16, 0});
        encoder->write(pointers, source.frames);
        encoder->finish();
        return path;
    };
    const auto encoded = [&](const Source& source, const std::string& options, const std::string& name) {
        const auto path = folder / name;
        // Paths are single-quoted for the shell. The -nostdin option stops ffmpeg from reading the
        // test's standard input.
        kestovy::test::runCommand("ffmpeg -nostdin -v error -y -i '" + sourceWAV(source).string() + "' " + options
                                  + " '" + path.string() + "'");
        return path;
    };
    const std::vector<std::filesystem::path> files = {
        exported({48000, 2, 48000 * 2 + 123}, "ours-48k-stereo.m4a"),
        exported({44100, 1, 44100 + 7}, "ours-44k-mono.m4a"),
        encoded({44100, 1, 44100 * 2 + 5}, "-c:a aac", "ffmpeg-44k-mono.m4a"),
        encoded({48000, 2, 48000 + 999}, "-c:a aac", "ffmpeg-48k-stereo.m4a"),
        encoded({48000, 2, 48000 + 999}, "-c:a aac -use_editlist 0", "ffmpeg-48k-stereo-no-edit-list.m4a"),
        encoded({44100, 2, 44100 + 1}, "-c:a aac -use_editlist 0", "ffmpeg-44k-stereo-no-edit-list.m4a"),
        encoded({44100, 2, 44100 * 3 + 17}, "-c:a aac", "ffmpeg-44k-stereo.aac"),
        encoded({44100, 2, 44100 * 2 + 333}, "-c:a libmp3lame", "lame-44k-stereo.mp3"),
        encoded({48000, 1, 48000 + 77}, "-c:a libmp3lame", "lame-48k-mono.mp3"),
        encoded({48000, 2, 48000 * 2 + 61}, "-c:a libopus", "opus-48k-stereo.opus"),
        encoded({48000, 1, 48000 + 5}, "-c:a libopus -frame_duration 60", "opus-48k-mono.opus"),
    };
    for (const auto& path : files) {
        SCOPED_TRACE(path.filename().string());
        AudioDecoder decoder(path);
        const std::int64_t counted = decoder.info().frameCount;
        EXPECT_EQ(counted, static_cast<std::int64_t>(readAll(decoder, 4096)[0].size()));
        EXPECT_GT(counted, 0);
    }
}

TEST_F(AudioDecoderTest, RefusesWhatItCannotRead) {
    auto garbage = folder / "garbage.m4a";
    {
        std::ofstream out(garbage, std::ios::binary);
        for (int i = 0; i < 4096; ++i) out.put(static_cast<char>((i * 7919) & 0xff));
    }
    auto empty = folder / "empty.wav";
    std::ofstream(empty).close();
    auto halfALAC = folder / "half.m4a";  // the index sits at the end, so half a file has none
    std::filesystem::copy_file(alac, halfALAC);
    std::filesystem::resize_file(halfALAC, std::filesystem::file_size(alac) / 2);
    auto fifo = folder / "fifo.wav";  // would block a reader that opened it
    // If the decoder opened this FIFO it would block, because no writer exists, so this case must
    // be refused before any read.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto video = folder / "video.mp4";
    kestovy::test::runCommand("ffmpeg -nostdin -v error -f lavfi -i color=c=black:s=16x16:d=0.2 -c:v mpeg4 '" +
                              video.string() + "'");

    struct Case {
        std::filesystem::path path;
        MediaError::Kind kind;
    };
    // Every case must fail with cannotOpen, except the video, which opens but has no audio and
    // fails with noAudioStream.
    for (const Case& c : {Case{folder / "missing.wav", MediaError::Kind::cannotOpen},
                          Case{garbage, MediaError::Kind::cannotOpen},
                          Case{empty, MediaError::Kind::cannotOpen},
                          Case{halfALAC, MediaError::Kind::cannotOpen},
                          Case{folder.path(), MediaError::Kind::cannotOpen},
                          Case{fifo, MediaError::Kind::cannotOpen},
                          Case{video, MediaError::Kind::noAudioStream}}) {
        SCOPED_TRACE(c.path.filename().string());
        try {
            AudioDecoder decoder(c.path);
            ADD_FAILURE() << "opened";
        } catch (const MediaError& error) {
            EXPECT_EQ(error.kind(), c.kind) << error.what();
        }
    }
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
