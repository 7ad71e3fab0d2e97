// The Parakeet model bundle over its configuration and the Mandarin CTC recogniser, with
// TorchScript networks that spell token ids from the audio's levels.
#include "HubFixture.hpp"

#include "../SonaveraCTCTests/CtcTestNetworks.hpp"
#include "Sonavera/ASR/Parakeet/SlidingWindow/CTC/CtcZhCnManager.hpp"
#include "Sonavera/ASR/Parakeet/SlidingWindow/TDT/AsrModels.hpp"
#include "Sonavera/Shared/ASRError.hpp"
#include "Sonavera/Shared/AppLogger.hpp"
#include "Support/FloatWaveFile.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>

namespace {

namespace fs = std::filesystem;
using namespace sonavera;
using host::ml::MultiArray;
using host::ml::MultiArrayDataType;
using sonavera::test::feature;

// Repository name under which the fixture serves the model folder; the manager's download fetches
// from it.
const std::string repository = "Orlimar/parakeet-ctc-0.6b-zh-cn-coreml";
// Twelve frames of 20000 samples make up the 240000-sample input the preprocessor declares, which
// is 15 s at 16 kHz, the longest clip transcribed whole.
constexpr int frames = 12;
constexpr int samplesPerFrame = 20000;

// One level per frame: the sample at the frame's start.
const char* preprocessorSource = R"(
def forward(self, audio_signal, audio_length):
    idx = torch.arange(12) * 20000
    return audio_signal.reshape(-1)[idx].reshape(1, 1, 12), audio_length.int()
)";

// Each frame's level beside the valid length.
const char* encoderSource = R"(
def forward(self, audio_signal, length):
    levels = audio_signal.reshape(12, 1)
    lengths = torch.ones(12, 1) * length.float().reshape(1, 1)
    return torch.cat([levels, lengths], 1).reshape(1, 12, 2)
)";

// Level k/1000 spells token k (0 is the blank, 7000); the last frame spells 100 + the
// valid length in seconds.
const char* decoderSource = R"(
def forward(self, encoder_output):
    x = encoder_output.reshape(12, 2)
    k = torch.round(x[:, 0] * 1000.0).long()
    ids = torch.where(k > 0, k, torch.full_like(k, 7000))
    marker = torch.round(x[11, 1] / 16000.0).long() + 100
    ids = torch.cat([ids[0:11], marker.reshape(1)])
    return (ids.reshape(12, 1) == torch.arange(7001).reshape(1, 7001)).float().reshape(1, 12, 7001)
)";

// Eight entries, matching the token count in the load log. A leading ▁ marks a word start, and the
// |n entries let each transcript end with the valid length in whole seconds.
const char* vocabularyJson =
    R"({"5": "\u2581ab", "9": "c", "7": "\u2581d", "100": "|0", "101": "|1", "102": "|2", "115": "|15", "7000": "<blank>"})";

// Writes the bundles and vocabulary that a download expects. decoderOutput and logitsShape only
// rename or reshape the decoder's declared output, so a case can spoil it while the other bundles
// stay valid. Both encoder files hold the same network, so the int8 and fp32 choices transcribe
// alike.
void writeModelSet(const fs::path& folder, const std::string& decoderOutput = "ctc_logits",
                   std::vector<std::int64_t> logitsShape = {1, frames, 7001}) {
    using nlohmann::json;
    test::writeTorchBundle(folder / "Preprocessor.mlmodelc", preprocessorSource,
                           json::array({feature("audio_signal", {1, 240000}), feature("audio_length", {1}, "int32")}),
                           json::array({feature("mel", {1, 1, frames}), feature("mel_length", {1}, "int32")}));
    for (const auto* name : {"Encoder-v2-int8.mlmodelc", "Encoder-v1-fp32.mlmodelc"}) {
        test::writeTorchBundle(folder / name, encoderSource,
                               json::array({feature("audio_signal", {1, 1, frames}), feature("length", {1}, "int32")}),
                               json::array({feature("encoder_output", {1, frames, 2})}));
    }
    test::writeTorchBundle(folder / "Decoder.mlmodelc", decoderSource,
                           json::array({feature("encoder_output", {1, frames, 2})}),
                           json::array({feature(decoderOutput, logitsShape)}));
    std::ofstream(folder / "vocab.json") << vocabularyJson;
}

