/*
 * Checks TextNormalizer against a scripted native library. FakeNative's static functions reach the
 * normalizer through a SymbolLookup that resolves symbol names from a map, and every call they
 * receive is logged in received as a prefixed string. Rules live in FakeNative::rules, so a rule
 * added through the normalizer changes what later calls rewrite. This state is static and outlives
 * each normalizer, so the fixture clears it before every test. The tests cover pass-through with
 * an incomplete library, text preparation before the sentence pass, the order in which sentence
 * functions are preferred, and rules together with ASRResult normalization.
 */
#include "Sonavera/ITN/TextNormalizer.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>

namespace {
namespace KESTOVY_UNITY_ID {

using sonavera::ASRResult;
using sonavera::TextNormalizer;

// A scripted native library: it records what reached it and answers by rules.
struct FakeNative {
    // Call log in arrival order, such as "sentence:a slash b" or "span7:x", which tests compare
    // whole.
    static inline std::vector<std::string> received;
    // Makes normalize and sentence return null so the normalizer's fallback shows; span ignores
    // it.
    static inline bool returnsNull = false;
    // An ordered map, so rewrite applies rules in sorted order of their spoken keys.
    static inline std::map<std::string, std::string> rules;

    // The result is allocated with malloc so that release, registered as nemo_free_string, can
    // hand it to std::free.
    static char* copy(const std::string& text) {
        char* result = static_cast<char*>(std::malloc(text.size() + 1));
        std::memcpy(result, text.c_str(), text.size() + 1);
        return result;
    }
    // Replaces every occurrence of each rule's spoken text, restarting the search from the front
    // after each replacement; with the rule "twenty three" -> "23", "it costs twenty three"
    // becomes "it costs 23".
    static std::string rewrite(std::string text) {
        for (const auto& [spoken, written] : rules) {
            for (auto at = text.find(spoken); at != std::string::npos; at = text.find(spoken)) {
                text.replace(at, spoken.size(), written);
            }
        }
        return text;
    }
    static char* normalize(const char* text) {
        // The call is logged before the null check, so calls that fail still appear in received.
        received.push_back(std::string("normalize:") + text);
        return returnsNull ? nullptr : copy(rewrite(text));
    }
    static char* sentence(const char* text) {
        received.push_back(std::string("sentence:") + text);
        return returnsNull ? nullptr : copy(rewrite(text));
    }
    static char* span(const char* text, std::uint32_t limit) {
        received.push_back("span" + std::to_string(limit) + ":" + text);
        return copy(rewrite(text));
    }
    static void release(char* text) { std::free(text); }
    static const char* version() { return "1.2.3"; }
    static void addRule(const char* spoken, const char* written) { rules[spoken] = written; }
    // std::map::erase returns 1 or 0, which the normalizer reports as whether a rule was removed.
    static std::int32_t removeRule(const char* spoken) { return static_cast<std::int32_t>(rules.erase(spoken)); }
    static std::uint32_t ruleCount() { return static_cast<std::uint32_t>(rules.size()); }
};

// Captures the map by value, so a caller can edit its own map after building a normalizer without
// changing what that normalizer resolved; an unknown name yields nullptr.
TextNormalizer::SymbolLookup lookupOf(std::map<std::string, void*> symbols) {
    return [symbols](const char* name) -> void* {
        const auto found = symbols.find(name);
        return found == symbols.end() ? nullptr : found->second;
    };
}

// Every symbol the tests register except the max-span sentence function.
std::map<std::string, void*> fullLibrary() {
    return {{"nemo_normalize", reinterpret_cast<void*>(&FakeNative::normalize)},
            {"nemo_free_string", reinterpret_cast<void*>(&FakeNative::release)},
            {"nemo_version", reinterpret_cast<void*>(&FakeNative::version)},
            {"nemo_normalize_sentence", reinterpret_cast<void*>(&FakeNative::sentence)},
            {"nemo_add_rule", reinterpret_cast<void*>(&FakeNative::addRule)},
            {"nemo_remove_rule", reinterpret_cast<void*>(&FakeNative::removeRule)},
            {"nemo_rule_count", reinterpret_cast<void*>(&FakeNative::ruleCount)}};
}

class TextNormalizerTest : public ::testing::Test {
protected:
    // Resets the static log, the null switch and the rules, which would otherwise carry over
    // between tests.
    void SetUp() override {
        FakeNative::received.clear();
        FakeNative::returnsNull = false;
        FakeNative::rules.clear();
    }
};

TEST_F(TextNormalizerTest, WithoutTheNativeLibraryEverythingPassesThrough) {
    // Runs the same checks on the shared instance and on one given only the normalize and free
    // symbols; both are expected to report no native library and to echo their input.
    for (const TextNormalizer* normalizer :
         {&TextNormalizer::shared(), new TextNormalizer(lookupOf({{"nemo_normalize", reinterpret_cast<void*>(&FakeNative::normalize)},
                                                                {"nemo_free_string", reinterpret_cast<void*>(&FakeNative::release)}}))}) {
        EXPECT_FALSE(normalizer->isNativeAvailable());
        EXPECT_EQ(normalizer->normalize("  twenty  dot three "), "  twenty  dot three ");
        EXPECT_EQ(normalizer->normalizeSentence("a  dot b"), "a  dot b");
        EXPECT_EQ(normalizer->normalizeSentence("a  dot b", 4), "a  dot b");
        EXPECT_FALSE(normalizer->removeRule("x"));
        EXPECT_EQ(normalizer->ruleCount(), 0);
        EXPECT_EQ(normalizer->version(), std::nullopt);
        // Only the instance made with new is owned here; shared() is not deleted.
        if (normalizer != &TextNormalizer::shared()) delete normalizer;
    }
    EXPECT_TRUE(FakeNative::received.empty());
}

// From the log, the sentence path sends "twenty  three" as given, but collapses the inner runs of
// spaces and trims the ends of texts holding words such as DOT or slash.
TEST_F(TextNormalizerTest, AmbiguousWordsCollapseSpacesBeforeTheNativePass) {
    const TextNormalizer normalizer(lookupOf(fullLibrary()));
    ASSERT_TRUE(normalizer.isNativeAvailable());
    EXPECT_EQ(normalizer.version(), "1.2.3");
    normalizer.normalizeSentence("twenty  three");
    normalizer.normalizeSentence(" example  DOT com ");
    // From here the sentence function returns null, so the result shows what normalizeSentence
    // falls back to.
    FakeNative::returnsNull = true;
    EXPECT_EQ(normalizer.normalizeSentence("a  slash b"), "a slash b");  // the prepared text
    EXPECT_EQ(FakeNative::received,
              (std::vector<std::string>{"sentence:twenty  three", "sentence:example DOT com", "sentence:a slash b"}));
    // Without the span function the limit is ignored.
    FakeNative::returnsNull = false;
    // The limit of 3 is dropped because only the plain sentence function was resolved.
    normalizer.normalizeSentence("one", 3);
    EXPECT_EQ(FakeNative::received.back(), "sentence:one");
}

// The max-span function is preferred and gets the limit; without it and the sentence function,
// both calls go to plain normalize and the limit is lost.
TEST_F(TextNormalizerTest, PreferredSentenceFunctionsInOrder) {
    auto symbols = fullLibrary();
    symbols["nemo_normalize_sentence_with_max_span"] = reinterpret_cast<void*>(&FakeNative::span);
    const TextNormalizer withSpan(lookupOf(symbols));
    withSpan.normalizeSentence("x", 7);
    // These erasures affect only plain, because withSpan's lookup holds its own copy of the map.
    symbols.erase("nemo_normalize_sentence");
    symbols.erase("nemo_normalize_sentence_with_max_span");
    const TextNormalizer plain(lookupOf(symbols));
    plain.normalizeSentence("y");
    plain.normalizeSentence("z", 7);
    EXPECT_EQ(FakeNative::received, (std::vector<std::string>{"span7:x", "normalize:y", "normalize:z"}));
}

// An ASRResult whose text is unchanged comes back equal, metrics included; a rewritten one keeps
// its token timings but loses its performance metrics.
TEST_F(TextNormalizerTest, RulesAndResults) {
    const TextNormalizer normalizer(lookupOf(fullLibrary()));
    normalizer.addRule("twenty three", "23");
    EXPECT_EQ(normalizer.ruleCount(), 1);
    const sonavera::ASRPerformanceMetrics metrics{1, 1, 1, 3, 2, 100, std::nullopt};
    const ASRResult unchanged{"hello", 0.9f, 1, 0.5, std::vector<sonavera::TokenTiming>{{"hello", 1, 0, 1, 1}}, metrics, {}, {}};
    EXPECT_EQ(normalizer.normalize(unchanged), unchanged);

    ASRResult spoken = unchanged;
    spoken.text = "it costs twenty three";
    const ASRResult written = normalizer.normalize(spoken);
    EXPECT_EQ(written.text, "it costs 23");
    EXPECT_FALSE(written.performanceMetrics);
    EXPECT_EQ(written.tokenTimings, spoken.tokenTimings);

    EXPECT_TRUE(normalizer.removeRule("twenty three"));
    EXPECT_FALSE(normalizer.removeRule("twenty three"));
    normalizer.clearRules();  // absent entry: nothing happens
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
