/*
 * Exercises the M4A encoder end to end. Float samples go in through makeM4AEncoder's write or
 * writeInterleaved, and finish closes the file. The result is then checked by ffprobe and ffmpeg
 * through the shared media helpers, or read back with host::AudioDecoder. ALAC cases check exact
 * sample values at 16 and 24 bits, and AAC cases check the stored rate, channel count and length.
 * The other cases cover errors, an encoder destroyed without finish, and a file with no samples.
 */
#include "Host/Media/AudioDecoder.hpp"
#include "Host/Media/AudioEncoder.hpp"

#include "MediaTestSupport.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <cmath>
#include <limits>
#include <vector>

namespace {
namespace KESTOVY_UNITY_ID {

using host::AudioCodec;
using host::AudioEncoderSettings;
using host::MediaError;
using kestovy::test::TempDirectory;

// Splits interleaved samples into one float vector per channel: sample i goes to channel i %
// channels and is divided by scale. With scale 32768, each integer k becomes exactly k / 32768,
// which the encoder's quantizer maps back to k. A trailing partial frame still lands in the lower
// channels, leaving the vectors of unequal length.
std::vector<std::vector<float>> planarFloats(const std::vector<std::int16_t>& interleaved, int channels, float scale) {
    std::vector<std::vector<float>> planar(static_cast<std::size_t>(channels));
    for (std::size_t i = 0; i < interleaved.size(); ++i) planar[i % static_cast<std::size_t>(channels)].push_back(interleaved[i] / scale);
    return planar;
}

// Collects each channel's data pointer in order; the pointers stay valid only while planar lives
// and no channel vector is resized.
std::vector<const float*> pointersOf(const std::vector<std::vector<float>>& planar) {
    std::vector<const float*> pointers;
    for (const auto& channel : planar) pointers.push_back(channel.data());
    return pointers;
}

TEST(M4AEncoderTest, TenSecondsOfStereoALACDecodeToTheSameIntegers) {
    TempDirectory folder;
    auto path = folder / "tone.m4a";
    // Ten seconds of a two-channel sine at 48 kHz is 480000 frames, and its amplitude of 0.5 keeps
    // every sample away from the clipping limits.
    auto samples = kestovy::test::sineInt16(48000, 2, 480000);
    auto planar = planarFloats(samples, 2, 32768.0f);
    auto encoder = host::makeM4AEncoder(path, {AudioCodec::alac, 48000, 2, 16, 0});
    // Uneven pieces, so frames of the encoder straddle the caller's buffers.
    std::int64_t at = 0;
    // These pieces total 116922 frames; at counts the frames of each channel handed over so far
    // and offsets both channel pointers by it.
    for (std::int64_t piece : {480, 4096, 1, 100000, 12345}) {
        std::vector<const float*> pointers{planar[0].data() + at, planar[1].data() + at};
        encoder->write(pointers, piece);
        at += piece;
    }
    std::vector<const float*> rest{planar[0].data() + at, planar[1].data() + at};
    // The remaining 363078 frames complete the 480000, so the whole signal is written exactly
    // once.
    encoder->write(rest, 480000 - at);
    encoder->finish();
    encoder->finish();  // a second call does nothing

    // duration_ts, counted at the 48000 sample rate, must equal the 480000 frames written, so the
    // encoder neither pads nor drops frames at the ends.
    EXPECT_EQ(kestovy::test::probe(path, "codec_name,sample_rate,channels,duration_ts,bits_per_raw_sample"),
              "codec_name=alac\nsample_rate=48000\nchannels=2\nduration_ts=480000\nbits_per_raw_sample=16\n");
    // ALAC is lossless, so ffmpeg's 16-bit decode must give back the original integers bit for
    // bit.
    EXPECT_EQ(kestovy::test::decodeWithFFmpeg(path), samples);
}

// The cases pin one float-to-int16 rule for both write paths: scale by 32768, round half away from
// zero, clamp to -32768..32767, and store 0 for NaN and both infinities.
TEST(M4AEncoderTest, QuantizesFloatsByOneRule) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float input;
        std::int16_t stored;
    };
    // Worked examples: 0.25 × 32768 = 8192; 0.5/32768 scales to 0.5 and rounds to 1, while
    // 0.49/32768 gives 0; 1.5/32768 rounds to 2; 32766.5/32768 rounds up to 32767; 1.0 scales to
    // 32768 and clamps to 32767, while -1.0 gives -32768 unclamped.
    const std::vector<Case> cases{
        {0.0f, 0},       {nan, 0},         {inf, 0},          {-inf, 0},
        {1.0f, 32767},   {2.0f, 32767},    {-1.0f, -32768},   {-2.0f, -32768},
        {0.25f, 8192},   {-0.25f, -8192},  {0.5f / 32768, 1}, {-0.5f / 32768, -1},
        {0.49f / 32768, 0}, {1.5f / 32768, 2}, {32766.5f / 32768, 32767}, {-32767.5f / 32768, -32768},
    };
    TempDirectory folder;
    auto planarPath = folder / "planar.m4a";
    auto interleavedPath = folder / "interleaved.m4a";
    std::vector<float> mono;
    std::vector<std::int16_t> expected;
    for (const Case& c : cases) {
        mono.push_back(c.input);
        expected.push_back(c.stored);
    }
    {
        auto encoder = host::makeM4AEncoder(planarPath, {AudioCodec::alac, 8000, 1, 16, 0});
        std::vector<const float*> pointers{mono.data()};
        encoder->write(pointers, static_cast<std::int64_t>(mono.size()));
        encoder->finish();
    }
    {
        auto encoder = host::makeM4AEncoder(interleavedPath, {AudioCodec::alac, 8000, 1, 16, 0});
        // With one channel the interleaved buffer is identical to the planar one, so both entry
        // points get the same input and must store the same integers.
        encoder->writeInterleaved(mono.data(), static_cast<std::int64_t>(mono.size()));
        encoder->finish();
    }
    EXPECT_EQ(kestovy::test::decodeWithFFmpeg(planarPath), expected);
    EXPECT_EQ(kestovy::test::decodeWithFFmpeg(interleavedPath), expected);
}

