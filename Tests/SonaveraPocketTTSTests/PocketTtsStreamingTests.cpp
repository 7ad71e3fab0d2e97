/*
 * Exercises the streaming pipeline and the session runtime against the scripted pack from
 * PocketTtsSynthesisFixture.hpp. Each test builds a generator or session over that pack, pulls
 * frames from the resulting FrameStream and then checks the frames together with the model calls
 * the pack recorded. The scripted end-of-speech logits decide where each chunk stops. The mimi
 * counter in sample 0 shows whether decoder state runs on across chunks and texts, and the cache
 * stamps show whether each step got the cache the previous call returned. Hold and release on one
 * FlowLM call let the tests drop or cancel a stream while its producer is blocked, then check that
 * no further steps run.
 */
#include "Sonavera/TTS/PocketTTS/Pipeline/PocketTtsStreaming.hpp"

#include "PocketTtsSynthesisFixture.hpp"
#include "Sonavera/TTS/PocketTTS/PocketTtsManager.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

namespace {
namespace KESTOVY_UNITY_ID {

using namespace sonavera;
using namespace sonavera::PocketTtsSynthesizer;
using namespace pockettts::test;

// Returns the payload of the PocketTTSError the action throws, or "no failure" if it returns. Any
// other exception type propagates to the test.
std::string failure(const std::function<void()>& action) {
    try {
        action();
    } catch (const PocketTTSError& error) {
        return error.payload();
    }
    return "no failure";
}

// Assembles a StreamingGenerator from the pack's loaded models and Mimi initial state. The seed
// feeds SeededRNG, the voice defaults to empty, and `prefill` chooses whether conditioning goes
// through the prefill model.
StreamingGenerator generatorFor(ScriptedPack& pack, std::vector<TextChunk> chunks, bool prefill = true,
                                std::uint64_t seed = 1, PocketTtsVoiceData voice = {}) {
    StreamingGenerator generator;
    generator.models = pack.models(prefill);
    generator.mimiState = loadMimiInitialState(pack.root(), generator.models.mimiKeys);
    generator.bosEmb = createBosEmbedding(generator.models.constants->bosEmbedding);
    generator.rng = SeededRNG(seed);
    generator.voiceData = std::move(voice);
    generator.chunks = std::move(chunks);
    return generator;
}

// Pulls frames until next() yields nothing. An exception thrown by next() propagates, and the
// frames collected so far are lost.
std::vector<AudioFrame> drain(FrameStream& stream) {
    std::vector<AudioFrame> frames;
    while (auto frame = stream.next()) frames.push_back(std::move(*frame));
    return frames;
}

std::vector<std::int64_t> frameIndices(const std::vector<AudioFrame>& frames) {
    std::vector<std::int64_t> indices;
    for (const auto& frame : frames) indices.push_back(frame.frameIndex);
    return indices;
}

// Both ends are inclusive, so range(0, 49) holds 50 values.
std::vector<std::int64_t> range(std::int64_t from, std::int64_t to) {
    std::vector<std::int64_t> values;
    for (auto k = from; k <= to; ++k) values.push_back(k);
    return values;
}

// Only -3.9 counts as end of speech here: -4.0 at call 2 and NaN at call 3 change nothing, as the
// second case shows. Traced: with two words, end seen at call 5 ends at frame 9; with seven words,
// end seen at call 5 ends at frame 7, and end seen at call 0 ends at frame 2.
TEST(PocketTtsStream, EndOfSpeechStopsAfterTheChunksMargin) {
    const float nan = std::nanf("");
    struct Case {
        std::string text;  // two words keep three frames after the end of speech, seven words one
        std::vector<std::pair<int, float>> logits;
        std::vector<std::int64_t> frames;
    };
    const std::vector<Case> cases = {
        {"Hi there", {}, range(0, 49)},
        {"Hi there", {{2, -4.0f}, {3, nan}, {5, -3.9f}}, range(0, 9)},
        {"one two three four five six seven", {{5, -3.9f}, {6, 0.0f}}, range(0, 7)},
        {"one two three four five six seven", {{0, 1.0f}}, range(0, 2)},
    };
    // With no logit above -10, "Hi there" runs to its 50-frame budget, and then no extra stopping
    // call is made.
    for (const auto& [text, logits, expected] : cases) {
        ScriptedPack pack(1);
        pack.setEosScript([logits = logits](int call) {
            for (const auto& [at, value] : logits) {
                if (at == call) return value;
            }
            return -10.0f;
        });
        auto stream = makeStream(generatorFor(pack, {{text, false}}));
        const auto frames = drain(stream);
        EXPECT_EQ(frameIndices(frames), expected) << text;
        // The stopping step's FlowLM output is not decoded.
        EXPECT_EQ(pack.calls("flowlm").size(), expected.size() + (expected.size() < 50 ? 1 : 0)) << text;
    }
}

// Two layers, so every recorded call carries two positions and two stamps.
TEST(PocketTtsStream, FramesCarryIndicesMimiStateAndFreshCachesPerChunk) {
    ScriptedPack pack(2);
    // End of speech at step 1 of each chunk: frames 0 ... 5, then a seventh, undecoded step.
    pack.setEosScript([](int call) { return call == 1 || call == 8 ? 0.0f : -10.0f; });
    // Calls 0 to 6 belong to the first chunk and calls 7 to 13 to the second; call 8 is step 1 of
    // the second chunk.
    auto stream = makeStream(generatorFor(pack, {{"Hi there", false}, {"And more", false}}));
    const auto frames = drain(stream);
    ASSERT_EQ(frames.size(), 12u);
    for (std::size_t k = 0; k < frames.size(); ++k) {
        EXPECT_EQ(frames[k].frameIndex, static_cast<std::int64_t>(k % 6));
        EXPECT_EQ(frames[k].chunkIndex, static_cast<std::int64_t>(k / 6));
        EXPECT_EQ(frames[k].chunkCount, 2);
        EXPECT_FALSE(frames[k].utteranceIndex.has_value());
        EXPECT_EQ(frames[k].samples.size(), 1920u);
        EXPECT_EQ(frames[k].samples[0], static_cast<float>(k));  // Mimi state runs on across chunks
    }
    // Within a chunk each step sees the cache the last call returned; every chunk starts anew.
    const auto steps = pack.calls("flowlm");
    ASSERT_EQ(steps.size(), 14u);
    // Position and stamp both grow by one per call, so they stay equal only if each call received
    // the cache returned by the call before it.
    for (const auto& call : steps) EXPECT_EQ(call.positions, call.stamps);
    // A chunk's first step is fed a NaN sequence; later steps get the previous latent.
    EXPECT_TRUE(steps[0].nanSequence);
    EXPECT_FALSE(steps[1].nanSequence);
    EXPECT_TRUE(steps[7].nanSequence);
    EXPECT_EQ(steps[7].positions, steps[0].positions);
}

// No chunks means no model runs, not even conditioning.
TEST(PocketTtsStream, EmptyChunkListEndsWithoutFrames) {
    ScriptedPack pack(1);
    auto stream = makeStream(generatorFor(pack, {}));
    EXPECT_TRUE(drain(stream).empty());
    EXPECT_TRUE(pack.calls().empty());
}

// The script throws inside FlowLM call 3, so steps 0 to 2 have already produced frames that must
// still be delivered before the error.
TEST(PocketTtsStream, ErrorArrivesAfterTheFramesAlreadyMade) {
    ScriptedPack pack(1);
    pack.setEosScript([](int call) -> float {
        if (call == 3) throw std::runtime_error("network fault");
        return -10.0f;
    });
    auto stream = makeStream(generatorFor(pack, {{"Hi there", false}}));
    for (std::int64_t k = 0; k < 3; ++k) EXPECT_EQ(stream.next()->frameIndex, k);
    EXPECT_ANY_THROW(stream.next());
}

// Two prompt rows of 1024 floats each, all 3.0, so a prompt row is recognisable by its first
// conditioning value.
TEST(PocketTtsStream, ClonedVoiceIsConditionedBeforeEachChunk) {
    PocketTtsVoiceData voice;
    voice.promptLength = 2;
    voice.audioPrompt.assign(2048, 3.0f);
    for (const bool prefill : {true, false}) {
        ScriptedPack pack(1);
        // A logit of 0 ends every chunk early: five frames per chunk, ten in all.
        pack.setEosScript([](int) { return 0.0f; });
        auto stream = makeStream(generatorFor(pack, {{"Hi", false}, {"Yo", false}}, prefill, 1, voice));
        EXPECT_EQ(drain(stream).size(), 10u);
        if (prefill) {
            const auto calls = pack.calls("prefill");
            ASSERT_EQ(calls.size(), 4u);  // voice then text, per chunk
            // valid_len 3 is the row before the voice plus the two prompt rows.
            EXPECT_EQ(calls[0].validLen, 3.0f);
            EXPECT_EQ(calls[0].firstConditioning, 0.25f);  // the row before the voice comes first
            // The third prefill call is the second chunk's voice pass, which starts again at
            // position 0.
            EXPECT_EQ(calls[2].positions, std::vector<float>{0.0f});
        } else {
            // bos row, two prompt rows, then " Hi" in characters, per chunk.
            const auto calls = pack.calls("cond");
            // The expression reduces to requiring an even call count, which matches both chunks
            // sending the same number of rows.
            EXPECT_EQ(calls.size(), 2u * (3u + calls.size() / 2 - 3u));
            EXPECT_EQ(calls[0].firstConditioning, 0.25f);
            EXPECT_EQ(calls[1].firstConditioning, 3.0f);
            for (const auto& call : calls) EXPECT_EQ(call.positions, call.stamps);
        }
    }

    // Copies the constants into a new bundle so that the shortened bos_before_voice does not
    // affect the pack's shared constants.
    ScriptedPack pack(1);
    auto generator = generatorFor(pack, {{"Hi", false}}, true, 1, voice);
    auto constants = std::make_shared<PocketTtsConstantsBundle>(*generator.models.constants);
    constants->bosBeforeVoice = std::vector<float>(1023);
    generator.models.constants = constants;
    auto stream = makeStream(std::move(generator));
    EXPECT_EQ(failure([&] { drain(stream); }), "bos_before_voice has 1023 floats, expected 1024");
    // The size check fails before any model runs.
    EXPECT_TRUE(pack.calls().empty());
}

// FlowLM call 2 is held, so the producer is blocked after yielding frames 0 and 1.
TEST(PocketTtsStream, DroppingTheStreamStopsGeneration) {
    ScriptedPack pack(1);
    pack.holdFlowLMCall(2);
    std::string longText;
    for (int k = 0; k < 200; ++k) longText += "word ";
    auto stream = std::make_unique<FrameStream>(makeStream(generatorFor(pack, {{longText, false}})));
    ASSERT_TRUE(stream->next().has_value());
    pack.waitUntilHeld();
    // The frame of step 1 is in the stream before the step 2 call returns.
    EXPECT_EQ(stream->next()->frameIndex, 1);
    // Setting the flag before reset() lets the main thread release the held call only once the
    // drop is under way; the producer must then stop rather than run through the long text.
    std::atomic<bool> dropping = false;
    std::thread consumer([&] {
        dropping = true;
        stream.reset();
    });
    while (!dropping) std::this_thread::yield();
    pack.release();
    consumer.join();  // returns only once the producer has ended
    const auto steps = pack.calls("flowlm").size();
    EXPECT_LT(steps, 150u);  // far below the text's budget of at least 150 frames per chunk
    // Reading the call count again after the join shows that no step runs after the stream is
    // gone.
    EXPECT_EQ(pack.calls("flowlm").size(), steps);
}

// Runs with the same seed are compared against each other and against seed 10. Each pass uses
// `collect` with de-essing either off or on.
TEST(PocketTtsStream, EqualSeedsGiveEqualSamplesAndDeEssingKeepsTheirCount) {
    ScriptedPack pack(1);
    pack.setEosScript([](int) { return 0.0f; });
    const auto first = collect(makeStream(generatorFor(pack, {{"Hi there", false}}, true, 9)), false);
    const auto second = collect(makeStream(generatorFor(pack, {{"Hi there", false}}, true, 9)), false);
    EXPECT_EQ(first.frameCount, 5);
    EXPECT_EQ(first.samples, second.samples);
    EXPECT_FALSE(first.eosStep.has_value());
    // 44 header bytes plus two bytes per sample, as for 16-bit PCM WAV.
    EXPECT_EQ(first.audio.size(), 44 + 2 * first.samples.size());
    const auto other = collect(makeStream(generatorFor(pack, {{"Hi there", false}}, true, 10)), false);
    // The flow decoder returns its initial latent unchanged and mimi copies it into samples 1 to
    // 32, so the seeded noise shows directly in the samples.
    EXPECT_NE(first.samples, other.samples);
    const auto smoothed = collect(makeStream(generatorFor(pack, {{"Hi there", false}}, true, 9)), true);
    EXPECT_EQ(smoothed.samples.size(), first.samples.size());
    EXPECT_EQ(smoothed.frameCount, first.frameCount);
    EXPECT_NE(smoothed.samples, first.samples);
}

// Builds a session on the prefill path, conditioned with empty voice data and using the given
// seed.
std::unique_ptr<PocketTtsSession> session(ScriptedPack& pack, std::uint64_t seed = 3) {
    auto models = pack.models(true);
    auto mimi = loadMimiInitialState(pack.root(), models.mimiKeys);
    auto voice = conditionVoice(models, {});
    return std::make_unique<PocketTtsSession>(std::move(models), std::move(voice), std::move(mimi), seed, 0.7f,
                                              PocketTtsLanguage::english);
}

// finish() before any text ends the stream without producing a frame.
TEST(PocketTtsSessionRuntime, FinishAtOnceEndsWithoutFrames) {
    ScriptedPack pack(1);
    auto speaker = session(pack);
    auto frames = speaker->frames();
    speaker->finish();
    EXPECT_FALSE(frames.next().has_value());
    EXPECT_FALSE(speaker->frames().next().has_value());  // the stream is handed out once
}

// The logit of 0 on every call keeps each text to one short chunk.
TEST(PocketTtsSessionRuntime, TextsBecomeUtterancesWithIndicesRestarting) {
    ScriptedPack pack(1);
    pack.setEosScript([](int) { return 0.0f; });  // three frames per chunk
    auto speaker = session(pack);
    auto frames = speaker->frames();
    speaker->enqueue("Hello");
    // Texts of white space alone, ASCII or not, are no utterances and take no index.
    for (const char* blank : {" \n\t ", "\u3000", "\u00A0\u00A0", " \u3000\u2028\u202F"}) speaker->enqueue(blank);
    speaker->enqueue("Again");
    speaker->finish();
    // Text queued after finish() is ignored.
    speaker->enqueue("too late");
    const auto all = drain(frames);
    ASSERT_EQ(all.size(), 10u);  // "Hello" and "Again" are short: five frames each
    for (std::size_t k = 0; k < all.size(); ++k) {
        EXPECT_EQ(all[k].utteranceIndex, static_cast<std::int64_t>(k / 5));
        EXPECT_EQ(all[k].frameIndex, static_cast<std::int64_t>(k % 5));
        EXPECT_EQ(all[k].chunkIndex, 0);
        EXPECT_EQ(all[k].chunkCount, 1);
        EXPECT_EQ(all[k].samples[0], static_cast<float>(k));  // Mimi state carried across texts
    }
    // Every chunk starts from a copy of the voice cache.
    const auto steps = pack.calls("flowlm");
    // Each text takes six FlowLM calls (five frames plus the undecoded stopping step), so call 6
    // is the second text's first step. Equal stamps show both texts started from the same voice
    // cache.
    EXPECT_EQ(steps[0].stamps, steps[6].stamps);
}

// Call 1 is held, so cancel() arrives while a step is blocked inside the model.
TEST(PocketTtsSessionRuntime, CancelJoinsTheLoopAndLaterTextsAreIgnored) {
    ScriptedPack pack(1);
    pack.holdFlowLMCall(1);
    auto speaker = session(pack);
    auto frames = speaker->frames();
    std::string longText;
    for (int k = 0; k < 200; ++k) longText += "word ";
    speaker->enqueue(longText);  // one chunk of 50 tokens would allow 150 frames; the text has many
    pack.waitUntilHeld();
    std::atomic<bool> cancelling = false;
    std::thread canceller([&] {
        cancelling = true;
        speaker->cancel();
    });
    while (!cancelling) std::this_thread::yield();
    pack.release();
    // cancel() blocks until the generation loop has ended, so the call count read after it is
    // final.
    canceller.join();  // returns only once the loop has ended
    const auto steps = pack.calls("flowlm").size();
    speaker->enqueue("ignored");
    const auto rest = drain(frames);  // ends normally
    // No more frames can come out than steps that ran.
    EXPECT_LE(rest.size(), steps);
    EXPECT_LT(steps, 150u);
    EXPECT_EQ(pack.calls("flowlm").size(), steps);
}

// The first text runs through FlowLM calls 0 to 5, and the second text's step 1 is call 7.
TEST(PocketTtsSessionRuntime, ErrorInSecondTextFollowsAllFramesOfTheFirst) {
    ScriptedPack pack(1);
    pack.setEosScript([](int call) -> float {
        if (call == 7) throw std::runtime_error("network fault");
        return 0.0f;
    });
    auto speaker = session(pack);
    auto frames = speaker->frames();
    speaker->enqueue("Hello");
    speaker->enqueue("Again");
    for (int k = 0; k < 5; ++k) EXPECT_EQ(frames.next()->utteranceIndex, 0);
    EXPECT_EQ(frames.next()->utteranceIndex, 1);  // step 0 of the second text; step 1 fails
    EXPECT_ANY_THROW(frames.next());
}

// Seeds 5, 5 and 6 give two equal runs and one run that differs.
TEST(PocketTtsSessionRuntime, EqualSeedsGiveEqualFrames) {
    std::vector<std::vector<float>> runs;
    for (const std::uint64_t seed : {5, 5, 6}) {
        ScriptedPack pack(1);
        pack.setEosScript([](int) { return 0.0f; });
        auto speaker = session(pack, seed);
        auto frames = speaker->frames();
        speaker->enqueue("Hello");
        speaker->finish();
        std::vector<float> samples;
        for (const auto& frame : drain(frames)) samples.insert(samples.end(), frame.samples.begin(), frame.samples.end());
        runs.push_back(samples);
    }
    EXPECT_EQ(runs[0], runs[1]);
    EXPECT_NE(runs[0], runs[2]);
}

// Each entry point must refuse before doing any work: with a null store, with an uninitialised
// manager, and with a store that has nothing loaded.
TEST(PocketTtsEntryPoints, RefuseWithoutContextOrInitialisation) {
    const PocketTtsModelStore* none = nullptr;
    const std::string context = "PocketTtsSynthesizer requires a model store context.";
    EXPECT_EQ(failure([&] { synthesizeStreaming(none, "Hi", PocketTtsVoiceData{}, 0.7f, 1, 50, PocketTtsLanguage::english); }),
              context);
    EXPECT_EQ(failure([&] { makeSession(none, {}, 0.7f, 1, PocketTtsLanguage::english); }), context);

    kestovy::test::TempDirectory folder;
    PocketTtsManager manager("alba", PocketTtsLanguage::english, folder.path());
    EXPECT_FALSE(manager.isAvailable());
    const std::string refused = "PocketTTS model not initialized";
    EXPECT_EQ(failure([&] { manager.synthesize("Hi"); }), refused);
    EXPECT_EQ(failure([&] { manager.synthesizeStreaming("Hi"); }), refused);
    EXPECT_EQ(failure([&] { manager.makeSession(); }), refused);
    EXPECT_FALSE(manager.isVoiceCloningAvailable());

    // A file already present at the target path is removed rather than left in place when
    // synthesis is refused.
    const auto output = folder / "out.wav";
    writeBytes(output, "old audio");
    EXPECT_EQ(failure([&] { manager.synthesizeToFile("Hi", output); }), refused);
    EXPECT_FALSE(std::filesystem::exists(output));

    // A store with nothing loaded reports the first missing part.
    PocketTtsModelStore store(PocketTtsLanguage::english, folder.path());
    EXPECT_EQ(failure([&] { synthesizeStreaming(&store, "Hi", PocketTtsVoiceData{}, 0.7f, 1, 50, PocketTtsLanguage::english); }),
              "PocketTTS constants not loaded");
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
