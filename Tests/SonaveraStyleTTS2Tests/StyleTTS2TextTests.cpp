/*
 * Checks two parts of the StyleTTS2 text path: how the text cleaner maps characters to symbol ids,
 * and how the phonemizer turns words into phoneme strings. The phonemizer splits text into word
 * and punctuation tokens and looks each word up in the lexicon tables first. Only then does it
 * call the word callback, and it passes unresolved words through as their letters. FakeG2P
 * supplies that callback, records every word it is asked for, and can throw or answer nothing.
 * AppLogger::Capture collects the log lines, so the tests can compare the exact summary, notice
 * and warning messages.
 */
#include "Sonavera/Shared/AppLogger.hpp"
#include "Sonavera/TTS/StyleTTS2/Pipeline/Tokenizer/StyleTTS2Phonemizer.hpp"
#include "Sonavera/TTS/StyleTTS2/Pipeline/Tokenizer/StyleTTS2TextCleaner.hpp"
#include "Sonavera/TTS/StyleTTS2/StyleTTS2Error.hpp"

#include "ErrorText.hpp"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

namespace {
namespace KESTOVY_UNITY_ID {

using namespace sonavera;
using Ids = std::vector<std::int32_t>;

TEST(StyleTTS2TextCleaner, SymbolTableIds) {
    // 177 ids and 177 dictionary entries means every symbol has exactly one id.
    EXPECT_EQ(StyleTTS2TextCleaner::vocabularySize(), 177u);
    EXPECT_EQ(StyleTTS2TextCleaner::dictionary().size(), 177u);  // no symbol twice
    // With the pad flag, id 0 comes first. "$" is also id 0 in "$;A", so a leading pad and a "$"
    // cannot be told apart in the output.
    const std::pair<std::string, Ids> cases[] = {
        {"a b", {0, 43, 16, 44}},  // with the pad
        {"$;A", {0, 0, 1, 17}},
        {"\u0251", {0, 69}},
        {"\u2198", {0, 173}},
        {"'\u0329", {0, 174}},  // one character: apostrophe with the vertical line below
        {"'", {0, 175}},
        {"\u1D7B", {0, 176}},
        {"c\u0327", {0, 78}},  // canonically equivalent to U+00E7
        {"", {0}},
    };
    for (const auto& [text, ids] : cases) EXPECT_EQ(StyleTTS2TextCleaner::encode(text, true), ids) << text;
    // Characters outside the table are dropped without a message.
    EXPECT_EQ(StyleTTS2TextCleaner::encode("a#b", false), (Ids{43, 44}));
    // "é", "-" and "1" are not in the table, so only h, l, l, o remain. That gives 50, 54, 54, 57,
    // with the repeated 54 showing where the two l's fall.
    EXPECT_EQ(StyleTTS2TextCleaner::encode("h\u00E9llo-1", false), (Ids{50, 54, 54, 57}));
}

namespace {

// Answers come from `answers`; words in `failing` throw; any other word returns nullopt.
struct FakeG2P {
    std::map<std::string, std::vector<std::string>> answers;
    std::set<std::string> failing;
    std::vector<std::string> asked;

    // The lambda captures `this`, so this FakeG2P must outlive every phonemizer that holds the
    // returned function.
    StyleTTS2Phonemizer::WordPhonemizer function() {
        return [this](std::string_view word) -> std::optional<std::vector<std::string>> {
            // The word is recorded before the failure check, so words that throw still show up in
            // `asked`.
            asked.emplace_back(word);
            if (failing.contains(std::string(word))) throw std::runtime_error("model offline");
            const auto found = answers.find(std::string(word));
            if (found == answers.end()) return std::nullopt;
            return found->second;
        };
    }
};

// Keys are lower case with no hyphens. Upper-case phoneme letters such as "O" and "A" are
// shorthand that the phonemizer expands.
StyleTTS2Phonemizer::Table lexicon() {
    return {{"hello", {"h", "ə", "l", "ˈ", "O"}}, {"us", {"ʌ", "s"}}, {"stateoftheart", {"s", "t", "ˈ", "A", "t"}},
            {"hay", {"h", "ˈ", "A"}}};
}


}  // namespace

// Punctuation becomes separate tokens, while apostrophes and hyphens inside a word stay in it.
// Leading spaces and tabs are dropped, and the ellipsis character is a token of its own.
TEST(StyleTTS2Phonemizer, SplitsWordsAndPunctuation) {
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"Hello, world!", {"Hello", ",", "world", "!"}},
        {"don't", {"don't"}},
        {"state-of-the-art", {"state-of-the-art"}},
        {"U.S.", {"U", ".", "S", "."}},
        {"  route 66\tnow\u2026", {"route", "66", "now", "\u2026"}},
    };
    for (const auto& [text, tokens] : cases) EXPECT_EQ(StyleTTS2Phonemizer::splitWords(text), tokens) << text;
}

