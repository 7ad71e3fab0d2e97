/*
 * Checks G2PModel, which looks up each character of a word in g2p_vocab.json, runs the encoder
 * once, then runs the decoder greedily with one call per token and maps the chosen ids to
 * phonemes. The fixture points XDG_CACHE_HOME at a temporary folder and writes the vocabulary and
 * both model bundles under sonavera/Models/kokoro, with every dimension free. Its scripted
 * backends work as follows: the encoder records its ids and echoes them back as hidden states, and
 * the decoder records its position ids and causal mask and answers with `scores(n)` at its newest
 * position.
 */
#include "Sonavera/TTS/G2P/G2PModel.hpp"
#include "Support/ScopedEnvironment.hpp"
#include "Support/ScriptedModelBackend.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace {
namespace KESTOVY_UNITY_ID {

using namespace sonavera;
using host::ml::MultiArray;
using host::ml::MultiArrayDataType;
using kestovy::test::FeatureLayout;
using kestovy::test::ScriptedModelBackend;

namespace {

// The width of the decoder's logits, so every scripted token id must be below 8.
constexpr std::int64_t vocabSize = 8;

// The encoder hands its ids on as the hidden states; the decoder answers, at sequence
// length n, the scores `scores(n)` and records what it saw.
class G2PFixture : public ::testing::Test {
protected:
    void SetUp() override {
        env.set("XDG_CACHE_HOME", temp.path().string());
        // With CI unset, load failures throw. LoadFailuresAndCI sets CI to get an empty result
        // instead.
        env.unset("CI");
        folder = temp.path() / "sonavera" / "Models" / "kokoro";
        std::filesystem::create_directories(folder);
        // Id keys are read as numbers: DecodesGreedilyAndMapsIds shows "007" serving id 7 and "+6"
        // serving id 6.
        writeVocab(R"({"grapheme_to_id": {"a": 10, "b": 11, "th": 12}, "id_to_phoneme":)"
                   R"( {"4": "æ", "5": "b", "007": "t", "+6": "p", " 3": "x", "5a": "y", "-1": "n"}})");
        kestovy::test::writeModelBundle(folder / "G2PEncoder.mlmodelc", "g2p-encoder", {{"input_ids", {1, 3}, "int32"}},
                                        {{"encoder_hidden_states", {1, 3}, "int32"}});
        kestovy::test::writeModelBundle(folder / "G2PDecoder.mlmodelc", "g2p-decoder",
                                        {{"decoder_input_ids", {1, 1}, "int32"},
                                         {"encoder_hidden_states", {1, 3}, "int32"},
                                         {"position_ids", {1, 1}, "int32"},
                                         {"causal_mask", {1, 1, 1}, "float32"}},
                                        {{"logits", {1, 1, vocabSize}, "float32"}});
        makeFlexible(folder / "G2PEncoder.mlmodelc");
        makeFlexible(folder / "G2PDecoder.mlmodelc");
    }

    void writeVocab(const std::string& text) { kestovy::test::writeFile(folder / "g2p_vocab.json", text); }

    // Every dimension free.
    static void makeFlexible(const std::filesystem::path& bundle) {
        // Rewrites the bundle's JSON so that every input and output feature gets a {1, -1} range
        // per dimension, which lets sequence lengths grow from call to call.
        std::string text = kestovy::test::readFile(bundle / "coremldata.bin");
        nlohmann::json json = nlohmann::json::parse(text);
        for (const char* side : {"inputs", "outputs"}) {
            for (auto& feature : json[side]) {
                nlohmann::json ranges = nlohmann::json::array();
                for (std::size_t i = 0; i < feature["shape"].size(); ++i) ranges.push_back({1, -1});
                feature["shapeRange"] = ranges;
            }
        }
        kestovy::test::writeFile(bundle / "coremldata.bin", json.dump());
    }

