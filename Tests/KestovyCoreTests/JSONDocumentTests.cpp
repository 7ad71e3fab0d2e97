/*
 * Tests that JSONDocument, read through JSONView, holds the same values as the JSON library's own
 * parse of the same text, and that it fails on the same texts with the same messages.
 * expectSameValue walks a library value and a view side by side, checking the type, the number
 * kind, the exact float bits, strings, array order, and object members both in sorted order and
 * through find. The cases cover number boundaries, escapes, large and deeply nested documents,
 * repeated keys, the nesting limit, NUL bytes and malformed input. A second group runs
 * jsondetail::parsePlainText against the library on fixed texts and on random texts with
 * single-byte mutations.
 */
#include "KestovyCore/JSON.hpp"
#include "KestovyCore/JSONDocument.hpp"
#include "KestovyCore/KestovyJSON.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {
namespace KESTOVY_UNITY_ID {

using kestovy::fromJSON;
using kestovy::JSON;
using kestovy::JSONDecodingError;
using kestovy::JSONDocument;
using kestovy::JSONView;
using kestovy::parseJSON;
using Type = JSONView::Type;

// The document must hold exactly what the JSON library's own value holds, number
// kinds included; objects compare as the library sees them (last repeated key).
void expectSameValue(JSONView view, const JSON& value, const std::string& where) {
    // The trace carries the path, such as $.b[6].c, so a failure deep inside a document names its
    // position.
    SCOPED_TRACE(where);
    switch (value.type()) {
        case JSON::value_t::null:
            EXPECT_EQ(view.type(), Type::null);
            break;
        case JSON::value_t::boolean:
            ASSERT_EQ(view.type(), Type::boolean);
            EXPECT_EQ(view.boolean(), value.get<bool>());
            break;
        case JSON::value_t::number_integer:
            // The number kinds must match exactly; for example "1" is unsigned in the library, so
            // a view that reports it as a signed integer fails here.
            ASSERT_EQ(view.type(), Type::integer);
            EXPECT_EQ(view.integer(), value.get<std::int64_t>());
            break;
        case JSON::value_t::number_unsigned:
            ASSERT_EQ(view.type(), Type::unsignedInteger);
            EXPECT_EQ(view.unsignedInteger(), value.get<std::uint64_t>());
            break;
        case JSON::value_t::number_float: {
            ASSERT_EQ(view.type(), Type::floating);
            const double expected = value.get<double>();
            const double found = view.floating();
            // The bits are compared with memcmp, so -0.0 and 0.0 count as different, which ==
            // would treat as equal.
            EXPECT_EQ(std::memcmp(&expected, &found, sizeof(double)), 0) << expected << " vs " << found;
            break;
        }
        case JSON::value_t::string:
            ASSERT_EQ(view.type(), Type::string);
            EXPECT_EQ(view.string(), value.get_ref<const std::string&>());
            break;
        case JSON::value_t::array: {
            ASSERT_EQ(view.type(), Type::array);
            // The sizes are asserted before the loop, so value[i] stays in range while the
            // elements are walked.
            ASSERT_EQ(view.size(), value.size());
            std::size_t i = 0;
            for (const JSONView element : view.elements()) {
                expectSameValue(element, value[i], where + "[" + std::to_string(i) + "]");
                ++i;
            }
            break;
        }
        case JSON::value_t::object: {
            ASSERT_EQ(view.type(), Type::object);
            // Members are compared position by position with the library's items(), so both sides
            // must list their keys in the same order and collapse repeated keys the same way.
            const auto members = kestovy::jsondetail::sortedMembers(view);
            ASSERT_EQ(members.size(), value.size());
            std::size_t i = 0;
            for (const auto& [key, member] : value.items()) {
                EXPECT_EQ(members[i].first, key);
                expectSameValue(members[i].second, member, where + "." + key);
                // find is checked as well as the sorted listing, so a lookup by key must also
                // reach each key's surviving value.
                const auto found = view.find(key);
                ASSERT_TRUE(found.has_value()) << key;
                expectSameValue(*found, member, where + "." + key);
                ++i;
            }
            break;
        }
        // Any other library kind, such as discarded or binary, cannot come from these texts.
        default:
            ADD_FAILURE() << "unexpected value type";
    }
}

void expectSameAsLibrary(const std::string& text) {
    // Both parsers read the same text; if either one throws, the exception fails the test.
    const JSONDocument document = JSONDocument::parse(text);
    expectSameValue(document.root(), JSON::parse(text), "$");
}

// Returns the message of the expected malformed-JSON error at path "$", or "no error" if parse
// succeeds, so comparing two results also catches one side accepting a text the other refuses. Any
// other exception type propagates.
std::string malformedMessage(auto parse) {
    try {
        // The parse result is discarded; only whether it throws matters.
        parse();
    } catch (const JSONDecodingError& error) {
        EXPECT_EQ(error.kind(), JSONDecodingError::Kind::malformedJSON) << error.what();
        EXPECT_EQ(error.codingPath(), "$");
        return error.what();
    }
    return "no error";
}

TEST(JSONDocument, HoldsWhatTheLibraryReads) {
    for (const char* text : {
             "null", "true", "false", "0", "-0", "0.0", "-0.0", "1e3", "2.5E-3", "\"\"", "[]", "{}", "[[], {}, [[]]]",
             R"({"b": [1, -2, 3.5, "x", null, true, {"c": {}}], "a": {"": "empty key", "é": "\u00e9"}})",
             " \t\r\n[1,\n 2 ] \n",
             "\xEF\xBB\xBF{\"after a byte order mark\": 1}",
         }) {
        // Covers a leading byte order mark, surrounding whitespace, an empty key and a non-ASCII
        // key.
        SCOPED_TRACE(text);
        expectSameAsLibrary(text);
    }
}

TEST(JSONDocument, NumbersKeepTheKindTheLexerGivesThemAtEveryBoundary) {
    struct Case {
        const char* text;
        Type type;
    };
    // Non-negative integers read as unsigned up to the uint64 maximum and as floating one past it;
    // negative integers read as signed down to the int64 minimum and as floating one below it.
    const Case cases[] = {
        {"9223372036854775807", Type::unsignedInteger},   // positive numbers read as unsigned
        {"9223372036854775808", Type::unsignedInteger},
        {"18446744073709551615", Type::unsignedInteger},
        {"18446744073709551616", Type::floating},
        {"-1", Type::integer},
        {"-9223372036854775808", Type::integer},
        {"-9223372036854775809", Type::floating},
        {"1.0", Type::floating},
        {"1e0", Type::floating},
        {"1.7976931348623157e308", Type::floating},
        {"4.9e-324", Type::floating},
        {"1e-400", Type::floating},  // underflows to zero
        {"123456789012345678901234567890", Type::floating},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const JSONDocument document = JSONDocument::parse(c.text);
        EXPECT_EQ(document.root().type(), c.type);
        expectSameAsLibrary(c.text);
    }
    // The extremes read back exactly, which a round trip through double could not do.
    EXPECT_EQ(JSONDocument::parse("-9223372036854775808").root().integer(), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(JSONDocument::parse("18446744073709551615").root().unsignedInteger(),
              std::numeric_limits<std::uint64_t>::max());
}

TEST(JSONDocument, ValuesDeepInsideADocumentReadAsTheLibraryReadsThem) {
    // Number forms and prefixes two parsers may read differently, inside containers
    // and after one another, with a failed parse in between.
    for (const char* text : {
             "[-0, -0.0, -0e1, 0, -00.5e0]", R"({"a": -0})", "[-0]", "-0 ", R"(["-0", 1])", "[1,\n\t-0]",
             R"({"id": "x-0a", "n": [1, -0]})",
             "[18446744073709551616, -9223372036854775809, 1e-400, 123456789012345678901234567890, 7]",
             "\xEF\xBB\xBF [1, {\"k\": \"\xEF\xBB\xBF\"}]",
             R"({"levels": [0.1, 0.30000000000000004, 2.2250738585072014e-308, 5e-324, 1.7976931348623157e308]})",
         }) {
        SCOPED_TRACE(text);
        // A number starting "-00" has a leading zero and is invalid, so for this text both parsers
        // must fail with the same message instead of having their values compared.
        if (std::string_view(text).find("-00") != std::string_view::npos) {
            EXPECT_EQ(malformedMessage([&] { (void)JSONDocument::parse(text); }),
                      malformedMessage([&] { (void)parseJSON(text); }));
            continue;
        }
        expectSameAsLibrary(text);
    }
}

TEST(JSONDocument, DocumentsLargerThanTheReusedBuffersReadWhole) {
    JSON numbers = JSON::array();
    for (int i = 0; i < 1000; ++i) {
        // Each element is [i, i * -0.5], so half of the numbers are floats, including -0.0 when i
        // is 0.
        numbers.push_back({i, i * -0.5});
    }
    const std::string large = JSON({{"text", std::string(std::size_t{5} << 20, 'x')}, {"numbers", numbers}}).dump();
    // Alternating a 5 MiB text and a small one, twice over, checks that no parse is affected by
    // whatever the previous parse left behind.
    for (int round = 0; round < 2; ++round) {
        expectSameAsLibrary(large);
        expectSameAsLibrary(R"({"small": [1, 2]})");
    }
}

TEST(JSONDocument, StringsAreUnescapedAndOutliveTheText) {
    auto text = std::make_unique<std::string>(
        R"({"s": "quote\" backslash\\ slash\/ controls\b\f\n\r\t \u0041\u00e9\u3042 \ud83c\udf99 \u0000end",)"
        R"( "k\"ey": 1, "\u00e9": 2, "long": ")"
        + std::string(3 << 20, 'x') + R"("})");
    const JSONDocument document = JSONDocument::parse(*text);
    const JSON library = JSON::parse(*text);
    // The source text is overwritten and freed before anything is read, so any string still
    // pointing into it would show '?' or freed memory; the document must hold its own copies.
    text->assign(text->size(), '?');
    text.reset();

