// Vocabulary files (JSON and one term per line), sanitising, and the CTC tokenizer.
#include "RescorerTestSupport.hpp"

#include "Sonavera/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyTypes.hpp"
#include "Sonavera/Shared/AppLogger.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace {
namespace KESTOVY_UNITY_ID {

namespace fs = std::filesystem;
using namespace sonavera;

// Opens the stream in binary so "\r\n" and raw bytes reach the file unchanged. The temporary
// stream is flushed and closed at the end of the statement, so the file is complete before the
// caller loads it. Tests reuse one name, such as "bad.json", and each write replaces the previous
// contents.
fs::path write(const kestovy::test::TempDirectory& folder, const std::string& name, const std::string& contents) {
    const auto path = folder / name;
    std::ofstream(path, std::ios::binary) << contents;
    return path;
}

// The file's minTermLength (5) wins and the unknown key is ignored. alpha, minCtcScore,
// minSimilarity and minCombinedConfidence take the defaults 0.5, −12, 0.52 and 0.54. A null
// ctcTokenIds reads as absent, and the second term, with text only, keeps weight and aliases as
// empty optionals.
TEST(CustomVocabularyFiles, JsonSettingsDefaultAndTermsKeepTheirFields) {
    kestovy::test::TempDirectory folder;
    const auto file = write(folder, "v.json", R"({"minTermLength": 5, "unknown": true, "terms": [
        {"text": "Kubernetes", "weight": 2.5, "aliases": ["k8s", "\t"], "tokenIds": [1, 2], "ctcTokenIds": null},
        {"text": "Grafana"}]})");
    const auto vocabulary = CustomVocabularyContext::load(file);
    EXPECT_EQ(vocabulary.minTermLength, 5);
    EXPECT_EQ(vocabulary.alpha, 0.5f);
    EXPECT_EQ(vocabulary.minCtcScore, -12.0f);
    EXPECT_EQ(vocabulary.minSimilarity, 0.52f);
    EXPECT_EQ(vocabulary.minCombinedConfidence, 0.54f);
    ASSERT_EQ(vocabulary.terms.size(), 2u);
    const auto& first = vocabulary.terms[0];
    EXPECT_EQ(first.textLowercased, "kubernetes");
    EXPECT_EQ(first.weight, 2.5f);
    EXPECT_EQ(first.aliases, (std::vector<std::string>{"k8s"}));  // the blank alias is gone
    EXPECT_EQ(first.tokenIds, (std::vector<int>{1, 2}));
    EXPECT_FALSE(first.ctcTokenIds);
    EXPECT_FALSE(vocabulary.terms[1].weight);
    EXPECT_FALSE(vocabulary.terms[1].aliases);

    // Settings are read even with an empty term list, and the integer 1 is accepted for the float
    // alpha. minTermLength falls back to 3 when the key is missing.
    const auto settings = CustomVocabularyContext::load(
        write(folder, "s.json", R"({"terms": [], "alpha": 1, "minCtcScore": -3, "minSimilarity": 0.7,
                                    "minCombinedConfidence": 0.9})"));
    EXPECT_TRUE(settings.terms.empty());
    EXPECT_EQ(settings.alpha, 1.0f);
    EXPECT_EQ(settings.minCtcScore, -3.0f);
    EXPECT_EQ(settings.minSimilarity, 0.7f);
    EXPECT_EQ(settings.minCombinedConfidence, 0.9f);
    EXPECT_EQ(settings.minTermLength, 3);

    // Writing leaves absent keys out and never writes the lowercased text.
    CustomVocabularyConfig config;
    config.terms = {CustomVocabularyTerm("A", 1.5f)};
    config.minTermLength = 4;
    // Comparing parsed json values makes key order irrelevant: only the presence of each key and
    // its value matter.
    EXPECT_EQ(config.toJSON(), nlohmann::json::parse(R"({"terms": [{"text": "A", "weight": 1.5}], "minTermLength": 4})"));
}

