/*
 * Checks how NemotronStreamingConfig reads metadata.json. Default construction gives the 2240 ms
 * figures, while a file with no keys gives the 1120 ms figures. A value of the wrong type or
 * non-integral falls back on its own, without affecting other keys. A non-object or unparsable
 * file is refused with an ASRError, an absent file raises a FileSystemError, and values that
 * cannot work are refused. The NemotronChunkSize cases are also mapped to their raw values,
 * repositories and folders.
 */
#include "Sonavera/ASR/Parakeet/Streaming/Nemotron/NemotronStreamingConfig.hpp"

#include "Host/FileSystem/FileSystem.hpp"
#include "Sonavera/Shared/ASRError.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace sonavera {
namespace {
namespace KESTOVY_UNITY_ID {

using kestovy::test::TempDirectory;
using kestovy::test::writeFile;

// The config is built entirely inside the constructor, so the temporary directory can vanish on
// return.
NemotronStreamingConfig read(const std::string& json) {
    TempDirectory dir;
    writeFile(dir / "metadata.json", json);
    return NemotronStreamingConfig(dir / "metadata.json");
}

TEST(NemotronStreamingConfig, DefaultsDescribeTheLongestChunkWhileTheReaderFallsBackToTheMiddleOne) {
    const NemotronStreamingConfig defaults;
    // Samples are 160 per mel frame: 224 × 160 = 35840, and below 112 × 160 = 17920. The total is
    // the chunk plus 9 frames.
    EXPECT_EQ(defaults.chunkMelFrames, 224);
    EXPECT_EQ(defaults.chunkMs, 2240);
    EXPECT_EQ(defaults.totalMelFrames, 233);
    EXPECT_EQ(defaults.chunkSamples(), 35840);

    const NemotronStreamingConfig empty = read("{}");
    NemotronStreamingConfig expected;
    expected.chunkMelFrames = 112;
    expected.chunkMs = 1120;
    expected.totalMelFrames = 121;
    // Comparing whole configs also checks that every other field read from an empty object equals
    // the default.
    EXPECT_EQ(empty, expected);
    EXPECT_EQ(empty.chunkSamples(), 17920);
    EXPECT_EQ(empty.cacheChannelShape, (std::vector<std::int64_t>{1, 24, 70, 1024}));
    EXPECT_EQ(empty.cacheTimeShape, (std::vector<std::int64_t>{1, 24, 1024, 8}));
}

TEST(NemotronStreamingConfig, EachUnusableValueTakesItsOwnFallback) {
    struct Case {
        const char* json;
        std::int64_t chunkMs;
        std::vector<std::int64_t> timeShape;
    };
    const std::vector<std::int64_t> fallbackShape{1, 24, 1024, 8};
    // Only an integral number is accepted, so 2240.0 counts but 2240.5, strings, null, booleans,
    // arrays and 1e30 fall back to 1120. Key lookup is case-sensitive, and unknown keys are
    // ignored. One bad element rejects the whole shape, while 4.0 is accepted as 4.
    const Case cases[] = {
        {R"({"chunk_ms": "2240"})", 1120, fallbackShape},
        {R"({"chunk_ms": 2240.0})", 2240, fallbackShape},
        {R"({"chunk_ms": 2240.5})", 1120, fallbackShape},
        {R"({"chunk_ms": null})", 1120, fallbackShape},
        {R"({"chunk_ms": true})", 1120, fallbackShape},
        {R"({"chunk_ms": [560]})", 1120, fallbackShape},
        {R"({"chunk_ms": 1e30})", 1120, fallbackShape},
        {R"({"chunk_ms": 560, "CHUNK_MS": 2240, "extra": 1})", 560, fallbackShape},
        {R"({"cache_time_shape": [1, "24", 512, 8]})", 1120, fallbackShape},
        {R"({"cache_time_shape": [1, 12, 512, 4.0]})", 1120, {1, 12, 512, 4}},
    };
    for (const Case& c : cases) {
        const NemotronStreamingConfig config = read(c.json);
        EXPECT_EQ(config.chunkMs, c.chunkMs) << c.json;
        EXPECT_EQ(config.cacheTimeShape, c.timeShape) << c.json;
    }
    const NemotronStreamingConfig small = read(R"({"chunk_mel_frames": 56, "total_mel_frames": 65, "chunk_ms": 560})");
    // 56 frames × 160 = 8960 samples.
    EXPECT_EQ(small.chunkSamples(), 8960);
}

TEST(NemotronStreamingConfig, RefusesFilesThatAreNotObjectsAndFiguresThatCannotWork) {
    // Valid JSON that is not an object gets the exact message. Unparsable text gets the same
    // prefix followed by the parser's own message.
    for (const char* json : {"[1, 2]", "\"text\"", "42"}) {
        try {
            (void)read(json);
            ADD_FAILURE() << json;
        } catch (const ASRError& error) {
            EXPECT_STREQ(error.what(), "ASR processing failed: Invalid metadata.json format");
        }
    }
    try {
        (void)read("not json");
        ADD_FAILURE() << "not json";
    } catch (const ASRError& error) {
        EXPECT_EQ(std::string(error.what()).rfind("ASR processing failed: Invalid metadata.json format ([json.exception.parse_error", 0), 0u)
            << error.what();
    }
    TempDirectory dir;
    // A missing file fails in the file layer, not as an ASRError.
    EXPECT_THROW(NemotronStreamingConfig(dir / "absent.json"), host::FileSystemError);

    const char* unusable[] = {
        R"({"chunk_mel_frames": 0})",                       // a chunk of no samples never drains
        R"({"chunk_mel_frames": -4})",
        R"({"total_mel_frames": 5, "pre_encode_cache": 9})",
        R"({"pre_encode_cache": -1})",
        R"({"mel_features": 0})",
        R"({"decoder_layers": 0})",
        R"({"cache_channel_shape": [1, 0, 70, 1024]})",
        R"({"cache_channel_shape": []})",
        R"({"cache_time_shape": [1, 24, 1024, 100000]})",   // 2.4e9 elements
        R"({"mel_features": 100000, "total_mel_frames": 100000})",
        R"({"chunk_mel_frames": 9007199254740000})",
    };
    // Every unusable figure is refused at read time, as processingFailed with the "Invalid
    // metadata.json: " prefix.
    for (const char* json : unusable) {
        try {
            (void)read(json);
            ADD_FAILURE() << json;
        } catch (const ASRError& error) {
            EXPECT_EQ(error.errorCase(), ASRError::Case::processingFailed) << json;
            EXPECT_NE(std::string(error.what()).find("Invalid metadata.json: "), std::string::npos) << error.what();
        }
    }
}

TEST(NemotronChunkSize, CasesRepositoriesAndFolders) {
    // There are exactly three cases, ordered from the longest chunk to the shortest. A raw value
    // other than those three gives no case.
    const auto all = NemotronChunkSize::allCases();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(NemotronChunkSize(all[0]).rawValue(), 2240);
    EXPECT_EQ(NemotronChunkSize(all[1]).rawValue(), 1120);
    EXPECT_EQ(NemotronChunkSize(all[2]).rawValue(), 560);
    EXPECT_FALSE(NemotronChunkSize::fromRawValue(1000).has_value());
    EXPECT_EQ(NemotronChunkSize::fromRawValue(560), NemotronChunkSize(NemotronChunkSize::ms560));
    EXPECT_EQ(NemotronChunkSize(NemotronChunkSize::ms2240).subdirectory(), "nemotron_coreml_2240ms");
    EXPECT_EQ(NemotronChunkSize(NemotronChunkSize::ms1120).repo(), Repo::nemotronStreaming1120);
    EXPECT_EQ(NemotronChunkSize(NemotronChunkSize::ms560).repo().folderName(), "nemotron-streaming/560ms");
    EXPECT_EQ(NemotronChunkSize(NemotronChunkSize::ms560).repo().subPath(), "nemotron_coreml_560ms");
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace sonavera