    const JSONView root = document.root();
    EXPECT_EQ(root.find("s")->string(),
              "quote\" backslash\\ slash/ controls\b\f\n\r\t A\u00e9\u3042 \U0001F399 " + std::string(1, '\0') + "end");
    EXPECT_EQ(root.find("k\"ey")->unsignedInteger(), 1U);
    EXPECT_EQ(root.find("\u00e9")->unsignedInteger(), 2U);
    EXPECT_EQ(root.find("long")->string().size(), std::size_t{3} << 20);
    expectSameValue(root, library, "$");
}

TEST(JSONDocument, LookupsFindEveryKeyAndOnlyThose) {
    // Many keys of one length and the same first, middle and last bytes.
    JSON object = JSON::object();
    for (int i = 0; i < 2000; ++i) {
        // For i = 0 the key is "k10000010000z"; every key is 13 bytes long, starts with k, has 0
        // in the middle and ends with z.
        std::string key = "k" + std::to_string(10000 + i) + "0" + std::to_string(10000 + i) + "z";
        object[key] = i;
    }
    object[""] = "empty";
    object[std::string(100, 'L')] = "long";
    const std::string text = object.dump();
    const JSONDocument document = JSONDocument::parse(text);
    expectSameValue(document.root(), JSON::parse(text), "$");
    // This key has the same length and prefix as the real keys but ends in 0 instead of z, so it
    // must not match any of them.
    EXPECT_FALSE(document.root().find("k100000100000").has_value());
    EXPECT_FALSE(document.root().find("missing").has_value());
    // 99 L's are a prefix of the 100-byte key, so find must compare the full length.
    EXPECT_FALSE(document.root().find(std::string(99, 'L')).has_value());
    // The empty key is present in the big object but must not be found in an empty one.
    EXPECT_FALSE(JSONDocument::parse("{}").root().find("").has_value());
}