TEST(StyleTTS2Phonemizer, LexiconFirstThenG2P) {
    FakeG2P g2p;
    g2p.answers["world"] = {"w", "ˈ", "ɜ", "ɹ", "l", "d"};
    StyleTTS2Phonemizer phonemizer(lexicon(), {{"US", {"j", "u", "ɛ", "s"}}}, g2p.function());
    AppLogger::Capture capture;
    // "Hello" is found under its lower-case key, so only "world" reaches the callback. The summary
    // counts all 4 tokens, including "," and "!".
    EXPECT_EQ(phonemizer.phonemize("Hello, world!"), "həlˈoʊ , wˈɜɹld !");
    EXPECT_EQ(g2p.asked, std::vector<std::string>{"world"});
    EXPECT_EQ(capture.messages("StyleTTS2Phonemizer"),
              std::vector<std::string>{"Phonemized 4 tokens \u2014 lexicon hits: 1, G2P fallback: 1"});

    // The word as written in the case-sensitive table wins; its lower-case key falls
    // through to the lower table; hyphens are dropped from keys; shorthand expands.
    EXPECT_EQ(phonemizer.phonemize("US us"), "juɛs ʌs");
    // The key becomes "stateoftheart", whose entry "stˈAt" expands "A" to "eɪ".
    EXPECT_EQ(phonemizer.phonemize("State-of-the-Art"), "stˈeɪt");
    EXPECT_EQ(phonemizer.phonemize("hay"), "hˈeɪ");
    // A→eɪ, I→aɪ, O→oʊ, W→aʊ, Y→ɔɪ; lower-case "a" is left as it is.
    EXPECT_EQ(StyleTTS2Phonemizer::expandMisakiShorthand("AIOWYa"), "eɪaɪoʊaʊɔɪa");
    // Pure punctuation passes as it is, without the G2P model.
    g2p.asked.clear();
    EXPECT_EQ(phonemizer.phonemize("?!"), "? !");
    EXPECT_TRUE(g2p.asked.empty());
    // Input that is only whitespace does not throw; it encodes to just the pad id.
    EXPECT_EQ(phonemizer.encode(" \n "), (Ids{0}));
}

TEST(StyleTTS2Phonemizer, UnresolvedWordsPassAsLettersUnlessNothingResolves) {
    FakeG2P g2p;
    g2p.failing.insert("qq");
    StyleTTS2Phonemizer phonemizer(lexicon(), {}, g2p.function());
    AppLogger::Capture capture;
    // "xyzzy" gets nullopt and "qq" throws, but neither stops the sentence, because "hello"
    // resolved.
    EXPECT_EQ(phonemizer.phonemize("hello xyzzy qq"), "həlˈoʊ xyzzy qq");
    bool notice = false;
    bool warning = false;
    for (const auto& line : capture.lines()) {
        notice |= line.level == AppLogger::Level::notice &&
                  line.message == "G2P returned nil for 'xyzzy'; passing graphemes";
        warning |= line.level == AppLogger::Level::warning &&
                   line.message == "G2P failed for 'qq': model offline; passing graphemes";
    }
    EXPECT_TRUE(notice);
    EXPECT_TRUE(warning);

    // Alone, the same word resolves nothing; the message shows 40 characters of the
    // input as given, leading spaces included.
    const std::string input = "   " + std::string(60, 'x');
    // 3 spaces plus 37 x's make the 40 characters quoted.
    EXPECT_EQ(test::errorText([&] { phonemizer.phonemize(input); }),
              "StyleTTS2 phonemization failed: no words resolved by lexicon or G2P (input='   " + std::string(37, 'x') +
                  "')");
}

TEST(StyleTTS2Phonemizer, WithoutALexiconEveryWordAsksTheG2PModel) {
    FakeG2P g2p;
    g2p.answers["Hello"] = {"h", "i"};
    // With both tables empty, every word goes to the callback in its written case.
    StyleTTS2Phonemizer phonemizer({}, {}, g2p.function());
    AppLogger::Capture capture;
    EXPECT_EQ(phonemizer.phonemize("Hello you"), "hi you");
    EXPECT_EQ(g2p.asked, (std::vector<std::string>{"Hello", "you"}));
    // No "Phonemized" summary line is logged in this configuration.
    for (const auto& line : capture.lines()) EXPECT_EQ(line.message.rfind("Phonemized", 0), std::string::npos);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
