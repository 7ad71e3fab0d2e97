/*
 * Tests for the LS-EEND streaming path, using the small test metadata and scripted model backends
 * instead of a real network. LSEENDFeatureProvider queues 8 kHz audio, cuts it into windows of mel
 * features with a decoder mask, and can snapshot, roll back and reset its queues, running mean and
 * model state. LSEENDModel runs one window and updates that state. LSEENDDiarizer drives both and
 * writes finalized rows into a timeline of speakers and segments. The tests check warm-up masking,
 * draining at session end, rollback on failure or refusal, streamed-versus-whole equivalence,
 * segment ends, non-finite output errors, and what survives re-attachment and cleanup.
 */
#include "LSEENDTestModels.hpp"

#include "Sonavera/Diarizer/LSEEND/LSEENDDiarizer.hpp"
#include "Host/ML/MLError.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <array>
#include <cstring>
#include <functional>

namespace sonavera {
namespace {
namespace KESTOVY_UNITY_ID {

// A tone of `hz` at 8 kHz.
std::vector<float> tone(double hz, std::size_t count, float amplitude = 0.5f) {
    // The sample rate is fixed at 8000 Hz, the diarizer's target rate, so a 440 Hz tone repeats
    // about every 18.2 samples.
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) {
        samples[i] = amplitude * static_cast<float>(std::sin(2 * M_PI * hz * static_cast<double>(i) / 8000.0));
    }
    return samples;
}

// Joins the parts in the order given; an empty list gives an empty vector.
std::vector<float> concat(std::initializer_list<std::vector<float>> parts) {
    std::vector<float> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The sizes are compared first so that memcmp never reads past the end of the smaller buffer.
bool sameBytes(const host::ml::MultiArrayPtr& a, const host::ml::MultiArrayPtr& b) {
    return a->storageBytes() == b->storageBytes() &&
           std::memcmp(a->dataPointer(), b->dataPointer(), a->storageBytes()) == 0;
}

// Compares these six state tensors byte for byte, so tensors with equal shapes but different
// contents count as different.
bool sameState(const LSEENDState& a, const LSEENDState& b) {
    return sameBytes(a.encRetKv, b.encRetKv) && sameBytes(a.encRetScale, b.encRetScale) &&
           sameBytes(a.encConvCache, b.encConvCache) && sameBytes(a.cnnWindow, b.cnnWindow) &&
           sameBytes(a.decRetKv, b.decRetKv) && sameBytes(a.decRetScale, b.decRetScale);
}

// With the small metadata a flush needs 2,288 samples. A fresh provider has no ready window, and
// an empty enqueue at another rate is accepted without effect.
TEST(LSEENDFeatures, QueuesWindowsAndMasksFollowTheMetadata) {
    LSEENDFeatureProvider features(test::smallLSEENDMetadata());
    EXPECT_EQ(features.flushSampleCount(), 2288);
    EXPECT_EQ(features.readyChunks(), 0);
    EXPECT_EQ(features.emitNextChunk(), nullptr);
    features.enqueueAudio({}, 16000.0, true);  // nothing, no error

    const auto audio = tone(440, 8048);
    // Feeding 8,047 samples and then the last one checks that the queue joins audio across calls
    // before it cuts a window.
    features.enqueueAudio(std::span(audio).first(8047), std::nullopt, true);
    EXPECT_EQ(features.readyChunks(), 0);
    features.enqueueAudio(std::span(audio).subspan(8047), std::nullopt, false);
    EXPECT_EQ(features.readyChunks(), 0);  // not computed until asked
    LSEENDInput* input = features.emitNextChunk();
    ASSERT_NE(input, nullptr);
    // The first window masks its first two of ten decoder frames, and the mask is 0 exactly there.
    EXPECT_EQ(input->warmupFrames(), 2);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(input->decoderMask()->number(i), i < 2 ? 0 : 1);
    // The first seven frames are the queue's zero context; the first real frame is its
    // own running mean (0), the later ones differ from theirs.
    double context = 0, later = 0;
    // Each mel frame holds 23 values, so 8 * 23 covers the seven context frames plus the first
    // real frame, and the range up to 105 * 23 covers the rest of the window.
    for (int i = 0; i < 8 * 23; ++i) context += std::abs(input->melFeatures()->number(i));
    for (int i = 8 * 23; i < 105 * 23; ++i) later += std::abs(input->melFeatures()->number(i));
    EXPECT_EQ(context, 0);
    EXPECT_GT(later, 0);
    // One window was emitted and nothing is left, so a second emit returns null.
    EXPECT_EQ(features.emitNextChunk(), nullptr);

    // Draining appends 2,288 zeros and 5,712 more: exactly one further window.
    features.drainRightContextWithSilence(true);
    EXPECT_EQ(features.readyChunks(), 1);
    input = features.emitNextChunk();
    ASSERT_NE(input, nullptr);
    // A window after the first has no warm-up, so its whole ten-frame mask is 1.
    EXPECT_EQ(input->warmupFrames(), 0);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(input->decoderMask()->number(i), 1);
    EXPECT_EQ(features.emitNextChunk(), nullptr);
}

// Runs twice. Both runs take a snapshot after the first window and then push more audio through
// the model. Rollback must restore the running mean, the mask end of 10 and an empty window queue.
// The state goes back to the snapshot only when keepingState is false, and stays at the later
// state when it is true.
TEST(LSEENDFeatures, RollbackRestoresQueuesMeanAndStateUnlessKept) {
    const auto m = test::smallLSEENDMetadata();
    auto backend = test::makeLSEENDBackend("lseend-features", m);
    kestovy::test::TempDirectory directory;
    test::writeLSEENDBundle(directory / "m.mlmodelc", "lseend-features", m);
    const LSEENDModel model(directory / "m.mlmodelc", host::ml::ComputeUnits::cpuOnly);
    for (const bool keepingState : {false, true}) {
        LSEENDFeatureProvider features(m);
        features.enqueueAudio(tone(300, 12000), std::nullopt, true);
        model.predict(*features.emitNextChunk());
        const auto snapshot = features.takeSnapshot();
        const auto mean = features.runningMean();
        // A copy is needed because predict advances the state tensors in place; a plain reference
        // would follow the later predictions and the comparison would prove nothing.
        const auto stateThen = features.input().state().copy();

        features.enqueueAudio(tone(2500, 20000), std::nullopt, true);
        while (auto* input = features.emitNextChunk()) model.predict(*input);
        // Guards the test: if the second audio left the mean unchanged, the restore check below
        // would pass trivially.
        ASSERT_NE(features.runningMean(), mean);
        const auto stateLater = features.input().state().copy();

        features.rollback(snapshot, keepingState);
        EXPECT_EQ(features.runningMean(), mean);
        EXPECT_EQ(features.decoderMaskEnd(), 10);
        EXPECT_EQ(features.readyChunks(), 0);
        EXPECT_TRUE(sameState(features.input().state(), keepingState ? stateLater : stateThen)) << keepingState;
    }
}

// Reset must clear the windows and the 23-band running mean, and it must zero the state in place
// rather than allocate new tensors.
TEST(LSEENDFeatures, ResetStartsOverOnTheSameTensors) {
    LSEENDFeatureProvider features(test::smallLSEENDMetadata());
    const auto* tensor = features.input().state().decRetKv.get();
    // A non-zero value written here makes the later zero check prove that reset actually cleared
    // the tensor.
    features.input().state().decRetKv->setNumber(0, 4);
    features.enqueueAudio(tone(300, 20000), std::nullopt, true);
    features.reset();
    EXPECT_EQ(features.readyChunks(), 0);
    EXPECT_EQ(features.input().state().decRetKv.get(), tensor);
    EXPECT_EQ(tensor->number(0), 0);
    EXPECT_EQ(features.runningMean(), std::vector<float>(23, 0.0f));
}

// Fixture that writes a bundle naming the same backend string as the scripted backend, then loads
// a CPU-only model and a diarizer on it. failingPrediction selects the prediction call that fails,
// and -1 means none fails. Members are built in declaration order, so the directory exists before
// the constructor body writes into it, and it is destroyed last.
struct ScriptedDiarizer {
    explicit ScriptedDiarizer(int failingPrediction = -1)
        : backend(test::makeLSEENDBackend("lseend-diarizer", test::smallLSEENDMetadata(), false, failingPrediction)) {
        test::writeLSEENDBundle(directory / "m.mlmodelc", "lseend-diarizer", test::smallLSEENDMetadata());
        model = std::make_shared<LSEENDModel>(directory / "m.mlmodelc", host::ml::ComputeUnits::cpuOnly);
        diarizer = std::make_unique<LSEENDDiarizer>(model);
    }
    kestovy::test::TempDirectory directory;
    std::unique_ptr<kestovy::test::ScriptedModelBackend> backend;
    std::shared_ptr<LSEENDModel> model;
    std::unique_ptr<LSEENDDiarizer> diarizer;
};

// A diarizer built without a model reports no model and no frame rate. Empty audio is accepted,
// but every call with real work must throw notInitialized.
TEST(LSEENDDiarizer, WithoutAModel) {
    LSEENDDiarizer diarizer;
    EXPECT_FALSE(diarizer.isAvailable());
    EXPECT_FALSE(diarizer.modelFrameHz());
    EXPECT_NO_THROW(diarizer.addAudio({}));
    const std::vector<float> samples(100, 0.1f);
    for (const auto& call : std::vector<std::function<void()>>{
             [&] { diarizer.addAudio(samples); }, [&] { diarizer.process(); }, [&] { diarizer.finalizeSession(); },
             [&] { diarizer.enrollSpeaker(samples, std::nullopt, "A", false); },
             [&] { diarizer.processComplete(samples, std::nullopt, std::nullopt, true, {}); }}) {
        try {
            call();
            // Reached only when the call did not throw.
            ADD_FAILURE();
        } catch (const LSEENDError& error) {
            EXPECT_EQ(error.errorCase(), LSEENDError::Case::notInitialized);
        }
    }
}

TEST(LSEENDDiarizer, WarmupFramesNeverReachTheTimeline) {
    ScriptedDiarizer scripted;
    auto& diarizer = *scripted.diarizer;
    // The frame duration is the float 0.1f, so the rate is 1 / 0.100000001… and not exactly 10.
    EXPECT_EQ(*diarizer.modelFrameHz(), 1.0 / static_cast<double>(0.1f));
    EXPECT_DOUBLE_EQ(*diarizer.modelFrameHz(), 9.99999985098839);
    EXPECT_EQ(diarizer.numSpeakers(), 4);
    EXPECT_EQ(diarizer.targetSampleRate(), 8000);
    // With nothing queued, process produces nothing.
    EXPECT_FALSE(diarizer.process());
    // 8,048 samples make one window; its ten frames minus two warm-up frames give 8. The next
    // 8,000 samples make a full window of ten, so the count becomes 18.
    const auto first = diarizer.process(tone(300, 8048), std::nullopt);
    ASSERT_TRUE(first);
    EXPECT_EQ(diarizer.numFramesProcessed(), 8);
    ASSERT_TRUE(diarizer.process(tone(300, 8000), std::nullopt));
    EXPECT_EQ(diarizer.numFramesProcessed(), 18);
    // The first finalize yields the drained rows; a second one has nothing left. After reset, new
    // audio makes finalize yield again.
    ASSERT_TRUE(diarizer.finalizeSession());
    EXPECT_FALSE(diarizer.finalizeSession());
    diarizer.reset();
    diarizer.addAudio(tone(300, 9000));
    EXPECT_TRUE(diarizer.finalizeSession());
}

// The done count grows by 8,000 samples per window while the total stays 24,000 in every callback,
// even though 24,048 samples were given.
TEST(LSEENDDiarizer, ProgressCountsWindowsAgainstAFixedTotal) {
    ScriptedDiarizer scripted;
    std::vector<std::array<long long, 3>> calls;
    scripted.diarizer->processComplete(tone(300, 24048), std::nullopt, std::nullopt, false,
                                       [&](long long done, long long total, long long windows) {
                                           calls.push_back({done, total, windows});
                                       });
    EXPECT_EQ(calls, (std::vector<std::array<long long, 3>>{{8000, 24000, 1}, {16000, 24000, 2}, {24000, 24000, 3}}));
}

// The second prediction fails, but the first window's 8 rows were already counted and stay.
TEST(LSEENDDiarizer, AModelErrorMidCallKeepsTheRowsAlreadyComputed) {
    ScriptedDiarizer scripted(1);
    EXPECT_THROW(scripted.diarizer->process(tone(300, 24048), std::nullopt), host::ml::MLError);
    EXPECT_EQ(scripted.diarizer->numFramesProcessed(), 8);
}

// 56,000 samples fed in 800-sample blocks must give the same finalized predictions as one
// processComplete call; 56,000 / 800 = 70 blocks, all full.
TEST(LSEENDDiarizer, StreamedBlocksEqualTheWholeRecording) {
    const auto audio =
        concat({std::vector<float>(8000), tone(250, 16000), std::vector<float>(8000), tone(3000, 16000), tone(250, 8000)});
    ScriptedDiarizer whole;
    whole.diarizer->processComplete(audio, std::nullopt, std::nullopt, true, {});
    ScriptedDiarizer streamed;
    for (std::size_t at = 0; at < audio.size(); at += 800) {
        streamed.diarizer->process(std::span(audio).subspan(at, std::min<std::size_t>(800, audio.size() - at)),
                                   std::nullopt);
    }
    streamed.diarizer->finalizeSession();
    EXPECT_EQ(streamed.diarizer->timeline()->finalizedPredictions(), whole.diarizer->timeline()->finalizedPredictions());
    // The drained silence owes the frames of the last context and the model's delay.
    EXPECT_GE(whole.diarizer->numFramesProcessed(), static_cast<FrameIndex>(audio.size() / 800));
    const auto speakers = whole.diarizer->timeline()->speakers();
    // The 250 Hz and 3000 Hz tones land on slots 0 and 1 under the scripted backend.
    EXPECT_TRUE(speakers.contains(0));
    EXPECT_TRUE(speakers.contains(1));
}

// A network that hears speaker 0 at `level` in every row, the drain's silence included,
// and carries its states through unchanged.
std::unique_ptr<kestovy::test::ScriptedModelBackend> everyRowBackend(const std::string& name, const LSEENDMetadata& m,
                                                                     float level) {
    // Fills any output the backend has not allocated. Output 0 gets the {1, chunkSize,
    // maxSpeakers} probability shape, and each later output i takes the shape of input i + 1.
    return std::make_unique<kestovy::test::ScriptedModelBackend>(name, [m, level](host::ml::BackendPrediction& p) {
        for (std::size_t i = 0; i < p.outputs.size(); ++i) {
            if (!p.outputs[i])
                p.outputs[i] = host::ml::MultiArray::make(
                    i == 0 ? host::ml::Shape{1, m.chunkSize, m.maxSpeakers} : p.inputs[i + 1]->shape(),
                    host::ml::MultiArrayDataType::float32);
        }
        // Writes row-major with maxSpeakers values per row, so with 4 speakers row 2's speaker 0
        // sits at index 8.
        for (std::int64_t j = 0; j < m.chunkSize; ++j)
            for (std::int64_t s = 0; s < m.maxSpeakers; ++s) p.outputs[0]->setNumber(j * m.maxSpeakers + s, s == 0 ? level : 0.01);
    });
}

// The rows the drain's silence brings out stand for frames after the audio: whatever the
// network says of them, no turn runs on past the recording's end.
TEST(LSEENDDiarizer, SegmentsEndWithTheAudio) {
    // The lengths cover exact multiples of 800 (24,000 → 30 frames), a half frame over (24,400 →
    // 30), a fraction under (23,920 → 29), and audio shorter than one window (6,000 → 7 frames),
    // each under several conv delays.
    struct Case {
        std::int64_t convDelay;
        std::int64_t samples;  // at 8 kHz, 800 a frame
    };
    for (const Case c : {Case{0, 24000}, Case{2, 24000}, Case{8, 24000}, Case{2, 24400}, Case{8, 23920}, Case{0, 6000}}) {
        auto m = test::smallLSEENDMetadata();
        m.convDelay = c.convDelay;
        const std::string name = "lseend-every-row-" + std::to_string(c.convDelay);
        const auto backend = everyRowBackend(name, m, 0.9f);
        kestovy::test::TempDirectory directory;
        test::writeLSEENDBundle(directory / "m.mlmodelc", name, m);
        const auto model = std::make_shared<LSEENDModel>(directory / "m.mlmodelc", host::ml::ComputeUnits::cpuOnly);
        const auto audio = tone(300, static_cast<std::size_t>(c.samples));
        const double seconds = static_cast<double>(c.samples) / 8000.0;
        const std::string label = "delay " + std::to_string(c.convDelay) + ", " + std::to_string(seconds) + " s";

        LSEENDDiarizer whole(model);
        whole.processComplete(audio, std::nullopt, std::nullopt, true, {});
        LSEENDDiarizer streamed(model);
        // 1,000-sample blocks fit neither the 800-sample frames nor the windows, so streaming must
        // carry partial frames across calls.
        for (std::size_t at = 0; at < audio.size(); at += 1000)
            streamed.process(std::span(audio).subspan(at, std::min<std::size_t>(1000, audio.size() - at)), std::nullopt);
        streamed.finalizeSession();
        for (const LSEENDDiarizer* diarizer : {&whole, &streamed}) {
            const auto speakers = diarizer->timeline()->speakers();
            ASSERT_TRUE(speakers.contains(0)) << label;
            const auto segments = speakers.at(0)->finalizedSegments();
            ASSERT_EQ(segments.size(), 1u) << label;
            EXPECT_EQ(segments[0].startFrame, 0) << label;
            // Every whole frame of audio, and no frame past it.
            EXPECT_EQ(segments[0].endFrame, c.samples / 800) << label;
            // The 1e-5 slack allows for float rounding, since the frame duration 0.1f is not
            // exactly 0.1.
            EXPECT_LE(segments[0].endTime(), seconds + 1e-5) << label;
            EXPECT_EQ(diarizer->numFramesProcessed(), c.samples / 800) << label;
        }
    }
}

// Each of NaN, +inf and -inf must raise inferenceFailed with a message naming the bundle path. The
// first window has two warm-up rows, so 8 valid rows × 4 speakers = 32 values are checked; speaker
// 0's value in each row is non-finite, which gives 8, the first at index 0.
TEST(LSEENDDiarizer, ANonFiniteProbabilityIsAnErrorNamingTheBundle) {
    const auto m = test::smallLSEENDMetadata();
    for (const float level : {std::nanf(""), INFINITY, -INFINITY}) {
        const auto backend = everyRowBackend("lseend-non-finite", m, level);
        kestovy::test::TempDirectory directory;
        test::writeLSEENDBundle(directory / "m.mlmodelc", "lseend-non-finite", m);
        LSEENDDiarizer diarizer(std::make_shared<LSEENDModel>(directory / "m.mlmodelc", host::ml::ComputeUnits::cpuOnly));
        const std::string shown = std::isnan(level) ? "nan" : level > 0 ? "inf" : "-inf";
        try {
            diarizer.processComplete(tone(300, 24000), std::nullopt, std::nullopt, true, {});
            ADD_FAILURE() << shown << ": no error";
        } catch (const LSEENDError& error) {
            EXPECT_EQ(error.errorCase(), LSEENDError::Case::inferenceFailed);
            EXPECT_EQ(std::string(error.what()),
                      "LS-EEND model " + (directory / "m.mlmodelc").string() + " gives " + shown +
                          " in probs (8 of 32 values are NaN or infinite, the first at index 0); expected finite numbers");
        }
    }
}

// An enrolment that activates no slot returns null and must leave the mean, mask end, both queues,
// the state and the frame count as they were.
TEST(LSEENDDiarizer, ARefusedEnrolmentLeavesEverythingAsItWas) {
    ScriptedDiarizer scripted;
    auto& diarizer = *scripted.diarizer;
    diarizer.process(tone(250, 12000), std::nullopt);
    const auto session = diarizer.session();
    const auto before = session->takeSnapshot();
    const auto framesBefore = diarizer.numFramesProcessed();
    // Silence activates no slot: refused.
    EXPECT_EQ(diarizer.enrollSpeaker(std::vector<float>(16000), std::nullopt, "Ann", false), nullptr);
    const auto after = session->takeSnapshot();
    EXPECT_EQ(after.cmnMean, before.cmnMean);
    EXPECT_EQ(after.cmnCount, before.cmnCount);
    EXPECT_EQ(after.decoderMaskEnd, before.decoderMaskEnd);
    EXPECT_EQ(after.audioQueue.buffer, before.audioQueue.buffer);
    EXPECT_EQ(after.melQueue.buffer, before.melQueue.buffer);
    EXPECT_TRUE(sameState(after.state, before.state));
    EXPECT_EQ(diarizer.numFramesProcessed(), framesBefore);
}

// 12,000 samples make exactly one window, which is prediction 0. The enrolment's first window is
// therefore prediction 1, the failing one, and the frame count stays at the first window's 8.
TEST(LSEENDDiarizer, AnEnrolmentErrorRollsBackBeforeItIsThrown) {
    ScriptedDiarizer scripted(1);  // the second window fails: the enrolment's first
    auto& diarizer = *scripted.diarizer;
    diarizer.process(tone(250, 12000), std::nullopt);
    const auto before = diarizer.session()->takeSnapshot();
    EXPECT_THROW(diarizer.enrollSpeaker(tone(3000, 16000), std::nullopt, "Ann", false), host::ml::MLError);
    const auto after = diarizer.session()->takeSnapshot();
    // Else the enrolment audio would stay queued and be diarized as meeting audio.
    EXPECT_EQ(after.audioQueue.buffer, before.audioQueue.buffer);
    EXPECT_EQ(after.audioQueue.head, before.audioQueue.head);
    EXPECT_EQ(after.melQueue.buffer, before.melQueue.buffer);
    EXPECT_TRUE(sameState(after.state, before.state));
    EXPECT_EQ(diarizer.numFramesProcessed(), 8);
}

// Enrolling on a fresh diarizer names the slot the 3000 Hz voice takes, slot 1, and adds no
// segments to the timeline. A following processComplete keeps that name on slot 1.
TEST(LSEENDDiarizer, EnrolmentNamesTheSlotItsVoiceTakesAndTheNamesSurviveProcessComplete) {
    ScriptedDiarizer scripted;
    auto& diarizer = *scripted.diarizer;
    const auto ann = diarizer.enrollSpeaker(tone(3000, 16000), std::nullopt, "Ann", false);
    ASSERT_NE(ann, nullptr);
    EXPECT_EQ(ann->name(), "Ann");
    EXPECT_EQ(ann->index(), 1);
    EXPECT_FALSE(diarizer.timeline()->hasSegments());
    const std::vector<float> silence(8000);
    diarizer.processComplete(concat({silence, tone(250, 16000), tone(3000, 16000)}), std::nullopt, std::nullopt, true, {});
    ASSERT_TRUE(diarizer.timeline()->speakers().contains(1));
    EXPECT_EQ(diarizer.timeline()->speakers().at(1)->name(), "Ann");
    // With segments in the timeline an absent choice drops the speakers.
    diarizer.processComplete(concat({silence, tone(250, 16000)}), std::nullopt, std::nullopt, true, {});
    EXPECT_TRUE(diarizer.timeline()->speakers().contains(0));
    for (const auto& [slot, speaker] : diarizer.timeline()->speakers()) EXPECT_NE(speaker->name(), "Ann") << slot;
}

// Calling initialize again gives the diarizer a new timeline and session. Holders of the old ones
// keep them unchanged: the old timeline keeps its frame count, the old session gets no windows,
// and cleanup does not alter the old timeline.
TEST(LSEENDDiarizer, HoldersOfTheTimelineAndPipelineKeepThemAcrossAnAttachment) {
    ScriptedDiarizer scripted;
    auto& diarizer = *scripted.diarizer;
    diarizer.process(tone(250, 12000), std::nullopt);
    const auto earlierTimeline = diarizer.timeline();
    const auto earlierSession = diarizer.session();
    const auto frames = earlierTimeline->numFinalizedFrames();
    ASSERT_GT(frames, 0);

    diarizer.initialize(scripted.model);
    diarizer.process(tone(250, 24000), std::nullopt);
    EXPECT_NE(diarizer.timeline(), earlierTimeline);
    EXPECT_NE(diarizer.session(), earlierSession);
    // The earlier timeline is still whole and saw none of the new stream.
    EXPECT_EQ(earlierTimeline->numFinalizedFrames(), frames);
    EXPECT_GT(diarizer.timeline()->numFinalizedFrames(), frames);
    EXPECT_EQ(earlierSession->readyChunks(), 0);

    diarizer.cleanup();
    EXPECT_EQ(diarizer.session(), nullptr);
    EXPECT_EQ(earlierTimeline->numFinalizedFrames(), frames);
}

// Cleanup drops the model, so the diarizer is unavailable and has no speaker count, but the
// finished timeline and its segments remain.
TEST(LSEENDDiarizer, CleanupKeepsTheTimeline) {
    ScriptedDiarizer scripted;
    scripted.diarizer->processComplete(concat({std::vector<float>(8000), tone(250, 16000)}), std::nullopt, std::nullopt,
                                       true, {});
    scripted.diarizer->cleanup();
    EXPECT_FALSE(scripted.diarizer->isAvailable());
    EXPECT_FALSE(scripted.diarizer->numSpeakers());
    EXPECT_TRUE(scripted.diarizer->timeline()->hasSegments());
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace sonavera
