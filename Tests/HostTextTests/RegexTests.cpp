/*
 * Checks the Regex wrapper: compiling with options, reading the first or every match with its
 * capture groups as text and byte ranges, testing whole text or any part, and replacing through
 * templates. Errors come as TextError with a kind, and ill-formed input bytes are read as U+FFFD.
 * Ranges are byte offsets into the UTF-8 string, so the expected numbers count 3 bytes for each
 * kana, kanji or full-width character.
 */
#include "Host/Text/Regex.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {
namespace KESTOVY_UNITY_ID {

using host::Regex;
using host::RegexMatch;
using host::TextError;
using host::TextRange;

TEST(Regex, InvalidPatternIsAClearError) {
    // Each pattern is malformed, so compiling must throw invalidPattern with the pattern in its
    // message; reaching ADD_FAILURE means it compiled.
    for (const char* pattern : {"(", "[a-", "a{2,1}", "(?<name>x", "*"}) {
        try {
            Regex regex(pattern);
            ADD_FAILURE() << "compiled " << pattern;
        } catch (const TextError& error) {
            EXPECT_EQ(error.kind(), TextError::Kind::invalidPattern);
            EXPECT_NE(std::string(error.what()).find(pattern), std::string::npos) << error.what();
        }
    }
}

TEST(Regex, FirstMatchGivesGroupsAsTextAndByteRanges) {
    // Case-insensitive matching lets "<SUB" match "<sub".
    const Regex sub("<sub\\s+([^>]+)>([^<]*)</sub>", {.caseInsensitive = true});
    EXPECT_EQ(sub.numberOfCaptureGroups(), 2u);
    const std::string text = "読み <SUB alias=\"にほん\">日本</sub> です";
    const std::optional<RegexMatch> match = sub.firstMatch(text);
    ASSERT_TRUE(match);
    EXPECT_EQ(match->group(1), "alias=\"にほん\"");
    EXPECT_EQ(match->group(2), "日本");
    // A group number past the pattern's two groups gives nullopt instead of throwing.
    EXPECT_EQ(match->group(3), std::nullopt);
    // "読み " is 3 + 3 + 1 = 7 bytes, so the match starts at byte 7.
    EXPECT_EQ(match->range().begin, std::string("読み ").size());
    EXPECT_EQ(text.substr(match->range().begin, match->range().end - match->range().begin), match->text());
    // \s+ needs at least one space and an attribute after "sub", so a bare tag fails.
    EXPECT_FALSE(sub.firstMatch("<sub>no attributes</sub>"));

    const std::optional<RegexMatch> alternative = Regex("(a)|(b)").firstMatch("xb");
    ASSERT_TRUE(alternative);
    // The branch not taken gives nullopt. groups is indexed like group(), and "b" sits at bytes 1
    // to 2 of "xb".
    EXPECT_EQ(alternative->group(1), std::nullopt);
    EXPECT_EQ(alternative->group(2), "b");
    EXPECT_EQ(alternative->groups[2]->range, (TextRange{1, 2}));
}

TEST(Regex, FindsAllMatchesIncludingEmptyOnes) {
    // Full-width ２ (U+FF12) is a digit to \d and takes 3 bytes: "1" is 0..1, "２3" is 2..6, the
    // space is byte 6, and "456" is 7..10.
    const std::vector<RegexMatch> digits = Regex("\\d+").allMatches("1 ２3 456");
    ASSERT_EQ(digits.size(), 3u);
    EXPECT_EQ(digits[1].text(), "２3");
    EXPECT_EQ(digits[1].range(), (TextRange{2, 6}));
    EXPECT_EQ(digits[2].range(), (TextRange{7, 10}));

    // An empty match is reported at each position, the end included: at 0, at 1 and at 2, so three
    // matches.
    const std::vector<RegexMatch> empty = Regex("x*").allMatches("ab");
    ASSERT_EQ(empty.size(), 3u);
    EXPECT_EQ(empty[2].range(), (TextRange{2, 2}));

    EXPECT_TRUE(Regex("z").allMatches("").empty());
}

TEST(Regex, MatchesWholeTextOrAnyPart) {
    const Regex identifier("^[A-Za-z0-9._-]+$");
    EXPECT_TRUE(identifier.matchesEntirely("abc-1.2_x"));
    EXPECT_FALSE(identifier.matchesEntirely("abc/1"));
    EXPECT_FALSE(identifier.matchesEntirely(""));
    // \b needs a word boundary before "ph", which "graph" lacks.
    EXPECT_TRUE(Regex("\\bph\\s*=").containsMatch("x ph = 'a'"));
    EXPECT_FALSE(Regex("\\bph\\s*=").containsMatch("graph='a'"));
}

TEST(Regex, OptionsChangeMatching) {
    EXPECT_FALSE(Regex("^b").containsMatch("a\nb"));
    EXPECT_TRUE(Regex("^b", {.anchorsMatchLines = true}).containsMatch("a\nb"));
    EXPECT_FALSE(Regex("a.b").containsMatch("a\nb"));
    EXPECT_TRUE(Regex("a.b", {.dotMatchesLineSeparators = true}).containsMatch("a\nb"));
    EXPECT_TRUE(Regex("a.b").containsMatch("axb"));
    EXPECT_FALSE(Regex("a.b", {.ignoreMetacharacters = true}).containsMatch("axb"));
    EXPECT_TRUE(Regex("a.b", {.ignoreMetacharacters = true}).containsMatch("xa.b"));
    // Spaces and the # comment are ignored, leaving the pattern "AB".
    EXPECT_TRUE(Regex("A B # comment", {.allowCommentsAndWhitespace = true}).matchesEntirely("AB"));
    // Without caseInsensitive, "straße" and "STRASSE" stay distinct.
    EXPECT_FALSE(Regex("straße").containsMatch("STRASSE"));
    // Case-insensitive matching also covers accented non-ASCII letters.
    EXPECT_TRUE(Regex("ÉTÉ", {.caseInsensitive = true}).containsMatch("un été"));
}

TEST(Regex, ReplacesWithTemplates) {
    // \s matches the ideographic space U+3000 and the newline, so each run becomes one space.
    EXPECT_EQ(Regex("\\s+").replacingMatches(" a \u3000\n b ", " "), " a b ");
    EXPECT_EQ(Regex("(\\w+)@(\\w+)").replacingMatches("me@host, 会議@社内", "$2 at $1"), "host at me, 社内 at 会議");
    // Named groups are referenced as ${name}.
    EXPECT_EQ(Regex("(?<user>\\w+)@").replacingMatches("me@x", "${user}:"), "me:x");
    // The C++ literal is \$1, an escaped dollar, so each "o" becomes the literal text "$1".
    EXPECT_EQ(Regex("o").replacingMatches("foo", "\\$1"), "f$1$1");
    EXPECT_EQ(Regex("q").replacingMatches("foo", "x"), "foo");
    try {
        // Group 5 of a one-group pattern must throw invalidArgument.
        Regex("(a)").replacingMatches("a", "$5");
        ADD_FAILURE() << "no error for a missing group";
    } catch (const TextError& error) {
        EXPECT_EQ(error.kind(), TextError::Kind::invalidArgument);
    }
}

TEST(Regex, IllFormedTextIsReadAsReplacementCharacters) {
    // The literal is split because a \x escape takes every hex digit after it, and "\xffb" would
    // be one escape. The lone 0xFF reads as one U+FFFD that "." matches, spanning its one source
    // byte.
    const std::vector<RegexMatch> all = Regex(".").allMatches("a\xff" "b");
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[1].text(), "\uFFFD");
    EXPECT_EQ(all[1].range(), (TextRange{1, 2}));
    // The truncated sequence E3 81 comes out as one U+FFFD, not as raw bytes copied through.
    EXPECT_EQ(Regex("b").replacingMatches("\xe3\x81" "b", "c"), "\uFFFDc");
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
