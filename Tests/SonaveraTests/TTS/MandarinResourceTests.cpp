#include "MandarinTestData.hpp"
#include "Sonavera/TTS/ZuradiDur/G2P/Mandarin/MandarinBopomofoMap.hpp"
#include "Sonavera/TTS/ZuradiDur/G2P/Mandarin/MandarinCustomLexicon.hpp"
#include "Sonavera/TTS/ZuradiDur/G2P/Mandarin/MandarinJiebaHmm.hpp"
#include "Sonavera/TTS/ZuradiDur/G2P/Mandarin/MandarinPinyinDict.hpp"
#include "Sonavera/TTS/ZuradiDur/G2P/Mandarin/MandarinToneSandhi.hpp"
#include "Sonavera/TTS/ZuradiDur/ZuradiDurError.hpp"

#include <gtest/gtest.h>

#include <bit>

namespace sonavera {
namespace {
namespace KESTOVY_UNITY_ID {

using Syllable = MandarinPinyinNormalizer::Syllable;
using test::phrasesRecord;
using test::singlesRecord;

std::string truncationOf(const std::function<void()>& parse) {
    try {
        parse();
    } catch (const MandarinPinyinDict::LoadError& error) {
        return error.text();
    }
    return "parsed";
}

TEST(MandarinPinyinDictTest, ParsesAndRefusesMalformedFiles) {
    auto singles = MandarinPinyinDict::parseSingles(singlesRecord(0x4E2D, {"zhōng", "zhòng"}) +
                                                    singlesRecord(0x4E00, {"yī"}) + singlesRecord(0x4E00, {"yí", ""}));
    EXPECT_EQ(singles.at(0x4E2D), (std::vector<std::string>{"zhōng", "zhòng"}));
    EXPECT_EQ(singles.at(0x4E00), (std::vector<std::string>{"yí", ""}));
    EXPECT_EQ(MandarinPinyinDict::parseSingles(singlesRecord(0x4E00, {})).at(0x4E00).size(), 0u);
    const MandarinPinyinDict dict(MandarinPinyinDict::parsePhrases(phrasesRecord("你好", {"nǐ", "hǎo"}) + phrasesRecord("", {})), {});
    EXPECT_EQ(dict.maxPhraseCharCount, 2);
    EXPECT_TRUE(dict.phrases.contains(""));
    EXPECT_EQ(MandarinPinyinDict({}, {}).maxPhraseCharCount, 1);

    const std::string one = singlesRecord(0x4E00, {"yī"});
    const std::string phrase = phrasesRecord("你好", {"nǐ"});
    const std::pair<std::function<void()>, std::string> cases[] = {
        {[&] { MandarinPinyinDict::parseSingles(one + "\x01\x02"); }, "singles"},
        {[&] { MandarinPinyinDict::parseSingles(std::string("\x00\x4E\x00\x00\x01", 5)); }, "singles pinyin"},
        {[&] { MandarinPinyinDict::parseSingles(std::string("\x00\x4E\x00\x00\x01\x05yi", 8)); }, "singles pinyin payload"},
        {[&] { MandarinPinyinDict::parseSingles(std::string("\x00\x4E\x00\x00\x01\x01\xff", 7)); }, "singles pinyin utf8"},
        {[&] { MandarinPinyinDict::parsePhrases("\x02\x00"); }, "phrases"},
        {[&] { MandarinPinyinDict::parsePhrases(std::string("\xff\xff" "abc", 5)); }, "phrases payload"},
        {[&] { MandarinPinyinDict::parsePhrases(phrase.substr(0, 2 + 6)); }, "phrases payload"},
        {[&] { MandarinPinyinDict::parsePhrases(std::string("\x01\x00\xff\x00", 4)); }, "phrases utf8"},
    };
    for (const auto& [parse, text] : cases) EXPECT_EQ(truncationOf(parse), text) << text;
    EXPECT_STREQ(MandarinPinyinDict::LoadError("singles").what(), "Mandarin G2P dict singles is truncated");
}

TEST(MandarinPinyinNormalizerTest, ToneMarkAndDigitForms) {
    const std::pair<const char*, Syllable> marks[] = {
        {"zhōng", {"zhong", 1}}, {"lǜ", {"lv", 4}}, {"lüe", {"lve", 5}}, {"de", {"de", 5}},
        {"ḿ", {"m", 2}},         {"hǎoà", {"haoa", 4}}, {"zhong1", {"zhong1", 5}}, {"", {"", 5}},
        {"zho\xCC\x84ng", {"zhong", 1}},  // combining macron
    };
    for (const auto& [text, syllable] : marks) EXPECT_EQ(MandarinPinyinNormalizer::normalize(text), syllable) << text;
    const std::pair<const char*, std::optional<Syllable>> digits[] = {
        {"Zhong1", Syllable{"zhong", 1}}, {"lv4", Syllable{"lv", 4}}, {"lü4", Syllable{"lv", 4}},
        {"ma5", Syllable{"ma", 5}},       {"ma0", std::nullopt},       {"ma6", std::nullopt},
        {"ma", std::nullopt},             {"5", std::nullopt},         {"", std::nullopt},
        {"zhōng1", std::nullopt},         {"ni-3", std::nullopt},
    };
    for (const auto& [text, syllable] : digits) EXPECT_EQ(MandarinPinyinNormalizer::parseDigitForm(text), syllable) << text;
}

TEST(MandarinPolyphoneCatalogTest, LabelsCandidatesAndErrors) {
    const MandarinPolyphoneCatalog catalog("# comment\r\n\n行\tㄏㄤˊ\n行  ㄒㄧㄥˊ\n行 ㄏㄤˊ\n长 ㄓㄤˇ x\n重 ㄒㄧㄥˊ\n");
    EXPECT_EQ(catalog.chars, (std::vector<std::string>{"行", "长", "重"}));
    const auto* row = catalog.candidates("行");
    ASSERT_TRUE(row);
    ASSERT_EQ(row->size(), 2u);
    EXPECT_EQ(catalog.bopomofo((*row)[0]), "ㄏㄤˊ");
    EXPECT_EQ(catalog.bopomofo((*row)[1]), "ㄒㄧㄥˊ");
    EXPECT_EQ(catalog.candidates("重")->front(), (*row)[1]);
    EXPECT_EQ(catalog.bopomofo(catalog.candidates("长")->front()), "ㄓㄤˇ x");
    EXPECT_FALSE(catalog.bopomofo(-1));
    EXPECT_FALSE(MandarinPolyphoneCatalog("# only\n\n").bopomofo(0));
    EXPECT_TRUE(std::is_sorted(catalog.labels.begin(), catalog.labels.end()));

    auto errorOf = [](const char* text) {
        try {
            MandarinPolyphoneCatalog catalogue(text);
        } catch (const MandarinPolyphoneCatalog::LoadError& error) {
            return std::string(error.what());
        }
        return std::string("parsed");
    };
    EXPECT_EQ(errorOf("行\n"), "POLYPHONIC_CHARS.txt parse error: expected '<hanzi><sep><bopomofo>', got '行'");
    EXPECT_EQ(errorOf("行行 ㄏㄤˊ\n"), "POLYPHONIC_CHARS.txt parse error: expected single hanzi in column 1, got '行行'");

    const std::pair<const char*, const char*> digits[] = {
        {"ㄏㄤˊ", "ㄏㄤ2"}, {"ㄇㄚ", "ㄇㄚ1"}, {"ㄇㄚ˙", "ㄇㄚ5"}, {"˙ㄇㄚ", "˙ㄇㄚ1"}, {"", ""}};
    for (const auto& [in, out] : digits) EXPECT_EQ(MandarinPolyphoneCatalog::toneDigitForm(in), out);
}

std::vector<Syllable> syllables(std::initializer_list<std::pair<const char*, int>> list) {
    std::vector<Syllable> out;
    for (const auto& [base, tone] : list) out.push_back({base, tone, false});
    return out;
}

std::vector<std::int64_t> tones(const std::vector<Syllable>& list) {
    std::vector<std::int64_t> out;
    for (const auto& s : list) out.push_back(s.tone);
    return out;
}

TEST(MandarinToneSandhiTest, PlainAndWordAwareRules) {
    struct Case {
        std::vector<Syllable> input;
        std::vector<std::int64_t> plain;
    } const cases[] = {
        {syllables({{"bu", 4}, {"shi", 4}}), {2, 4}},
        {syllables({{"bu", 4}, {"hao", 3}}), {4, 3}},
        {syllables({{"yi", 1}, {"tian", 1}}), {4, 1}},
        {syllables({{"yi", 1}, {"ding", 4}}), {2, 4}},
        {syllables({{"yi", 1}, {"ge", 5}}), {1, 5}},
        {syllables({{"hao", 3}, {"yi", 1}}), {3, 1}},
        {syllables({{"ni", 3}, {"hao", 3}, {"ma", 3}}), {2, 2, 3}},
        {syllables({{"shi", 4}, {"bu", 4}, {"shi", 4}}), {4, 2, 4}},
    };
    for (const Case& c : cases) {
        auto list = c.input;
        MandarinToneSandhi::apply(list);
        EXPECT_EQ(tones(list), c.plain);
    }

    auto pos = [](std::vector<Syllable> list, std::vector<MandarinToneSandhiPOS::WordRange> words,
                  std::vector<std::string> tags) {
        MandarinToneSandhiPOS::apply(list, words, tags);
        return tones(list);
    };
    const auto three = syllables({{"ni", 3}, {"hao", 3}, {"ma", 3}});
    EXPECT_EQ(pos(three, {{0, 2}, {2, 3}}, {"x", "x"}), (std::vector<std::int64_t>{2, 2, 3}));
    EXPECT_EQ(pos(three, {{0, 1}, {1, 2}, {2, 3}}, {"x", "x", "x"}), (std::vector<std::int64_t>{2, 2, 3}));
    EXPECT_EQ(pos(syllables({{"shi", 4}, {"bu", 4}, {"shi", 4}}), {}, {}), (std::vector<std::int64_t>{4, 4, 4}));
    EXPECT_EQ(pos(syllables({{"bu", 4}, {"shi", 4}}), {}, {}), (std::vector<std::int64_t>{2, 4}));
    EXPECT_EQ(pos(syllables({{"yi", 1}, {"ding", 4}}), {{0, 1}, {1, 2}}, {"m", "x"}), (std::vector<std::int64_t>{1, 4}));
    EXPECT_EQ(pos(syllables({{"yi", 1}, {"ding", 4}}), {{0, 2}}, {"m"}), (std::vector<std::int64_t>{2, 4}));
    EXPECT_EQ(pos(syllables({{"hao", 3}, {"ma", 3}}), {{0, 1}, {1, 2}}, {"x", "x"}), (std::vector<std::int64_t>{2, 3}));
    // A position outside every word is left to the boundary pass alone.
    EXPECT_EQ(pos(syllables({{"hao", 3}, {"ma", 3}}), {{1, 2}}, {"x"}), (std::vector<std::int64_t>{3, 3}));
    // Ranges past the end are cut.
    EXPECT_EQ(pos(syllables({{"hao", 3}, {"ma", 3}}), {{0, 9}}, {"x"}), (std::vector<std::int64_t>{2, 3}));
}

TEST(MandarinPinyinDictTest, OfCanonicallyEqualPhraseKeysTheLaterRecordWins) {
    // "é" precomposed and as "e" + U+0301: one key. Many pairs, so no hash order can
    // hide a wrong winner, in both file orders.
    std::string composedFirst, decomposedFirst;
    for (int i = 0; i < 64; ++i) {
        const std::string n = std::to_string(i);
        composedFirst += phrasesRecord("\u00e9" + n, {"first"}) + phrasesRecord("e\u0301" + n, {"later"});
        decomposedFirst += phrasesRecord("e\u0301" + n, {"first"}) + phrasesRecord("\u00e9" + n, {"later"});
    }
    for (const std::string& file : {composedFirst, decomposedFirst}) {
        const MandarinPinyinDict dict(MandarinPinyinDict::parsePhrases(file), {});
        ASSERT_EQ(dict.phrases.size(), 64u);
        for (int i = 0; i < 64; ++i) {
            const std::string n = std::to_string(i);
            for (const std::string& spelling : {"\u00e9" + n, "e\u0301" + n}) {
                ASSERT_NE(dict.phrase(spelling), nullptr) << spelling;
                EXPECT_EQ(*dict.phrase(spelling), std::vector<std::string>{"later"}) << spelling;
            }
        }
    }
    // Handed over as a map, which keeps no order: the key spelled in NFC wins, every time.
    const MandarinPinyinDict handed({{"e\u0301", {"decomposed"}}, {"\u00e9", {"composed"}}}, {});
    EXPECT_EQ(*handed.phrase("e\u0301"), std::vector<std::string>{"composed"});
}

TEST(MandarinBopomofoMapTest, EncodesSyllablesAndMergesErhua) {
    const std::tuple<const char*, int, bool, std::optional<std::string>> cases[] = {
        {"zhong", 1, false, "ㄓ中1"}, {"shi", 4, false, "ㄕ十4"}, {"zi", 3, false, "ㄗㄭ3"},  {"nv", 3, false, "ㄋㄩ3"},
        {"quan", 2, false, "ㄑ元2"},  {"gui", 4, false, "ㄍ为4"}, {"liu", 2, false, "ㄌ又2"}, {"yue", 4, false, "月4"},
        {"er", 2, false, "ㄦ2"},      {"hua", 1, true, "ㄏ穵ㄦ1"}, {"lue", 1, false, std::nullopt},
        {"lve", 4, false, "ㄌ月4"},   {"ng", 1, false, std::nullopt}, {"hm", 1, false, std::nullopt},
        {"m", 2, false, "ㄇ2"},       {"n", 4, false, "ㄋ4"},    {"yi", 1, false, "ㄧ1"},   {"wu", 3, false, "ㄨ3"},
        {"yong", 3, false, "用3"},    {"weng", 1, false, "瓮1"}, {"ji", 1, false, "ㄐㄧ1"}, {"ma", 0, false, "ㄇㄚ"},
        {"ma", 6, false, "ㄇㄚ"},     {"", 1, true, std::nullopt},
    };
    for (const auto& [base, tone, erhua, token] : cases) {
        EXPECT_EQ(MandarinBopomofoMap::encode(base, tone, erhua), token) << base << tone;
    }
    auto merged = [](std::vector<Syllable> list) {
        MandarinErhua::merge(list);
        return list;
    };
    EXPECT_EQ(merged(syllables({{"hua", 1}, {"er", 5}})), (std::vector<Syllable>{{"hua", 1, true}}));
    EXPECT_EQ(merged(syllables({{"er", 4}, {"er", 5}})), syllables({{"er", 4}, {"er", 5}}));
    EXPECT_EQ(merged(syllables({{"na", 4}, {"er", 2}, {"er", 5}})), (std::vector<Syllable>{{"na", 4, true}, {"er", 5, false}}));
    EXPECT_EQ(merged(syllables({{"a", 1}, {"er", 5}, {"b", 1}, {"er", 5}})),
              (std::vector<Syllable>{{"a", 1, true}, {"b", 1, true}}));
    // With flags only the marked suffix folds; the flags follow the syllables.
    std::vector<Syllable> list = syllables({{"ling", 2}, {"er", 4}, {"na", 3}, {"er", 2}});
    std::vector<bool> suffix{false, false, false, true};
    MandarinErhua::merge(list, suffix);
    EXPECT_EQ(list, (std::vector<Syllable>{{"ling", 2, false}, {"er", 4, false}, {"na", 3, true}}));
    EXPECT_EQ(suffix, (std::vector<bool>{false, false, false}));
}

MandarinJiebaHmmTables tables() {
    MandarinJiebaHmmTables t;
    t.start = {-0.5, -9, -9, -1};
    for (auto& row : t.trans) row = {-1, -1, -1, -1};
    return t;
}

TEST(MandarinJiebaHmmTest, TablesRoundTripAndRefuseBadFiles) {
    MandarinJiebaHmmTables original = tables();
    original.emit["中"] = {-1, -2, -3, -4};
    original.emit["国"] = {-4, -3, -2, -1};
    const auto [start, trans, emit] = original.encoded();
    EXPECT_EQ(start.size(), 16u);
    EXPECT_EQ(trans.size(), 64u);
    EXPECT_EQ(emit.size(), 40u);
    const MandarinJiebaHmmTables back(start, trans, emit);
    EXPECT_EQ(back.start, original.start);
    EXPECT_EQ(back.emit.at("国"), original.emit.at("国"));

    auto errorOf = [&](std::string s, std::string t, std::string e) {
        try {
            MandarinJiebaHmmTables read(s, t, e);
        } catch (const MandarinJiebaHmmTables::LoadError& error) {
            return std::string(error.what());
        }
        return std::string("read");
    };
    auto record = [](std::uint32_t codePoint) {
        std::string out;
        test::appendU32(out, codePoint);
        return out + std::string(16, '\0');
    };
    EXPECT_EQ(errorOf(std::string(12, '\0'), std::string(60, '\0'), ""), "Jieba HMM table start has size 12 bytes, expected 16");
    EXPECT_EQ(errorOf(start, std::string(60, '\0'), ""), "Jieba HMM table trans has size 60 bytes, expected 64");
    EXPECT_EQ(errorOf(start, trans, std::string(30, '\0')), "Jieba HMM table emit (size not a multiple of 20) is truncated");
    EXPECT_EQ(errorOf(start, trans, record(0xD800)), "Jieba HMM table emit codepoint U+d800 is truncated");
    EXPECT_EQ(errorOf(start, trans, record(0x110000)), "Jieba HMM table emit codepoint U+110000 is truncated");
    EXPECT_EQ(errorOf(start, trans, record(0xE000) + record(0x10FFFF)), "read");
    EXPECT_EQ(errorOf(start, trans, ""), "read");
}

TEST(MandarinJiebaHmmTest, EmitTablesAreKeyedByCodePointAndRoundTripByteForByte) {
    auto record = [](std::uint32_t codePoint, float value) {
        std::string out;
        test::appendU32(out, codePoint);
        for (int s = 0; s < 4; ++s) test::appendU32(out, std::bit_cast<std::uint32_t>(value - static_cast<float>(s)));
        return out;
    };
    const auto [start, trans, unused] = tables().encoded();
    // U+F900 is a compatibility ideograph whose canonical twin is U+8C48; U+2F800 is one
    // beyond the BMP (twin U+4E3D); U+0041 has no twin.
    const std::string files[] = {
        record(0x8C48, -1) + record(0xF900, -2),
        record(0xF900, -2),
        record(0x4E3D, -3) + record(0x2F800, -4),
        record(0x41, -5) + record(0x8C48, -1) + record(0xF900, -2) + record(0x2F800, -4),
    };
    for (const std::string& emit : files) {
        const MandarinJiebaHmmTables read(start, trans, emit);
        EXPECT_EQ(read.emit.size(), emit.size() / 20);
        EXPECT_EQ(std::get<2>(read.encoded()), emit);
    }
    const MandarinJiebaHmmTables both(start, trans, files[0]);
    EXPECT_EQ(both.emit.at("\uF900")[0], -2);
    EXPECT_EQ(both.emit.at("\u8C48")[0], -1);
}

TEST(MandarinJiebaHmmTest, ViterbiSegmentation) {
    const MandarinJiebaHmm hmm{tables()};
    using Words = std::vector<std::string>;
    EXPECT_EQ(hmm.segment(""), Words{});
    EXPECT_EQ(hmm.segment("中"), Words{"中"});
    // Unknown characters: pairs from the end, the first alone when the count is odd.
    EXPECT_EQ(hmm.segment("甲乙"), (Words{"甲乙"}));
    EXPECT_EQ(hmm.segment("甲乙丙"), (Words{"甲", "乙丙"}));
    EXPECT_EQ(hmm.segment("甲乙丙丁戊"), (Words{"甲", "乙丙", "丁戊"}));
    // Emissions decide where they are known.
    MandarinJiebaHmmTables known = tables();
    known.emit["我"] = {-20, -20, -20, -0.1};
    known.emit["们"] = {-20, -20, -20, -0.1};
    EXPECT_EQ(MandarinJiebaHmm{known}.segment("我们"), (Words{"我", "们"}));
}

TEST(MandarinCustomLexiconTest, FileFormMessagesAndMatching) {
    auto messageOf = [](std::string_view text) {
        try {
            MandarinCustomLexicon::parse(text);
        } catch (const ZuradiDurError& error) {
            return std::string(error.what());
        }
        return std::string("parsed");
    };
    const std::string prefix = "ZuradiDur input processing failed: MandarinCustomLexicon: ";
    EXPECT_EQ(messageOf("# c\n\n重庆 chong2 qing4\n"), "parsed");
    EXPECT_EQ(messageOf("# c\n\n  单独\n"), prefix + "line 3 has no tokens: '单独'");
    EXPECT_EQ(messageOf("# c\n甲 jia3\n\n\n甲 jia2\n"), prefix + "duplicate word '甲' on line 5");
    EXPECT_EQ(messageOf("字 zi4 # note\n"), prefix + "'字' has invalid pinyin token '#' (expected base+tone-digit, e.g. 'zi4')");
    EXPECT_EQ(messageOf("字 zi6\n"), prefix + "'字' has invalid pinyin token 'zi6' (expected base+tone-digit, e.g. 'zi4')");
    EXPECT_EQ(messageOf("字 @\n"), prefix + "'字' has a bare '@' token");
    EXPECT_EQ(messageOf("字 @abc\n"), prefix + "'字' bopomofo token contains char 'a' that is not in the v1.1-zh vocab");
    EXPECT_EQ(messageOf("字 ng2\n"), prefix + "'字' token 'ng2' parsed but MandarinBopomofoMap can't encode it");
    // "\r\n" is one character, not a line end: the file is one line and its comment hides it all.
    EXPECT_TRUE(MandarinCustomLexicon::parse("# c\r\n甲 jia3\r\n").isEmpty());

    const auto lexicon = MandarinCustomLexicon::parse("字 ZI4 @ㄗ十4\n中国人 zhong1 guo2 ren2\n中国 zhong1 guo2\n");
    EXPECT_EQ(lexicon.maxKeyCharCount(), 3);
    const auto& tokens = lexicon.entries().at("字");
    EXPECT_EQ(std::get<Syllable>(tokens[0]), (Syllable{"zi", 4, false}));
    EXPECT_EQ(std::get<std::string>(tokens[1]), "ㄗ十4");
    const std::vector<std::string> characters{"我", "中", "国", "人"};
    EXPECT_EQ(lexicon.longestMatch(characters, 1)->first, 3);
    EXPECT_FALSE(lexicon.longestMatch(characters, 0));
    EXPECT_FALSE(lexicon.longestMatch(characters, 4));
    EXPECT_FALSE(MandarinCustomLexicon::empty().longestMatch(characters, 0));

    const auto other = MandarinCustomLexicon::parse("字 zi3\n");
    const auto merged = lexicon.merged(other);
    EXPECT_EQ(std::get<Syllable>(merged.entries().at("字").front()).tone, 3);
    EXPECT_EQ(merged.maxKeyCharCount(), 3);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace sonavera
