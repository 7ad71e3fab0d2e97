/*
 * Runs ZuradiDurManager end to end against a temporary models folder and cache that already hold
 * every file both variants need, with downloads forced offline so any fetch fails with an
 * "offline" message. The fixture writes a vocabulary that maps each lowercase letter and the space
 * to its character code. It also writes a voice pack whose row r holds only the value r, and it
 * copies the English stage bundles into the Mandarin folder. The manager gets a word lookup that
 * logs every word it is asked for and can be switched to return nothing. Together with the
 * styleSeen and stagesRun records of StageBundles, this lets each test tell text normalization,
 * token encoding and style-row choice apart.
 */
#include "StageBundles.hpp"

#include "Sonavera/Shared/DownloadUtils.hpp"
#include "Sonavera/TTS/ZuradiDur/ZuradiDurError.hpp"
#include "Sonavera/TTS/ZuradiDur/ZuradiDurManager.hpp"
#include "Support/ScopedEnvironment.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace {
namespace KESTOVY_UNITY_ID {

using namespace sonavera;
namespace fs = std::filesystem;

namespace {

// A cache holding everything both variants need, so nothing is downloaded (and the
// network is off: a download attempt fails).
class ZuradiDurManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Sends the cache lookup into the temporary folder, which is empty, so anything not placed
        // there has to be downloaded.
        env.set("XDG_CACHE_HOME", (temp.path() / "cache").string());
        // TearDown turns this off again, so offline enforcement does not outlive the fixture.
        DownloadUtils::setEnforceOffline(true);
        std::string vocab = "{";
        for (const char c : std::string("abcdefghijklmnopqrstuvwxyz ")) {
            // std::to_string of a char gives its integer code, so "a" maps to 97 and the space to
            // 32; the comma is added once vocab holds more than the opening brace.
            vocab += std::string(vocab.size() > 1 ? "," : "") + "\"" + c + "\": " + std::to_string(c);
        }
        vocab += "}";
        for (const fs::path& repo : {english(), mandarin()}) {
            fs::create_directories(repo);
            kestovy::test::writeFile(repo / "vocab.json", vocab);
        }
        // Every value of row r is r, so the style row a synthesis used can be read back.
        std::vector<float> pack(510 * 256);
        // Integer division puts elements 0..255 in row 0 and 256..511 in row 1, up to row 509, so
        // each value names its own row.
        for (std::size_t i = 0; i < pack.size(); ++i) pack[i] = static_cast<float>(i / 256);
        // The raw float bytes are 510 * 256 * 4 = 522240, the exact size a voice pack load
        // accepts.
        std::string bytes(pack.size() * 4, '\0');
        std::memcpy(bytes.data(), pack.data(), bytes.size());
        kestovy::test::writeFile(english() / "af_heart.bin", bytes);
        fs::create_directories(mandarin() / "voices");
        kestovy::test::writeFile(mandarin() / "voices/zf_001.bin", bytes);
        // Only an empty g2pw bundle folder is created; no g2pw network is written into it.
        fs::create_directories(mandarin() / "g2pw/g2pw.mlmodelc");
        // The English bundles already exist here because members are built before SetUp runs.
        for (const ZuradiDurStage stage : ZuradiDurStage::allCases()) {
            fs::copy(english() / stage.bundleName(), mandarin() / stage.bundleName(), fs::copy_options::recursive);
        }
    }
    void TearDown() override { DownloadUtils::setEnforceOffline(false); }

    fs::path english() const { return temp.path() / "models/kokoro-82m-coreml/ANE"; }
    fs::path mandarin() const { return temp.path() / "models/kokoro-82m-coreml/ANE-zh"; }

    // The lookup echoes each word back as its own phoneme string, so the phonemes are the
    // normalized letters, which the vocabulary then encodes one character at a time.
    ZuradiDurManager manager(ZuradiDurVariant variant, std::optional<std::string> voice = std::nullopt) {
        return ZuradiDurManager(variant, std::move(voice), temp.path() / "models", ZuradiDurComputeUnits::cpuOnly(),
                                nullptr, [this](std::string_view word) -> std::optional<std::vector<std::string>> {
                                    wordsAsked.emplace_back(word);
                                    if (nilWords) return std::nullopt;
                                    return std::vector<std::string>{std::string(word)};
                                });
    }

    // Returns the message of any std::exception, or "no error", so the tests can compare whole
    // messages.
    static std::string failure(const std::function<void()>& action) {
        try {
            action();
        } catch (const std::exception& error) {
            return error.what();
        }
        return "no error";
    }

    kestovy::test::ScopedEnvironment env;
    kestovy::test::TempDirectory temp;
    // Declared after temp, and members initialize in declaration order, so temp's folder exists
    // when the bundles are written.
    kestovy::test::StageBundles bundles{temp.path() / "models/kokoro-82m-coreml/ANE"};
    std::vector<std::string> wordsAsked;
    // When true, the lookup returns nullopt for every word.
    bool nilWords = false;
};

}  // namespace