    // The decoder's scores as a function of its sequence length n. Each test sets this before
    // phonemizing.
    std::function<std::vector<float>(std::int64_t)> scores;
    std::vector<std::int32_t> encoderIds;
    std::vector<std::int32_t> lastPositions;
    std::vector<float> lastMask;
    kestovy::test::ScopedEnvironment env;
    kestovy::test::TempDirectory temp;
    std::filesystem::path folder;
    ScriptedModelBackend encoder{"g2p-encoder", [this](host::ml::BackendPrediction& p) {
                                     encoderIds.clear();
                                     for (std::int64_t i = 0; i < p.inputs[0]->count(); ++i) {
                                         encoderIds.push_back(static_cast<std::int32_t>(p.inputs[0]->number(i)));
                                     }
                                     ScriptedModelBackend::copyInputsToOutputs(p);
                                 }};
    ScriptedModelBackend decoder{"g2p-decoder", [this](host::ml::BackendPrediction& p) {
                                     // n is the length of decoder_input_ids. position_ids and the
                                     // causal mask are inputs 2 and 3, and the mask is n by n.
                                     const std::int64_t n = p.inputs[0]->shape()[1];
                                     lastPositions.clear();
                                     for (std::int64_t i = 0; i < n; ++i) {
                                         lastPositions.push_back(static_cast<std::int32_t>(p.inputs[2]->number(i)));
                                     }
                                     lastMask.clear();
                                     for (std::int64_t i = 0; i < n * n; ++i) {
                                         lastMask.push_back(static_cast<float>(p.inputs[3]->number(i)));
                                     }
                                     auto out = MultiArray::make({1, n, vocabSize}, MultiArrayDataType::float32);
                                     const std::vector<float> row = scores(n);
                                     for (std::int64_t k = 0; k < vocabSize; ++k) {
                                         // Only the row at the newest position, n - 1, is filled,
                                         // so the model must read the scores of its last token.
                                         out->setNumber((n - 1) * vocabSize + k, row[static_cast<std::size_t>(k)]);
                                     }
                                     p.outputs[0] = out;
                                 }};
};

// Scores that pick `token`.
std::vector<float> pick(std::int32_t token) {
    std::vector<float> row(vocabSize, 0.0f);
    row[static_cast<std::size_t>(token)] = 1.0f;
    return row;
}

}  // namespace

TEST_F(G2PFixture, DecodesGreedilyAndMapsIds) {
    // 5, then bos, unk and 0 (dropped), then 6 (key "+6"), 7 (key "007"), 4, eos.
    const std::vector<std::int32_t> plan{5, 1, 3, 0, 6, 7, 4, 2};
    // plan.at throws if the decoder is called after eos, so decoding must stop at n = 8.
    scores = [&](std::int64_t n) { return pick(plan.at(static_cast<std::size_t>(n - 1))); };
    G2PModel model;
    const auto phonemes = model.phonemize("abth");
    ASSERT_TRUE(phonemes);
    // Ids 1, 3 and 0 yield nothing, while 5, 6, 7 and 4 yield b, p, t and æ.
    EXPECT_EQ(*phonemes, (std::vector<std::string>{"b", "p", "t", "æ"}));
    // bos, a, b, t (unknown: 't' alone is not a key), h (unknown), eos.
    EXPECT_EQ(encoderIds, (std::vector<std::int32_t>{1, 10, 11, 3, 3, 2}));
    // At the last call, the eight decoder tokens carried position ids 2 through 9, each two above
    // its index.
    EXPECT_EQ(lastPositions, (std::vector<std::int32_t>{2, 3, 4, 5, 6, 7, 8, 9}));
    // Index 1 is row 0, column 1, where a later token is hidden from an earlier one.
    EXPECT_EQ(lastMask[1], -10000.0f);
    EXPECT_EQ(lastMask[8], 0.0f);  // row 1, column 0

    // An empty word is [bos, eos]; eos first gives no result.
    scores = [](std::int64_t) { return pick(2); };
    // eos at the first step gives no value, not an empty list.
    EXPECT_FALSE(model.phonemize(""));
    EXPECT_EQ(encoderIds, (std::vector<std::int32_t>{1, 2}));
}

TEST_F(G2PFixture, TiesNaNAndTheStepCap) {
    // Ties go to the lowest index; NaN never wins; the decoder never ends: 64 tokens.
    scores = [](std::int64_t) {
        std::vector<float> row(vocabSize, -1.0f);
        row[0] = std::numeric_limits<float>::quiet_NaN();
        row[4] = 3.0f;
        row[5] = 3.0f;
        return row;
    };
    G2PModel model;
    const auto phonemes = model.phonemize("a");
    ASSERT_TRUE(phonemes);
    // 64 tokens is the step cap, and the last decoder call carried 64 positions.
    EXPECT_EQ(phonemes->size(), 64u);
    EXPECT_EQ(phonemes->front(), "æ");
    EXPECT_EQ(lastPositions.size(), 64u);
}

TEST_F(G2PFixture, LoadFailuresAndCI) {
    std::filesystem::remove_all(folder / "G2PDecoder.mlmodelc");
    G2PModel model;
    try {
        // The decoder bundle is gone, so loading fails, and the message contains the bundle's
        // path.
        model.loadIfNeeded();
        FAIL();
    } catch (const G2PModelError& error) {
        EXPECT_EQ(error.code(), G2PModelError::Code::modelLoadFailed);
        EXPECT_NE(std::string(error.what()).find((folder / "G2PDecoder.mlmodelc").string()), std::string::npos);
    }
    std::filesystem::remove(folder / "g2p_vocab.json");
    G2PModel fresh;
    EXPECT_THROW(fresh.phonemize("a"), G2PModelError);
    // CI is only set, and only to an empty value, yet the missing vocabulary now gives no result
    // instead of an error.
    env.set("CI", "");
    EXPECT_FALSE(fresh.phonemize("a"));

    writeVocab(R"({"grapheme_to_id": {"a": "x"}, "id_to_phoneme": {}})");
    env.unset("CI");
    try {
        // The earlier failure is not cached. Loading runs again and now stops at the grapheme id
        // that is given as a string.
        fresh.loadIfNeeded();
        FAIL();
    } catch (const G2PModelError& error) {
        EXPECT_STREQ(error.what(), "Failed to load G2P g2p_vocab.json: invalid JSON structure");
    }
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
