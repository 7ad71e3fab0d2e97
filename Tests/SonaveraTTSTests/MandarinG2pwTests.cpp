/*
 * Checks MandarinBertTokenizer and MandarinG2pwModel. The tokenizer's vocabulary gives each line
 * its line number as its id and requires [CLS] and [SEP]. encode places one id per character
 * between [CLS] and [SEP], pads the row to a fixed length, and also returns an attention mask and
 * each character's token position. The model runs the network once for each requested position
 * whose character is in the catalog, and keeps the best-scoring candidate reading. G2pwFixture
 * writes a bundle whose output name, width and precision a test can change, and its scripted
 * backend returns `scores` and records target positions.
 */
#include "Sonavera/TTS/ZuradiDur/G2P/Mandarin/MandarinBertTokenizer.hpp"
#include "Sonavera/TTS/ZuradiDur/G2P/Mandarin/MandarinG2pwModel.hpp"
#include "Support/ScriptedModelBackend.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {
namespace KESTOVY_UNITY_ID {

using namespace sonavera;
using host::ml::MultiArray;
using host::ml::MultiArrayDataType;
using kestovy::test::TempDirectory;
using kestovy::test::writeFile;

namespace {

// Runs `action` and returns the LoadError's case, copying its message into `text` when one is
// given. If nothing throws, it records a failure and returns emptyVocab so the caller still has a
// value.
MandarinBertTokenizer::LoadError::Case loadErrorCase(const std::function<void()>& action, std::string* text = nullptr) {
    try {
        action();
    } catch (const MandarinBertTokenizer::LoadError& error) {
        if (text) *text = error.what();
        return error.errorCase();
    }
    ADD_FAILURE() << "no LoadError";
    return MandarinBertTokenizer::LoadError::Case::emptyVocab;
}

}  // namespace

TEST(MandarinBertTokenizer, LinesAreIds) {
    TempDirectory dir;
    // Ids follow the lines: the empty third line is id 2, and the repeated 行 ends at 6 because the
    // later line wins. The trailing newline adds no entry, since "" keeps id 2.
    writeFile(dir / "lf.txt", "[PAD]\n[UNK]\n\n[CLS]\n[SEP]\n行\n行\n");
    // Carriage returns are stripped and a missing final newline changes nothing, so both files
    // give the same map.
    writeFile(dir / "crlf.txt", "[PAD]\r\n[UNK]\r\n\r\n[CLS]\r\n[SEP]\r\n行\r\n行");
    const auto lf = MandarinBertTokenizer::load(dir / "lf.txt");
    EXPECT_EQ(lf.vocab(), MandarinBertTokenizer::load(dir / "crlf.txt").vocab());
    EXPECT_EQ(lf.vocab(), (std::unordered_map<std::string, std::int32_t>{
                              {"[PAD]", 0}, {"[UNK]", 1}, {"", 2}, {"[CLS]", 3}, {"[SEP]", 4}, {"行", 6}}));
    EXPECT_EQ(lf.clsId(), 3);

    std::string text;
    writeFile(dir / "nosep.txt", "[PAD]\n[UNK]\n[CLS]\n");
    EXPECT_EQ(loadErrorCase([&] { MandarinBertTokenizer::load(dir / "nosep.txt"); }, &text),
              MandarinBertTokenizer::LoadError::Case::missingSpecialToken);
    EXPECT_EQ(text, "BERT vocab is missing required special token '[SEP]'");
    writeFile(dir / "none.txt", "[PAD]\n[UNK]\n");
    // With both tokens missing, the message names [CLS], so [CLS] is checked before [SEP].
    loadErrorCase([&] { MandarinBertTokenizer::load(dir / "none.txt"); }, &text);
    EXPECT_EQ(text, "BERT vocab is missing required special token '[CLS]'");
    writeFile(dir / "empty.txt", "");
    loadErrorCase([&] { MandarinBertTokenizer::load(dir / "empty.txt"); }, &text);
    EXPECT_EQ(text, "BERT vocab at " + (dir / "empty.txt").string() + " is empty");
}

TEST(MandarinBertTokenizer, OfCanonicallyEqualLinesTheLaterAlwaysWins) {
    TempDirectory dir;
    // Many pairs, so that no order of the map's buckets can pass by chance.
    const std::vector<std::pair<std::string, std::string>> pairs = {
        {"á", "a\u0301"}, {"é", "e\u0301"}, {"í", "i\u0301"}, {"ó", "o\u0301"}, {"ú", "u\u0301"},
        {"à", "a\u0300"}, {"è", "e\u0300"}, {"ì", "i\u0300"}, {"ò", "o\u0300"}, {"ù", "u\u0300"},
        {"â", "a\u0302"}, {"ê", "e\u0302"}, {"î", "i\u0302"}, {"ô", "o\u0302"}, {"û", "u\u0302"},
        {"ä", "a\u0308"}, {"ö", "o\u0308"}, {"ü", "u\u0308"}, {"ñ", "n\u0303"}, {"ç", "c\u0327"},
    };
    for (const bool composedFirst : {true, false}) {
        std::string text = "[PAD]\n[UNK]\n[CLS]\n[SEP]\n";
        for (const auto& [composed, decomposed] : pairs) {
            text += (composedFirst ? composed : decomposed) + "\n" + (composedFirst ? decomposed : composed) + "\n";
        }
        writeFile(dir / "vocab.txt", text);
        const auto tokenizer = MandarinBertTokenizer::load(dir / "vocab.txt");
        // Canonically equal spellings share one key, so the 40 lines give 20 entries besides the
        // four special tokens.
        EXPECT_EQ(tokenizer.vocab().size(), 4 + pairs.size());
        for (std::size_t i = 0; i < pairs.size(); ++i) {
            const auto laterLine = static_cast<std::int32_t>(4 + 2 * i + 1);
            for (const std::string& spelling : {pairs[i].first, pairs[i].second}) {
                // At length 3 the ids are [CLS], the character and [SEP], so index 1 holds the
                // character's id.
                EXPECT_EQ(tokenizer.encode({spelling}, 3).inputIds[1], laterLine) << spelling << composedFirst;
            }
        }
    }
}

TEST(MandarinBertTokenizer, EncodesOneIdPerCharacter) {
    const MandarinBertTokenizer tokenizer({{"[PAD]", 0}, {"[UNK]", 1}, {"[CLS]", 2}, {"[SEP]", 3}, {"行", 7}, {"é", 8}});
    const auto empty = tokenizer.encode({}, 512);
    EXPECT_EQ(empty.inputIds.size(), 512u);
    // Empty input still gives [CLS] then [SEP], the rest padding with a mask of 0, and no
    // character positions.
    EXPECT_EQ(empty.inputIds[0], 2);
    EXPECT_EQ(empty.inputIds[1], 3);
    EXPECT_EQ(empty.inputIds[2], 0);
    EXPECT_EQ(std::count(empty.attentionMask.begin(), empty.attentionMask.end(), 1), 2);
    EXPECT_TRUE(empty.tokenPositionForChar.empty());

    // An emoji is unknown but keeps its position; a decomposed é equals the composed key.
    const auto mixed = tokenizer.encode({"行", "😀", "e\xcc\x81"}, 6);
    // 行 is 7, the emoji is [UNK] (1) and the decomposed é gets the composed key's 8; then come
    // [SEP] and one pad.
    EXPECT_EQ(mixed.inputIds, (std::vector<std::int32_t>{2, 7, 1, 8, 3, 0}));
    EXPECT_EQ(mixed.attentionMask, (std::vector<std::int32_t>{1, 1, 1, 1, 1, 0}));
    EXPECT_EQ(mixed.tokenPositionForChar, (std::vector<std::int64_t>{1, 2, 3}));

    const auto cut = tokenizer.encode(std::vector<std::string>(600, "行"), 512);
    // 512 slots minus [CLS] and [SEP] leave room for 510 characters. The other 90 characters are
    // dropped, and [SEP] closes the full row.
    EXPECT_EQ(cut.tokenPositionForChar.size(), 510u);
    EXPECT_EQ(cut.tokenPositionForChar.back(), 510);
    EXPECT_EQ(cut.inputIds.back(), 3);
    EXPECT_EQ(std::count(cut.attentionMask.begin(), cut.attentionMask.end(), 1), 512);
}

namespace {

// The catalog's labels sorted: 0 ㄇㄚ, 1 ㄏㄤˊ, 2 ㄒㄧㄥˊ, 3 ㄓㄤˇ; "行" may be 1 or 2,
// "长" only 3.
class G2pwFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // Tests change the fields below and call SetUp again, so the bundle always matches them.
        const std::string type = half ? "float16" : "float32";
        kestovy::test::writeModelBundle(dir / "g2pw.mlmodelc", "g2pw-test",
                                        {{"input_ids", {1, 16}, "int32"},
                                         {"attention_mask", {1, 16}, "int32"},
                                         {"token_type_ids", {1, 16}, "int32"},
                                         {"target_position", {1}, "int32"}},
                                        {{outputName, {logitCount}, type}});
    }
    MandarinG2pwModel make() {
        return MandarinG2pwModel(host::ml::Model::load(dir / "g2pw.mlmodelc"),
                                 MandarinBertTokenizer({{"[PAD]", 0}, {"[UNK]", 1}, {"[CLS]", 2}, {"[SEP]", 3}}),
                                 MandarinPolyphoneCatalog("行 ㄏㄤˊ\n行 ㄒㄧㄥˊ\n长 ㄓㄤˇ\n马 ㄇㄚ\n"), 16);
    }

