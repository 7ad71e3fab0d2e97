/*
 * Runs the reference models end to end on synthetic conversations built from distinct timbres. One
 * test embeds clips of each timbre made with two seeds and checks that cosine distances fall on
 * the correct side of a gap between same-timbre and cross-timbre pairs. The other two tests
 * diarize a one-minute mix of two or three timbres and expect that many speakers and a DER of at
 * most 0.05. Every run writes its models to its own temporary folder and starts a fresh manager.
 */
#include "Sonavera/Diarizer/Clustering/SpeakerUtilities.hpp"
#include "Sonavera/Diarizer/Core/DiarizerManager.hpp"
#include "Sonavera/Diarizer/DiarizationDER.hpp"

#include "Support/DiarizerReferenceModels.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <set>

namespace {
namespace KESTOVY_UNITY_ID {

using namespace sonavera;
using kestovy::test::Timbre;

namespace {

// Holds the number of speakers left in the manager's speakerManager after one run, and the DER of
// that run's segments against the conversation's reference.
struct Outcome {
    std::size_t speakers;
    DERResult der;
};

Outcome diarize(const kestovy::test::GeneratedConversation& conversation) {
    kestovy::test::TempDirectory folder;
    kestovy::test::DiarizerReferenceModels models(folder.path());
    DiarizerManager manager;
    manager.initialize(models.load());
    const DiarizationResult result = manager.performCompleteDiarization(conversation.samples);
    std::vector<DERSpeakerSegment> hypothesis;
    // Each result segment is copied into the DER hypothesis as speaker id, start seconds and end
    // seconds, in result order.
    for (const auto& s : result.segments) hypothesis.push_back({s.speakerId, s.startTimeSeconds, s.endTimeSeconds});
    return {manager.speakerManager.speakerCount(),
            DiarizationDER::compute(conversation.reference, hypothesis, 0.01, 0.5)};
}

}  // namespace

TEST(ReferenceModels, EmbeddingsSeparateTimbres) {
    kestovy::test::TempDirectory folder;
    kestovy::test::DiarizerReferenceModels models(folder.path());
    DiarizerManager manager;
    manager.initialize(models.load());
    std::vector<std::vector<float>> embeddings;
    // Three timbres times two seeds give six embeddings, pushed so that indices 2k and 2k+1 share
    // a timbre.
    for (Timbre timbre : {Timbre::buzz120Hz, Timbre::bandNoise2to4kHz, Timbre::bandNoise5500to7500Hz})
        for (unsigned seed : {1u, 2u}) {
            const auto clip = kestovy::test::generateConversation({timbre}, 3.0, seed);
            embeddings.push_back(manager.extractSpeakerEmbedding(clip.samples));
        }
    for (std::size_t a = 0; a < embeddings.size(); ++a)
        for (std::size_t b = a + 1; b < embeddings.size(); ++b) {
            const float d = SpeakerUtilities::cosineDistance(embeddings[a], embeddings[b]);
            // Integer halving pairs the indices by timbre. Indices 2 and 3 both give 1, so their
            // distance must be under 0.56. Indices 1 and 2 give 0 and 1, so their distance must
            // exceed 0.84.
            if (a / 2 == b / 2)
                EXPECT_LT(d, 0.56f) << a << " " << b;
            else
                EXPECT_GT(d, 0.84f) << a << " " << b;
        }
}

TEST(ReferenceModels, TwoTimbresOverOneMinute) {
    const auto conversation = kestovy::test::generateConversation({Timbre::buzz120Hz, Timbre::bandNoise2to4kHz}, 60, 7);
    const Outcome outcome = diarize(conversation);
    EXPECT_EQ(outcome.speakers, 2u);
    EXPECT_LE(outcome.der.der, 0.05) << "miss " << outcome.der.miss << " fa " << outcome.der.falseAlarm << " conf "
                                     << outcome.der.confusion;
}

TEST(ReferenceModels, ThreeTimbresOverOneMinute) {
    const auto conversation = kestovy::test::generateConversation(
        {Timbre::buzz120Hz, Timbre::bandNoise2to4kHz, Timbre::bandNoise5500to7500Hz}, 60, 11);
    const Outcome outcome = diarize(conversation);
    EXPECT_EQ(outcome.speakers, 3u);
    EXPECT_LE(outcome.der.der, 0.05) << "miss " << outcome.der.miss << " fa " << outcome.der.falseAlarm << " conf "
                                     << outcome.der.confusion;
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
