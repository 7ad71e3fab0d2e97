/*
 * Exercises CtcKeywordSpotter end to end and through its scoring-only entry points. SpelledSpotter
 * registers scripted mel and encoder backends and writes matching bundles. The mel backend copies
 * one audio level per frame, and the encoder turns each level into a confident CTC class, so a
 * term can be spelled directly in the audio samples. Options vary the tensor shapes, output names,
 * mel length and softmaxing, which drives the layout tests, the chunk-stitching test and the
 * failure-message test. A spotter built from empty CtcModels then scores hand-made log-probability
 * rows to check thresholds, term skipping, constrained windows, frame-to-time conversion and
 * log-softmax.
 */
#include "Host/ML/Model.hpp"
#include "Host/ML/MultiArray.hpp"
#include "Sonavera/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcKeywordSpotter.hpp"
#include "Sonavera/Shared/ASRError.hpp"
#include "Support/ScriptedModelBackend.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>

namespace {

using host::ml::MultiArray;
using host::ml::MultiArrayDataType;
using kestovy::test::FeatureLayout;
using sonavera::CtcKeywordSpotter;
using sonavera::CtcLogProbs;
using sonavera::CustomVocabularyContext;
using sonavera::CustomVocabularyTerm;

// One full window of 240000 samples maps to these 188 frames, about 1276.6 samples each.
constexpr int fullFrames = 188;
constexpr int classes = 4;  // tokens 0..2, blank 3
constexpr int blank = 3;

// Levels of 0.1 × k in the audio spell token k; anything else is blank.
std::vector<float> spelled(std::size_t samples, const std::vector<std::pair<int, int>>& frameTokens) {
    std::vector<float> audio(samples, 0.0f);
    for (const auto& [frame, token] : frameTokens) {
        const auto begin = static_cast<std::size_t>(static_cast<double>(frame) * 240000 / fullFrames);
        const auto end = static_cast<std::size_t>(static_cast<double>(frame + 1) * 240000 / fullFrames);
        for (std::size_t i = begin; i < end && i < samples; ++i) audio[i] = 0.1f * static_cast<float>(token);
    }
    return audio;
}

// Each option changes one aspect of the scripted models. A non-empty ctcShapeOverride makes the
// encoder return an all-zero array of that shape, which only the failure cases use.
struct Options {
    std::vector<std::int64_t> audioShape{1, 240000};
    std::string audioType = "float32";
    std::string melOutput = "melspectrogram_features";
    bool melLengthOutput = true;
    double melLengthValue = -1;  // < 0: the number of frames
    bool rank4Mel = false;
    std::string ctcOutput = "ctc_head_raw_output";
    bool rank4Ctc = false;
    bool softmaxed = false;
    std::vector<std::int64_t> ctcShapeOverride;
};

// A mel model that reads one level per frame and an encoder that turns levels into CTC
// logits, both scripted; records the audio lengths the mel model was given.
class SpelledSpotter {
public:
    explicit SpelledSpotter(Options options = {}) : options_(std::move(options)) {
        // The serial gives each instance distinct backend names, so several SpelledSpotters in one
        // process don't replace each other's scripts.
        static std::atomic<int> serial{0};
        const std::string id = std::to_string(serial++);
        const Options& o = options_;
        const std::vector<std::int64_t> melShape =
            o.rank4Mel ? std::vector<std::int64_t>{1, 1, fullFrames, 1} : std::vector<std::int64_t>{1, 1, fullFrames};
        // The callback keeps its own shared_ptr copy of lengths_, so audioLengths sees every
        // length the mel model was asked for.
        auto lengths = lengths_;
        melBackend_ = std::make_unique<kestovy::test::ScriptedModelBackend>(
            "ctc-mel-" + id, [o, melShape, lengths](host::ml::BackendPrediction& p) {
                {
                    std::lock_guard lock(lengths->mutex);
                    lengths->values.push_back(static_cast<int>(p.inputs[1]->number(0)));
                }
                p.outputs[0] = MultiArray::make(melShape, MultiArrayDataType::float32);
                // The level of frame f is read at the frame's first sample. In a shorter second
                // chunk, frames beyond its audio read whatever the spotter passes there.
                for (int f = 0; f < fullFrames; ++f) {
                    const auto at = static_cast<std::int64_t>(static_cast<double>(f) * 240000 / fullFrames);
                    p.outputs[0]->setNumber(f, p.inputs[0]->number(at));
                }
                if (o.melLengthOutput) {
                    p.outputs[1] = MultiArray::make({1}, MultiArrayDataType::int32);
                    // melLengthValue lets a case report a bogus length, such as 0, or 5 for the
                    // rank-4 mel.
                    p.outputs[1]->setNumber(0, o.melLengthValue < 0 ? fullFrames : o.melLengthValue);
                }
            });
        std::vector<FeatureLayout> melOutputs{{o.melOutput, melShape, "float32"}};
        if (o.melLengthOutput) melOutputs.push_back({"mel_length", {1}, "int32"});
        kestovy::test::writeModelBundle(folder_ / "MelSpectrogram.mlmodelc", "ctc-mel-" + id,
                                        {{"audio", o.audioShape, o.audioType}, {"audio_length", {1}, "int32"}},
                                        melOutputs);

        const std::vector<std::int64_t> ctcShape =
            !o.ctcShapeOverride.empty() ? o.ctcShapeOverride
            : o.rank4Ctc                ? std::vector<std::int64_t>{1, classes, 1, fullFrames}
                                        : std::vector<std::int64_t>{1, fullFrames, classes};
        // k = round(level × 10), so only k of 1 or 2 names a token and every other level,
        // including silence, is the blank. The winning class gets logit 10. When softmaxed, the
        // value is divided by e^10 + 3, which is the softmax over one 10 and three 0s. The rank-4
        // layout is class-major (v·188 + f), the rank-3 one frame-major (f·4 + v).
        encoderBackend_ = std::make_unique<kestovy::test::ScriptedModelBackend>(
            "ctc-encoder-" + id, [o, ctcShape](host::ml::BackendPrediction& p) {
                p.outputs[0] = MultiArray::make(ctcShape, MultiArrayDataType::float32);
                if (!o.ctcShapeOverride.empty()) return;
                for (int f = 0; f < fullFrames; ++f) {
                    const int k = static_cast<int>(std::lround(p.inputs[0]->number(f) * 10));
                    const int best = k >= 1 && k < classes - 1 ? k : blank;
                    for (int v = 0; v < classes; ++v) {
                        const double logit = v == best ? 10.0 : 0.0;
                        const double value = o.softmaxed ? std::exp(logit) / (std::exp(10.0) + classes - 1) : logit;
                        p.outputs[0]->setNumber(o.rank4Ctc ? v * fullFrames + f : f * classes + v, value);
                    }
                }
            });
        kestovy::test::writeModelBundle(folder_ / "AudioEncoder.mlmodelc", "ctc-encoder-" + id,
                                        {{"melspectrogram_features", melShape, "float32"},
                                         {"mel_length", {1}, "int32"},
                                         {"input_1", {1, 1, 1, 1}, "float16"}},
                                        {{o.ctcOutput, ctcShape, "float32"}});
        sonavera::CtcModels models;
        models.melSpectrogram = host::ml::Model::load(folder_ / "MelSpectrogram.mlmodelc");
        models.encoder = host::ml::Model::load(folder_ / "AudioEncoder.mlmodelc");
        spotter_ = std::make_unique<CtcKeywordSpotter>(std::move(models), blank);
    }