    bool half = false;
    std::string outputName = "logits";
    std::int64_t logitCount = 4;
    // Labels 1 and 2 tie at 0.5 for 行, and label 3 alone serves 长.
    std::vector<float> scores{0, 0.5f, 0.5f, 0.9f};
    std::vector<std::int64_t> positionsSeen;
    TempDirectory dir;
    kestovy::test::ScriptedModelBackend backend{"g2pw-test", [this](host::ml::BackendPrediction& p) {
                                                    positionsSeen.push_back(static_cast<std::int64_t>(p.inputs[3]->number(0)));
                                                    auto out = MultiArray::make({logitCount}, half ? MultiArrayDataType::float16 : MultiArrayDataType::float32);
                                                    for (std::int64_t i = 0; i < logitCount; ++i) {
                                                        out->setNumber(i, scores.at(static_cast<std::size_t>(i)));
                                                    }
                                                    p.outputs[0] = out;
                                                }};
};

}  // namespace

TEST_F(G2pwFixture, ChoosesAmongTheCatalogsCandidates) {
    MandarinG2pwModel model = make();
    // With no positions, the result is an empty map and the model never runs.
    EXPECT_TRUE(model.disambiguate({"行"}, {}).empty());
    EXPECT_TRUE(positionsSeen.empty());

    // 行 ties between 1 and 2: the first listed wins. 好 has no entry; -1 and 9 are out of range.
    const auto chosen = model.disambiguate({"好", "行", "长"}, {-1, 0, 1, 2, 9});
    EXPECT_EQ(chosen, (std::map<std::int64_t, std::string>{{1, "ㄏㄤˊ"}, {2, "ㄓㄤˇ"}}));
    // Each target position is the character index plus one for [CLS]. 好 at index 0 causes no run,
    // and neither do -1 or 9.
    EXPECT_EQ(positionsSeen, (std::vector<std::int64_t>{2, 3}));

    // Beyond maxLength - 2 characters nothing is decided.
    positionsSeen.clear();
    EXPECT_TRUE(model.disambiguate(std::vector<std::string>(20, "行"), {15}).empty());
    EXPECT_TRUE(positionsSeen.empty());
}