// Audio whose frames spell the ids (0: silence).
std::vector<float> spelled(std::size_t samples, const std::vector<int>& ids) {
    std::vector<float> audio(samples, 0.0f);
    for (std::size_t f = 0; f < ids.size(); ++f) {
        // The i < samples bound cuts frames off at the clip's end: with 16000 samples only frame 0
        // (samples 0 to 15999) gets a level, and later ids are lost.
        for (std::size_t i = f * samplesPerFrame; i < (f + 1) * samplesPerFrame && i < samples; ++i)
            audio[i] = static_cast<float>(ids[f]) / 1000.0f;
    }
    return audio;
}

// True only when one captured message of the category equals the line exactly.
bool logged(const AppLogger::Capture& capture, const std::string& category, const std::string& line) {
    const auto lines = capture.messages(category);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class CtcZhCnHub : public test::HubFixture {
protected:
    void SetUp() override {
        HubFixture::SetUp();
        // The folder is built under the temporary root and served with an empty prefix, so its
        // files sit at the repository's top level.
        writeModelSet(root / "source");
        serveFolder(repository, root / "source", "");
    }
};

TEST_F(CtcZhCnHub, FetchesLoadsAndTranscribesClipsOfUpTo15Seconds) {
    AppLogger::Capture capture;
    // true selects the int8 encoder, as the second log line confirms; the files land in the
    // fixture's models folder.
    const auto manager = CtcZhCnManager::load(true);
    const auto folder = models() / "parakeet-ctc-zh-cn";
    EXPECT_TRUE(CtcZhCnManager::Models::modelsExist(folder));
    EXPECT_TRUE(logged(capture, "CtcZhCnModels", "Loading CTC zh-CN models from: " + folder.string()));
    EXPECT_TRUE(logged(capture, "CtcZhCnModels", "Loaded preprocessor, encoder (int8), decoder"));
    EXPECT_TRUE(logged(capture, "CtcZhCnModels", "Successfully loaded CTC zh-CN models with 8 tokens"));

    // The frame levels are 0.005, 0.005, 0, 0.005, 0.009, 0.009, 0.007. The two leading 5s
    // collapse, the silent frame is a blank that lets the next 5 stand, and 9, 9 collapse, giving
    // ▁ab ▁ab c ▁d before the length marker.
    const std::vector<int> ids = {5, 5, 0, 5, 9, 9, 7};
    // A full clip told it holds one second: the length reaches the models as given.
    EXPECT_EQ(manager->transcribe(spelled(240000, ids), 16000), "ab abc d|1");
    // One second of audio is padded: only its first frame is heard.
    EXPECT_EQ(manager->transcribe(spelled(16000, ids)), "ab|1");
    // Empty input still runs the networks: every frame is blank and the valid length is 0, so only
    // the marker |0 remains.
    EXPECT_EQ(manager->transcribe(std::vector<float>{}), "|0");
    // The marker reads 15 s, not the 25 s that 400000 samples would give, so the stated length
    // reaches the models capped at the clip's 240000 samples.
    EXPECT_EQ(manager->transcribe(spelled(240000, ids), 400000), "ab abc d|15");
    // Twenty seconds: the first fifteen are transcribed, the rest dropped with a warning.
    EXPECT_EQ(manager->transcribe(spelled(320000, ids)), "ab abc d|15");
    EXPECT_TRUE(logged(capture, "CtcZhCnManager",
                       "Audio is longer than the model's input; dropping the last 5.00 s"));

    // An audio file: two seconds whose frames 0 and 1 spell id 5.
    const auto wave = root / "clip.wav";
    // Every sample is 0.005, so frames 0 and 1 (samples 0 and 20000, both below 32000) read id 5
    // and collapse into one ▁ab. The padded rest is blank, and 32000 samples give marker |2.
    kestovy::test::writeFloatWave(wave, 16000, 1, 32000, [](std::int64_t, int) { return 0.005f; });
    EXPECT_EQ(manager->transcribe(wave), "ab|2");
    EXPECT_ANY_THROW(manager->transcribe(root / "missing.wav"));

    // The requests are cleared first, so the empty list shows that download(std::nullopt, false)
    // fetched nothing after the first load.
    hub.clearRequests();
    const auto fp32 = CtcZhCnManager::Models::load(CtcZhCnManager::Models::download(std::nullopt, false), false);
    EXPECT_TRUE(hub.requests().empty());
    // false loads the fp32 encoder file; a CTC set has no joint network and uses blank id 7000.
    EXPECT_EQ(fp32.encoder->bundlePath().filename(), "Encoder-v1-fp32.mlmodelc");
    EXPECT_EQ(fp32.blankId, 7000);
    EXPECT_EQ(fp32.configuration.computeUnits, host::ml::ComputeUnits::cpuAndNeuralEngine);
    EXPECT_FALSE(fp32.joint);
}

// Each case builds the set by hand around a faulty decoder. Construction succeeds, and the fault
// appears only when transcribe reads the decoder's output, reported as an ASRError with the "ASR
// processing failed" prefix.
TEST(CtcZhCnModels, MissingOrUnusableLogitsFailTheTranscriptionOnly) {
    struct Case {
        std::string output;
        std::vector<std::int64_t> shape;
        std::string message;
    };
    for (const auto& c : std::vector<Case>{
             {"logits", {1, frames, 7001}, "ASR processing failed: Failed to extract ctc_logits from decoder"},
             {"ctc_logits", {frames, 7001}, "ASR processing failed: ctc_logits has shape [12, 7001] of type float32; "
                                            "expected floats of shape [1, frames, tokens]"},
             // Another width would put the blank elsewhere.
             {"ctc_logits", {1, frames, 5001}, "ASR processing failed: CTC decoder {decoder} gives 5001 token classes; "
                                               "expected 7001 (the blank is token 7000)"}}) {
        kestovy::test::TempDirectory folder;
        writeModelSet(folder.path(), c.output, c.shape);
        // The default-shaped case keeps the one-hot decoder and only renames its output. Other
        // shapes get a decoder that returns zeros of exactly the declared shape, since the one-hot
        // script yields only [1, 12, 7001].
        if (c.shape != std::vector<std::int64_t>{1, frames, 7001}) {
            std::string zeros;
            // Joins the dimensions with commas: {1, 12, 5001} becomes "1, 12, 5001" for
            // torch.zeros.
            for (const auto d : c.shape) zeros += (zeros.empty() ? "" : ", ") + std::to_string(d);
            sonavera::test::writeTorchBundle(folder / "Decoder.mlmodelc",
                                             "\ndef forward(self, encoder_output):\n    return torch.zeros(" + zeros + ")\n",
                                             nlohmann::json::array({feature("encoder_output", {1, frames, 2})}),
                                             nlohmann::json::array({feature("ctc_logits", c.shape)}));
        }
        std::string message = c.message;
        // 9 is the length of "{decoder}"; the width message names the decoder bundle's path, which
        // is known only once the temporary folder exists.
        if (const auto at = message.find("{decoder}"); at != std::string::npos)
            message.replace(at, 9, (folder / "Decoder.mlmodelc").string());
        ParakeetLanguageModelSet set;
        set.preprocessor = host::ml::Model::load(folder / "Preprocessor.mlmodelc");
        set.encoder = host::ml::Model::load(folder / "Encoder-v2-int8.mlmodelc");
        set.decoder = host::ml::Model::load(folder / "Decoder.mlmodelc");
        set.vocabulary = {{5, "\u2581ab"}};
        set.blankId = 7000;
        const CtcZhCnManager manager(CtcZhCnManager::Models(std::move(set)));
        try {
            manager.transcribe(spelled(16000, {5}));
            // Reports the output name if nothing is thrown; an exception that is not an ASRError
            // escapes the loop and fails the test.
            FAIL() << c.output;
        } catch (const ASRError& error) {
            EXPECT_EQ(std::string(error.what()), message);
        }
    }
}

// Packs the rows into a contiguous [1, T, V] float32 array with row t starting at t·V. rows must
// not be empty, and every row is taken to have the width of rows[0].
std::shared_ptr<MultiArray> logits(const std::vector<std::vector<float>>& rows) {
    auto array = MultiArray::make({1, static_cast<std::int64_t>(rows.size()), static_cast<std::int64_t>(rows[0].size())},
                                  MultiArrayDataType::float32);
    for (std::size_t t = 0; t < rows.size(); ++t)
        std::copy(rows[t].begin(), rows[t].end(), array->data<float>() + t * rows[0].size());
    return array;
}

TEST(CtcZhCnModels, GreedyDecodingCollapsesRepeatsBetweenBlanks) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Classes 0..3 with the blank at 3.
    struct Case {
        std::vector<std::vector<float>> rows;
        std::vector<int> ids;
    };
    // In the first case the row maxima are 2, 2, 3, 2, 1, 1. The blank 3 separates the 2s so both
    // survive, repeats collapse and the blank is dropped, leaving {2, 2, 1}.
    for (const auto& c : std::vector<Case>{
             {{{0, 0, 1, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}, {0, 0, 1, 0}, {0, 1, 0, 0}, {0, 1, 0, 0}}, {2, 2, 1}},
             {{{0, 0, 0, 1}, {0, 0, 0, 1}}, {}},
             {{{0, 2, 2, 0}}, {1}},              // a tie goes to the lower id
             {{{nan, 0, nan, -1}}, {1}},         // NaN never wins
             {{{-inf, -inf, -inf, -inf}}, {0}},  // nothing beats −∞: class 0
         }) {
        EXPECT_EQ(CtcZhCnManager::greedyCtcIds(*logits(c.rows), 3), c.ids);
    }
    // Read through the strides: a [1, 2, 3] view of a transposed [3, 2] storage.
    std::vector<float> storage = {0, 0, 1, 0, 0, 1};  // class-major: (v0: t0 t1), (v1: ...), (v2: ...)
    // With strides {6, 1, 2}, element (0, t, v) sits at t + 2v. Frame 0 reads storage 0, 2, 4 (0,
    // 1, 0) and frame 1 reads 1, 3, 5 (0, 0, 1), giving ids 1 and 2; blank 7000 lies outside the
    // three classes and removes nothing.
    const auto view = MultiArray::wrap(storage.data(), storage.size() * sizeof(float), {1, 2, 3},
                                       MultiArrayDataType::float32, {6, 1, 2});
    EXPECT_EQ(CtcZhCnManager::greedyCtcIds(*view, 7000), (std::vector<int>{1, 2}));

    for (const auto& bad : {MultiArray::make({1, 0, 4}, MultiArrayDataType::float32),
                            MultiArray::make({1, 4}, MultiArrayDataType::float32),
                            MultiArray::make({1, 2, 4}, MultiArrayDataType::int32)}) {
        // Zero frames, a rank-2 array and int32 data are each refused with ASRError; the printed
        // shape tells the cases apart.
        EXPECT_THROW(CtcZhCnManager::greedyCtcIds(*bad, 3), ASRError) << host::ml::shapeText(bad->shape());
    }
    // Id 4 has no vocabulary entry and adds nothing. ▁ turns into a space between words, but no
    // space is left at the start.
    EXPECT_EQ(CtcZhCnManager::assembleText({1, 2, 3, 4}, {{1, "\u2581ab"}, {2, "c"}, {3, "\u2581d"}}), "abc d");
}

