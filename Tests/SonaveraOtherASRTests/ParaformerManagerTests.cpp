/*
 * Runs ParaformerManager end to end over scripted networks. FakeParaformer writes bundle
 * descriptions into a folder for the preprocessor, both encoder variants, the CIF weight network
 * and both decoder variants, plus a vocabulary. It registers one scripted callback per network
 * name. A shared Script tells the callbacks what to return and collects what they were given.
 * After transcribe, a test reads the Script to see the bucket, lengths and token counts the
 * manager chose. Further tests cover error texts, model presence, vocabulary parsing and argmax
 * decoding.
 */
#include "BundleJson.hpp"
#include "Sonavera/ASR/Paraformer/FeatureFrontEnd.hpp"
#include "Sonavera/ASR/Paraformer/ParaformerManager.hpp"
#include "Sonavera/Shared/ASRError.hpp"
#include "Sonavera/Shared/AppLogger.hpp"
#include "Support/ScriptedModelBackend.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace {
namespace KESTOVY_UNITY_ID {

using host::ml::MultiArray;
using host::ml::MultiArrayDataType;
using kestovy::test::ScriptedModelBackend;
using kestovy::test::TempDirectory;
using other_asr_test::feature;
using other_asr_test::writeBundle;
using sonavera::ASRError;
using sonavera::ParaformerManager;
using sonavera::ParaformerModels;
using sonavera::ParaformerPrecision;

// Width of the decoder's logits; every id in a Script must stay below 8.
constexpr std::int64_t vocabularySize = 8;

// What the scripted networks produce and what they saw.
struct Script {
    int frames = 100;                 // feature frames the preprocessor returns
    std::vector<float> alphas;        // firing weights per encoder frame (0 after)
    std::vector<int> ids;             // argmax per decoder position (0 after)
    std::string missingOutput;        // an output the bundles misname
    // Appended once per encoder or decoder run, so a one-element vector shows that the network ran
    // exactly once.
    std::vector<int> buckets, speechLengths, tokenCounts;
    std::vector<float> firstEncRow;   // "enc" row 0 seen by the decoder, first values
    int decoderRuns = 0;
};

// Renaming one declared output to name_x leaves the manager without the name it looks up, which is
// how the missing-output errors are provoked.
std::string outName(const Script& s, const std::string& name) { return s.missingOutput == name ? name + "_x" : name; }

class FakeParaformer {
public:
    FakeParaformer(const std::filesystem::path& dir, std::shared_ptr<Script> script)
        : script_(std::move(script)),
          pre_("para-pre", [s = script_](host::ml::BackendPrediction& p) {
              auto features = MultiArray::make({1, s->frames, 560}, MultiArrayDataType::float32);
              // Frame f carries f + 1 in its first value, so later steps can tell the frames and
              // their order apart.
              for (std::int64_t f = 0; f < s->frames; ++f) features->data<float>()[f * 560] = static_cast<float>(f + 1);
              p.outputs[0] = features;
          }),
          enc_("para-enc", [s = script_](host::ml::BackendPrediction& p) {
              // The padded frame count the manager chose is read back from the second dimension of
              // the speech input.
              const auto bucket = p.inputs[0]->shape()[1];
              s->buckets.push_back(static_cast<int>(bucket));
              s->speechLengths.push_back(*p.inputs[1]->data<std::int32_t>());
              auto out = MultiArray::make({1, bucket, 512}, MultiArrayDataType::float32);
              // Each encoder row starts with the first value of the matching feature row, which
              // carries the frame markers through to the decoder.
              for (std::int64_t j = 0; j < bucket; ++j) out->data<float>()[j * 512] = p.inputs[0]->data<float>()[j * 560];
              p.outputs[0] = out;
          }),
          cif_("para-cif", [s = script_](host::ml::BackendPrediction& p) {
              const auto frames = p.inputs[0]->shape()[1];
              auto out = MultiArray::make({1, frames}, MultiArrayDataType::float32);
              for (std::int64_t t = 0; t < frames && t < static_cast<std::int64_t>(s->alphas.size()); ++t)
                  out->data<float>()[t] = s->alphas[static_cast<std::size_t>(t)];
              p.outputs[0] = out;
          }),
          dec_("para-dec", [s = script_](host::ml::BackendPrediction& p) {
              ++s->decoderRuns;
              // Input 3 is tn, the count of fired tokens. Elements 0 and 512 of enc are the first
              // values of its rows 0 and 1.
              s->tokenCounts.push_back(*p.inputs[3]->data<std::int32_t>());
              s->firstEncRow = {p.inputs[0]->data<float>()[0], p.inputs[0]->data<float>()[512]};
              auto out = MultiArray::make({1, 128, vocabularySize}, MultiArrayDataType::float32);
              // A single logit of 1 per position makes the scripted id the argmax; only the first
              // 128 positions exist.
              for (std::size_t i = 0; i < s->ids.size() && i < 128; ++i)
                  out->data<float>()[i * vocabularySize + static_cast<std::size_t>(s->ids[i])] = 1.0F;
              p.outputs[0] = out;
          }) {
        const auto& s = *script_;
        writeBundle(dir / "ParaformerPreprocessor.mlmodelc", "para-pre",
                    {feature("waveform", {1, 1}, "float32", {{1, 1}, {1, -1}})},
                    {feature(outName(s, "features"), {1, 1, 560}, "float32", {{1, 1}, {1, -1}, {560, 560}})});
        // Both encoder precisions get the same description, accepting 128 to 1800 frames, and the
        // same scripted callback.
        for (const char* name : {"ParaformerEncoder", "ParaformerEncoder_int8"})
            writeBundle(dir / (std::string(name) + ".mlmodelc"), "para-enc",
                        {feature("speech", {1, 128, 560}, "float32", {{1, 1}, {128, 1800}, {560, 560}}),
                         feature("speech_lengths", {1}, "int32")},
                        {feature(outName(s, "enc_out"), {1, 128, 512}, "float32", {{1, 1}, {1, 1800}, {512, 512}})});
        writeBundle(dir / "ParaformerCifAlphas.mlmodelc", "para-cif",
                    {feature("enc_out", {1, 128, 512}, "float32", {{1, 1}, {1, 1800}, {512, 512}})},
                    {feature(outName(s, "alphas"), {1, 128}, "float32", {{1, 1}, {1, 1800}})});
        for (const char* name : {"ParaformerDecoder", "ParaformerDecoder_int8"})
            writeBundle(dir / (std::string(name) + ".mlmodelc"), "para-dec",
                        {feature("enc", {1, 512, 512}, "float32"), feature("elen", {1}, "int32"),
                         feature("ac", {1, 128, 512}, "float32"), feature("tn", {1}, "int32")},
                        {feature(outName(s, "logits"), {1, 128, vocabularySize}, "float32")});
        // Ids follow array order: 0 is <blank>, 1 is <s>, 2 is </s>, and 3 to 6 are the text
        // pieces.
        std::ofstream(dir / "vocab.json") << R"(["<blank>","<s>","</s>","▁你","好","▁世","界"])";
    }

private:
    std::shared_ptr<Script> script_;
    ScriptedModelBackend pre_, enc_, cif_, dec_;
};

std::string transcribe(const std::shared_ptr<Script>& script) {
    TempDirectory dir;
    FakeParaformer fake(dir.path(), script);
    // The scripted preprocessor ignores the 1600 samples and returns Script::frames frames. The
    // directory and the fake both live until the result is returned.
    return ParaformerManager(ParaformerModels::load(dir.path(), ParaformerPrecision::fp16)).transcribe(std::vector<float>(1600, 0.01F));
}

TEST(ParaformerManager, TranscribesFiredTokens) {
    auto script = std::make_shared<Script>();
    // 200 frames pad to the 256 bucket. The weights fire at 0.5 + 0.5, at 1.0 and at 0.6 + 0.6, so
    // tn is 3. Ids 3, 4 and 0 then decode as 你, 好 and a dropped blank.
    script->frames = 200;
    script->alphas = {0.5F, 0.5F, 1.0F, 0.6F, 0.6F};  // three fires
    script->ids = {3, 4, 0, 2, 5, 6, 6};                 // ids past tokenCount are never read
    EXPECT_EQ(transcribe(script), "你好");
    EXPECT_EQ(script->buckets, std::vector<int>{256});
    EXPECT_EQ(script->speechLengths, std::vector<int>{200});
    EXPECT_EQ(script->tokenCounts, std::vector<int>{3});
    EXPECT_EQ(script->firstEncRow, (std::vector<float>{1.0F, 2.0F}));  // encoder frames 0 and 1, in order

    script = std::make_shared<Script>();
    script->frames = 100;
    // Four weights of 1 fire four times, and 100 frames fit the 128 bucket.
    script->alphas = {1.0F, 1.0F, 1.0F, 1.0F};
    script->ids = {2, 5, 0, 6};  // an end id does not stop decoding; blanks and starts vanish
    EXPECT_EQ(transcribe(script), "世界");
    EXPECT_EQ(script->buckets, std::vector<int>{128});
}

TEST(ParaformerManager, LongAudioAndTokenCaps) {
    auto script = std::make_shared<Script>();
    script->frames = 700;
    script->alphas.assign(700, 1.0F);  // 512 frames fire 512 times; 128 are decoded
    sonavera::AppLogger::Capture capture;
    transcribe(script);
    // 700 frames exceed the 512-frame limit, so the encoder runs once on 512 frames and a single
    // log line reports the truncation. Those frames fire 512 times, and the decoder is capped at
    // its 128 positions.
    EXPECT_EQ(script->buckets, std::vector<int>{512});
    EXPECT_EQ(script->speechLengths, std::vector<int>{512});
    EXPECT_EQ(script->tokenCounts, std::vector<int>{128});
    EXPECT_EQ(capture.messages("ParaformerManager"),
              std::vector<std::string>{"audio too long (700 frames); truncating to 512"});

    script = std::make_shared<Script>();
    // 0.2 stays under 1 even with the tail, so nothing fires. The decoder is skipped and the
    // result is empty.
    script->alphas = {0.2F};  // never fires
    EXPECT_EQ(transcribe(script), "");
    EXPECT_EQ(script->decoderRuns, 0);
}

TEST(ParaformerManager, MissingOutputsNameTheStep) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"features", "ASR processing failed: Paraformer preprocessor produced no `features`"},
        {"enc_out", "ASR processing failed: Paraformer encoder produced no `enc_out`"},
        {"alphas", "ASR processing failed: Paraformer CifAlphas produced no `alphas`"},
        {"logits", "ASR processing failed: Paraformer decoder produced no `logits`"},
    };
    for (const auto& [output, text] : cases) {
        auto script = std::make_shared<Script>();
        // One firing weight lets the pipeline reach the decoder, so even the logits case is hit.
        script->alphas = {1.0F};
        script->missingOutput = output;
        try {
            transcribe(script);
            ADD_FAILURE() << output;
        } catch (const ASRError& error) {
            EXPECT_EQ(std::string(error.what()), text);
        }
    }
}

