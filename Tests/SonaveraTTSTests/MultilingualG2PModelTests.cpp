/*
 * Checks MultilingualG2PLanguage and MultilingualG2PModel. The language type parses raw codes and
 * Kokoro voice names and gives a language its text prefix. The model passes the prefix and the
 * text to the encoder, then runs the decoder greedily with one step per call. It turns the chosen
 * ids back into UTF-8 bytes and returns one entry per character, with whitespace dropped; ending
 * at once or producing invalid bytes gives no value. The fixture writes both bundles under a
 * temporary cache with every dimension free.
 */
#include "Sonavera/TTS/G2P/MultilingualG2PModel.hpp"
#include "Support/ScopedEnvironment.hpp"
#include "Support/ScriptedModelBackend.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {
namespace KESTOVY_UNITY_ID {

using namespace sonavera;
using host::ml::MultiArray;
using host::ml::MultiArrayDataType;
using kestovy::test::ScriptedModelBackend;

TEST(MultilingualG2PLanguage, CodesPrefixesAndVoices) {
    // "por-bz" is Brazilian Portuguese, while "eng" is not a raw value.
    EXPECT_EQ(MultilingualG2PLanguage::fromRawValue("por-bz"), MultilingualG2PLanguage(MultilingualG2PLanguage::brazilianPortuguese));
    EXPECT_FALSE(MultilingualG2PLanguage::fromRawValue("eng"));
    EXPECT_EQ(MultilingualG2PLanguage(MultilingualG2PLanguage::french).prefix(), "<fra>: ");
    // size() counts the bytes of the std::string.
    EXPECT_EQ(MultilingualG2PLanguage(MultilingualG2PLanguage::americanEnglish).prefix().size(), 10u);
    struct Case {
        const char* voice;
        std::optional<MultilingualG2PLanguage> language;
    };
    // The voice's first letter picks the language and is read in lower case only: "Af_heart" and
    // the one-letter "a" map to nothing, while "am_adam" maps.
    for (const Case& c : {Case{"", std::nullopt}, Case{"a", std::nullopt}, Case{"am_adam", MultilingualG2PLanguage::americanEnglish},
                          Case{"Af_heart", std::nullopt}, Case{"zf_001", MultilingualG2PLanguage::mandarinChinese},
                          Case{"bm_x", MultilingualG2PLanguage::britishEnglish}, Case{"xx", std::nullopt}}) {
        EXPECT_EQ(MultilingualG2PLanguage::fromKokoroVoice(c.voice), c.language) << c.voice;
    }
}

namespace {

// Large enough for the byte ids 3 to 258 and for ids above them, such as 299.
constexpr std::int64_t vocabSize = 300;

class MultilingualFixture : public ::testing::Test {
protected:
    void SetUp() override {
        env.set("XDG_CACHE_HOME", temp.path().string());
        env.unset("CI");
        const auto folder = temp.path() / "sonavera/Models/kokoro";
        write(folder / "MultilingualG2PEncoder.mlmodelc", "ml-encoder", {"input_ids", "attention_mask"}, {"last_hidden_state"}, 2);
        write(folder / "MultilingualG2PDecoder.mlmodelc", "ml-decoder",
              {"decoder_input_ids", "encoder_hidden_states", "encoder_attention_mask"}, {"logits"}, 3);
    }
    static void write(const std::filesystem::path& bundle, const std::string& backend, const std::vector<std::string>& inputs,
                      const std::vector<std::string>& outputs, int outputRank) {
        // Each feature gets `rank` dimensions of size 1, each ranged {1, -1}. A rank-2 output is
        // int32 so the encoder can echo its ids, and a rank-3 output is float32 logits.
        const auto features = [](const std::vector<std::string>& names, int rank, const char* type) {
            nlohmann::json list = nlohmann::json::array();
            for (const auto& name : names) {
                nlohmann::json ranges = nlohmann::json::array();
                for (int i = 0; i < rank; ++i) ranges.push_back({1, -1});
                list.push_back({{"name", name}, {"dataType", type}, {"shape", std::vector<int>(static_cast<std::size_t>(rank), 1)},
                                {"shapeRange", ranges}});
            }
            return list;
        };
        std::filesystem::create_directories(bundle);
        kestovy::test::writeFile(bundle / "coremldata.bin",
                                 nlohmann::json{{"backend", backend},
                                                {"inputs", features(inputs, 2, "int32")},
                                                {"outputs", features(outputs, outputRank, outputRank == 2 ? "int32" : "float32")}}
                                     .dump());
    }

