// The bundle format's second worked example, run as written: its script, run by Debian's
// Python in an empty folder, makes a bundle the streaming diarizer loads from that folder.
#include "Sonavera/Diarizer/Sortformer/SortformerDiarizer.hpp"

#include "Support/MarkdownBlocks.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

namespace {

namespace fs = std::filesystem;

TEST(BundleFormatExample, TheStatefulExampleDiarizesLoudSpeech) {
    const fs::path document = fs::path(KESTOVY_SOURCE_DIR) / "Sources/Sonavera/BUNDLE-FORMAT.md";
    const std::string script = kestovy::test::fencedBlock(document, "python", "class LoudSpeaker");
    ASSERT_FALSE(script.empty());
    kestovy::test::TempDirectory folder;
    kestovy::test::writeFile(folder / "make_sortformer_bundle.py", script);
    const std::string command = "cd '" + folder.path().string() + "' && /usr/bin/python3 make_sortformer_bundle.py";
    ASSERT_EQ(std::system(command.c_str()), 0) << "python3-torch is needed: " << command;

    // As the document's program: the default configuration, the bundle from the folder.
    sonavera::SortformerDiarizer diarizer;
    diarizer.initialize(folder / "Models/sortformer/Sortformer_v2.1.mlmodelc");
    // 12 s: silence, loud noise from 3 s to 8 s, silence.
    std::vector<float> samples(12 * 16000, 0.0f);
    std::mt19937 random(7);
    std::uniform_real_distribution<float> noise(-0.3f, 0.3f);
    for (std::size_t i = 3 * 16000; i < 8 * 16000; ++i) samples[i] = noise(random);
    const auto timeline = diarizer.processComplete(samples, 16000.0, std::nullopt, true, {});

    std::vector<sonavera::DiarizerSegment> segments;
    for (const auto& [slot, speaker] : timeline->speakers())
        for (const auto& segment : speaker->finalizedSegments()) segments.push_back(segment);
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0].speakerIndex, 0);
    EXPECT_NEAR(segments[0].startTime(), 3.0f, 0.5f);
    EXPECT_NEAR(segments[0].endTime(), 8.0f, 0.5f);
}

}  // namespace