// Six bad inputs each throw a json exception, so no partial vocabulary comes back: a missing terms
// key, a term without text, a non-string text, a fractional token id, truncated JSON and a
// top-level array. A missing file throws filesystem_error instead.
TEST(CustomVocabularyFiles, BadJsonFailsAndLosesNothing) {
    kestovy::test::TempDirectory folder;
    for (const auto* text : {R"({"alpha": 1})", R"({"terms": [{"weight": 1}]})", R"({"terms": [{"text": 3}]})",
                             R"({"terms": [{"text": "a", "tokenIds": [1.5]}]})", "{\"terms\": [", "[]"}) {
        EXPECT_THROW(CustomVocabularyContext::load(write(folder, "bad.json", text)), nlohmann::json::exception) << text;
    }
    EXPECT_THROW(CustomVocabularyContext::load(folder / "missing.json"), fs::filesystem_error);
}

TEST(CustomVocabularyFiles, JsonTermsAreSanitisedWithWarnings) {
    kestovy::test::TempDirectory folder;
    struct Case {
        std::string text;        // as JSON
        std::string kept;        // empty: skipped
        std::vector<std::string> warnings;
    };
    const std::vector<Case> cases = {
        {"Caf\\u00e9", "Caf\u00e9", {"Term 'Caf\u00e9': contains diacritics - consider adding ASCII alias"}},
        {"A2B4", "A2B4", {"Term 'A2B4': contains numbers, contains unusual characters"}},
        {"rock'n'roll-band", "rock'n'roll-band", {}},
        {"foo\\tbar", "foobar", {"Term 'foo\\u{0009}bar': contains control characters"}},
        {"\\t",
         "",
         {"Term '\\u{0009}': contains control characters",
          "Term '\\u{0009}' is empty after sanitization, skipping"}},
        {"   ", "   ", {}},
        // U+0001 stays in the term, but never raw in the log.
        {"a\\u0001b", "a\u0001b", {"Term 'a\\u{0001}b': contains control characters, contains unusual characters"}},
    };
    for (const auto& c : cases) {
        // A fresh capture per case keeps each case's expected warnings apart from those logged by
        // earlier iterations.
        AppLogger::Capture capture;
        const auto vocabulary =
            CustomVocabularyContext::load(write(folder, "t.json", "{\"terms\": [{\"text\": \"" + c.text + "\"}]}"));
        if (c.kept.empty()) {
            EXPECT_TRUE(vocabulary.terms.empty()) << c.text;
        } else {
            ASSERT_EQ(vocabulary.terms.size(), 1u) << c.text;
            EXPECT_EQ(vocabulary.terms[0].text, c.kept);
        }
        EXPECT_EQ(capture.messages("CustomVocabulary"), c.warnings) << c.text;
    }
}

