// Transcription through real TorchScript networks: an encoder whose features say which
// window and frame they came from, and a stateful decoder that checks its prompt, its
// positions, its mask and every fed-back token against the state it carries.

#include "Host/Log/LogSink.hpp"
#include "Host/ML/Model.hpp"
#include "Qwen3TestModels.hpp"
#include "Sonavera/ASR/Qwen3/Qwen3AsrManager.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

namespace {
namespace KESTOVY_UNITY_ID {

namespace fs = std::filesystem;
using namespace sonavera;
using Language = Qwen3AsrConfig::Language;

// Band 0 holds each frame's index, so the encoder's element 3 shows where a feature came from.
std::vector<std::vector<float>> indexedMel(int frames) {
    std::vector<std::vector<float>> mel(128, std::vector<float>(static_cast<std::size_t>(frames), -0.5F));
    for (int f = 0; f < frames; ++f) mel[0][static_cast<std::size_t>(f)] = static_cast<float>(f);
    return mel;
}

std::vector<float> tone(std::size_t samples) {
    std::vector<float> audio(samples);
    for (std::size_t i = 0; i < samples; ++i) audio[i] = 0.3F * std::sin(0.2F * static_cast<float>(i));
    return audio;
}

std::vector<std::string> words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> list;
    for (std::string word; in >> word;) list.push_back(word);
    return list;
}

Qwen3AsrError generationError(const std::function<void()>& call) {
    try {
        call();
    } catch (const Qwen3AsrError& error) {
        return error;
    }
    ADD_FAILURE() << "no Qwen3AsrError";
    return Qwen3AsrError::invalidVocabulary();
}

class Qwen3ManagerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        host::ml::setInferenceThreadCount(1);
        folder_ = new kestovy::test::TempDirectory();
        qwen3_test::writeModelFolder(folder_->path() / "short", 5);    // ends after step 4
        qwen3_test::writeModelFolder(folder_->path() / "long", 100000);  // never ends by itself
    }
    static void TearDownTestSuite() {
        delete folder_;
        folder_ = nullptr;
    }
    static fs::path folder(const char* name) { return folder_->path() / name; }

    static kestovy::test::TempDirectory* folder_;
};

kestovy::test::TempDirectory* Qwen3ManagerTest::folder_ = nullptr;

TEST_F(Qwen3ManagerTest, FeaturesTakeThePlaceholdersInOrderAndDecodingFollowsTheState) {
    Qwen3AsrManager manager;
    manager.loadModels(folder("short"), host::ml::ComputeUnits::cpuOnly);
    const struct {
        int frames;
        std::optional<std::string_view> language;
        const char* expected;  // prompt length, features, window check, then steps 3 and 4
    } cases[] = {
        {100, std::nullopt, "28 13 1 3 4"},
        {100, "en", "36 13 1 3 4"},
        {100, "yue", "37 13 1 3 4"},
        {150, std::nullopt, "35 20 1 3 4"},  // windows of 100 and 50 frames: 13 + 7
        {1, std::nullopt, "16 1 1 3 4"},
        {0, std::nullopt, "15 0 1 3 4"},     // no frames: no placeholders, the decoder still runs
        {250, "English", "56 33 1 3 4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frames);
        EXPECT_EQ(manager.transcribe(indexedMel(c.frames), c.language, 512), c.expected);
    }
}

TEST_F(Qwen3ManagerTest, EachTranscriptionStartsFromAFreshState) {
    // A state carried over would make the second prefill a decoding step (1999).
    Qwen3AsrManager manager;
    manager.loadModels(folder("short"));
    const auto audio = tone(16000);
    const std::string first = manager.transcribe(audio, Language::english, 512);
    EXPECT_EQ(words(first).front(), "36");
    EXPECT_EQ(words(first).size(), 5U);
    EXPECT_EQ(manager.transcribe(audio, Language::english, 512), first);
    EXPECT_EQ(manager.transcribe(audio, std::optional<std::string_view>("English"), 512), first);
}

TEST_F(Qwen3ManagerTest, GenerationStaysInsideTheCache) {
    Qwen3AsrManager manager;
    manager.loadModels(folder("long"));
    // 30 s: 3000 frames, 390 features, a prompt of 405: room for 107 tokens.
    const auto text = manager.transcribe(indexedMel(3000), std::nullopt, 512);
    const auto list = words(text);
    ASSERT_EQ(list.size(), 107U);
    EXPECT_EQ(list[0], "405");
    EXPECT_EQ(list[1], "390");
    EXPECT_EQ(list[2], "1");
    EXPECT_EQ(list.back(), "106");

    EXPECT_EQ(manager.transcribe(indexedMel(100), std::nullopt, 1), "28");
    EXPECT_EQ(manager.transcribe(indexedMel(100), std::nullopt, 3), "28 13 1");

    // A prompt of 512 or more leaves no room; neither does a budget of 0.
    const struct {
        int frames;
        int maxNewTokens;
        int promptLength;
    } full[] = {{3817, 512, 512}, {3900, 512, 522}, {100, 0, 28}, {100, -5, 28}};
    for (const auto& c : full) {
        const auto error = generationError([&] { manager.transcribe(indexedMel(c.frames), std::nullopt, c.maxNewTokens); });
        EXPECT_EQ(error.errorCase(), Qwen3AsrError::Case::generationFailed);
        EXPECT_EQ(error.detail(), "Prompt length " + std::to_string(c.promptLength) + " exceeds cache capacity 512");
    }
    EXPECT_EQ(manager.transcribe(indexedMel(3816), std::nullopt, 512), "511");  // one token fits
}

TEST_F(Qwen3ManagerTest, AnUnknownLanguageIsLoggedAndTranscribedWithoutOne) {
    Qwen3AsrManager manager;
    manager.loadModels(folder("short"));
    host::LogCapture log;
    EXPECT_EQ(manager.transcribe(indexedMel(100), std::optional<std::string_view>("zh-CN"), 512),
              manager.transcribe(indexedMel(100), std::optional<std::string_view>(), 512));
    bool logged = false;
    for (const auto& record : log.records()) {
        logged = logged || (record.category == "Qwen3AsrManager" && record.level == host::LogLevel::error &&
                            record.message == "Unknown language 'zh-CN', using automatic detection");
    }
    EXPECT_TRUE(logged);
}

TEST_F(Qwen3ManagerTest, InputsItCannotUseFailClearly) {
    Qwen3AsrManager manager;
    EXPECT_EQ(generationError([&] { manager.transcribe(indexedMel(100), std::nullopt, 5); }).detail(), "Models not loaded");
    EXPECT_THROW(manager.loadModels(folder_->path() / "nowhere"), Qwen3AsrError);
    EXPECT_FALSE(manager.hasModels());

    manager.loadModels(folder("short"));
    EXPECT_EQ(generationError([&] { manager.transcribe(tone(159), std::nullopt, 5); }).detail(),
              "Audio too short to extract mel spectrogram");
    auto bands = indexedMel(100);
    bands.resize(127);
    EXPECT_EQ(generationError([&] { manager.transcribe(bands, std::nullopt, 5); }).detail(),
              "Mel spectrogram has 127 bands; expected 128");
    // A failed load keeps the set loaded before.
    EXPECT_THROW(manager.loadModels(folder_->path() / "nowhere"), Qwen3AsrError);
    EXPECT_EQ(manager.transcribe(indexedMel(100), std::nullopt, 1), "28");
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