TEST(ParaformerStore, PresenceAndVocabulary) {
    TempDirectory dir;
    auto script = std::make_shared<Script>();
    FakeParaformer fake(dir.path(), script);
    // The fake writes the bundles of both precisions and vocab.json, so fp16 starts out complete.
    EXPECT_TRUE(ParaformerModels::modelsExist(dir.path(), ParaformerPrecision::fp16));
    // Deleting the int8 decoder breaks only the int8 set, and loading int8 then names the missing
    // bundle in its error.
    std::filesystem::remove_all(dir / "ParaformerDecoder_int8.mlmodelc");
    EXPECT_TRUE(ParaformerModels::modelsExist(dir.path(), ParaformerPrecision::fp16));
    EXPECT_FALSE(ParaformerModels::modelsExist(dir.path(), ParaformerPrecision::int8));
    try {
        ParaformerModels::load(dir.path(), ParaformerPrecision::int8);
        ADD_FAILURE();
    } catch (const ASRError& error) {
        EXPECT_STREQ(error.what(), "ASR processing failed: Paraformer model not found: ParaformerDecoder_int8");
    }
    // vocab.json belongs to every set, so losing it makes even fp16 incomplete.
    std::filesystem::remove(dir / "vocab.json");
    EXPECT_FALSE(ParaformerModels::modelsExist(dir.path(), ParaformerPrecision::fp16));

    using sonavera::FeatureFrontEnd::parseVocabulary;
    // A JSON array maps each index to a token. An object maps integer keys, so x is dropped and +4
    // becomes 4. A non-string value or broken JSON gives an empty result.
    EXPECT_EQ(parseVocabulary(R"(["a","b","c","d"])"), (sonavera::TokenVocabulary{{0, "a"}, {1, "b"}, {2, "c"}, {3, "d"}}));
    EXPECT_EQ(parseVocabulary(R"({"3":"a","x":"b","+4":"c"})"), (sonavera::TokenVocabulary{{3, "a"}, {4, "c"}}));
    EXPECT_FALSE(parseVocabulary(R"({"3":1})"));
    EXPECT_FALSE(parseVocabulary(R"(["a",2])"));
    EXPECT_FALSE(parseVocabulary("{"));
}

TEST(ParaformerManager, DecodeTiesAndBoundaries) {
    // Row 0's argmax is 4. In row 1, 3 and 4 tie and the lower index, 3, wins. Row 2 lies past the
    // token count of 2 and is never read, so the text is b then a, joined by a space.
    auto logits = MultiArray::make({1, 3, 5}, MultiArrayDataType::float32);
    float* v = logits->data<float>();
    v[4] = 2.0F;           // row 0 -> 4
    v[5 + 3] = 1.0F;       // row 1: 3 and 4 tie -> 3
    v[5 + 4] = 1.0F;
    v[10 + 3] = 1.0F;      // row 2 -> 3, beyond tokenCount 2
    const sonavera::TokenVocabulary vocabulary = {{3, "\xE2\x96\x81" "a"}, {4, "\xE2\x96\x81" "b"}};
    EXPECT_EQ(ParaformerManager::decode(*logits, 2, vocabulary), "b a");
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