// Trimmed blank lines and lines starting with # are skipped, but a # inside a term stays part of
// it. Only the first colon splits, so "a:b:c" gives alias "b:c". Aliases split on commas and empty
// ones are dropped. "kubectl:" yields no aliases at all rather than an empty list, and ": orphan"
// has no term and is dropped. "\r\n", U+2028 and \v also end a line.
TEST(CustomVocabularyFiles, SimpleFormatReadsTermsAndAliasesPerLine) {
    kestovy::test::TempDirectory folder;
    const auto vocabulary = CustomVocabularyContext::loadFromSimpleFormat(write(
        folder, "v.txt",
        "\n   \n  # comment\nKubernetes#1\n   Grafana   \nPyTorch: pie torch, , py torch \nkubectl:\n: orphan\n"
        "a:b:c\r\nlast\u2028sep\vx"));
    struct Expected {
        std::string text;
        std::optional<std::vector<std::string>> aliases;
    };
    const std::vector<Expected> expected = {{"Kubernetes#1", std::nullopt},
                                            {"Grafana", std::nullopt},
                                            {"PyTorch", std::vector<std::string>{"pie torch", "py torch"}},
                                            {"kubectl", std::nullopt},
                                            {"a", std::vector<std::string>{"b:c"}},
                                            {"last", std::nullopt},
                                            {"sep", std::nullopt},
                                            {"x", std::nullopt}};
    ASSERT_EQ(vocabulary.terms.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(vocabulary.terms[i].text, expected[i].text);
        EXPECT_EQ(vocabulary.terms[i].aliases, expected[i].aliases) << expected[i].text;
        // Every simple-format term gets weight 10 and no CTC ids, and the settings keep their
        // defaults.
        EXPECT_EQ(vocabulary.terms[i].weight, 10.0f);
        EXPECT_FALSE(vocabulary.terms[i].ctcTokenIds);
    }
    EXPECT_EQ(vocabulary.minTermLength, 3);
    EXPECT_EQ(vocabulary.minSimilarity, 0.52f);

    const auto crlf = CustomVocabularyContext::loadFromSimpleFormat(write(folder, "c.txt", "one\r\ntwo: 2\r\n"));
    const auto lf = CustomVocabularyContext::loadFromSimpleFormat(write(folder, "l.txt", "one\ntwo: 2\n"));
    ASSERT_EQ(crlf.terms.size(), 2u);
    // CRLF line ends must give exactly the terms LF gives, aliases included.
    EXPECT_EQ(crlf.terms, lf.terms);

    // Bytes that are not valid UTF-8 fail the whole file with filesystem_error rather than
    // skipping that line.
    EXPECT_THROW(CustomVocabularyContext::loadFromSimpleFormat(write(folder, "b.txt", "ok\n\xff\xfe\n")),
                 fs::filesystem_error);
    EXPECT_THROW(CustomVocabularyContext::loadFromSimpleFormat(folder / "missing.txt"), fs::filesystem_error);
}

TEST(CtcTokenizerLoading, EncodesWithAndWithoutTheWordBoundary) {
    kestovy::test::TempDirectory folder;
    // FAIL() ends the test, so reaching it means load succeeded. The catch checks both the error
    // case and the exact message.
    try {
        CtcTokenizer::load(folder.path());
        FAIL() << "loaded without tokenizer.json";
    } catch (const CtcTokenizer::Error& error) {
        EXPECT_EQ(error.errorCase(), CtcTokenizer::Error::Case::tokenizerNotFound);
        EXPECT_EQ(std::string(error.what()), "tokenizer.json not found at " + folder.path().string());
    }
    std::ofstream(folder / "tokenizer.json") << R"({"model": {"type": "WordPiece", "vocab": {}, "merges": []}})";
    try {
        CtcTokenizer::load(folder.path());
        FAIL() << "loaded a WordPiece tokenizer";
    } catch (const CtcTokenizer::Error& error) {
        EXPECT_EQ(error.errorCase(), CtcTokenizer::Error::Case::initializationFailed);
        EXPECT_EQ(std::string(error.what()),
                  "Failed to initialize HuggingFace tokenizer: Unsupported tokenizer type: WordPiece. Only 'BPE' is "
                  "supported.");
    }

    // With the character tokenizer, encode lowercases its input, starts with boundary id 1 and
    // emits 1 again for the space. So "Ab c" gives boundary, 2, 3, boundary, 4.
    // encodeWithoutBoundary drops only the leading boundary. encodeVariants returns the
    // with-boundary and without-boundary encodings in that order, and for "" those are {1} and {}.
    sonavera::test::writeCharacterTokenizer(folder.path());
    const auto tokenizer = CtcTokenizer::load(folder.path());
    EXPECT_EQ(tokenizer->encode("Ab c"), (std::vector<int>{1, 2, 3, 1, 4}));
    EXPECT_EQ(tokenizer->encode("AB"), tokenizer->encode("ab"));
    EXPECT_EQ(tokenizer->encodeWithoutBoundary("ab"), (std::vector<int>{2, 3}));
    EXPECT_EQ(tokenizer->encodeVariants(""), (std::vector<std::vector<int>>{{1}, {}}));
    EXPECT_EQ(tokenizer->encodeVariants("ab"), (std::vector<std::vector<int>>{{1, 2, 3}, {2, 3}}));
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
