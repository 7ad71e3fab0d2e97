/*
 * Checks that array-backed and disk-backed sample sources copy the same clipped ranges. It also
 * checks that the disk-backed source converts a file to the target rate and stores it in its own
 * raw float file, and that unreadable files fail with a fixed message prefix. Disk sources come
 * from AudioSourceFactory, and cleanup removes their file.
 */
#include "Sonavera/Shared/AudioSampleSource.hpp"
#include "Support/TempDirectory.hpp"
#include "WavFixture.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace {
namespace KESTOVY_UNITY_ID {

using namespace sonavera;

TEST(AudioSampleSourceTest, CopiesClipToTheSource) {
    kestovy::test::TempDirectory dir;
    std::vector<float> hundred(100);
    std::iota(hundred.begin(), hundred.end(), 0.0f);
    sonavera::test::writeWav(dir / "ramp.wav", {std::vector<float>(100, 0.5f)}, 16000);
    ArrayAudioSampleSource array(hundred);
    auto disk = AudioSourceFactory().makeDiskBackedSource(dir / "ramp.wav", 16000);
    ASSERT_EQ(disk.source.sampleCount(), 100);
    struct Case {
        std::int64_t offset, count, first, copied;
    };
    // Fields are offset, count, first copied value and number copied. A negative offset starts at
    // sample 0 and still copies the full count, and a range past sample 100 copies only what
    // exists. A zero or negative count copies nothing.
    const Case cases[] = {{-5, 10, 0, 10}, {95, 10, 95, 5}, {100, 10, 0, 0}, {3, 0, 0, 0}, {0, -1, 0, 0}};
    for (const Case& c : cases) {
        std::vector<float> out(12, -1);
        array.copySamples(out.data(), c.offset, c.count);
        for (std::int64_t i = 0; i < 12; ++i) {
            // Slots past the copied run keep the -1 fill, so copySamples writes nothing beyond
            // what it copies.
            EXPECT_EQ(out[i], i < c.copied ? float(c.first + i) : -1.0f) << c.offset << " " << c.count;
        }
        std::vector<float> fromDisk(12, -1);
        disk.source.copySamples(fromDisk.data(), c.offset, c.count);
        // The disk file holds 0.5 everywhere, so only the number of written slots is compared.
        EXPECT_EQ(std::count(fromDisk.begin(), fromDisk.end(), -1.0f), 12 - c.copied);
    }
    disk.source.cleanup();
    // A second cleanup call is harmless, and afterwards the raw file is gone.
    disk.source.cleanup();
    EXPECT_FALSE(std::filesystem::exists(disk.source.fileURL()));
}

TEST(AudioSampleSourceTest, DiskBackedSourceConvertsAFileToTheTargetRate) {
    kestovy::test::TempDirectory dir;
    std::vector<float> tone(44100);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = float(0.5 * std::sin(0.1 * double(i)));
    sonavera::test::writeWav(dir / "stereo.wav", {tone, tone}, 44100);
    AudioSourceFactory factory;
    auto a = factory.makeDiskBackedSource(dir / "stereo.wav", 16000);
    auto b = factory.makeDiskBackedSource(dir / "stereo.wav", 16000);
    EXPECT_NEAR(double(a.source.sampleCount()), 16000, 2);
    // The raw file holds 4 bytes per sample, one float32 each.
    EXPECT_EQ(std::filesystem::file_size(a.source.fileURL()), std::uintmax_t(a.source.sampleCount()) * 4);
    EXPECT_EQ(a.source.fileURL().filename().string().rfind("sonavera-streaming-", 0), 0u);
    EXPECT_EQ(a.source.fileURL().extension(), ".raw");
    // Two sources made from the same file get distinct temporary files.
    EXPECT_NE(a.source.fileURL(), b.source.fileURL());
    EXPECT_GE(a.loadDuration, 0);
    std::vector<float> middle(4);
    a.source.copySamples(middle.data(), 8000, 4);
    // Values read from the middle stay within the tone's 0.5 amplitude.
    EXPECT_LT(std::abs(middle[0]), 0.51f);
    a.source.cleanup();
    b.source.cleanup();
}

TEST(AudioSampleSourceTest, UnreadableFilesFailWithTheCreationText) {
    kestovy::test::TempDirectory dir;
    std::ofstream(dir / "junk.wav") << "not audio at all";
    // A file with no audio and a missing file both fail with the same message prefix.
    for (const auto& path : {dir / "junk.wav", dir / "missing.wav"}) {
        try {
            AudioSourceFactory().makeDiskBackedSource(path, 16000);
            ADD_FAILURE();
        } catch (const AudioSourceError& error) {
            EXPECT_EQ(std::string(error.what()).rfind("Processing failed: Streaming audio source creation failed: ", 0), 0u)
                << error.what();
        }
    }
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
