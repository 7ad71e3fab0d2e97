/*
 * Tests amplitude bucketing of recorded audio: WaveformBucketBuilder turns samples into buckets
 * holding a frame range, a sum of squares and a peak; AmplitudeBucket::rebucket merges runs of
 * buckets; and WaveformArtifactWriter reads one or more CAF files, builds a
 * WaveformBucketsDocument and writes it as JSON. Test audio is constant-level CAF, so each
 * expected sum and peak is exact. Further cases cover widening buckets to stay under a count cap,
 * combining tracks of different length and rate, sampled windows at a stride, and leaving an
 * earlier output file untouched when reading or writing fails. The last tests check how the
 * document file is decoded and its permissions, and that links and FIFOs are refused.
 */
#include "KestovyAudioIO/WaveformBuckets.hpp"

#include "Host/FileSystem/FileSystem.hpp"
#include "KestovyAudioIO/AudioIOError.hpp"
#include "KestovyCore/JSONError.hpp"
#include "ReaderTestFiles.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <limits>

namespace {
namespace KESTOVY_UNITY_ID {

using kestovy::AmplitudeBucket;
using kestovy::AudioIOError;
using kestovy::WaveformBucketsDocument;
namespace writer = kestovy::WaveformArtifactWriter;
namespace builder = kestovy::WaveformBucketBuilder;
namespace files = kestovy::readertest;

constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();

// 0.5 and 0.25 survive 16-bit storage exactly, so expected sums are exact too.
std::filesystem::path writeConstantCAF(const kestovy::test::TempDirectory& folder, const char* name, double sampleRate,
                                       std::int64_t frames, float level) {
    // Mono file of frames copies of level; the path is returned so calls can pass it straight to
    // makeDocument.
    files::writeCAF(folder / name, sampleRate, 1, std::vector<float>(static_cast<std::size_t>(frames), level));
    return folder / name;
}

TEST(WaveformArtifactWriter, TenSecondsOfMonoGiveTwoHundredBuckets) {
    const kestovy::test::TempDirectory folder;
    // 480000 frames at 48000 Hz are 10 s; 0.05 s buckets hold 2400 frames, so 480000 / 2400 = 200
    // buckets.
    const std::filesystem::path audio = writeConstantCAF(folder, "mic.caf", 48000, 480000, 0.25F);
    const kestovy::WaveformArtifactWriterResult result =
        writer::write(audio, folder / "waveform.json", "waveform.json", builder::defaultBucketDurationSeconds);

    EXPECT_EQ(result.relativePath, "waveform.json");
    EXPECT_EQ(result.url, folder / "waveform.json");
    const WaveformBucketsDocument& document = result.document;
    EXPECT_EQ(document.version, 1);
    EXPECT_EQ(document.sampleRate, 48000);
    EXPECT_EQ(document.channelCount, 1);
    EXPECT_EQ(document.bucketDurationSeconds, 0.05);
    ASSERT_EQ(document.buckets.size(), 200U);
    for (std::size_t i = 0; i < document.buckets.size(); ++i) {
        // Fields are index, startFrame, frameCount, sumSquares and peak; each bucket sums 2400 ×
        // 0.25² = 150 and peaks at 0.25.
        ASSERT_EQ(document.buckets[i],
                  (AmplitudeBucket{static_cast<std::int64_t>(i), static_cast<std::int64_t>(i) * 2400, 2400,
                                   2400 * 0.0625, 0.25}));
    }
    // sqrt(150 / 2400) = 0.25, the constant level itself.
    EXPECT_EQ(document.buckets[7].rms(), 0.25);

    EXPECT_EQ(WaveformBucketsDocument::read(folder / "waveform.json"), document);
    const std::string text = kestovy::test::readFile(folder / "waveform.json");
    // The file is indented by two spaces with keys in alphabetical order, so bucketDurationSeconds
    // precedes buckets and frameCount opens each bucket.
    EXPECT_TRUE(
        text.starts_with("{\n  \"bucketDurationSeconds\": 0.05,\n  \"buckets\": [\n    {\n      \"frameCount\": 2400,"))
        << text.substr(0, 100);
}

TEST(WaveformArtifactWriter, LongRecordingsGetLongerBucketsUnderTheCap) {
    const kestovy::test::TempDirectory folder;
    // An hour at 1 kHz: 0.6 s buckets of 600 frames. 123 frames more still round to
    // 600 frames a bucket and leave a short 6001st bucket.
    const WaveformBucketsDocument hour = writer::makeDocument(writeConstantCAF(folder, "hour.caf", 1000, 3600000, 0.5F),
                                                              0.05, builder::persistedDisplayBucketCount);
    // Uncapped, 0.05 s would make 72000 buckets for the hour (checked below); under the cap the
    // duration grows twelvefold to 0.6 s, giving 6000.
    EXPECT_DOUBLE_EQ(hour.bucketDurationSeconds, 0.6);
    ASSERT_EQ(hour.buckets.size(), 6000U);
    EXPECT_EQ(hour.buckets.back().frameCount, 600);

    const WaveformBucketsDocument longer = writer::makeDocument(
        writeConstantCAF(folder, "longer.caf", 1000, 3600123, 0.5F), 0.05, builder::persistedDisplayBucketCount);
    ASSERT_EQ(longer.buckets.size(), 6001U);
    // The leftover frames start where the full buckets end, 6000 × 600 = 3600000.
    EXPECT_EQ(longer.buckets[6000].startFrame, 3600000);
    EXPECT_EQ(longer.buckets[6000].frameCount, 123);

    // Without a cap, or for short audio, the requested duration stays.
    EXPECT_EQ(writer::makeDocument(folder / "hour.caf", 0.05, std::nullopt).buckets.size(), 72000U);
    // 1000 frames make only 20 buckets of 0.05 s, well under a cap of 6000, so the requested
    // duration is kept.
    EXPECT_EQ(
        writer::makeDocument(writeConstantCAF(folder, "short.caf", 1000, 1000, 0.5F), 0.05, 6000).bucketDurationSeconds,
        0.05);
}

TEST(WaveformArtifactWriter, TwoTracksCombineIntoOneDocumentOverTheLongerOne) {
    const kestovy::test::TempDirectory folder;
    const std::filesystem::path speaker = writeConstantCAF(folder, "speaker.caf", 48000, 480000, 0.5F);
    const std::filesystem::path mic = writeConstantCAF(folder, "mic.caf", 48000, 576000, 0.25F);
    // The result spans the longer 576000-frame mic track and reports two channels, one per source.
    const kestovy::WaveformArtifactWriterResult result =
        writer::write({speaker, mic}, folder / "waveform.json", "waveform.json", 0.05);
    const WaveformBucketsDocument& document = result.document;

    EXPECT_EQ(document.sampleRate, 48000);
    EXPECT_EQ(document.channelCount, 2);
    ASSERT_EQ(document.buckets.size(), 240U);
    // Where both tracks play, bucket 0 equals the louder 0.5 track alone: sumSquares 0.5² × 2400 =
    // 600 and peak 0.5, not a mix with the 0.25 track.
    EXPECT_EQ(document.buckets[0], (AmplitudeBucket{0, 0, 2400, 0.25 * 2400, 0.5}));
    EXPECT_EQ(document.buckets[199].rms(), 0.5);
    // Buckets 200 to 239 start at frame 200 × 2400 = 480000, past the speaker's end, so only the
    // 0.25 mic remains.
    for (std::size_t k = 200; k < 240; ++k) {
        ASSERT_EQ(document.buckets[k].peak, 0.25) << k;
        ASSERT_EQ(document.buckets[k].rms(), 0.25) << k;
    }
    // The last bucket starts at 239 × 2400 = 573600 and is full, since 576000 divides evenly by
    // 2400.
    EXPECT_EQ(document.buckets[239].startFrame, 573600);
    EXPECT_EQ(document.buckets[239].frameCount, 2400);
    EXPECT_EQ(WaveformBucketsDocument::read(folder / "waveform.json"), document);
}

TEST(WaveformArtifactWriter, CombinedFramesAreCountedAtTheHighestRate) {
    const kestovy::test::TempDirectory folder;
    // Both files are placed on the 48000 Hz timeline: 44100 frames at 44100 Hz last 1 s, or 48000
    // frames, giving 48000 / 2400 = 20 buckets.
    const WaveformBucketsDocument document = writer::makeDocument(
        {writeConstantCAF(folder, "a.caf", 44100, 44100, 0.5F), writeConstantCAF(folder, "b.caf", 48000, 24000, 0.25F)},
        0.05, 6000);
    EXPECT_EQ(document.sampleRate, 48000);
    ASSERT_EQ(document.buckets.size(), 20U);
    EXPECT_EQ(document.buckets[10].startFrame, 24000);
    EXPECT_EQ(document.buckets[10].frameCount, 2400);
    // b lasts only 0.5 s, so from bucket 10 (frame 24000) the peak comes from a's 0.5 alone.
    EXPECT_EQ(document.buckets[10].peak, 0.5);
}

TEST(WaveformArtifactWriter, NothingIsWrittenWhenAudioCannotBeRead) {
    const kestovy::test::TempDirectory folder;
    const std::filesystem::path output = folder / "waveform.json";
    kestovy::test::writeFile(output, "previous");
    const std::filesystem::path good = writeConstantCAF(folder, "good.caf", 8000, 800, 0.5F);

    // The second source is missing, so the call throws before the output is touched, and the error
    // names the path that failed.
    try {
        writer::write({good, folder / "missing.caf"}, output, "waveform.json", 0.05);
        ADD_FAILURE();
    } catch (const AudioIOError& error) {
        EXPECT_EQ(error, AudioIOError::unreadable(folder / "missing.caf"));
    }
    try {
        // An empty source list is refused as an invalid format.
        writer::write(std::vector<std::filesystem::path>{}, output, "waveform.json", 0.05);
        ADD_FAILURE();
    } catch (const AudioIOError& error) {
        EXPECT_STREQ(error.what(),
                     "Invalid audio format: At least one audio source is required for waveform generation.");
    }
    // A write into a folder that does not exist throws; the check after it shows none of these
    // three failures replaced the earlier file.
    EXPECT_THROW(writer::write(good, folder / "no-folder" / "waveform.json", "waveform.json", 0.05), std::exception);
    EXPECT_EQ(kestovy::test::readFile(output), "previous");
}

TEST(WaveformArtifactWriter, SampledDocumentMeasuresWindowsAtEachStride) {
    const kestovy::test::TempDirectory folder;
    // 950 frames at 1000 Hz, all 0.25 except a single 0.5 at frame 920.
    std::vector<float> samples(950, 0.25F);
    samples[920] = 0.5F;
    files::writeCAF(folder / "a.caf", 1000, 1, samples);

    // Windows of 0.1 s (100 frames) start every 0.3 s (300 frames), at 0, 300, 600 and 900; the
    // last holds the 50 remaining frames, one of them 0.5, so its sum is 49 × 0.0625 + 0.25.
    const WaveformBucketsDocument document = writer::makeSampledDocument(folder / "a.caf", 0.1, 0.3);
    EXPECT_EQ(document.bucketDurationSeconds, 0.1);
    ASSERT_EQ(document.buckets.size(), 4U);
    EXPECT_EQ(document.buckets[1], (AmplitudeBucket{1, 300, 100, 100 * 0.0625, 0.25}));
    EXPECT_EQ(document.buckets[3], (AmplitudeBucket{3, 900, 50, 49 * 0.0625 + 0.25, 0.5}));

    // Overlapping windows when the stride is shorter than a bucket.
    EXPECT_EQ(writer::makeSampledDocument(folder / "a.caf", 0.1, 0.05).buckets.size(), 19U);
    // A zero stride gives no windows at all.
    EXPECT_TRUE(writer::makeSampledDocument(folder / "a.caf", 0.1, 0).buckets.empty());
}

// Arguments are samples, rate, channel count and bucket duration. At rate 2 and 1 s, {nan, 0.5}
// sums to 0.25, {inf, -0.25} to 0.0625 and the lone 0.5 forms a short last bucket; the stereo
// frames (0.5, 0) and (-1, 1) give 0.25 / 2 + 2 / 2 = 0.125 + 1.0.
TEST(WaveformBucketBuilder, BuildsBucketsOfSamplesInMemory) {
    // Two frames a bucket; NaN and infinity measure as silence.
    EXPECT_EQ(builder::buildBuckets(std::vector<float>{nan, 0.5F, inf, -0.25F, 0.5F}, 2, 1, 1.0),
              (std::vector<AmplitudeBucket>{{0, 0, 2, 0.25, 0.5}, {1, 2, 2, 0.0625, 0.25}, {2, 4, 1, 0.25, 0.5}}));
    // Stereo frames: the mean of the channels' squares.
    EXPECT_EQ(builder::buildBuckets(std::vector<float>{0.5F, 0.0F, -1.0F, 1.0F}, 10, 2, 1.0),
              (std::vector<AmplitudeBucket>{{0, 0, 2, 0.125 + 1.0, 1.0}}));

    // A duration beyond any frame count makes one bucket of everything.
    EXPECT_EQ(builder::buildBuckets(std::vector<float>{0.5F, 0.5F, 0.5F}, 48000, 1, 1e300),
              (std::vector<AmplitudeBucket>{{0, 0, 3, 0.75, 0.5}}));

    const std::vector<float> five{1, 2, 3, 4, 5};
    // Five samples do not split into whole stereo frames, so nothing is built.
    EXPECT_TRUE(builder::buildBuckets(five, 48000, 2, 0.05).empty());
    // A zero rate, zero channels, zero duration or no samples each give an empty result.
    EXPECT_TRUE(builder::buildBuckets(five, 0, 1, 0.05).empty());
    EXPECT_TRUE(builder::buildBuckets(five, 48000, 0, 0.05).empty());
    EXPECT_TRUE(builder::buildBuckets(five, 48000, 1, 0).empty());
    EXPECT_TRUE(builder::buildBuckets(std::vector<float>{}, 48000, 1, 0.05).empty());
}

TEST(AmplitudeBucket, RebucketMergesRunsOfRoundedLength) {
    std::vector<AmplitudeBucket> buckets;
    for (std::int64_t i = 0; i < 5; ++i) {
        buckets.push_back({i, i * 10, 10, static_cast<double>(i), 0.1 * static_cast<double>(i)});
    }
    // 1.2 / 0.5 = 2.4 rounds to runs of 2 buckets, leaving one at the end; sums add (0 + 1, 2 + 3)
    // and the peak is the run's largest.
    EXPECT_EQ(
        AmplitudeBucket::rebucket(buckets, 0.5, 1.2),
        (std::vector<AmplitudeBucket>{{0, 0, 20, 1, 0.1}, {1, 20, 20, 5, 0.30000000000000004}, {2, 40, 10, 4, 0.4}}));
    // 1.25 / 0.5 = 2.5 rounds up to 3, so the halfway case takes the longer run: sums 0 + 1 + 2
    // and 3 + 4.
    EXPECT_EQ(AmplitudeBucket::rebucket(buckets, 0.5, 1.25),
              (std::vector<AmplitudeBucket>{{0, 0, 30, 3, 0.2}, {1, 30, 20, 7, 0.4}}));
    // An enormous duration ratio merges all five buckets into one run.
    EXPECT_EQ(AmplitudeBucket::rebucket(buckets, 1e-300, 1e300),
              (std::vector<AmplitudeBucket>{{0, 0, 50, 10, 0.4}}));
    // A zero source duration returns the buckets unchanged.
    EXPECT_EQ(AmplitudeBucket::rebucket(buckets, 0, 1.0), buckets);
    EXPECT_TRUE(AmplitudeBucket::rebucket({}, 0.5, 1.0).empty());
    // A bucket of zero frames has rms 0 whatever its sumSquares.
    EXPECT_EQ((AmplitudeBucket{0, 0, 0, 5, 1}).rms(), 0);
}

TEST(WaveformBucketsDocument, ReadingNeedsEveryKeyButNotThisVersion) {
    const kestovy::test::TempDirectory folder;
    // The unknown "extra" key is ignored, and a version other than 1 is read as it stands.
    const std::string bucket = R"({"index":0,"startFrame":0,"frameCount":2,"sumSquares":0.5,"peak":0.5,"extra":1})";
    kestovy::test::writeFile(folder / "v2.json", R"({"version":2,"sampleRate":48000,"channelCount":1,)"
                                                 R"("bucketDurationSeconds":0.05,"buckets":[)" +
                                                     bucket + "]}");
    const WaveformBucketsDocument document = WaveformBucketsDocument::read(folder / "v2.json");
    EXPECT_EQ(document.version, 2);
    EXPECT_EQ(document.buckets, (std::vector<AmplitudeBucket>{{0, 0, 2, 0.5, 0.5}}));

    // This bucket lacks sumSquares, so decoding fails.
    kestovy::test::writeFile(folder / "bad.json",
                             R"({"version":1,"sampleRate":48000,"channelCount":1,)"
                             R"("bucketDurationSeconds":0.05,"buckets":[{"index":0,"startFrame":0,)"
                             R"("frameCount":2,"peak":0.5}]})");
    EXPECT_THROW(WaveformBucketsDocument::read(folder / "bad.json"), kestovy::JSONDecodingError);
    // A missing file fails in the file layer rather than in the JSON decoder.
    EXPECT_THROW(WaveformBucketsDocument::read(folder / "missing.json"), host::FileSystemError);
}

TEST(WaveformBucketsDocument, IsReadLikeTheRecordAndWrittenPrivate) {
    const kestovy::test::TempDirectory folder;
    WaveformBucketsDocument document;
    document.sampleRate = 48000;
    document.channelCount = 1;
    document.bucketDurationSeconds = 0.05;
    // The file ends up with mode 0600, read and write for its owner only.
    document.writeAtomically(folder / "waveform.json");
    EXPECT_EQ(host::fileStatusNoFollow(folder / "waveform.json")->permissions, 0600u);

    // A link is refused, not followed, and a FIFO cannot block the read.
    std::filesystem::create_symlink(folder / "waveform.json", folder / "link.json");
    ASSERT_EQ(::mkfifo((folder / "fifo.json").c_str(), 0600), 0);
    EXPECT_THROW(WaveformBucketsDocument::read(folder / "link.json"), host::FileSystemError);
    EXPECT_THROW(WaveformBucketsDocument::read(folder / "fifo.json"), host::FileSystemError);
    EXPECT_EQ(WaveformBucketsDocument::read(folder / "waveform.json").sampleRate, 48000);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
