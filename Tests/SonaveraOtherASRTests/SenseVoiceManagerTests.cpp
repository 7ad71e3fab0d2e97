/*
 * Tests SenseVoiceManager over scripted networks. FakeSenseVoice writes descriptions for a
 * preprocessor and an fp16 encoder, plus an id-keyed vocabulary. Its callbacks answer with
 * Script::frames feature frames and with logits built from Script::bestIds, while recording the
 * bucket, length, language and text-norm inputs. Greedy CTC decoding is checked directly on
 * logitsOf arrays, also with the rows split across threads. Other tests cover tag removal,
 * truncation, error texts, model presence, compiling a package on load and compute units.
 */
#include "BundleJson.hpp"
#include "Host/Concurrency/ParallelTeam.hpp"
#include "Sonavera/ASR/SenseVoice/SenseVoiceManager.hpp"
#include "Sonavera/Shared/ASRError.hpp"
#include "Sonavera/Shared/AppLogger.hpp"
#include "Support/ScopedEnvironment.hpp"
#include "Support/ScriptedModelBackend.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

namespace {
namespace KESTOVY_UNITY_ID {

using host::ml::MultiArray;
using host::ml::MultiArrayDataType;
using kestovy::test::ScriptedModelBackend;
using kestovy::test::TempDirectory;
using other_asr_test::feature;
using other_asr_test::writeBundle;
using sonavera::ASRError;
using sonavera::SenseVoiceEncoderPrecision;
using sonavera::SenseVoiceManager;
using sonavera::SenseVoiceModels;

// Logit width; id 0 is the blank.
constexpr std::int64_t vocabularySize = 10;

struct Script {
    int frames = 100;
    std::vector<int> bestIds;  // per output frame (blank after)
    std::string missingOutput;
    std::vector<int> buckets, lengths, languages, textNorms;
};

// Rows listed in best get a 1 at their id, and every later row gets a 1 at id 0. For example, {3}
// over 2 frames reads as 3, then blank.
std::shared_ptr<MultiArray> logitsOf(const std::vector<int>& best, std::int64_t frames) {
    auto logits = MultiArray::make({1, frames, vocabularySize}, MultiArrayDataType::float32);
    for (std::size_t i = 0; i < best.size() && static_cast<std::int64_t>(i) < frames; ++i)
        logits->data<float>()[i * vocabularySize + static_cast<std::size_t>(best[i])] = 1.0F;
    for (std::int64_t i = static_cast<std::int64_t>(best.size()); i < frames; ++i) logits->data<float>()[i * vocabularySize] = 1.0F;
    return logits;
}

class FakeSenseVoice {
public:
    FakeSenseVoice(const std::filesystem::path& dir, std::shared_ptr<Script> script)
        : script_(std::move(script)),
          pre_("sv-pre", [s = script_](host::ml::BackendPrediction& p) {
              // Only the frame count of the features matters; the fake encoder never reads their
              // values.
              p.outputs[0] = MultiArray::make({1, s->frames, 560}, MultiArrayDataType::float32);
          }),
          enc_("sv-enc", [s = script_](host::ml::BackendPrediction& p) {
              const auto bucket = p.inputs[0]->shape()[1];
              s->buckets.push_back(static_cast<int>(bucket));
              s->lengths.push_back(*p.inputs[1]->data<std::int32_t>());
              s->languages.push_back(*p.inputs[2]->data<std::int32_t>());
              s->textNorms.push_back(*p.inputs[3]->data<std::int32_t>());
              // The logits have 4 more frames than the bucket, 132 for 128, which matches the
              // declared output shape.
              p.outputs[0] = logitsOf(s->bestIds, bucket + 4);
          }) {
        // A misnamed output in a description is how each missing-output error is provoked.
        const std::string features = script_->missingOutput == "features" ? "features_x" : "features";
        const std::string logits = script_->missingOutput == "ctc_logits" ? "ctc_logits_x" : "ctc_logits";
        writeBundle(dir / "SenseVoicePreprocessor.mlmodelc", "sv-pre",
                    {feature("waveform", {1, 1}, "float32", {{1, 1}, {1, -1}})},
                    {feature(features, {1, 1, 560}, "float32", {{1, 1}, {1, -1}, {560, 560}})});
        // Only the plain SenseVoiceSmall encoder is written, so fp16 is the only complete
        // precision.
        writeBundle(dir / "SenseVoiceSmall.mlmodelc", "sv-enc",
                    {feature("speech", {1, 128, 560}, "float32", {{1, 1}, {128, 1800}, {560, 560}}),
                     feature("speech_lengths", {1}, "int32"), feature("language", {1}, "int32"),
                     feature("textnorm", {1}, "int32")},
                    {feature(logits, {1, 132, vocabularySize}, "float32", {{1, 1}, {1, 1804}, {vocabularySize, vocabularySize}})});
        // Ids 3, 4 and 6 are <|...|> tags, 5, 7 and 8 are text, and 9 has no entry.
        std::ofstream(dir / "vocab.json")
            << R"({"3":"<|zh|>","4":"<|NEUTRAL|>","5":"▁hello","6":"<|woitn|>","7":"▁world","8":"!"})";
    }

private:
    std::shared_ptr<Script> script_;
    ScriptedModelBackend pre_, enc_;
};

// language and textNorm go straight to the encoder's third and fourth inputs, where the Script
// records them.
std::string transcribe(const std::shared_ptr<Script>& script, std::int32_t language = 0, std::int32_t textNorm = 15) {
    TempDirectory dir;
    FakeSenseVoice fake(dir.path(), script);
    return SenseVoiceManager(SenseVoiceModels::load(dir.path(), SenseVoiceEncoderPrecision::fp16), language, textNorm)
        .transcribe(std::vector<float>(1600, 0.01F));
}

TEST(SenseVoiceManager, GreedyCtc) {
    // Repeats merge and blanks drop, but a blank between two 5s keeps both: 5, 5, 0, 5, 7, 7 gives
    // 5, 5, 7.
    EXPECT_EQ(SenseVoiceManager::greedyIds(*logitsOf({5, 5, 0, 5, 7, 7}, 6), 6), (std::vector<int>{5, 5, 7}));
    EXPECT_EQ(SenseVoiceManager::greedyIds(*logitsOf({3, 0}, 2), 2), std::vector<int>{3});
    EXPECT_EQ(SenseVoiceManager::greedyIds(*logitsOf({0, 3}, 2), 2), std::vector<int>{3});
    // The second argument counts the valid frames, so the 8 in the third row is past it.
    EXPECT_EQ(SenseVoiceManager::greedyIds(*logitsOf({5, 7, 8}, 3), 2), (std::vector<int>{5, 7}));  // valid frames only
    // With a single column, every argmax is the blank, so nothing is emitted.
    EXPECT_TRUE(SenseVoiceManager::greedyIds(*MultiArray::make({1, 3, 1}, MultiArrayDataType::float32), 3).empty());
}

TEST(SenseVoiceManager, GreedyIdsAreTheSameWhenThreadsShareTheRows) {
    // Enough scores for the rows to be shared; each row's maximum placed anywhere, tied
    // with a later copy on some rows, so a part that scanned a row only in part or a row
    // twice would show.
    constexpr std::int64_t frames = 301, width = 1000;
    auto logits = MultiArray::make({1, frames, width}, MultiArrayDataType::float32);
    std::vector<int> expected;
    int previous = -1;
    for (std::int64_t i = 0; i < frames; ++i) {
        float* row = logits->data<float>() + i * width;
        // Background scores lie between -96 and 0, so the 1 placed below is each row's maximum.
        for (std::int64_t j = 0; j < width; ++j) row[j] = -static_cast<float>((i * 7 + j * 13) % 97);
        // Rows whose chosen column is divisible by 4 get the blank instead, so some rows emit
        // nothing.
        const int best = static_cast<int>((i * 389) % width) % 4 == 0 ? 0 : static_cast<int>((i * 389) % width);
        row[best] = 1.0F;
        if (i % 3 == 0) row[width - 1] = 1.0F;  // a later tie never wins
        // The expectation applies the same merge-and-drop rule serially, one row at a time.
        if (best != 0 && best != previous) expected.push_back(best);
        previous = best;
    }
    // Every team size from one to four must reproduce the serial result exactly.
    for (const std::size_t parts : {1, 2, 3, 4}) {
        host::ParallelTeam team(parts);
        EXPECT_EQ(SenseVoiceManager::greedyIds(*logits, frames, &team), expected) << parts << " threads";
    }
}

TEST(SenseVoiceManager, TranscribesWithoutTags) {
    auto script = std::make_shared<Script>();
    script->frames = 100;
    // Query frames carry tags; frame 104 on is beyond the valid frames.
    script->bestIds = {3, 4, 6, 0, 5, 5, 0, 9, 7, 8};
    script->bestIds.resize(104, 0);
    script->bestIds.push_back(5);
    // 100 frames pad to 128. The valid frames are the 4 query frames plus the 100, so the 5 at
    // frame 104 is dropped. Tags 3, 4 and 6 vanish, the two 5s merge into hello, 9 adds nothing,
    // and then come world and !.
    EXPECT_EQ(transcribe(script, 3, 14), "hello world!");
    EXPECT_EQ(script->buckets, std::vector<int>{128});
    EXPECT_EQ(script->lengths, std::vector<int>{100});
    EXPECT_EQ(script->languages, std::vector<int>{3});
    EXPECT_EQ(script->textNorms, std::vector<int>{14});

    const sonavera::TokenVocabulary vocabulary = {{1, "<|en|>"}, {2, "\xE2\x96\x81" "hi"}, {3, "<|a|b|>"}};
    // Tags are removed wherever they sit, so 1, 2, 1 leaves only hi.
    EXPECT_EQ(SenseVoiceManager::text({1, 2, 1}, vocabulary), "hi");
    EXPECT_EQ(SenseVoiceManager::text({2, 3}, vocabulary), "hi<|a|b|>");  // a bar inside is not a tag
}

// 2000 frames exceed the 1800 cap, so the encoder sees a single 1800 bucket and length, and the
// manager logs one line.
TEST(SenseVoiceManager, TruncatesLongAudio) {
    auto script = std::make_shared<Script>();
    script->frames = 2000;
    sonavera::AppLogger::Capture capture;
    transcribe(script);
    EXPECT_EQ(script->buckets, std::vector<int>{1800});
    EXPECT_EQ(script->lengths, std::vector<int>{1800});
    EXPECT_EQ(capture.messages("SenseVoiceManager"),
              std::vector<std::string>{"Audio exceeds max length; truncating 2000 \xE2\x86\x92 1800 frames"});
}

TEST(SenseVoiceManager, MissingOutputs) {
    for (const auto& [output, text] : std::vector<std::pair<std::string, std::string>>{
             {"features", "ASR processing failed: SenseVoice preprocessor produced no `features`"},
             {"ctc_logits", "ASR processing failed: SenseVoice encoder produced no `ctc_logits`"}}) {
        // Each run renames one output and must throw an ASRError whose text names that step.
        auto script = std::make_shared<Script>();
        script->missingOutput = output;
        try {
            transcribe(script);
            ADD_FAILURE() << output;
        } catch (const ASRError& error) {
            EXPECT_EQ(std::string(error.what()), text);
        }
    }
}

TEST(SenseVoiceStore, PresenceAndPrecisions) {
    TempDirectory dir;
    FakeSenseVoice fake(dir.path(), std::make_shared<Script>());
    // The fake writes only the fp16 encoder, so int8 and fp32 are incomplete, and loading fp32
    // names the missing bundle.
    EXPECT_TRUE(SenseVoiceModels::modelsExist(dir.path(), SenseVoiceEncoderPrecision::fp16));
    EXPECT_FALSE(SenseVoiceModels::modelsExist(dir.path(), SenseVoiceEncoderPrecision::int8));
    EXPECT_FALSE(SenseVoiceModels::modelsExist(dir.path(), SenseVoiceEncoderPrecision::fp32));
    try {
        SenseVoiceModels::load(dir.path(), SenseVoiceEncoderPrecision::fp32);
        ADD_FAILURE();
    } catch (const ASRError& error) {
        EXPECT_STREQ(error.what(), "ASR processing failed: SenseVoice model not found: SenseVoiceSmall_fp32");
    }
    // An uncompiled package is compiled into the private temporary folder on each load;
    // the model folder gains nothing and still lacks the compiled form.
    kestovy::test::ScopedEnvironment env;
    env.set("XDG_CACHE_HOME", (dir / "cache").string());
    const auto package = dir / "SenseVoiceSmall_fp32.mlpackage";
    // The package is a copy of the compiled bundle with its description renamed to model.json.
    std::filesystem::copy(dir / "SenseVoiceSmall.mlmodelc", package, std::filesystem::copy_options::recursive);
    std::filesystem::rename(package / "coremldata.bin", package / "model.json");
    // The encoder's bundle path shows where each compiled copy lives; its grandparent is the tmp
    // folder under XDG_CACHE_HOME.
    const auto first = SenseVoiceModels::load(dir.path(), SenseVoiceEncoderPrecision::fp32).encoder->bundlePath();
    const auto second = SenseVoiceModels::load(dir.path(), SenseVoiceEncoderPrecision::fp32).encoder->bundlePath();
    EXPECT_EQ(first.parent_path().parent_path(), dir / "cache" / "kestovy" / "tmp");
    EXPECT_NE(first, second);
    EXPECT_FALSE(SenseVoiceModels::modelsExist(dir.path(), SenseVoiceEncoderPrecision::fp32));
    EXPECT_TRUE(std::filesystem::exists(package / "model.json"));

    // With a compiled fp32 bundle present, fp32 runs on all compute units, while fp16 is limited
    // to cpuAndNeuralEngine.
    std::filesystem::copy(dir / "SenseVoiceSmall.mlmodelc", dir / "SenseVoiceSmall_fp32.mlmodelc",
                          std::filesystem::copy_options::recursive);
    EXPECT_EQ(SenseVoiceModels::load(dir.path(), SenseVoiceEncoderPrecision::fp32).encoder->configuration().computeUnits,
              host::ml::ComputeUnits::all);
    EXPECT_EQ(SenseVoiceModels::load(dir.path(), SenseVoiceEncoderPrecision::fp16).encoder->configuration().computeUnits,
              host::ml::ComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(sonavera::senseVoicePrecisionFromRawValue("fp32"), SenseVoiceEncoderPrecision::fp32);
    EXPECT_FALSE(sonavera::senseVoicePrecisionFromRawValue("FP16"));
    // pickBucket rounds up like the Paraformer buckets and clamps at 1800.
    EXPECT_EQ(sonavera::SenseVoiceConfig::pickBucket(1000), 1024);
    EXPECT_EQ(sonavera::SenseVoiceConfig::pickBucket(1801), 1800);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