    std::vector<std::int32_t> plan;  // tokens chosen step by step; past the end, token 4
    std::vector<std::int32_t> encoderIds;
    kestovy::test::ScopedEnvironment env;
    kestovy::test::TempDirectory temp;
    ScriptedModelBackend encoder{"ml-encoder", [this](host::ml::BackendPrediction& p) {
                                     encoderIds.clear();
                                     for (std::int64_t i = 0; i < p.inputs[0]->count(); ++i) {
                                         encoderIds.push_back(static_cast<std::int32_t>(p.inputs[0]->number(i)));
                                     }
                                     ScriptedModelBackend::copyInputsToOutputs(p);
                                 }};
    ScriptedModelBackend decoder{"ml-decoder", [this](host::ml::BackendPrediction& p) {
                                     const std::int64_t k = p.inputs[0]->shape()[1];
                                     auto out = MultiArray::make({1, k, vocabSize}, MultiArrayDataType::float32);
                                     const auto step = static_cast<std::size_t>(k - 1);
                                     // Step k - 1 picks plan[k - 1]. Past the end of the plan it
                                     // picks 4, which is byte 1.
                                     out->setNumber((k - 1) * vocabSize + (step < plan.size() ? plan[step] : 4), 1.0);
                                     p.outputs[0] = out;
                                 }};
};

std::vector<std::int32_t> tokens(const std::string& text) {
    std::vector<std::int32_t> out;
    // Ids 0 to 2 are reserved, so byte b is token b + 3.
    for (const char c : text) out.push_back(static_cast<unsigned char>(c) + 3);
    return out;
}

}  // namespace

TEST_F(MultilingualFixture, DecodesBytesAndDropsWhitespace) {
    MultilingualG2PModel model;
    // a, special tokens 0 and 2 and one above 258 (dropped), space, ə (two bytes), end.
    plan = tokens("a");
    // Ids 0 and 2 are dropped, and so is 299, which lies above the byte range.
    for (const std::int32_t t : {0, 2, 299}) plan.push_back(t);
    for (const std::int32_t t : tokens(" ə")) plan.push_back(t);
    plan.push_back(1);
    // The space ends "a", and the two bytes of ə join into a single entry.
    EXPECT_EQ(model.phonemize("hi", MultilingualG2PLanguage::americanEnglish), (std::vector<std::string>{"a", "ə"}));
    // Twelve ids, as many as the 10-byte prefix and "hi" together.
    ASSERT_EQ(encoderIds.size(), 12u);
    EXPECT_EQ(encoderIds.front(), 63);

    plan = {1};
    // Ending at once gives no value.
    EXPECT_FALSE(model.phonemize("x", MultilingualG2PLanguage::spanish));
    plan = tokens("   ");
    plan.push_back(1);
    // Only whitespace before the end gives an empty list, not an absent value.
    EXPECT_EQ(model.phonemize("x", MultilingualG2PLanguage::spanish), std::vector<std::string>{});
    plan = {0xC3 + 3, 1};  // a lone lead byte
    // A lone lead byte is not valid UTF-8, so the result has no value.
    EXPECT_FALSE(model.phonemize("x", MultilingualG2PLanguage::spanish));
    plan.clear();  // never ends: 128 tokens of byte 1
    const auto capped = model.phonemize("x", MultilingualG2PLanguage::spanish);
    ASSERT_TRUE(capped);
    // Each of the 128 steps up to the cap yields byte 1, which forms a character of its own.
    EXPECT_EQ(capped->size(), 128u);
}

TEST_F(MultilingualFixture, MissingDecoderFailsUnlessCI) {
    std::filesystem::remove_all(temp.path() / "sonavera/Models/kokoro/MultilingualG2PDecoder.mlmodelc");
    MultilingualG2PModel model;
    try {
        model.ensureModelsAvailable();
        FAIL();
    } catch (const MultilingualG2PError& error) {
        EXPECT_NE(std::string(error.what()).find("MultilingualG2PDecoder.mlmodelc not found at "), std::string::npos);
    }
    // The missing decoder is reported before the encoder is ever loaded.
    EXPECT_EQ(encoder.loads(), 0);
    env.set("CI", "1");
    // With CI set, the same failure gives no value instead of an error.
    EXPECT_FALSE(model.phonemize("x", MultilingualG2PLanguage::french));
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
