// Vocabulary boosting in the sliding-window recogniser: configuration, rescoring of
// confirmed windows against scripted CTC models, and the final text it gives.
#include "SlidingWindowTestSupport.hpp"

#include "Sonavera/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcTokenizer.hpp"

#include <fstream>

namespace {
namespace KESTOVY_UNITY_ID {

using namespace sonavera;
using namespace sonavera::test;

// Character tokens of the CTC side: "<unk>" 0, "▁" 1, "a".."z" 2..27; blank 29.
int letterToken(char c) { return c - 'a' + 2; }

// Each test points XDG_DATA_HOME into its temporary folder before any cache directory is asked
// for. The tokenizer a test writes, and the one the recogniser looks for, therefore stay inside
// that folder.
class SlidingWindowBoostingTest : public SlidingWindowFixture {
protected:
    void SetUp() override {
        SlidingWindowFixture::SetUp();
        env.set("XDG_DATA_HOME", (temp.path() / "data").string());
    }

    // Writes a BPE tokenizer.json with no merges. "<unk>" is 0, the word marker is 1, "a" to "z"
    // are 2 to 27 and the apostrophe is 28; the blank id 29 has no entry.
    void writeTokenizer() const {
        const auto folder = CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m);
        std::string vocab = R"({"<unk>": 0, "\u2581": 1)";
        for (char c = 'a'; c <= 'z'; ++c) vocab += ", \"" + std::string(1, c) + "\": " + std::to_string(letterToken(c));
        vocab += R"(, "'": 28})";
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "tokenizer.json") << R"({"model": {"type": "BPE", "vocab": )" << vocab
                                                 << R"(, "merges": []}})";
    }

    // Always holds "kubernetes" and "pytorch" spelled as CTC letter ids, padded with filler terms
    // ("termc", "termd", …) up to the count. A count below 2 still gives both terms.
    static CustomVocabularyContext vocabulary(int terms) {
        CustomVocabularyContext context;
        std::vector<int> letters;
        for (const char c : std::string("kubernetes")) letters.push_back(letterToken(c));
        context.terms.push_back(CustomVocabularyTerm("kubernetes", std::nullopt, std::nullopt, std::nullopt, letters));
        letters.clear();
        for (const char c : std::string("pytorch")) letters.push_back(letterToken(c));
        context.terms.push_back(CustomVocabularyTerm("pytorch", std::nullopt, std::nullopt, std::nullopt, letters));
        for (int i = 2; i < terms; ++i) context.terms.push_back(CustomVocabularyTerm("term" + std::string(1, 'a' + i)));
        // Terms shorter than three characters are left out of spotting.
        context.minTermLength = 3;
        return context;
    }

    // The TDT hears each letter c as token 10 × its CTC token, and writes "t" as "d".
    static TokenVocabulary misspellingVocabulary() {
        // Token 10 × c's CTC id maps to letter c, except "t", which is written "d", so
        // "kubernetes" is heard as "kubernedes". "k" and "p" carry the word marker, so each word
        // starts fresh.
        TokenVocabulary vocabulary;
        for (char c = 'a'; c <= 'z'; ++c) vocabulary[10 * letterToken(c)] = std::string(1, c == 't' ? 'd' : c);
        vocabulary[10 * letterToken('k')] = "\xE2\x96\x81k";
        vocabulary[10 * letterToken('p')] = "\xE2\x96\x81p";
        vocabulary[501] = "\xE2\x96\x81w501";
        return vocabulary;
    }

    // For example 'k' is CTC token 12, so the TDT is scripted with 120.
    static std::vector<int> spoken(const std::string& word) {
        std::vector<int> ids;
        for (const char c : word) ids.push_back(10 * letterToken(c));
        return ids;
    }
};

