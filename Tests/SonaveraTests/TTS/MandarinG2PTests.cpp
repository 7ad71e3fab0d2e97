#include "MandarinTestData.hpp"
#include "Sonavera/TTS/ZuradiDur/G2P/Mandarin/MandarinG2P.hpp"
#include "Sonavera/TTS/ZuradiDur/G2P/Mandarin/MandarinNumberNormalizer.hpp"
#include "Sonavera/TTS/ZuradiDur/ZuradiDurError.hpp"

#include <gtest/gtest.h>

#include "Host/Text/Text.hpp"

#include <atomic>
#include <stdexcept>
#include <thread>

namespace sonavera {
namespace {
namespace KESTOVY_UNITY_ID {

using test::phrasesRecord;
using test::singlesRecord;

TEST(MandarinNumberNormalizerTest, ReadsNumbersAsCharacters) {
    const std::pair<const char*, const char*> cases[] = {
        {"2024年3月5日", "二零二四年三月五日"},   {"2024-03-05", "二零二四年三月五日"},
        {"2024/3/5", "二零二四年三月五日"},       {"2024年3月5号", "二零二四年三月五日"},
        {"2024年12月", "二零二四年十二月"},       {"2024年", "二零二四年"},
        {"2024-03-05日", "二千零二十四-三-五日"}, {"10:05:30", "十点五分三十秒"},
        {"10:00", "十点零分"},                    {"25:99", "二十五点九十九分"},
        {"¥12.50", "十二点五元"},                 {"$3", "三美元"},
        {"€0.99", "零点九九欧元"},                {"£100", "一百英镑"},
        {"50%", "百分之五十"},                    {"3.5%", "百分之三点五"},
        {"100.0%", "百分之一百"},                 {"3/4", "四分之三"},
        {"1/2/3", "二分之一/三"},                 {"3.14", "三点一四"},
        {"7.00", "七"},                           {"10.01", "十点零一"},
        {"1.230", "一点二三"},                    {"0", "零"},
        {"10", "十"},                             {"1001", "一千零一"},
        {"1010", "一千零一十"},                   {"20000000", "二千万"},
        {"99999999", "九千九百九十九万九千九百九十九"}, {"1000000000000", "一兆"},
        {"100001000", "一亿一千"},                {"10000001", "一千万零一"},
        {"110", "一百一十"},                      {"1050", "一千零五十"},
        {"10015", "一万零一十五"},                {"13800138000", "一百三十八亿零一十三万八千"},
        {"12345678901234567", "一二三四五六七八九零一二三四五六七"},
        {"12345678901234567890", "12345678901234567890"},
        {"-5", "-五"},                            {"3-5", "三-五"},
        {"10：30", "十：三十"},                   {"２０２４年", "二零二四年"},
        {"５０%", "百分之五零"},                  {"５０", "５０"},
        {"没有数字", "没有数字"},                 {"１０:３０", "１０点３０分"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(MandarinNumberNormalizer::normalize(in), out) << in;
    EXPECT_EQ(MandarinNumberNormalizer::cardinal(-5), "负五");
    EXPECT_FALSE(MandarinNumberNormalizer::cardinal(INT64_MIN));
    EXPECT_EQ(MandarinNumberNormalizer::digitString("1-2.3a"), "一负二点三");
    EXPECT_EQ(MandarinNumberNormalizer::intToHanzi("007"), "七");
}

class ScriptedDisambiguator final : public MandarinPolyphoneDisambiguating {
public:
    std::map<std::int64_t, std::string> answer;
    bool fails = false;
    std::vector<std::int64_t> askedTargets;

    std::map<std::int64_t, std::string> disambiguate(const std::vector<std::string>&,
                                                     const std::vector<std::int64_t>& targets) override {
        askedTargets = targets;
        if (fails) throw std::runtime_error("model unavailable");
        return answer;
    }
};

MandarinPinyinDict dictionary() {
    const std::string singles = singlesRecord(U'你', {"nǐ"}) + singlesRecord(U'好', {"hǎo", "hào"}) +
                                singlesRecord(U'中', {"zhōng", "zhòng"}) + singlesRecord(U'重', {"zhòng", "chóng"}) +
                                singlesRecord(U'庆', {"qìng"}) + singlesRecord(U'我', {"wǒ"}) +
                                singlesRecord(U'很', {"hěn"}) + singlesRecord(U'花', {"huā"}) +
                                singlesRecord(U'儿', {"ér"}) + singlesRecord(U'零', {"líng"}) +
                                singlesRecord(U'二', {"èr"}) + singlesRecord(U'四', {"sì"}) +
                                singlesRecord(U'年', {"nián"}) + singlesRecord(U'十', {"shí"}) +
                                singlesRecord(U'一', {"yī"}) + singlesRecord(U'点', {"diǎn"}) +
                                singlesRecord(U'哪', {"nǎ"}) + singlesRecord(U'女', {"nǚ"});
    const std::string phrases = phrasesRecord("你好", {"nǐ", "hǎo"}) + phrasesRecord("花儿", {"huā", "er"}) +
                                phrasesRecord("一点儿", {"yī", "diǎn", "er"}) + phrasesRecord("女儿", {"nǚ", "ér"});
    return MandarinPinyinDict(MandarinPinyinDict::parsePhrases(phrases), MandarinPinyinDict::parseSingles(singles));
}

TEST(MandarinG2PTest, PhonemizesThroughTheWholePipeline) {
    const MandarinG2P g2p(dictionary(), MandarinCustomLexicon::empty());
    const std::pair<const char*, const char*> cases[] = {
        {"你好", "ㄋㄧ2ㄏㄠ3"},        // both pending together: third-tone sandhi
        {"你，好", "ㄋㄧ3,ㄏㄠ3"},     // the comma flushes in between
        {"A中B", "Aㄓ中1B"},
        {"你😀好", "ㄋㄧ3😀ㄏㄠ3"},     // unknown characters stay in place
        {"「你」", "“ㄋㄧ3”"},
        {"花儿", "ㄏ穵ㄦ1"},          // erhua merge
        // Only the suffix 儿 folds into the syllable before it; the numeral 二 is a
        // syllable of its own, and so is 儿 read "ér" in a word (女儿).
        {"零二", "ㄌ应2ㄦ4"},
        {"2024年", "ㄦ4ㄌ应2ㄦ4ㄙㄭ4ㄋ言2"},
        {"十二", "ㄕ十2ㄦ4"},
        {"二十", "ㄦ4ㄕ十2"},
        {"一点儿", "ㄧ4ㄉ言ㄦ3"},      // phrase reading "er"; 一 before a third tone
        {"哪儿", "ㄋㄚㄦ3"},          // a lone 儿 after a syllable
        {"女儿", "ㄋㄩ3ㄦ2"},
        {"，", ","},
        {"abc", "abc"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(g2p.phonemize(in), out) << in;
    for (const char* blank : {"", "   "}) {
        try {
            g2p.phonemize(blank);
            ADD_FAILURE();
        } catch (const ZuradiDurError& error) {
            EXPECT_STREQ(error.what(), "ZuradiDur input processing failed: (empty input)");
        }
    }
    EXPECT_TRUE(MandarinG2P::looksLikeHanzi("a中"));
    EXPECT_FALSE(MandarinG2P::looksLikeHanzi("abc"));
}

TEST(MandarinG2PTest, UserLexiconComesBeforeTheDictionaries) {
    MandarinG2P g2p(dictionary(), MandarinCustomLexicon::parse("重庆 chong2 qing4\n我很 @ㄨㄛ3ㄏㄣ3\n"));
    // 很 starts no phrase, so the lexicon entry follows it in text order.
    EXPECT_EQ(g2p.phonemize("很重庆"), "ㄏㄣ3ㄔ中2ㄑ应4");
    EXPECT_EQ(g2p.phonemize("我很好"), "ㄨㄛ3ㄏㄣ3ㄏㄠ3");
}

// A lexicon reading 重庆 as given, padded with other words so that one freed under a
// running conversion is a large block of freed memory.
MandarinCustomLexicon lexiconReading(const std::string& chong, const std::string& qing) {
    std::map<std::string, std::vector<std::string>> entries{{"重庆", {chong, qing}}};
    for (char32_t c = 0x5000; c < 0x5000 + 1500; ++c) {
        std::string word;
        host::Text::appendUTF8(word, c);
        host::Text::appendUTF8(word, c + 1);
        entries[word] = {"ma1"};
    }
    return MandarinCustomLexicon::fromTokenTexts(entries);
}

TEST(MandarinG2PTest, ReplacingTheLexiconDuringConversionsLeavesEachConversionOneWholeLexicon) {
    const auto first = lexiconReading("chong2", "qing4");
    const auto second = lexiconReading("zhong4", "qing1");
    std::string text;
    for (int i = 0; i < 40; ++i) text += "很重庆，";
    const std::string withFirst = MandarinG2P(dictionary(), first).phonemize(text);
    const std::string withSecond = MandarinG2P(dictionary(), second).phonemize(text);
    ASSERT_NE(withFirst, withSecond);

    MandarinG2P g2p(dictionary(), first);
    std::atomic<bool> done = false;
    std::atomic<int> mixed = 0;
    std::jthread reader([&] {
        while (!done) {
            const std::string phonemes = g2p.phonemize(text);
            if (phonemes != withFirst && phonemes != withSecond) ++mixed;
        }
    });
    for (int swap = 0; swap < 400; ++swap) g2p.setCustomLexicon(swap % 2 == 0 ? second : first);
    done = true;
    reader.join();
    EXPECT_EQ(mixed, 0);
    EXPECT_EQ(g2p.phonemize(text), withFirst);
}

TEST(MandarinG2PTest, PolyphonesAskTheDisambiguator) {
    auto model = std::make_shared<ScriptedDisambiguator>();
    const MandarinG2P g2p(dictionary(), std::nullopt, model);
    // 中 (position 1) is polyphonic: its label is written as given and splits the pending run.
    model->answer = {{1, "ㄓㄨㄥˋ"}};
    EXPECT_EQ(g2p.phonemize("我中我"), "我3ㄓㄨㄥ4我3");  // "wo" is written with the compound final 我
    EXPECT_EQ(model->askedTargets, std::vector<std::int64_t>{1});

    model->fails = true;
    const MandarinG2P plain(dictionary(), MandarinCustomLexicon::empty());
    EXPECT_EQ(g2p.phonemize("我中我"), plain.phonemize("我中我"));
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace sonavera
