/*
 * Drives DiarizerManager through scripted segmentation and embedding backends that are written as
 * model bundles into a temporary folder, so each test chooses the powerset class of every frame
 * and the embedding for each masked waveform. The scripts record what the manager passed in, which
 * lets tests check chunk cutting, zero padding, looping of short audio and mask thresholds. Other
 * tests cover frame times and offsets, speaker ids kept across slots, chunks and runs,
 * availability and debug timings, failures partway through, refused chunk settings and malformed
 * model outputs, and how DiarizerModels picks its configuration and reports bundles that fail to
 * load.
 */
#include "Sonavera/Diarizer/Core/DiarizerManager.hpp"
#include "Sonavera/Shared/DiarizerError.hpp"

#include "Host/DSP/VectorOps.hpp"
#include "Host/ML/MLError.hpp"
#include "Support/ScopedEnvironment.hpp"
#include "Support/ScriptedModelBackend.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>

namespace {
namespace KESTOVY_UNITY_ID {

using namespace sonavera;
using kestovy::test::FeatureLayout;
using kestovy::test::ScriptedModelBackend;

namespace {

// Frames per 10 s chunk of 160000 samples, one every 270 samples; at 16 kHz that is 0.016875 s, so
// 589 frames end at 9.939375 s.
constexpr std::int64_t frames = 589;

// Scripted models: the segmentation script picks a powerset class per frame for each
// call; the embedding script sees the waveform and mask row 0 the model was given.
struct ScriptedModels {
    // Class 0 is no speaker, so by default every frame is silent.
    std::function<int(int call, std::int64_t frame)> classOf = [](int, std::int64_t) { return 0; };
    // Must be set before any test reaches the embedding model; calling an empty std::function
    // throws.
    std::function<std::vector<float>(const std::vector<float>& wave, const std::vector<float>& mask)> embed;
    // One entry per segmentation call; its size also serves as the index of the next call.
    std::vector<std::vector<float>> segmentationInputs;
    std::vector<std::vector<float>> embeddingMasks;
    // -1 matches no call, so by default nothing fails.
    int failOnSegmentationCall = -1;

    kestovy::test::TempDirectory folder;
    // The input is recorded before the scripted failure, so a failing call still advances the call
    // index. The output is one-hot over the 7 powerset classes in each frame.
    ScriptedModelBackend segmentation{"diarizer-test-segmentation", [this](host::ml::BackendPrediction& p) {
        const int call = static_cast<int>(segmentationInputs.size());
        const auto& audio = *p.inputs[0];
        segmentationInputs.emplace_back(audio.data<float>(), audio.data<float>() + audio.count());
        if (call == failOnSegmentationCall) throw std::runtime_error("scripted failure");
        auto out = host::ml::MultiArray::make({1, frames, 7}, host::ml::MultiArrayDataType::float32);
        for (std::int64_t f = 0; f < frames; ++f) out->data<float>()[f * 7 + classOf(call, f)] = 1;
        p.outputs[0] = out;
    }};
    ScriptedModelBackend embedding{"diarizer-test-embedding", [this](host::ml::BackendPrediction& p) {
        const auto& wave = *p.inputs[0];
        const auto& mask = *p.inputs[1];
        // Reads only the first shape[1] values of the mask, which is row 0 of the batch, and the
        // first 160000 waveform samples, also row 0.
        std::vector<float> row(static_cast<std::size_t>(mask.shape()[1]));
        for (std::size_t f = 0; f < row.size(); ++f) row[f] = static_cast<float>(mask.number(static_cast<std::int64_t>(f)));
        embeddingMasks.push_back(row);
        const std::vector<float> waveRow(wave.data<float>(), wave.data<float>() + 160000);
        auto out = host::ml::MultiArray::make({1, 256}, host::ml::MultiArrayDataType::float32);
        const auto e = embed(waveRow, row);
        std::copy(e.begin(), e.end(), out->data<float>());
        p.outputs[0] = out;
    }};