// 10 terms is logged as a small vocabulary and 11 as a large one, so the tier changes between
// those counts.
TEST_F(SlidingWindowBoostingTest, ConfigurationLogsTheSizeTierAndRefusesWhatCannotWork) {
    writeTokenizer();
    SlidingWindowAsrManager manager;
    manager.configureVocabularyBoosting(vocabulary(10), models->ctc());
    EXPECT_TRUE(logged("Vocabulary boosting configured with 10 terms (isLargeVocab: false)"));
    manager.configureVocabularyBoosting(vocabulary(11), models->ctc());
    EXPECT_TRUE(logged("Vocabulary boosting configured with 11 terms (isLargeVocab: true)"));

    // With the CTC vocabulary cleared the spotter has no blank, and configuring it is refused as
    // invalidConfiguration.
    CtcModels unnamed = models->ctc();
    unnamed.vocabulary.clear();
    try {
        manager.configureVocabularyBoosting(vocabulary(1), unnamed);
        ADD_FAILURE() << "a spotter without a blank";
    } catch (const SlidingWindowAsrError& e) {
        EXPECT_EQ(e.errorCase(), SlidingWindowAsrError::Case::invalidConfiguration);
    }
}

// No tokenizer is written, so configuring throws the tokenizer's error. Recognition then goes on
// unboosted and the CTC models are never run.
TEST_F(SlidingWindowBoostingTest, WithoutTheTokenizerBoostingFailsAndStaysInactive) {
    auto manager = started(fourSecondWindows());
    EXPECT_THROW(manager->configureVocabularyBoosting(vocabulary(1), models->ctc()), CtcTokenizer::Error);
    feed(*manager, spelledAt(50, 10, {1}));
    EXPECT_EQ(manager->finish(), "w1");
    EXPECT_EQ(models->ctcCalls(), 0);
}

// W1 and W3 are confirmed and rescored; W2 (lower confidence) is not, though it holds a
// term too. The final text keeps every window, W1 included. (Each window's words share no
// token pair with the tokens before it, or the overlap removal would take them.)
TEST_F(SlidingWindowBoostingTest, ConfirmedWindowsAreRescoredAndTheFinalTextKeepsEveryWindow) {
    // A 0.95 threshold with token 501 at 0.1 keeps the middle window below the threshold, while
    // windows of 0.96 tokens confirm.
    writeTokenizer();
    models->setProbability([](int token) { return token == 501 ? 0.1f : 0.96f; });
    auto manager = std::make_unique<SlidingWindowAsrManager>(fourSecondWindows(0.95));
    manager->loadModels(models->tdtWithVocabulary(misspellingVocabulary()));
    manager->configureVocabularyBoosting(vocabulary(3), models->ctc());
    manager->startStreaming(AudioSource::microphone);
    const auto updates = manager->transcriptionUpdates();

    // The middle window is "pytorch", then 0, 501, 0, then "pytorch" again.
    auto second = spoken("pytorch");
    second.insert(second.end(), {0, 501, 0});
    for (const int id : spoken("pytorch")) second.push_back(id);
    // Three 4 s windows of 50 frames, their words placed at frames 10, 5 and 30.
    std::vector<float> audio = spelledAt(50, 10, spoken("kubernetes"));
    for (const auto& window : {spelledAt(50, 5, second), spelledAt(50, 30, spoken("kubernetes"))}) {
        audio.insert(audio.end(), window.begin(), window.end());
    }
    feed(*manager, audio);
    // Both "kubernetes" windows come out corrected while the unconfirmed window keeps "pydorch".
    // The CTC models run twice, once per confirmed window.
    EXPECT_EQ(manager->finish(), "kubernetes pydorch w501 pydorch kubernetes");

    struct Expected {
        const char* text;
        bool confirmed;
    };
    for (const auto& expected : {Expected{"kubernetes", true}, Expected{"pydorch w501 pydorch", false},
                                 Expected{"kubernetes", true}}) {
        const auto update = updates->tryNext();
        ASSERT_TRUE(update);
        EXPECT_EQ(update->text, expected.text);
        EXPECT_EQ(update->isConfirmed, expected.confirmed);
    }
    // The confirmed transcript trails by one confirmed window: after W3 confirms, it holds W2's
    // text and W3's text becomes volatile.
    EXPECT_EQ(manager->confirmedTranscript(), "pydorch w501 pydorch");
    EXPECT_EQ(manager->volatileTranscript(), "kubernetes");
    EXPECT_EQ(models->ctcCalls(), 2);
    EXPECT_TRUE(logged("Vocabulary rescoring applied 1 replacement(s) in streaming chunk"));
    // The log names each replacement as heard form, arrow, term.
    EXPECT_TRUE(logged("  'kubernedes' \xE2\x86\x92 'kubernetes'"));
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