    const CtcKeywordSpotter& spotter() const { return *spotter_; }
    std::filesystem::path encoderBundle() const { return folder_ / "AudioEncoder.mlmodelc"; }
    std::vector<int> audioLengths() const {
        // Takes the same mutex as the mel callback, so reads never race a prediction that is
        // recording a length.
        std::lock_guard lock(lengths_->mutex);
        return lengths_->values;
    }

private:
    struct Lengths {
        std::mutex mutex;
        std::vector<int> values;
    };
    // Members are destroyed in reverse order: the spotter goes first, then the backends it runs
    // on, and the bundle folder outlives them all.
    Options options_;
    kestovy::test::TempDirectory folder_;
    std::shared_ptr<Lengths> lengths_ = std::make_shared<Lengths>();
    std::unique_ptr<kestovy::test::ScriptedModelBackend> melBackend_;
    std::unique_ptr<kestovy::test::ScriptedModelBackend> encoderBackend_;
    std::unique_ptr<CtcKeywordSpotter> spotter_;
};

// minTermLength defaults to 0, so no term is dropped for its length unless a test asks.
CustomVocabularyContext vocabularyOf(std::vector<CustomVocabularyTerm> terms, int minTermLength = 0) {
    CustomVocabularyContext context;
    context.terms = std::move(terms);
    context.minTermLength = minTermLength;
    return context;
}

// Only the text and the CTC token ids, in the fifth slot, are set. Weight, aliases and tokenIds
// stay empty.
CustomVocabularyTerm term(const std::string& text, std::vector<int> ids) {
    return CustomVocabularyTerm(text, std::nullopt, std::nullopt, std::nullopt, std::move(ids));
}

TEST(CtcKeywordSpotter, FindsATermSpelledInTheAudioWithEveryModelLayout) {
    // Layout 0 is the default. The others are rank-1 float16 audio, a rank-4 mel, a rank-4 CTC
    // head, a softmaxed head named ctc_head_output, and a mel model without a mel_length output.
    std::vector<Options> layouts(6);
    layouts[1].audioShape = {240000};
    layouts[1].audioType = "float16";
    layouts[2].rank4Mel = true;
    layouts[2].melLengthValue = 5;  // a rank-4 mel takes its length from its third dimension
    layouts[3].rank4Ctc = true;
    layouts[4].softmaxed = true;
    layouts[4].ctcOutput = "ctc_head_output";
    layouts[5].melLengthOutput = false;
    // Only "ab" is spelled on frames 40 and 41, so "ba" must not be reported.
    const auto vocabulary = vocabularyOf({term("ab", {1, 2}), term("ba", {2, 1})});
    for (std::size_t i = 0; i < layouts.size(); ++i) {
        const SpelledSpotter model(layouts[i]);
        const auto result =
            model.spotter().spotKeywordsWithLogProbs(spelled(240000, {{40, 1}, {41, 2}}), vocabulary, -1.0f);
        ASSERT_EQ(result.totalFrames, fullFrames) << "layout " << i;
        // 240000 / 188 / 16000 ≈ 0.0798 s per frame, and endTime is exclusive end frame 42 times
        // that.
        EXPECT_DOUBLE_EQ(result.frameDuration, 240000.0 / fullFrames / 16000) << "layout " << i;
        ASSERT_EQ(result.detections.size(), 1u) << "layout " << i;
        const auto& found = result.detections[0];
        EXPECT_EQ(found.term.text, "ab");
        EXPECT_EQ(found.startFrame, 40);
        EXPECT_EQ(found.endFrame, 42);
        // Probabilities are log-softmaxed once more, which flattens them (to about −0.75).
        EXPECT_GT(found.score, layouts[i].softmaxed ? -0.8f : -0.01f);
        EXPECT_DOUBLE_EQ(found.endTime, 42 * result.frameDuration);
    }
}

TEST(CtcKeywordSpotter, TrimsShortAudioAndStitchesChunksOfLongAudio) {
    const SpelledSpotter model;
    const auto shortPass = model.spotter().computeLogProbs(spelled(8000, {}));
    EXPECT_EQ(shortPass.totalFrames, 7);
    EXPECT_DOUBLE_EQ(shortPass.frameDuration, 8000.0 / 7 / 16000);
    // Trimming 188 rows to 0 frames still leaves one row.
    EXPECT_EQ(CtcKeywordSpotter::trimLogProbs(CtcLogProbs(188, {0.0f}), 0).size(), 1u);

    // Chunks are 240000 samples long and start every 208000, so neighbours overlap by 32000. The
    // last chunk ends at the total length, and no audio means no chunks.
    EXPECT_EQ(CtcKeywordSpotter::chunkPlan(240001), (std::vector<std::pair<int, int>>{{0, 240000}, {208000, 240001}}));
    EXPECT_EQ(CtcKeywordSpotter::chunkPlan(480000),
              (std::vector<std::pair<int, int>>{{0, 240000}, {208000, 448000}, {416000, 480000}}));
    EXPECT_TRUE(CtcKeywordSpotter::chunkPlan(0).empty());

    const SpelledSpotter chunked;
    const auto pass = chunked.spotter().computeLogProbs(spelled(240001, {{180, 1}}));
    // The second chunk is 240001 − 208000 = 32001 samples.
    EXPECT_EQ(chunked.audioLengths(), (std::vector<int>{240000, 32001}));
    // 188 rows, then 26 rows of which the first 25 are averaged into the last 25.
    EXPECT_EQ(pass.totalFrames, 189);
    EXPECT_EQ(pass.audioSamplesUsed, 240001);
    // Frame 180 holds token 1 in the first chunk only: the average of a near-0 and a
    // near −10 log-probability is about ln(1/2).
    EXPECT_NEAR(pass.logProbs[180][1], std::log(0.5f), 1e-3);
    EXPECT_NEAR(pass.logProbs[170][blank], 0.0f, 1e-3);
}

TEST(CtcKeywordSpotter, ModelFailuresAreProcessingErrors) {
    struct Case {
        Options options;
        std::string message;
    };
    // The first four messages cover a wrongly named mel output, a zero mel_length, a wrongly named
    // CTC output and a rank-2 head. The two class-count cases get the bundle path prefixed inside
    // the loop.
    std::vector<Case> cases(6);
    cases[0].options.melOutput = "features";
    cases[0].message = "Missing melspectrogram_features from CTC MelSpectrogram model";
    cases[1].options.melLengthValue = 0;
    cases[1].message = "Invalid mel_length for CTC encoder input";
    cases[2].options.ctcOutput = "logits";
    cases[2].message = "Missing CTC head output from encoder model (expected ctc_head_raw_output or ctc_head_output)";
    cases[3].options.ctcShapeOverride = {188, 4};
    cases[3].message = "Unexpected CTC output rank: [188, 4]";
    // A head wider or narrower than the vocabulary and the blank would misplace the blank.
    cases[4].options.ctcShapeOverride = {1, 188, 6};
    cases[4].message = " gives 6 token classes; expected 4 (the vocabulary's 3 tokens and the blank)";
    cases[5].options.ctcShapeOverride = {1, 3, 1, 188};
    cases[5].message = " gives 3 token classes; expected 4 (the vocabulary's 3 tokens and the blank)";
    for (auto& c : cases) {
        const SpelledSpotter model(c.options);
        if (c.message.starts_with(" gives")) c.message = "CTC encoder " + model.encoderBundle().string() + c.message;
        try {
            model.spotter().spotKeywordsWithLogProbs(spelled(16000, {}), vocabularyOf({term("ab", {1, 2})}));
            ADD_FAILURE() << "no error for " << c.message;
        } catch (const sonavera::ASRError& error) {
            EXPECT_EQ(error.message(), c.message);
        }
    }
    const SpelledSpotter model;
    // Empty audio returns zero frames and a zero frame duration without ever running the mel
    // model.
    const auto empty = model.spotter().spotKeywordsWithLogProbs({}, vocabularyOf({term("ab", {1, 2})}));
    EXPECT_EQ(empty.totalFrames, 0);
    EXPECT_EQ(empty.frameDuration, 0.0);
    EXPECT_TRUE(model.audioLengths().empty());
}

// Frames where token k (1..5) has log-probability `score` on frame 10 + k − 1 and the blank
// is certain elsewhere.
CtcLogProbs tokensAt(float score, int count) {
    // Rows have 40 frames and 7 columns, with column 6 as the blank, matching the spotter built
    // with blank 6 below.
    CtcLogProbs rows(40, std::vector<float>(7, -30.0f));
    for (auto& row : rows) row[6] = 0.0f;
    for (int k = 1; k <= count; ++k) {
        rows[static_cast<std::size_t>(9 + k)][static_cast<std::size_t>(k)] = score;
        rows[static_cast<std::size_t>(9 + k)][6] = -30.0f;
    }
    return rows;
}

TEST(CtcKeywordSpotter, RelaxesACallersThresholdForLongTermsAndSkipsUnsearchableTerms) {
    // Empty CtcModels suffice because spotKeywordsFromLogProbs only scores the rows it is given,
    // here with 0.08 s per frame.
    CtcKeywordSpotter spotter(sonavera::CtcModels{}, 6);
    struct Case {
        int tokens;
        float score;
        std::optional<float> minScore;
        bool found;
    };
    // Each token's frame carries `score`. With the caller's −10, a three-token term needs more
    // than −10, while a five-token term still passes at −11.5 but not at −12.5. With no threshold,
    // three tokens pass at −14.5 and five fail at −15.5.
    const std::vector<Case> cases = {
        {5, -11.5f, -10.0f, true},  {5, -12.5f, -10.0f, false}, {3, -10.5f, -10.0f, false},
        {3, -9.5f, -10.0f, true},   {3, -14.5f, std::nullopt, true}, {5, -15.5f, std::nullopt, false},
    };
    for (const auto& c : cases) {
        std::vector<int> ids;
        for (int k = 1; k <= c.tokens; ++k) ids.push_back(k);
        const auto result = spotter.spotKeywordsFromLogProbs(tokensAt(c.score, c.tokens), 0.08,
                                                             vocabularyOf({term("word", ids)}), c.minScore);
        EXPECT_EQ(result.detections.size(), c.found ? 1u : 0u) << c.tokens << " tokens at " << c.score;
    }
    CustomVocabularyTerm both("AI", std::nullopt, std::nullopt, std::vector<int>{12, 40}, std::vector<int>{});
    // All three terms are two characters long, under minTermLength 3, and none is reported.
    const auto skipped = spotter.spotKeywordsFromLogProbs(
        tokensAt(0, 1), 0.08, vocabularyOf({term("AI", {1}), both, term("ok", {1})}, 3), std::nullopt);
    EXPECT_TRUE(skipped.detections.empty());
    // "one" has tokenIds {1} but no CTC ids, and it is still found on frame 10. Its start time is
    // 10 × 0.08 = 0.8 s.
    const auto fallback = spotter.spotKeywordsFromLogProbs(
        tokensAt(0, 1), 0.08,
        vocabularyOf({CustomVocabularyTerm("one", std::nullopt, std::nullopt, std::vector<int>{1})}), std::nullopt);
    ASSERT_EQ(fallback.detections.size(), 1u);
    EXPECT_EQ(fallback.detections[0].startFrame, 10);
    EXPECT_DOUBLE_EQ(fallback.detections[0].startTime, 0.8);
    EXPECT_EQ(fallback.totalFrames, 40);

    // [7, 8) at 0.08 s.
    CtcLogProbs rows(12, std::vector<float>{-10.0f, -10.0f, -10.0f, -10.0f, -10.0f, -10.0f, -0.1f});
    for (const std::size_t t : {5, 6, 7}) rows[t] = {-10.0f, -0.1f, -10.0f, -10.0f, -10.0f, -10.0f, -10.0f};
    // Token 1 ends on frames 5–7 with equal scores, and only the last is reported. Its start is 7
    // × 0.08 = 0.56 s and its end 8 × 0.08 = 0.64 s.
    const auto timed = spotter.spotKeywordsFromLogProbs(rows, 0.08, vocabularyOf({term("x", {1})}), -5.0f);
    ASSERT_EQ(timed.detections.size(), 1u);
    EXPECT_DOUBLE_EQ(timed.detections[0].startTime, 0.56);
    EXPECT_DOUBLE_EQ(timed.detections[0].endTime, 0.64);
}

TEST(CtcKeywordSpotter, ScoresInsideAWindowInAbsoluteFrames) {
    CtcKeywordSpotter spotter(sonavera::CtcModels{}, 6);
    const CtcLogProbs rows = tokensAt(-1.0f, 3);  // tokens 1, 2, 3 on frames 10, 11, 12
    const std::vector<int> ids{1, 2, 3};
    // The only finite path uses frames 10–12 at −1 each, a sum of −3. The reported −1 is that sum
    // divided by the three tokens. A start of −5 and an end past the 40 rows still find it.
    const auto inside = spotter.ctcWordSpotConstrained(rows, ids, -5, 100);
    EXPECT_FLOAT_EQ(inside.score, -1.0f);
    EXPECT_EQ(inside.startFrame, 10);
    EXPECT_EQ(inside.endFrame, 13);
    // The term's first token sits on frame 10, outside a window that opens at 11. Whatever is
    // found must lie inside [11, 30].
    const auto window = spotter.ctcWordSpotConstrained(rows, ids, 11, 30);
    EXPECT_GE(window.startFrame, 11);
    EXPECT_LE(window.endFrame, 30);
    // An empty window, a window ending before the tokens, and one past the last row all give
    // −infinity. The start is reported as the window's start clamped at 0.
    for (const auto& [lo, hi] : {std::pair{8, 8}, {8, 10}, {50, 60}}) {
        const auto none = spotter.ctcWordSpotConstrained(rows, ids, lo, hi);
        EXPECT_EQ(none.score, -std::numeric_limits<float>::infinity());
        EXPECT_EQ(none.startFrame, std::max(lo, 0));
    }
}

TEST(CtcKeywordSpotter, LogSoftmaxWithTemperatureAndBlankBias) {
    // The logits are divided by 2.0 to [1, 0] before log-softmax, so z = ln(e + 1). Column 1,
    // given as the second argument, then loses another 0.5. An empty row stays empty.
    const auto rows = CtcKeywordSpotter::applyLogSoftmax({{2.0f, 0.0f}, {}}, 1, 2.0f, 0.5f);
    const float z = std::log(std::exp(1.0f) + 1.0f);
    EXPECT_NEAR(rows[0][0], 1.0f - z, 1e-6);
    EXPECT_NEAR(rows[0][1], -z - 0.5f, 1e-6);
    EXPECT_TRUE(rows[1].empty());
}

}  // namespace
