/*
 * Runs the diarizer on synthesized speech. SetUp needs espeak-ng and gives each test a
 * DiarizerManager initialized with reference models unpacked into a temporary folder. One test
 * embeds three sentences per voice and checks that cosine distances stay small within a voice and
 * large across voices. The other diarizes a one-minute, two-voice conversation and scores it by
 * DER against the conversation's own reference segments.
 */
#include "Sonavera/Diarizer/Clustering/SpeakerUtilities.hpp"
#include "Sonavera/Diarizer/Core/DiarizerManager.hpp"
#include "Sonavera/Diarizer/DiarizationDER.hpp"

#include "Support/DiarizerReferenceModels.hpp"
#include "Support/SpokenConversation.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {
namespace KESTOVY_UNITY_ID {

using namespace sonavera;

namespace {

using kestovy::test::converse;
using kestovy::test::speak;

// Fixed install path of the synthesizer; SetUp fails every test here when it is absent.
const std::filesystem::path espeak = "/usr/bin/espeak-ng";
const std::vector<std::string>& voices = kestovy::test::conversationVoices();
const std::vector<std::string>& sentences = kestovy::test::conversationSentences();

// Members are built in declaration order, so folder must come before models, which unpacks into
// folder's path.
class SpokenConversation : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(std::filesystem::exists(espeak)) << "espeak-ng is not installed (scripts/install-deps installs it)";
        // Each test gets a freshly initialized manager, so speaker ids and counts start from
        // nothing.
        manager.initialize(models.load());
    }
    kestovy::test::TempDirectory folder;
    kestovy::test::DiarizerReferenceModels models{folder.path()};
    DiarizerManager manager;
};

TEST_F(SpokenConversation, EmbeddingsSeparateTheTwoVoices) {
    std::vector<std::vector<float>> embeddings;
    // Uses sentences 0, 5 and 10 for every voice, pushed in voice order, so embeddings holds
    // consecutive triples per voice.
    for (const std::string& voice : voices)
        for (std::size_t s = 0; s < 3; ++s)
            embeddings.push_back(manager.extractSpeakerEmbedding(speak(folder.path(), voice, sentences[s * 5])));
    for (std::size_t a = 0; a < embeddings.size(); ++a)
        for (std::size_t b = a + 1; b < embeddings.size(); ++b) {
            const float d = SpeakerUtilities::cosineDistance(embeddings[a], embeddings[b]);
            // Index over 3 recovers the voice: pairs from one triple must be closer than 0.56,
            // pairs from different voices farther than 0.84.
            if (a / 3 == b / 3)
                EXPECT_LT(d, 0.56f) << a << " " << b;
            else
                EXPECT_GT(d, 0.84f) << a << " " << b;
        }
}

TEST_F(SpokenConversation, TwoVoicesOverOneMinute) {
    const auto conversation = converse(folder.path(), 60);
    const DiarizationResult result = manager.performCompleteDiarization(conversation.samples);
    std::vector<DERSpeakerSegment> hypothesis;
    // Converts the result segments into DER segments keyed by the manager's speaker id.
    for (const auto& s : result.segments) hypothesis.push_back({s.speakerId, s.startTimeSeconds, s.endTimeSeconds});
    // Scores on a 0.01 s frame grid with a 0.5 s collar around reference boundaries.
    const DERResult der = DiarizationDER::compute(conversation.reference, hypothesis, 0.01, 0.5);
    EXPECT_EQ(manager.speakerManager.speakerCount(), 2u);
    EXPECT_LE(der.der, 0.15) << "miss " << der.miss << " fa " << der.falseAlarm << " conf " << der.confusion;
}

}  // namespace

}  // namespace KESTOVY_UNITY_ID
}  // namespace