    // Default output shapes are the ones the manager accepts; tests pass other shapes to write
    // bundles whose metadata matches malformed outputs.
    DiarizerModels load(std::vector<std::int64_t> segmentsShape = {1, frames, 7},
                        std::vector<std::int64_t> embeddingShape = {1, 256}) {
        const auto seg = folder.path() / "pyannote_segmentation.mlmodelc";
        const auto emb = folder.path() / "wespeaker_v2.mlmodelc";
        kestovy::test::writeModelBundle(seg, "diarizer-test-segmentation", {{"audio", {1, 1, 160000}}},
                                        {{"segments", segmentsShape}});
        kestovy::test::writeModelBundle(emb, "diarizer-test-embedding",
                                        {{"waveform", {3, 160000}}, {"mask", {3, frames}}},
                                        {{"embedding", embeddingShape}});
        return DiarizerModels::load(seg, emb);
    }
};

// The embedding names the voice: the audio level under the first masked frame picks
// the axis, so equal levels are one voice wherever they appear.
std::vector<float> voiceEmbedding(const std::vector<float>& wave, const std::vector<float>& mask) {
    std::vector<float> e(256, 0.0f);
    for (std::size_t f = 0; f < mask.size(); ++f)
        if (mask[f] > 0) {
            e[static_cast<std::size_t>(std::lround(wave[f * 270 + 495] * 100)) % 256] = 1;
            return e;
        }
    return e;
}

// Powerset class of a frame from the active slots.
int classFor(bool s0, bool s1, bool s2) {
    if (s0 && s1) return 4;
    if (s0 && s2) return 5;
    if (s1 && s2) return 6;
    return s0 ? 1 : s1 ? 2 : s2 ? 3 : 0;
}

// Only DiarizerError is caught, so any other exception leaves the test. When nothing throws, the
// failure is recorded and invalidAudioData is returned just so the function has a value.
DiarizerError::Case caseOf(const std::function<void()>& run) {
    try {
        run();
    } catch (const DiarizerError& error) {
        return error.errorCase();
    }
    ADD_FAILURE() << "no DiarizerError";
    return DiarizerError::Case::invalidAudioData;
}

}  // namespace

TEST(DiarizerManager, ChunksOffsetsPaddingAndFrameTimes) {
    ScriptedModels models;
    models.embed = voiceEmbedding;
    // Slot 0 speaks frames 100-159 (60 frames) and slot 1 frames 300-358 (59 frames).
    models.classOf = [](int, std::int64_t f) {
        // Slot 1 speaks 59 frames, one short of the 60 that slot 0 gets.
        return classFor(f >= 100 && f < 160, f >= 300 && f < 359, false);
    };
    DiarizerManager manager;
    manager.initialize(models.load());
    std::vector<float> samples(25 * 16000, 0.3f);
    // Starts at frame 300's first sample and steps one chunk at a time, so chunks 0 and 1 get 0.5
    // from 81000 and 241000; the next start, 401000, is past the 400000 samples.
    for (std::size_t i = 300 * 270; i < samples.size(); i += 160000)
        for (std::size_t k = i; k < std::min(samples.size(), i + 60000); ++k) samples[k] = 0.5f;

    // Rate 16000 and an offset of 100 s added to every time.
    const DiarizationResult result = manager.performCompleteDiarization(samples, 16000, 100);
    // 25 s in 10 s chunks with no overlap gives three segmentation calls.
    ASSERT_EQ(models.segmentationInputs.size(), 3u);
    const auto& last = models.segmentationInputs[2];
    // The last chunk holds 5 s (80000 samples) of audio followed by zeros up to 160000.
    EXPECT_EQ(last[79999], 0.3f);
    EXPECT_EQ(last[80000], 0.0f);
    EXPECT_EQ(last[159999], 0.0f);
    ASSERT_EQ(result.segments.size(), 3u);
    for (std::size_t c = 0; c < 3; ++c) {
        const auto& s = result.segments[c];
        EXPECT_EQ(s.speakerId, "1");
        // Frame 100 times 0.016875 s is 1.6875 s and frame 160 is 2.7 s, added to the 100 s offset
        // and 10 s per chunk.
        EXPECT_FLOAT_EQ(s.startTimeSeconds, static_cast<float>(100 + 10.0 * c + 1.6875));
        EXPECT_FLOAT_EQ(s.endTimeSeconds, static_cast<float>(100 + 10.0 * c + 2.7));
        EXPECT_FLOAT_EQ(s.qualityScore, 0.1f);  // 60 active frames over 60, |e| = 1
    }
    // 59 frames (0.995625 s) are too little speech to found a speaker or make a segment.
    EXPECT_EQ(manager.speakerManager.speakerCount(), 1u);
    // Timings and the speaker database are only filled in debug mode, which this manager does not
    // use.
    EXPECT_FALSE(result.timings.has_value());
    EXPECT_FALSE(result.speakerDatabase.has_value());
}

// A short last chunk is zero-padded to the model's 10 s; speech the network hears in the
// padding is no speech of the recording.
TEST(DiarizerManager, SegmentsEndWithTheAudioNotThePadding) {
    constexpr double step = DiarizerManager::frameStepSeconds;
    // Where a full chunk's frames stop, short of 10 s.
    const double windowEnd = step * frames;  // 9.939375 s
    struct Case {
        const char* name;
        double seconds, atTime;
        std::int64_t firstFrame;  // slot 0 speaks from here to the last frame
        std::vector<std::pair<double, double>> expected;
    };
    // Full chunks end at windowEnd; the 25 s recording's last chunk ends at the audio end, 125 s.
    // Worked: 280 * 0.016875 = 4.725 s, so the 5 s last chunk keeps 0.275 s, below the 1 s minimum
    // speech duration, and only two segments remain. At 400 frames (6.75 s) slot 0 starts after
    // the last chunk's audio.
    const std::vector<Case> cases{
        {"throughout", 25, 100, 0, {{100, 100 + windowEnd}, {110, 110 + windowEnd}, {120, 125}}},
        {"a 3 s clip", 3, 0, 0, {{0, 3}}},
        // The float nearest 2.2 lies after it.
        {"a 2.2 s clip", 2.2, 0, 0, {{0, 2.2}}},
        // 4.725 s on: the last chunk keeps 0.275 s, under the minimum speech duration.
        {"cut below the minimum", 25, 0, 280, {{280 * step, windowEnd}, {10 + 280 * step, 10 + windowEnd}}},
        // 6.75 s on: wholly in the last chunk's padding.
        {"wholly in the padding", 25, 0, 400, {{400 * step, windowEnd}, {10 + 400 * step, 10 + windowEnd}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedModels models;
        models.embed = voiceEmbedding;
        // Captures the case by reference; it outlives the manager built in this iteration.
        models.classOf = [&](int, std::int64_t f) { return f >= c.firstFrame ? 1 : 0; };
        DiarizerManager manager;
        manager.initialize(models.load());
        const std::vector<float> samples(static_cast<std::size_t>(std::lround(c.seconds * 16000)), 0.3f);
        const auto segments = manager.performCompleteDiarization(samples, 16000, c.atTime).segments;
        ASSERT_EQ(segments.size(), c.expected.size());
        for (std::size_t i = 0; i < segments.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_FLOAT_EQ(segments[i].startTimeSeconds, static_cast<float>(c.expected[i].first));
            EXPECT_FLOAT_EQ(segments[i].endTimeSeconds, static_cast<float>(c.expected[i].second));
            // No segment may end after the recording does.
            EXPECT_LE(static_cast<double>(segments[i].endTimeSeconds), c.atTime + c.seconds);
        }
    }
}

TEST(DiarizerManager, AVoiceKeepsItsIdAcrossSlotsChunksAndRuns) {
    ScriptedModels models;
    models.embed = voiceEmbedding;
    // Chunk 0: voice A in slot 0, voice B in slot 1; chunk 1: the order swapped.
    models.classOf = [](int call, std::int64_t f) {
        const bool first = f < 250, second = f >= 300 && f < 550;
        return call % 2 == 0 ? classFor(first, second, false) : classFor(second, first, false);
    };
    DiarizerManager manager;
    manager.initialize(models.load());
    std::vector<float> samples(20 * 16000, 0.0f);
    auto fill = [&](std::size_t chunk, std::int64_t fromFrame, std::int64_t toFrame, float level) {
        // Writes level from the first sample of fromFrame to 991 samples past toFrame's first
        // sample, inside the given chunk.
        for (std::int64_t k = fromFrame * 270; k < toFrame * 270 + 991; ++k) samples[chunk * 160000 + static_cast<std::size_t>(k)] = level;
    };
    // Chunk 0: slot 0 hears 0.1 (voice A, axis 10) and slot 1 hears 0.2 (voice B, axis 20); chunk
    // 1 holds the opposite levels, so each voice stays with its level.
    fill(0, 0, 250, 0.1f);
    fill(0, 300, 550, 0.2f);
    fill(1, 0, 250, 0.2f);
    fill(1, 300, 550, 0.1f);
    const auto result = manager.performCompleteDiarization(samples);
    ASSERT_EQ(result.segments.size(), 4u);
    EXPECT_EQ(result.segments[0].speakerId, "1");
    EXPECT_EQ(result.segments[1].speakerId, "2");
    EXPECT_EQ(result.segments[2].speakerId, "2");  // voice B now in slot 0
    EXPECT_EQ(result.segments[3].speakerId, "1");
    // Call 2 is even, so slot 0 covers frames 0-250 of chunk 0 and hears voice A; the manager
    // still knows A as "1", and times start at the 500 s offset.
    const auto again = manager.performCompleteDiarization(std::span(samples).first(160000), 16000, 500);
    EXPECT_EQ(again.segments[0].speakerId, "1");
    EXPECT_FLOAT_EQ(again.segments[0].startTimeSeconds, 500);

    DiarizerManager fresh;
    fresh.initialize(models.load());
    // Numbering starts over; slot 0 (the later segment here) is labelled first.
    const auto freshResult = fresh.performCompleteDiarization(std::span(samples).subspan(160000));
    ASSERT_EQ(freshResult.segments.size(), 2u);
    EXPECT_EQ(freshResult.segments[0].speakerId, "2");
    EXPECT_EQ(freshResult.segments[1].speakerId, "1");
}

TEST(DiarizerManager, OverlappedSpeechAndMaskThresholds) {
    ScriptedModels models;
    models.embed = voiceEmbedding;
    // Slots 0 and 1 always together (no clean frame); slot 2 alone for 9 frames.
    models.classOf = [](int, std::int64_t f) { return f < 300 ? 4 : (f < 309 ? 3 : 0); };
    DiarizerManager manager;
    manager.initialize(models.load());
    const auto result = manager.performCompleteDiarization(std::vector<float>(160000, 0.3f));
    EXPECT_TRUE(result.segments.empty());
    EXPECT_EQ(models.embedding.predictions(), 0);
    EXPECT_EQ(manager.speakerManager.speakerCount(), 0u);

    // The extractor calls the model from a mask sum of 10, not 9.
    EmbeddingExtractor extractor(manager.embeddingExtractor->wespeakerModel());
    std::vector<float> nine(frames, 0.0f), ten(frames, 0.0f);
    std::fill_n(nine.begin(), 9, 1.0f);
    std::fill_n(ten.begin(), 10, 1.0f);
    // Both masks go in one call; only the ten-frame mask runs the model, the nine-frame one gets a
    // zero vector. Level 0.3 picks axis 30.
    const auto embeddings = extractor.getEmbeddings(std::vector<float>(160000, 0.3f), {nine, ten}, 10);
    EXPECT_EQ(models.embedding.predictions(), 1);
    EXPECT_EQ(embeddings[0], std::vector<float>(256, 0.0f));
    EXPECT_EQ(embeddings[1][30], 1.0f);
    // No masks give no embeddings.
    EXPECT_TRUE(extractor.getEmbeddings(std::vector<float>(10, 0.3f), {}, 10).empty());
    // A mask of 3 frames instead of 589 is refused.
    EXPECT_THROW(extractor.getEmbeddings(std::vector<float>(10, 0.3f), {nine, std::vector<float>(3, 1.0f)}, 10),
                 DiarizerError);
}

TEST(DiarizerManager, ShortAudioAndItsMaskAreLooped) {
    ScriptedModels models;
    std::vector<float> seenWave;
    models.embed = [&](const std::vector<float>& wave, const std::vector<float>&) {
        seenWave = wave;
        return std::vector<float>(256, 1.0f);
    };
    DiarizerManager manager;
    manager.initialize(models.load());
    // 80000 samples (5 s) whose values are their own indices, and a mask whose values are frame
    // index plus 1, so the recorded inputs show where each value came from.
    std::vector<float> clip(80000);
    for (std::size_t i = 0; i < clip.size(); ++i) clip[i] = static_cast<float>(i);
    std::vector<float> mask(frames);
    for (std::size_t f = 0; f < mask.size(); ++f) mask[f] = 1 + static_cast<float>(f);
    manager.embeddingExtractor->getEmbeddings(clip, {mask}, 10);
    // The waveform is repeated from its start to fill 160000 samples: sample 80000 is clip[0] and
    // sample 159999 is clip[79999].
    EXPECT_EQ(seenWave[79999], 79999.0f);
    EXPECT_EQ(seenWave[80000], 0.0f);
    EXPECT_EQ(seenWave[159999], 79999.0f);
    const auto& seenMask = models.embeddingMasks.back();
    // The mask wraps after 295 frames, so frame 588 holds mask[293] = 294.
    EXPECT_EQ(seenMask[294], 295.0f);  // covered = 295
    EXPECT_EQ(seenMask[295], 1.0f);
    EXPECT_EQ(seenMask[588], 294.0f);

    // A single clip is embedded under one all-ones mask of the model's frame count.
    EXPECT_EQ(manager.extractSpeakerEmbedding(clip), std::vector<float>(256, 1.0f));
    EXPECT_EQ(models.embeddingMasks.back(), std::vector<float>(frames, 1.0f));
}

TEST(DiarizerManager, AvailabilityAndDebugOutput) {
    ScriptedModels models;
    models.embed = voiceEmbedding;
    models.classOf = [](int, std::int64_t f) { return f < 200 ? 1 : 0; };
    // debugMode adds timings and the speaker database to results.
    DiarizerConfig config;
    config.debugMode = true;
    DiarizerManager manager(config);
    // Before initialize, both entry points throw notInitialized instead of running.
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_EQ(caseOf([&] { manager.performCompleteDiarization(std::vector<float>(10)); }),
              DiarizerError::Case::notInitialized);
    EXPECT_EQ(caseOf([&] { manager.extractSpeakerEmbedding(std::vector<float>(10)); }),
              DiarizerError::Case::notInitialized);
    manager.initialize(models.load());
    EXPECT_TRUE(manager.isAvailable());

    // Empty audio still returns debug output, with no segmentation time and an empty database.
    const auto empty = manager.performCompleteDiarization({});
    EXPECT_TRUE(empty.segments.empty());
    ASSERT_TRUE(empty.timings.has_value());
    EXPECT_EQ(empty.timings->segmentationSeconds, 0);
    EXPECT_TRUE(empty.speakerDatabase->empty());

    // 320000 samples with slot 0 active for 200 frames per chunk: one voice, stored as "1".
    const auto result = manager.performCompleteDiarization(std::vector<float>(32000 * 10, 0.3f));
    ASSERT_TRUE(result.timings.has_value());
    const auto& t = *result.timings;
    // Total inference equals the sum of the segmentation, embedding and clustering stages.
    EXPECT_DOUBLE_EQ(t.totalInferenceSeconds, t.segmentationSeconds + t.embeddingExtractionSeconds + t.speakerClusteringSeconds);
    EXPECT_GT(t.segmentationSeconds, 0);
    EXPECT_EQ(result.speakerDatabase->size(), 1u);
    EXPECT_EQ(result.speakerDatabase->count("1"), 1u);

    // cleanup makes the manager unavailable until initialize runs again.
    manager.cleanup();
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_EQ(caseOf([&] { manager.performCompleteDiarization(std::vector<float>(10)); }),
              DiarizerError::Case::notInitialized);
    manager.initialize(models.load());
    EXPECT_EQ(manager.performCompleteDiarization(std::vector<float>(160000, 0.3f)).segments[0].speakerId, "1");
}

TEST(DiarizerManager, AFailingChunkThrowsAndEarlierSpeakersStay) {
    ScriptedModels models;
    models.embed = voiceEmbedding;
    models.classOf = [](int, std::int64_t f) { return f < 200 ? 1 : 0; };
    // Chunk 0 succeeds and the second segmentation call throws.
    models.failOnSegmentationCall = 1;
    DiarizerManager manager;
    manager.initialize(models.load());
    // The backend's MLError reaches the caller as it is, not as a DiarizerError.
    EXPECT_THROW(manager.performCompleteDiarization(std::vector<float>(320000, 0.3f)), host::ml::MLError);
    // The speaker found in chunk 0 stays registered after the failure.
    EXPECT_EQ(manager.speakerManager.speakerIds(), std::vector<std::string>{"1"});
}

TEST(DiarizerManager, RefusesSettingsThatCannotCutChunks) {
    ScriptedModels models;
    models.embed = voiceEmbedding;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        float duration, overlap;
        std::int64_t rate;
    };
    // Each configuration, or the sample rate passed with the call, is refused with
    // processingFailed.
    for (const Case& c : {Case{"zero step", 10, 10, 16000}, Case{"NaN duration", nan, 0, 16000},
                          Case{"infinite overlap", 10, std::numeric_limits<float>::infinity(), 16000},
                          Case{"zero rate", 10, 0, 0}, Case{"negative rate", 10, 0, -16000},
                          Case{"beyond int64", 3e15f, 0, 16000}, Case{"no whole second", 0.4f, 0, 16000}}) {
        DiarizerConfig config;
        config.chunkDuration = c.duration;
        config.chunkOverlap = c.overlap;
        DiarizerManager manager(config);
        manager.initialize(models.load());
        EXPECT_EQ(caseOf([&] { manager.performCompleteDiarization(std::vector<float>(16000, 0.3f), c.rate); }),
                  DiarizerError::Case::processingFailed)
            << c.name;
    }
    // An overlap of 12 s on a 10 s chunk is not refused: it gives no segments and no segmentation
    // call.
    DiarizerConfig negativeStep;
    negativeStep.chunkOverlap = 12;
    DiarizerManager manager(negativeStep);
    manager.initialize(models.load());
    EXPECT_TRUE(manager.performCompleteDiarization(std::vector<float>(16000, 0.3f)).segments.empty());
    // The count covers the refused cases above too, since they share models.
    EXPECT_EQ(models.segmentation.predictions(), 0);
}

TEST(DiarizerManager, RefusesMalformedModelOutputs) {
    struct Case {
        const char* name;
        std::vector<std::int64_t> segments, embedding;
    };
    // Each case pairs a segmentation shape and an embedding shape that the manager must refuse.
    for (const Case& c : {Case{"six classes", {1, frames, 6}, {1, 256}}, Case{"rank two", {frames, 7}, {1, 256}},
                          Case{"no frame", {1, 0, 7}, {1, 256}}, Case{"short embedding", {1, frames, 7}, {1, 100}},
                          // Frames at another rate would be placed at the wrong times.
                          Case{"half the frames", {1, 295, 7}, {1, 256}}, Case{"one more frame", {1, 590, 7}, {1, 256}}}) {
        ScriptedModels models;
        // Each backend is destroyed and rebuilt in place so that its closure sees the case and
        // returns outputs of the case's shape.
        models.segmentation.~ScriptedModelBackend();
        new (&models.segmentation) ScriptedModelBackend("diarizer-test-segmentation", [&c](host::ml::BackendPrediction& p) {
            auto out = host::ml::MultiArray::make(c.segments, host::ml::MultiArrayDataType::float32);
            // Index 1, then each later seventh value plus 1, marks class 1 (slot 0 alone) in every
            // frame of a 7-class layout.
            if (out->count() > 1) out->data<float>()[1] = 1;  // frame 0: slot 0
            for (std::int64_t k = 7; k + 1 < out->count(); k += 7) out->data<float>()[k + 1] = 1;
            p.outputs[0] = out;
        });
        models.embedding.~ScriptedModelBackend();
        new (&models.embedding) ScriptedModelBackend("diarizer-test-embedding", [&c](host::ml::BackendPrediction& p) {
            auto out = host::ml::MultiArray::make(c.embedding, host::ml::MultiArrayDataType::float32);
            host::dsp::fill(out->data<float>(), 1.0f, static_cast<std::size_t>(out->count()));
            p.outputs[0] = out;
        });
        DiarizerManager manager;
        // The bundles declare the same malformed shapes the backends return.
        manager.initialize(models.load(c.segments, c.embedding));
        EXPECT_EQ(caseOf([&] { manager.performCompleteDiarization(std::vector<float>(160000, 0.3f)); }),
                  DiarizerError::Case::processingFailed)
            << c.name;
        // Any rank or class count other than three axes ending in 7 makes the message end with the
        // segmentation bundle's path.
        if (c.segments.size() != 3 || c.segments[2] != 7) {
            // Another class count or rank is the network's, not the audio's: its bundle is named.
            try {
                manager.performCompleteDiarization(std::vector<float>(160000, 0.3f));
            } catch (const DiarizerError& error) {
                EXPECT_TRUE(error.message().ends_with(
                    " (model bundle " + (models.folder / "pyannote_segmentation.mlmodelc").string() + ")"))
                    << c.name << ": " << error.message();
            }
        }
        // A wrong frame count gets a message naming the bundle, the count found and the expected
        // 589.
        if (c.segments.size() == 3 && c.segments[1] > 0 && c.segments[1] != frames) {
            try {
                manager.performCompleteDiarization(std::vector<float>(160000, 0.3f));
            } catch (const DiarizerError& error) {
                EXPECT_EQ(error.message(), "Segmentation model " + (models.folder / "pyannote_segmentation.mlmodelc").string() +
                                               " gives " + std::to_string(c.segments[1]) +
                                               " frames for 160000 samples; expected 589 (one frame every 270 samples)");
            }
        }
        // Zero frames also make a single-clip embedding fail.
        if (c.segments.size() >= 2 && c.segments[1] == 0) {
            EXPECT_EQ(caseOf([&] { manager.extractSpeakerEmbedding(std::vector<float>(16000, 0.3f)); }),
                      DiarizerError::Case::processingFailed);
        }
    }
}

TEST(DiarizerModels, ConfigurationAndBundlesThatFailToLoad) {
    {
        // With CI unset all compute units are chosen; when CI is set, even to an empty string, the
        // CPU and Neural Engine are used.
        kestovy::test::ScopedEnvironment environment{{"CI", std::nullopt}};
        EXPECT_EQ(DiarizerModels::defaultConfiguration().computeUnits, host::ml::ComputeUnits::all);
        EXPECT_TRUE(DiarizerModels::defaultConfiguration().allowLowPrecisionAccumulationOnGPU);
    }
    {
        kestovy::test::ScopedEnvironment environment{{"CI", ""}};
        EXPECT_EQ(DiarizerModels::defaultConfiguration().computeUnits, host::ml::ComputeUnits::cpuAndNeuralEngine);
        EXPECT_TRUE(DiarizerModels::defaultConfiguration().allowLowPrecisionAccumulationOnGPU);
    }

    // A bundle in the published layout (binary description, MIL program, weights).
    kestovy::test::TempDirectory folder;
    const auto published = folder.path() / "pyannote_segmentation.mlmodelc";
    std::filesystem::create_directories(published / "weights");
    std::ofstream(published / "coremldata.bin", std::ios::binary) << std::string("\x08\x01\x12\x00\xff", 5);
    std::ofstream(published / "model.mil") << "program(1.0)";
    std::ofstream(published / "weights" / "weight.bin") << "w";
    try {
        DiarizerModels::load(published, folder.path() / "missing.mlmodelc");
        ADD_FAILURE() << "loaded";
    } catch (const host::ml::MLError& error) {
        EXPECT_NE(std::string(error.what()).find(published.string()), std::string::npos) << error.what();
    }
    ScriptedModels models;
    // Writes valid bundles and loads them, which loads the embedding bundle once.
    models.load();
    try {
        // A segmentation path that does not exist is named in the error.
        DiarizerModels::load(folder.path() / "nothing.mlmodelc", models.folder.path() / "wespeaker_v2.mlmodelc");
        ADD_FAILURE() << "loaded";
    } catch (const host::ml::MLError& error) {
        EXPECT_NE(std::string(error.what()).find("nothing.mlmodelc"), std::string::npos) << error.what();
    }
    EXPECT_EQ(models.embedding.loads(), 1);  // the failing segmentation load came first
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