// A set like the Mandarin one but without an int8 encoder.
struct PlainConfig {
    // jointFile makes a joint bundle required, and the nullopt encoderFp32File leaves E.mlmodelc
    // as the only encoder.
    static constexpr int blankId = 3;
    static constexpr Repo repository = Repo(Repo::parakeetCtcZhCn);
    static constexpr std::string_view languageLabel = "Plain";
    static constexpr std::string_view loggerCategory = "PlainModels";
    static constexpr std::string_view preprocessorFile = "P.mlmodelc";
    static constexpr std::string_view encoderFile = "E.mlmodelc";
    static constexpr std::string_view decoderFile = "D.mlmodelc";
    static constexpr std::string_view vocabularyFile = "vocab.json";
    static constexpr std::optional<std::string_view> jointFile = "J.mlmodelc";
    static constexpr bool supportsInt8Encoder = false;
    static constexpr std::optional<std::string_view> encoderFp32File = std::nullopt;
};

TEST(ParakeetLanguageModelBundle, ChoosesEncodersAndTestsFolders) {
    const auto mandarin = CtcZhCnManager::Models::traits;
    const auto plain = ParakeetLanguageModels<PlainConfig>::traits;
    // The label follows the int8 flag only where the traits support int8; without that support it
    // is "default" and the encoder file is the plain one.
    EXPECT_EQ(ParakeetLanguageModelLoading::encoderLabel(mandarin, true), "int8");
    EXPECT_EQ(ParakeetLanguageModelLoading::encoderLabel(mandarin, false), "fp32");
    EXPECT_EQ(ParakeetLanguageModelLoading::encoderLabel(plain, false), "default");
    EXPECT_EQ(ParakeetLanguageModelLoading::primaryEncoderFile(mandarin, false), "Encoder-v1-fp32.mlmodelc");
    EXPECT_EQ(ParakeetLanguageModelLoading::primaryEncoderFile(plain, false), "E.mlmodelc");

    kestovy::test::TempDirectory folder;
    // Empty files satisfy modelsExist, so it checks that the files are present, not what they
    // hold; no int8 encoder is written here.
    for (const auto* name : {"Preprocessor.mlmodelc", "Decoder.mlmodelc", "Encoder-v1-fp32.mlmodelc", "vocab.json"})
        kestovy::test::writeFile(folder / name, "");
    EXPECT_TRUE(CtcZhCnManager::Models::modelsExist(folder.path()));  // the fp32 encoder alone will do
    fs::remove(folder / "vocab.json");
    EXPECT_FALSE(CtcZhCnManager::Models::modelsExist(folder.path()));
    // These join the Mandarin files already in the folder, and vocab.json is written again after
    // its removal above.
    for (const auto* name : {"P.mlmodelc", "D.mlmodelc", "E.mlmodelc", "vocab.json"}) kestovy::test::writeFile(folder / name, "");
    EXPECT_FALSE(ParakeetLanguageModels<PlainConfig>::modelsExist(folder.path()));  // its joint model is missing
    kestovy::test::writeFile(folder / "J.mlmodelc", "");
    EXPECT_TRUE(ParakeetLanguageModels<PlainConfig>::modelsExist(folder.path()));
}