TEST(JSONDocument, LargeDocumentsSpanManyBlocks) {
    JSON segments = JSON::array();
    for (int i = 0; i < 30000; ++i) {
        // The text lengths run from 0 to 96 characters, and each tokens array mixes signed and
        // unsigned integers, null and booleans.
        segments.push_back({{"index", i},
                            {"text", std::string(static_cast<std::size_t>(i % 97), static_cast<char>('a' + i % 26))},
                            {"start", i * 0.25},
                            {"tokens", JSON::array({-i, i, nullptr, i % 2 == 0})}});
    }
    const JSON value = {{"segments", segments}, {"tail", std::vector<int>(300000, 7)}};
    const std::string text = value.dump();
    expectSameValue(JSONDocument::parse(text).root(), JSON::parse(text), "$");
    // Also builds a document straight from a library value, not from text, and checks that it
    // matches.
    expectSameValue(JSONDocument(value).root(), value, "$");
}

TEST(JSONDocument, RepeatedKeysKeepTheLastValueAsTheLibraryDoes) {
    // "c" repeats an inner key, and "b" is replaced by a value of a different type.
    const std::string text = R"({"b": 1, "a": "first", "c": {"x": 1, "x": 2}, "a": 3, "b": {"y": 0}})";
    const JSONDocument document = JSONDocument::parse(text);
    expectSameAsLibrary(text);
    EXPECT_EQ(document.root().find("a")->unsignedInteger(), 3U);
    // Converting the document back to a library value gives an equal value, with the repeated keys
    // collapsed the same way.
    EXPECT_EQ(fromJSON<JSON>(document.root()), JSON::parse(text));

    using Map = std::map<std::string, int>;
    EXPECT_EQ(fromJSON<Map>(JSONDocument::parse(R"({"b": 1, "a": "x", "a": 2})").root()), (Map{{"a", 2}, {"b", 1}}));
    // Members are read in byte order of their keys, so the first bad one named is
    // the same as before.
    try {
        (void)fromJSON<Map>(JSONDocument::parse(R"({"b": "x", "a": 1, "c": 2, "a": "y"})").root());
        // Reached only if the decode succeeds, which it must not, because the surviving value of
        // "a" is "y".
        ADD_FAILURE() << "decoded";
    } catch (const JSONDecodingError& error) {
        EXPECT_EQ(error.codingPath(), "$.a");
    }
}