TEST_F(G2pwFixture, ShortLogitsKeepTheFirstCandidate) {
    // Only labels 0 and 1 now get scores, so 行's second candidate and 长's only candidate have
    // none.
    logitCount = 2;
    scores = {0, 0.1f};
    SetUp();
    MandarinG2pwModel model = make();
    // 长's only candidate (3) has no score: it stays chosen.
    EXPECT_EQ(model.disambiguate({"长", "行"}, {0, 1}), (std::map<std::int64_t, std::string>{{0, "ㄓㄤˇ"}, {1, "ㄏㄤˊ"}}));
}

TEST_F(G2pwFixture, HalfPrecisionScoresChooseAlike) {
    std::filesystem::remove_all(dir / "g2pw.mlmodelc");
    half = true;
    // In float16 the spacing between 0.25 and 0.5 is 2^-12. 0.3 × 4096 = 1228.8 and 0.30004 × 4096
    // = 1228.96, which both round to 1229, so the two scores tie.
    scores = {0, 0.3f, 0.30004f, 0.9f};  // equal once narrowed: the first candidate wins
    SetUp();
    MandarinG2pwModel model = make();
    EXPECT_EQ(model.disambiguate({"行"}, {0}), (std::map<std::int64_t, std::string>{{0, "ㄏㄤˊ"}}));
    // The backend reads `scores` on each call, so the same model now sees 0.4 beat 0.3 and picks
    // the second reading.
    scores = {0, 0.3f, 0.4f, 0.9f};
    EXPECT_EQ(model.disambiguate({"行"}, {0}), (std::map<std::int64_t, std::string>{{0, "ㄒㄧㄥˊ"}}));
}

TEST_F(G2pwFixture, MissingLogitsFailTheCall) {
    std::filesystem::remove_all(dir / "g2pw.mlmodelc");
    // Naming the output "scores" leaves no 'logits' output for the model to read.
    outputName = "scores";
    SetUp();
    MandarinG2pwModel model = make();
    try {
        model.disambiguate({"行"}, {0});
        FAIL();
    } catch (const MandarinG2pwModel::InferenceError& error) {
        EXPECT_STREQ(error.what(), "g2pW model output 'logits' is missing");
    }
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