TEST(ParakeetLanguageModelBundle, ReadsVocabularyArraysAndIdObjects) {
    const auto traits = CtcZhCnManager::Models::traits;
    kestovy::test::TempDirectory folder;
    // An absent vocab.json is modelNotFound, a different case from the parse failure below.
    try {
        ParakeetLanguageModelLoading::loadVocabulary(traits, folder.path());
        FAIL() << "read a missing vocabulary";
    } catch (const AsrModelsError& error) {
        EXPECT_EQ(error.errorCase(), AsrModelsError::Case::modelNotFound);
    }
    struct Case {
        std::string json;
        std::optional<TokenVocabulary> expected;  // nullopt: refused
    };
    // Arrays number the tokens from 0. Object keys are read as integers: "+7" and "-1" are kept,
    // and "x" and "1.5" are dropped without failing. A non-string token, a bare string or text
    // that is not JSON refuses the whole file with one message.
    for (const auto& c : std::vector<Case>{
             {R"(["a", "b", "c"])", TokenVocabulary{{0, "a"}, {1, "b"}, {2, "c"}}},
             {"[]", TokenVocabulary{}},
             {R"({"0": "a", "+7": "b", "-1": "c", "x": "d", "1.5": "e"})", TokenVocabulary{{0, "a"}, {7, "b"}, {-1, "c"}}},
             {R"(["a", 1])", std::nullopt},
             {R"("a")", std::nullopt},
             {R"({"0": 1})", std::nullopt},
             {"not json", std::nullopt}}) {
        // trunc rewrites the same file for each case.
        std::ofstream(folder / "vocab.json", std::ios::trunc) << c.json;
        if (c.expected) {
            EXPECT_EQ(ParakeetLanguageModelLoading::loadVocabulary(traits, folder.path()), *c.expected) << c.json;
            continue;
        }
        try {
            ParakeetLanguageModelLoading::loadVocabulary(traits, folder.path());
            ADD_FAILURE() << "accepted " << c.json;
        } catch (const AsrModelsError& error) {
            EXPECT_EQ(std::string(error.what()),
                      "Failed to load ASR models: Failed to parse vocab.json - expected array or dictionary format");
        }
    }
}

}  // namespace
