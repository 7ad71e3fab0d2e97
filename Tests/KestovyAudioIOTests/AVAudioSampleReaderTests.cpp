/*
 * Exercises the sample reader end to end: it writes audio files into a temporary folder, then
 * checks the descriptor, the chunked pass and the windowed reads against what was written. readAll
 * drives forEachChunk and re-interleaves the per-channel views, so a pass can be compared with the
 * interleaved samples the writers take. expectUnreadable checks that an operation fails with the
 * unreadable error naming the path. Parameterised tests cover each format the system writes and a
 * table covers stored PCM encodings. The remaining tests pin the chunking rules and the failures
 * on missing, damaged, special or half-written files.
 */
#include "KestovyAudioIO/AVAudioSampleReader.hpp"

#include "KestovyAudioIO/AudioIOError.hpp"
#include "ReaderTestFiles.hpp"
#include "Support/TempDirectory.hpp"
#include "WriterTestSupport.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {
namespace KESTOVY_UNITY_ID {

using kestovy::AudioIOError;
using kestovy::AVAudioSampleReader::Descriptor;
namespace reader = kestovy::AVAudioSampleReader;
namespace files = kestovy::readertest;

// Shape of one callback of a pass: how many frames it carried and the index of its first frame,
// compared field by field through the defaulted equality.
struct Chunk {
    std::int64_t frameCount;
    std::int64_t startFrame;
    friend bool operator==(const Chunk&, const Chunk&) = default;
};

// Every chunk's shape, and the samples re-interleaved.
struct Pass {
    std::vector<Chunk> chunks;
    std::vector<float> samples;
};

// Runs one forEachChunk pass and records each chunk's shape. The body walks frame by frame and,
// within a frame, channel by channel, so the samples come out interleaved: a stereo chunk of 2
// frames adds L0, R0, L1, R1. Indexing each view with i assumes it holds at least frameCount
// samples.
Pass readAll(const std::filesystem::path& path, std::int64_t framesPerChunk) {
    Pass pass;
    reader::forEachChunk(path, framesPerChunk,
                         [&](reader::ChannelViews channels, std::int64_t frameCount, std::int64_t startFrame) {
                             pass.chunks.push_back({frameCount, startFrame});
                             for (std::int64_t i = 0; i < frameCount; ++i) {
                                 for (const auto& channel : channels) {
                                     pass.samples.push_back(channel[static_cast<std::size_t>(i)]);
                                 }
                             }
                         });
    return pass;
}

// Passes only when the operation throws an AudioIOError equal to the unreadable error for path,
// with a message that embeds the path. If the operation returns normally, a failure is recorded
// without stopping the test, so the checks after it still run.
void expectUnreadable(const std::function<void()>& operation, const std::filesystem::path& path) {
    try {
        operation();
        ADD_FAILURE() << "no error for " << path;
    } catch (const AudioIOError& error) {
        EXPECT_EQ(error, AudioIOError::unreadable(path));
        EXPECT_EQ(std::string(error.what()), "Audio file is unreadable: " + path.string());
    }
}

// Maps each written sample to what the file stores for it, with the int16 round trip as the
// default. Expectations can then match lossy storage exactly rather than approximately.
std::vector<float> roundTripped(const std::vector<float>& samples, float (*stored)(float) = files::int16RoundTrip) {
    std::vector<float> out;
    for (const float x : samples) {
        out.push_back(stored(x));
    }
    return out;
}

// Stored function for float32 files, whose samples come back bit for bit.
float unchanged(float x) { return x; }

// --- The formats the system writes -------------------------------------------------

struct WrittenFormat {
    const char* name;
    const char* fileName;
    // Bits per sample the descriptor must report for this format.
    std::int64_t bitsPerSample;
    float (*stored)(float);  // what the file gives back for a sample written
    // Writes the given interleaved stereo samples to the path at 48 kHz in this format.
    std::function<void(const std::filesystem::path&, const std::vector<float>&)> write;
};

// Lets gtest print a parameter by its name in failure messages instead of dumping its bytes.
void PrintTo(const WrittenFormat& format, std::ostream* out) { *out << format.name; }

// Built once on first call and returned by reference, so ValuesIn reads a table that lives for the
// whole run. Two formats share the file name a.wav; each test instance has its own temporary
// folder, so the files never collide.
const std::vector<WrittenFormat>& writtenFormats() {
    static const std::vector<WrittenFormat> formats{
        {"WAV int16", "a.wav", 16, files::int16RoundTrip,
         [](const auto& path, const auto& samples) { files::writeWAV(path, 48000, 2, samples); }},
        {"WAV float32", "a.wav", 32, unchanged,
         [](const auto& path, const auto& samples) {
             files::writeBytes(path, files::wavFile({.formatTag = 3, .channels = 2, .bitsPerSample = 32},
                                                    files::float32Bytes(samples)));
         }},
        {"CAF int16", "a.caf", 16, files::int16RoundTrip,
         [](const auto& path, const auto& samples) { files::writeCAF(path, 48000, 2, samples); }},
        {"M4A ALAC", "a.m4a", 16, files::alacRoundTrip,
         [](const auto& path, const auto& samples) { files::writeM4A(path, 48000, 2, samples); }},
    };
    return formats;
}

class WrittenFormatTest : public ::testing::TestWithParam<WrittenFormat> {
protected:
    // Before each test, writes a 10000-frame stereo 48 kHz sine in the parameter's format. It then
    // derives expected_ as what that format gives back for the signal, so every test can compare
    // exactly.
    void SetUp() override {
        signal_ = files::sine(10000, 2, 48000);
        path_ = folder_ / GetParam().fileName;
        GetParam().write(path_, signal_);
        expected_ = roundTripped(signal_, GetParam().stored);
    }