TEST(M4AEncoderTest, WideSourcesKeepTwentyFourBits) {
    TempDirectory folder;
    auto path = folder / "wide.m4a";
    std::vector<float> left, right;
    for (int i = 0; i < 5000; ++i) {
        // Multiplying, shifting right by 8 and masking spreads i over a 24-bit pattern, which is
        // then centred to -8388608..8388607. Dividing by 8388608 is exact in float, whose 24-bit
        // significand holds each such value.
        const auto v = static_cast<std::int32_t>(((i * 2654435761u) >> 8) & 0xffffff) - 8388608;
        left.push_back(static_cast<float>(v) / 8388608.0f);
        // Integer -v / 2 truncates toward zero, giving a different but still exact 24-bit value
        // for the right channel.
        right.push_back(static_cast<float>(-v / 2) / 8388608.0f);
    }
    {
        auto encoder = host::makeM4AEncoder(path, {AudioCodec::alac, 96000, 2, 24, 0});
        std::vector<const float*> pointers{left.data(), right.data()};
        encoder->write(pointers, 5000);
        encoder->finish();
    }
    EXPECT_EQ(kestovy::test::probe(path, "codec_name,sample_rate,bits_per_raw_sample"),
              "codec_name=alac\nsample_rate=96000\nbits_per_raw_sample=24\n");
    host::AudioDecoder decoder(path);
    std::vector<float> l(5000), r(5000);
    std::vector<float*> pointers{l.data(), r.data()};
    // Exact float equality with the inputs shows all 24 bits survived encoding and decoding, not
    // just the top 16.
    ASSERT_EQ(decoder.read(pointers, 5000), 5000);
    EXPECT_EQ(l, left);
    EXPECT_EQ(r, right);
}