TEST(JSONDocument, NestingIsBoundedAt512Levels) {
    // Wraps a 0 in depth levels of arrays, or of {"a": objects.
    const auto nested = [](std::size_t depth, bool objects) {
        std::string text;
        for (std::size_t i = 0; i < depth; ++i) {
            text += objects ? "{\"a\":" : "[";
        }
        text += "0";
        for (std::size_t i = 0; i < depth; ++i) {
            text += objects ? "}" : "]";
        }
        return text;
    };
    for (const bool objects : {false, true}) {
        SCOPED_TRACE(objects ? "objects" : "arrays");
        const JSONDocument deepest = JSONDocument::parse(nested(512, objects));
        JSONView value = deepest.root();
        // Walks down all 512 levels to reach the 0, which reads as unsigned.
        for (int level = 0; level < 512; ++level) {
            value = objects ? *value.find("a") : value.element(0);
        }
        EXPECT_EQ(value.type(), Type::unsignedInteger);

        EXPECT_EQ(malformedMessage([&] { (void)JSONDocument::parse(nested(513, objects)); }),
                  "Malformed JSON: nesting deeper than 512 levels");
        // A million levels fails with the same message as 513.
        EXPECT_EQ(malformedMessage([&] { (void)JSONDocument::parse(nested(1000000, objects)); }),
                  "Malformed JSON: nesting deeper than 512 levels");
    }
}

TEST(JSONDocument, ExactlyOneValueWithNothingAfterANULByte) {
    // The length of 15 is given so the string keeps the NUL and the bytes after it; offset 7 is
    // the NUL, right after the 7-byte object.
    const std::string text("{\"a\":1}\0garbage", 15);
    EXPECT_EQ(malformedMessage([&] { (void)JSONDocument::parse(text); }), "Malformed JSON: a NUL byte at offset 7");
    EXPECT_EQ(malformedMessage([&] { (void)parseJSON(text); }), "Malformed JSON: a NUL byte at offset 7");
}