TEST_F(ZuradiDurManagerTest, EnglishTextGoesWordByWord) {
    ZuradiDurManager m = manager(ZuradiDurVariant::english);
    // The lookup only sees lowercased words, with the surrounding spaces and the edge punctuation
    // stripped.
    const ZuradiDurSynthesisResult result = m.synthesizeDetailed("  Hello, World!  ");
    EXPECT_EQ(wordsAsked, (std::vector<std::string>{"hello", "world"}));
    EXPECT_EQ(result.encoderTokens, 13);  // "hello world" and the two boundaries
    EXPECT_EQ(bundles.styleSeen.at(0), 10.0f);  // 11 characters: row 10

    wordsAsked.clear();
    // Whitespace-only input fails before any lookup, and punctuation-only input leaves no words,
    // so neither call reaches the lookup.
    EXPECT_EQ(failure([&] { m.synthesizeDetailed("   "); }), "ZuradiDur input processing failed: (empty input)");
    EXPECT_EQ(failure([&] { m.synthesizeDetailed("... !!"); }),
              "ZuradiDur input processing failed: G2P produced no phonemes for input '... !!'");
    EXPECT_TRUE(wordsAsked.empty());
    // With no space, the inner comma stays and the whole text is one word.
    m.synthesizeDetailed("Hello,world");
    EXPECT_EQ(wordsAsked, (std::vector<std::string>{"hello,world"}));

    // If every word fails, the error quotes the original input, not the normalized text.
    nilWords = true;
    EXPECT_EQ(failure([&] { m.synthesizeDetailed("one two"); }),
              "ZuradiDur input processing failed: G2P produced no phonemes for input 'one two'");

    // A WAV image: RIFF header, 16-bit samples of the chain's output.
    nilWords = false;
    const std::vector<std::uint8_t> wav = m.synthesize("hi");
    // 44 bytes is the size of a plain PCM WAV header, so a larger image carries at least one
    // sample.
    ASSERT_GT(wav.size(), 44u);
    EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
}

TEST_F(ZuradiDurManagerTest, PhonemeStringsAndStyleRows) {
    ZuradiDurManager m = manager(ZuradiDurVariant::english);
    EXPECT_EQ(failure([&] { m.synthesizeFromPhonemesDetailed(std::string(511, 'a')); }),
              "ZuradiDur phoneme sequence has 511 characters (max 510).");
    // Every character counts toward the limit, including the 'Q's that have no id, so this is 600
    // and not 500.
    EXPECT_EQ(failure([&] { m.synthesizeFromPhonemesDetailed(std::string(500, 'a') + std::string(100, 'Q')); }),
              "ZuradiDur phoneme sequence has 600 characters (max 510).");
    EXPECT_TRUE(bundles.stagesRun.empty());

    // 300 characters of which 100 have no id: row 299, 202 tokens.
    const auto result = m.synthesizeFromPhonemesDetailed(std::string(200, 'a') + std::string(100, 'Q'));
    // The style row follows the length of the phoneme string, not the number of tokens.
    EXPECT_EQ(result.encoderTokens, 202);
    EXPECT_EQ(bundles.styleSeen.at(0), 299.0f);

    // An unknown voice fails (offline) before the length check.
    EXPECT_NE(failure([&] { m.synthesizeFromPhonemesDetailed(std::string(511, 'a'), "nobody"); }).find("offline"),
              std::string::npos);
}

TEST_F(ZuradiDurManagerTest, MandarinVoicesAndLifecycle) {
    // The default voice is known without initialize().
    EXPECT_EQ(manager(ZuradiDurVariant::english).defaultVoice(), "af_heart");
    ZuradiDurManager m = manager(ZuradiDurVariant::mandarin);
    EXPECT_EQ(m.defaultVoice(), "zf_001");
    // Nothing is loaded until initialize().
    EXPECT_FALSE(m.isAvailable());
    m.initialize({"zf_001"});
    EXPECT_TRUE(m.isAvailable());

    // No Han character: the text is the phoneme string itself.
    const auto result = m.synthesizeDetailed("ni hao");
    // The six characters n, i, space, h, a, o plus two boundaries make 8 tokens.
    EXPECT_EQ(result.encoderTokens, 8);
    EXPECT_TRUE(wordsAsked.empty());

    // zf_999 is not on disk, so the next synthesis tries to fetch it and fails offline.
    m.setDefaultVoice("zf_999");
    EXPECT_NE(failure([&] { m.synthesizeFromPhonemesDetailed("ni"); }).find("offline"), std::string::npos);

    // cleanup() unloads the engine, and isAvailable() drops back to false.
    m.cleanup();
    EXPECT_FALSE(m.isAvailable());
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