TEST(M4AEncoderTest, AACKeepsSupportedRatesAndFoldsWideLayoutsToStereo) {
    struct Case {
        double rate;
        std::int64_t channels;
        int storedRate;
        int storedChannels;
    };
    TempDirectory folder;
    // The last case asks for 192 kHz with six channels and expects 48 kHz stereo, so the encoder
    // must resample and fold the layout.
    for (const Case& c : {Case{44100, 1, 44100, 1}, Case{48000, 2, 48000, 2}, Case{192000, 6, 48000, 2}}) {
        SCOPED_TRACE(c.rate);
        auto path = folder / "out.m4a";
        const auto frames = static_cast<std::int64_t>(c.rate);  // one second
        std::vector<std::vector<float>> planar(static_cast<std::size_t>(c.channels), std::vector<float>(static_cast<std::size_t>(frames)));
        for (auto& channel : planar) {
            for (std::size_t i = 0; i < channel.size(); ++i) channel[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
        }
        planar[0][10] = std::numeric_limits<float>::quiet_NaN();  // reaches the encoder as silence, not an error
        auto encoder = host::makeM4AEncoder(path, {AudioCodec::aac, c.rate, c.channels, 16, 0});
        encoder->write(pointersOf(planar), frames);
        encoder->finish();
        host::AudioDecoder decoder(path);
        EXPECT_EQ(decoder.info().codecName, "aac");
        EXPECT_EQ(decoder.info().sampleRate, c.storedRate);
        EXPECT_EQ(decoder.info().channelCount, c.storedChannels);
        // The stored length must stay within 50 ms of one second, whatever resampling and encoder
        // delay add or remove.
        EXPECT_NEAR(static_cast<double>(decoder.info().frameCount) / c.storedRate, 1.0, 0.05);
    }
}

TEST(M4AEncoderTest, ReportsEveryFailure) {
    TempDirectory folder;
    // Runs body and expects a MediaError of the given kind; returning normally fails the test, and
    // other exception types propagate.
    auto expectKind = [](MediaError::Kind kind, auto&& body) {
        try {
            body();
            ADD_FAILURE() << "no error";
        } catch (const MediaError& error) {
            EXPECT_EQ(error.kind(), kind) << error.what();
        }
    };
    // Default settings with a destination inside a folder that does not exist: creating the file
    // fails with encodeFailed.
    expectKind(MediaError::Kind::encodeFailed, [&] { host::makeM4AEncoder(folder / "no/such/folder/x.m4a", {}); });
    // Nine channels and a zero rate are refused up front as invalid arguments.
    expectKind(MediaError::Kind::invalidArgument,
               [&] { host::makeM4AEncoder(folder / "x.m4a", {AudioCodec::alac, 48000, 9, 16, 0}); });
    expectKind(MediaError::Kind::invalidArgument,
               [&] { host::makeM4AEncoder(folder / "x.m4a", {AudioCodec::alac, 0, 2, 16, 0}); });

    // A disk that fills up: the file-size limit makes writes fail with EFBIG.
    auto path = folder / "full.m4a";
    auto encoder = host::makeM4AEncoder(path, {AudioCodec::alac, 48000, 2, 16, 0});
    // Passing RLIMIT_FSIZE raises SIGXFSZ, whose default action ends the process; ignoring it
    // turns the over-limit write into an EFBIG error.
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit limited = saved;
    // Only the soft limit drops, to 100000 bytes, while ten seconds of raw 16-bit stereo at 48 kHz
    // is 1920000 bytes.
    limited.rlim_cur = 100000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    std::vector<float> noise(48000);
    for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<float>((i * 7919) % 2000) / 1000.0f - 1.0f;
    // Both channels read the same buffer of (i × 7919) mod 2000 values scaled into -1..0.999.
    std::vector<const float*> pointers{noise.data(), noise.data()};
    bool failed = false;
    try {
        for (int second = 0; second < 10; ++second) encoder->write(pointers, 48000);
        encoder->finish();
    } catch (const MediaError& error) {
        failed = true;
        EXPECT_EQ(error.kind(), MediaError::Kind::encodeFailed) << error.what();
    }
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
    EXPECT_TRUE(failed);
    // After a failure the encoder stays failed: a further write throws encodeFailed again.
    expectKind(MediaError::Kind::encodeFailed, [&] { encoder->write(pointers, 10); });
}

TEST(M4AEncoderTest, AnAbandonedEncoderStillLeavesAPlayableFile) {
    TempDirectory folder;
    auto path = folder / "abandoned.m4a";
    std::vector<float> silence(12000, 0.0f);
    {
        auto encoder = host::makeM4AEncoder(path, {AudioCodec::alac, 48000, 1, 16, 0});
        std::vector<const float*> pointers{silence.data()};
        encoder->write(pointers, 12000);
    }
    // Leaving the scope destroyed the encoder without finish, yet the file must open and report
    // all 12000 frames.
    EXPECT_EQ(host::AudioDecoder(path).info().frameCount, 12000);
}

TEST(M4AEncoderTest, AFileWithoutSamplesStillHoldsItsAudioTrack) {
    TempDirectory folder;
    for (AudioCodec codec : {AudioCodec::alac, AudioCodec::aac}) {
        auto path = folder / "empty.m4a";
        // finish right after creation, with no write, must still leave a track of the requested
        // codec with zero frames.
        host::makeM4AEncoder(path, {codec, 16000, 1, 16, 0})->finish();
        host::AudioDecoder decoder(path);
        EXPECT_EQ(decoder.info().codecName, codec == AudioCodec::alac ? "alac" : "aac");
        EXPECT_EQ(decoder.info().frameCount, 0);
    }
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