TEST(JSONDocument, MalformedTextFailsAsTheLibraryParseDid) {
    for (const std::string& text : {
             std::string(), std::string("  "), std::string("{"), std::string(R"({"a":})"), std::string("nul"),
             std::string("{} {}"), std::string("{'a':1}"), std::string(R"({"a":1,})"), std::string(R"({"a":1e999})"),
             std::string("[-]"), std::string("[01]"), std::string("[1.]"), std::string("[\"\\x\"]"),
             std::string("[\"\\ud800\"]"), std::string("{\"a\":\"line\nbreak\"}"), std::string("[\"\xFF\"]"),
             std::string("[\"\xC3\"]"), std::string("[\"\xED\xA0\x80\"]"), std::string("[1 2]"), std::string("/**/1"),
             std::string("\x00", 1), std::string("[1]\x00", 4),
         }) {
        SCOPED_TRACE(::testing::PrintToString(text));
        // The message from parseJSON is the expected one, and JSONDocument::parse must produce the
        // same message.
        const std::string expected = malformedMessage([&] { (void)parseJSON(text); });
        EXPECT_EQ(malformedMessage([&] { (void)JSONDocument::parse(text); }), expected);
        // No message may contain the phrase "last read".
        EXPECT_EQ(expected.find("last read"), std::string::npos) << expected;
    }
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace

namespace {
namespace KESTOVY_UNITY_ID {

using kestovy::jsondetail::parsePlainText;

// The reader used for large texts must never accept what the library refuses, and
// must read what both accept the same; it may leave rare forms to the library.
void expectPlainReadsAsLibrary(const std::string& text, bool mustAccept) {
    // PrintToString escapes the text, so NULs and control bytes are visible in the trace.
    SCOPED_TRACE(::testing::PrintToString(text));
    std::optional<JSON> library;
    try {
        // A library refusal simply leaves library empty; the exception is swallowed.
        library = JSON::parse(text);
    } catch (const JSON::exception&) {
    }
    std::optional<JSONDocument> document;
    try {
        // A refusal by parsePlainText is recorded in the same way, by leaving document empty.
        document.emplace(parsePlainText(text));
    } catch (const JSONDecodingError&) {
    }
    if (!library) {
        EXPECT_FALSE(document.has_value()) << "accepted text the library refuses";
        return;
    }
    if (mustAccept) {
        // ASSERT stops the check here, since there would be nothing to compare.
        ASSERT_TRUE(document.has_value()) << "refused a plain text";
    }
    // When mustAccept is false, the plain reader may decline a text the library accepts, and then
    // nothing is compared.
    if (document) {
        expectSameValue(document->root(), *library, "$");
    }
}

TEST(JSONDocumentPlainReader, ReadsPlainTextsAsTheLibraryDoes) {
    // Every text in this list must be accepted, including one with a repeated key, and must match
    // the library's reading.
    for (const char* text : {
             "null", "true", "false", "0", "-0", "0.0", "-0.0", "1e3", "2.5E-3", "1E+2", "\"\"", "[]", "{}",
             "[[], {}, [[]]]", " \t\r\n[1,\n 2 ] \n", "9223372036854775807", "9223372036854775808",
             "18446744073709551615", "18446744073709551616", "-9223372036854775808", "-9223372036854775809",
             "123456789012345678901234567890", "1.7976931348623157e308", "0.30000000000000004",
             R"({"b": [1, -2, 3.5, "x", null, true, {"c": {}}], "a": {"": "empty key", "é": "\u00e9"}})",
             R"({"a": 1, "a": 2})",
             R"(["quote\" backslash\\ slash\/ controls\b\f\n\r\t \u0041\u00e9\u3042 \ud83c\udf99 \u0000end"])",
             "[\"テスト計画\", \"\xF0\x9F\x8E\x99\"]",
         }) {
        expectPlainReadsAsLibrary(text, true);
    }
    // Whatever the library refuses, the plain reader refuses too.
    for (const char* text : {
             "", "  ", "{", R"({"a":})", "nul", "tru", "{} {}", "{'a':1}", R"({"a":1,})", "[1,]", R"({"a":1e999})",
             "[-]", "[01]", "[-01]", "[1.]", "[.5]", "[+1]", "[1e]", "[1e+]", "[\"\\x\"]", "[\"\\ud800\"]",
             "[\"\\udc00\"]", "[\"\\ud800\\u0041\"]", "[\"\\u12\"]", "{\"a\":\"line\nbreak\"}", "[\"\xFF\"]",
             "[\"\xC3\"]", "[\"\xED\xA0\x80\"]", "[1 2]", "/**/1", "[\"open", "{\"a\" 1}", "{1:2}", "[1]]",
         }) {
        // None of these texts are accepted by the library, so the plain reader must refuse each
        // one.
        expectPlainReadsAsLibrary(text, false);
    }
}

TEST(JSONDocumentPlainReader, NestingBeyondTheLimitIsLeftToTheLibrary) {
    const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // The plain reader accepts exactly 512 levels and throws JSONDecodingError at 513.
    EXPECT_NO_THROW((void)parsePlainText(nested(512)));
    EXPECT_THROW((void)parsePlainText(nested(513)), JSONDecodingError);
    // A text padded with more than 5 MiB of spaces goes through JSONDocument::parse and still
    // reports the nesting message.
    EXPECT_EQ(malformedMessage([&] { (void)JSONDocument::parse(" " + nested(513) + std::string(5 << 20, ' ')); }),
              "Malformed JSON: nesting deeper than 512 levels");
}

// Random values written with random spacing, and single-byte changes to them: the
// plain reader agrees with the library on each.
TEST(JSONDocumentPlainReader, AgreesWithTheLibraryOnRandomTexts) {
    // The fixed seed makes every run generate the same texts, so any failure can be reproduced.
    std::mt19937_64 random(20261213);
    // pick(n) returns a value from 0 to n - 1.
    const auto pick = [&](std::size_t count) { return static_cast<std::size_t>(random() % count); };
    const std::vector<std::string> pieces = {"a", "é", "あ", "\xF0\x9F\x8E\x99", "\"", "\\", "/", "\n", "\t",
                                             std::string(1, '\0'), "\x01", "\x7F", " "};
    const std::function<JSON(int)> makeValue = [&](int depth) -> JSON {
        // Beyond depth 3 only cases 0 to 6 are drawn, so no more arrays or objects are created and
        // the recursion ends.
        switch (pick(depth > 3 ? 7 : 9)) {
            case 0:
                return nullptr;
            case 1:
                return pick(2) == 0;
            case 2:
                // Shifting a random signed value right by 0 to 63 bits spreads the magnitudes from
                // the full range down to near zero, in both signs.
                return static_cast<std::int64_t>(random()) >> pick(64);
            case 3:
                return random() >> pick(64);
            case 4: {
                double number;
                const std::uint64_t bits = random();
                std::memcpy(&number, &bits, sizeof number);
                // Random bits are reinterpreted as a double; NaN and infinity cannot be written as
                // JSON, so they are replaced by a multiple of 0.001 below 1.
                return std::isfinite(number) ? JSON(number) : JSON(pick(1000) * 0.001);
            }
            case 5:
            case 6: {
                std::string text;
                for (std::size_t i = pick(6); i > 0; --i) {
                    // Each string has at most five pieces, drawn from a set that includes a quote,
                    // a backslash, control bytes and NUL, all of which the dump must escape.
                    text += pieces[pick(pieces.size())];
                }
                return text;
            }
            case 7: {
                JSON array = JSON::array();
                for (std::size_t i = pick(5); i > 0; --i) {
                    array.push_back(makeValue(depth + 1));
                }
                return array;
            }
            default: {
                JSON object = JSON::object();
                for (std::size_t i = pick(5); i > 0; --i) {
                    // Keys are single letters a to d, so repeated draws overwrite earlier ones and
                    // each object holds at most four members.
                    object[std::string(1, static_cast<char>('a' + pick(4)))] = makeValue(depth + 1);
                }
                return object;
            }
        }
    };
    const std::string spaces[] = {"", " ", "\n", "\t ", "\r\n"};
    // The mutation bytes are mostly characters that carry meaning in JSON syntax.
    const std::string bytes = "{}[]\":,-+.eE0123456789tfnulrs\\ \n\xC3\xA9\x80";
    for (int round = 0; round < 400; ++round) {
        // The indent of -1, 0 or 1 gives a compact dump, a dump with newlines but no indent, or a
        // dump indented by one space.
        std::string text = makeValue(0).dump(static_cast<int>(pick(3)) - 1);
        if (pick(2) == 0) {
            text = spaces[pick(5)] + text + spaces[pick(5)];
        }
        expectPlainReadsAsLibrary(text, true);
        for (int change = 0; change < 8; ++change) {
            std::string changed = text;
            // at may equal the size, so an insert can append; the erase and replace cases skip
            // that position.
            const std::size_t at = pick(changed.size() + 1);
            switch (pick(3)) {
                case 0:
                    changed.insert(at, 1, bytes[pick(bytes.size())]);
                    break;
                case 1:
                    if (at < changed.size()) changed.erase(at, 1);
                    break;
                default:
                    if (at < changed.size()) changed[at] = bytes[pick(bytes.size())];
                    break;
            }
            // A mutated text need not be accepted, but it must not be accepted where the library
            // refuses it, and it must match the library wherever both accept it.
            expectPlainReadsAsLibrary(changed, false);
        }
    }
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