    kestovy::test::TempDirectory folder_;
    std::filesystem::path path_;
    std::vector<float> signal_;
    std::vector<float> expected_;
};

TEST_P(WrittenFormatTest, DescribesAndChunksTheFile) {
    // The descriptor fields here are rate, channels, frame count and bits per sample, matching the
    // signal written in SetUp.
    EXPECT_EQ(reader::descriptor(path_), (Descriptor{48000, 2, 10000, GetParam().bitsPerSample}));

    const Pass pass = readAll(path_, 4096);
    // 10000 frames in chunks of 4096 give two full chunks, then a remainder of 10000 - 8192 = 1808
    // frames starting at frame 8192.
    EXPECT_EQ(pass.chunks, (std::vector<Chunk>{{4096, 0}, {4096, 4096}, {1808, 8192}}));
    EXPECT_EQ(pass.samples, expected_);
}

TEST_P(WrittenFormatTest, ReadsWindowsSampleAccurately) {
    // Frame 3001 is not a chunk boundary, so the window starts mid-chunk. Channel c of window
    // frame i must equal interleaved sample (3001 + i) * 2 + c of the expectation.
    const reader::Window window = reader::readWindow(path_, 3001, 500);
    ASSERT_EQ(window.frameCount, 500);
    ASSERT_EQ(window.channels.size(), 2U);
    for (std::size_t i = 0; i < 500; ++i) {
        ASSERT_EQ(window.channels[0][i], expected_[(3001 + i) * 2]) << i;
        ASSERT_EQ(window.channels[1][i], expected_[(3001 + i) * 2 + 1]) << i;
    }

    // A request running past the end is shortened. Starting 200 frames before the end with a count
    // of 1000 returns 200 frames, the last equal to the file's last sample.
    const reader::Window tail = reader::readWindow(path_, 10000 - 200, 1000);
    EXPECT_EQ(tail.frameCount, 200);
    EXPECT_EQ(tail.channels[1].size(), 200U);
    EXPECT_EQ(tail.channels[1].back(), expected_.back());

    // A start at or past the end, or a negative start, yields an empty Window rather than an error
    // or a clamped read.
    EXPECT_EQ(reader::readWindow(path_, 10000, 10), reader::Window{});
    EXPECT_EQ(reader::readWindow(path_, -5, 10), reader::Window{});
}

TEST_P(WrittenFormatTest, OneOpenFileServesWindowsInAnyOrderAndThenWholePasses) {
    // One open handle serves every read below. Each window must equal the one-shot readWindow for
    // the same request, the empty results included.
    reader::File file(path_);
    EXPECT_EQ(file.descriptor(), reader::descriptor(path_));
    // Back and forth, past the end, then whole passes, all through the one open.
    for (const auto& [start, count] : std::vector<std::pair<std::int64_t, std::int64_t>>{
             {9000, 700}, {100, 50}, {10000, 10}, {-5, 10}, {4095, 2}, {0, 0}}) {
        SCOPED_TRACE(start);
        EXPECT_EQ(file.readWindow(start, count), reader::readWindow(path_, start, count));
    }
    // Two passes over the same handle must both return the whole file, so a pass starts from frame
    // 0 whatever was read before it.
    for (int pass = 0; pass < 2; ++pass) {
        std::vector<float> samples;
        file.forEachChunk(3000, [&](reader::ChannelViews channels, std::int64_t frames, std::int64_t) {
            for (std::int64_t i = 0; i < frames; ++i) {
                samples.push_back(channels[0][static_cast<std::size_t>(i)]);
                samples.push_back(channels[1][static_cast<std::size_t>(i)]);
            }
        });
        EXPECT_EQ(samples, expected_);
    }
}

// Test names are the format names with spaces removed, since gtest accepts only letters, digits
// and underscores in them.
INSTANTIATE_TEST_SUITE_P(AVAudioSampleReader, WrittenFormatTest, ::testing::ValuesIn(writtenFormats()),
                         [](const auto& info) {
                             std::string name = info.param.name;
                             std::erase(name, ' ');
                             return name;
                         });

// --- Stored encodings ----------------------------------------------------------------

struct Encoding {
    const char* name;
    std::string file;
    Descriptor descriptor;
    std::vector<float> samples;
};

// Each case pairs a hand-built file with the descriptor and the float samples it must decode to.
// Integer cases expect full-scale negative to give -1.0 and the largest positive value to land
// just under 1.0, as in 32767 / 32768. The float cases expect their input unchanged, including
// 2.0, which lies outside [-1, 1] and must not be clipped.
std::vector<Encoding> encodings() {
    using files::CAFLayout;
    using files::WAVLayout;
    // Float input shared by the three float cases.
    const std::vector<float> floats{0.25F, -0.75F, 2.0F, 0.0F};
    std::string list = "LIST";
    list += std::string("\x03\0\0\0", 4) + "abc" + std::string(1, '\0');  // odd size, padded
    // In the extensible case the descriptor must report the 20 valid bits, not the 24-bit
    // container. The padded LIST case and the CAF case with a chunk before the data both require
    // the reader to skip unknown chunks, pad byte included, before it finds the samples.
    return {
        {"WAVUnsigned8",
         files::wavFile({.bitsPerSample = 8}, std::string("\x80\xC0\x00\xFF", 4)),
         {48000, 1, 4, 8},
         {0.0F, 0.5F, -1.0F, 127.0F / 128.0F}},
        {"WAVInt16",
         files::wavFile({.sampleRate = 44100}, std::string("\x00\x00\x00\x40\x00\x80\xFF\x7F", 8)),
         {44100, 1, 4, 16},
         {0.0F, 0.5F, -1.0F, 32767.0F / 32768.0F}},
        {"WAVInt24",
         files::wavFile({.bitsPerSample = 24}, files::int24Bytes({0, 4194304, -8388608})),
         {48000, 1, 3, 24},
         {0.0F, 0.5F, -1.0F}},
        {"WAVInt32",
         files::wavFile({.bitsPerSample = 32}, files::int32Bytes({0, 1 << 30, INT32_MIN})),
         {48000, 1, 3, 32},
         {0.0F, 0.5F, -1.0F}},
        {"WAVFloat32Stereo",
         files::wavFile({.formatTag = 3, .channels = 2, .bitsPerSample = 32}, files::float32Bytes(floats)),
         {48000, 2, 2, 32},
         floats},
        {"WAVExtensibleInt24",
         files::wavFile({.bitsPerSample = 24, .extensible = true, .validBits = 20}, files::int24Bytes({4194304})),
         {48000, 1, 1, 20},
         {0.5F}},
        {"WAVWithPaddedChunkBeforeData",
         files::wavFile({.chunksBeforeData = list}, std::string("\x00\x40", 2)),
         {48000, 1, 1, 16},
         {0.5F}},
        {"CAFInt16BigEndian",
         files::cafFile({.flags = 0}, std::string("\x40\x00\x80\x00", 4)),
         {48000, 1, 2, 16},
         {0.5F, -1.0F}},
        {"CAFFloat32LittleEndian",
         files::cafFile({.flags = 3, .channels = 2, .bitsPerChannel = 32}, files::float32Bytes(floats)),
         {48000, 2, 2, 32},
         floats},
        {"CAFFloat32BigEndian",
         files::cafFile({.sampleRate = 22050, .flags = 1, .bitsPerChannel = 32}, files::float32Bytes(floats, true)),
         {22050, 1, 4, 32},
         floats},
        {"CAFInt24BigEndianAfterOtherChunk",
         files::cafFile({.flags = 0,
                         .bitsPerChannel = 24,
                         .chunksBeforeData = std::string("free\x00\x00\x00\x00\x00\x00\x00\x02zz", 14)},
                        files::int24Bytes({-4194304}, true)),
         {48000, 1, 1, 24},
         {-0.5F}},
    };
}

TEST(AVAudioSampleReader, DecodesStoredPCMEncodingsToFloat) {
    const kestovy::test::TempDirectory folder;
    for (const Encoding& encoding : encodings()) {
        // Each encoding is written as raw bytes under its own name and read back whole, and
        // SCOPED_TRACE tags any failure with the case name.
        SCOPED_TRACE(encoding.name);
        const std::filesystem::path path = folder / encoding.name;
        files::writeBytes(path, encoding.file);
        EXPECT_EQ(reader::descriptor(path), encoding.descriptor);
        EXPECT_EQ(readAll(path, 4096).samples, encoding.samples);
    }
}

TEST(AVAudioSampleReader, LeavesOtherCodecsInsideAWAVToTheDecoder) {
    const kestovy::test::TempDirectory folder;
    // G.711 mu-law: 0xFF is silence, 0x80 and 0x00 the extremes.
    files::writeBytes(folder / "mulaw.wav", files::wavFile({.formatTag = 7, .sampleRate = 8000, .bitsPerSample = 8},
                                                           std::string("\xFF\x80\x00", 3)));
    EXPECT_EQ(reader::descriptor(folder / "mulaw.wav"), (Descriptor{8000, 1, 3, 8}));
    EXPECT_EQ(readAll(folder / "mulaw.wav", 4096).samples,
              (std::vector<float>{0.0F, 32124.0F / 32768.0F, -32124.0F / 32768.0F}));
}

TEST(AVAudioSampleReader, ReadsAnInterruptedCAFToTheLastWholeFrame) {
    const kestovy::test::TempDirectory folder;
    // The size field says "to the end of the file"; the last frame is cut in half.
    const std::string samples = files::int16Bytes({0.5F, -0.5F, 0.25F, -0.25F, 0.125F});
    // Five int16 samples make ten bytes, and dropping the last byte leaves nine. Nine bytes hold
    // two whole four-byte stereo frames, so the half frame and the odd fifth sample are discarded.
    files::writeBytes(folder / "cut.caf",
                      files::cafFile({.channels = 2, .unknownDataSize = true}, samples.substr(0, samples.size() - 1)));
    EXPECT_EQ(reader::descriptor(folder / "cut.caf").frameCount, 2);
    EXPECT_EQ(readAll(folder / "cut.caf", 4096).samples, roundTripped({0.5F, -0.5F, 0.25F, -0.25F}));
}

TEST(AVAudioSampleReader, ReadsTheFramesPresentWhenTheDataChunkClaimsMore) {
    const kestovy::test::TempDirectory folder;
    // The data chunk's size field claims 1000 bytes, but only three mono frames follow. The reader
    // must count from the bytes actually present, and chunks of 2 frames then split the file as 2
    // + 1.
    files::writeBytes(folder / "short.wav",
                      files::wavFile({.dataSize = 1000}, files::int16Bytes({0.5F, 0.25F, 0.125F})));
    EXPECT_EQ(reader::descriptor(folder / "short.wav").frameCount, 3);
    EXPECT_EQ(readAll(folder / "short.wav", 2).samples, roundTripped({0.5F, 0.25F, 0.125F}));
}

// --- Chunking rules ---------------------------------------------------------------------

TEST(AVAudioSampleReader, FileWithoutFramesHasNoChunks) {
    const kestovy::test::TempDirectory folder;
    files::writeWAV(folder / "empty.wav", 48000, 1, {});
    files::writeCAF(folder / "empty.caf", 48000, 2, {});
    // Both containers, written with no samples, must describe zero frames and never call the body.
    for (const char* name : {"empty.wav", "empty.caf"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(reader::descriptor(folder / name).frameCount, 0);
        EXPECT_TRUE(readAll(folder / name, 4096).chunks.empty());
    }
}

TEST(AVAudioSampleReader, ChunkSizeBelowOneReadsOneFrameAtATime) {
    const kestovy::test::TempDirectory folder;
    files::writeWAV(folder / "five.wav", 8000, 1, {0.1F, 0.2F, 0.3F, 0.4F, 0.5F});
    // A chunk size of zero and a negative one both fall back to one frame per chunk, so the five
    // frames arrive as five single-frame chunks starting at frames 0 to 4.
    for (const std::int64_t framesPerChunk : {std::int64_t{0}, std::int64_t{-3}}) {
        EXPECT_EQ(readAll(folder / "five.wav", framesPerChunk).chunks,
                  (std::vector<Chunk>{{1, 0}, {1, 1}, {1, 2}, {1, 3}, {1, 4}}));
    }
}

TEST(AVAudioSampleReader, ErrorOfTheBodyEndsThePassUnchanged) {
    const kestovy::test::TempDirectory folder;
    files::writeCAF(folder / "a.caf", 48000, 1, files::sine(1000, 1, 48000));
    // 1000 frames in chunks of 100 would give ten calls. The body throws on the second call, and
    // the exception must reach the caller as the same logic_error, not wrapped as an AudioIOError,
    // with no third call made.
    int calls = 0;
    EXPECT_THROW(reader::forEachChunk(folder / "a.caf", 100,
                                      [&](reader::ChannelViews, std::int64_t, std::int64_t) {
                                          if (++calls == 2) {
                                              throw std::logic_error("stop");
                                          }
                                      }),
                 std::logic_error);
    EXPECT_EQ(calls, 2);
}

// --- Files that cannot be read ------------------------------------------------------------

TEST(AVAudioSampleReader, MissingFileIsUnreadableUnlessNothingIsAsked) {
    const kestovy::test::TempDirectory folder;
    const std::filesystem::path path = folder / "missing.caf";
    expectUnreadable([&] { reader::descriptor(path); }, path);
    expectUnreadable([&] { readAll(path, 4096); }, path);
    expectUnreadable([&] { reader::readWindow(path, 0, 1); }, path);
    // A zero-frame window is answered empty without opening the file, so even a missing path
    // raises no error here.
    EXPECT_EQ(reader::readWindow(path, 0, 0), reader::Window{});
}

TEST(AVAudioSampleReader, DamagedFilesAreUnreadableNeverACrash) {
    const kestovy::test::TempDirectory folder;
    // Each damaged case comes from a valid two-frame WAV or CAF that is truncated or has one field
    // overwritten in place, so only the named defect differs from a readable file.
    const std::string validWAV = files::wavFile({}, files::int16Bytes({0.5F, 0.25F}));
    std::string hugeFmt = validWAV;
    hugeFmt.replace(16, 4, std::string("\xF0\xFF\xFF\xFF", 4));
    std::string zeroChannels = validWAV;
    zeroChannels.replace(22, 2, std::string("\x00\x00", 2));
    std::string manyChannels = validWAV;
    manyChannels.replace(22, 2, std::string("\xFF\xFF", 2));
    const std::string dataOnly = std::string("RIFF\x10\x00\x00\x00WAVEdata\x04\x00\x00\x00\x01\x02\x03\x04", 24);
    std::string negativeCAFChunk = files::cafFile({}, files::int16Bytes({0.5F}));
    negativeCAFChunk.replace(12, 8, std::string("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFB", 8));
    // A fixed seed makes the random bytes the same on every run, so a failure reproduces.
    std::mt19937 generator(20240517);
    std::string randomBytes(8192, '\0');
    for (char& byte : randomBytes) {
        byte = static_cast<char>(generator() & 0xFF);
    }

    const std::vector<std::pair<const char*, std::string>> cases{
        {"zero bytes", ""},
        {"RIFF header cut short", validWAV.substr(0, 10)},
        {"fmt chunk cut short", validWAV.substr(0, 30)},
        {"fmt chunk size beyond the file", hugeFmt},
        {"no channels", zeroChannels},
        {"65535 channels", manyChannels},
        {"no fmt chunk", dataOnly},
        {"CAF without desc", files::cafFile({.omitDesc = true}, files::int16Bytes({0.5F}))},
        {"CAF desc cut short", files::cafFile({}, "").substr(0, 30)},
        {"CAF chunk of negative size", negativeCAFChunk},
        {"CAF with a NaN rate", files::cafFile({.sampleRate = std::numeric_limits<double>::quiet_NaN()}, "")},
        // Rates no decoder or writer supports: one would overflow frame counts, the
        // other give a level bucket per frame.
        {"CAF at 1e19 Hz", files::cafFile({.sampleRate = 1e19}, files::int16Bytes({0.5F, 0.25F}))},
        {"WAV at 1 Hz", files::wavFile({.sampleRate = 1}, files::int16Bytes({0.5F, 0.25F}))},
        {"WAV at 0 Hz", files::wavFile({.sampleRate = 0}, files::int16Bytes({0.5F, 0.25F}))},
        {"random bytes", randomBytes},
    };
    // Every case is written to the same path in turn, replacing the previous one. Each of the
    // three entry points must fail with the unreadable error.
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        const std::filesystem::path path = folder / "damaged";
        files::writeBytes(path, bytes);
        expectUnreadable([&] { reader::descriptor(path); }, path);
        expectUnreadable([&] { readAll(path, 4096); }, path);
        expectUnreadable([&] { reader::readWindow(path, 0, 10); }, path);
    }
}

TEST(AVAudioSampleReader, FolderAndPipeAreUnreadableWithoutWaiting) {
    const kestovy::test::TempDirectory folder;
    const std::filesystem::path pipe = folder / "pipe.wav";
    // A plain open for reading would block on a FIFO with no writer, so the test only finishes if
    // the reader rejects the pipe without waiting. A directory must fail the same way.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    expectUnreadable([&] { reader::descriptor(pipe); }, pipe);
    expectUnreadable([&] { reader::descriptor(folder.path()); }, folder.path());
}

// --- A capture killed mid-recording ---------------------------------------------------------

TEST(AVAudioSampleReader, ReadsTheCAFOfACaptureKilledWhileWriting) {
    const kestovy::test::TempDirectory folder;
    // The helper reports the CAF frame count reached before its child was killed. The expected
    // samples are the sine the child was writing, cut at that count.
    const kestovy::test::KilledWriterFiles killed = kestovy::test::writeFilesInKilledChild(folder.path());

    EXPECT_EQ(reader::descriptor(killed.caf), (Descriptor{48000, 2, killed.cafFrameCount, 16}));
    EXPECT_EQ(readAll(killed.caf, 4096).samples,
              roundTripped(kestovy::test::sineSamples(killed.cafFrameCount, 2, 48000)));
    // The killed WAV still has the header of a new file, which says "no data" until
    // WAV repair fixes it.
    EXPECT_EQ(reader::descriptor(killed.wav).frameCount, 0);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
