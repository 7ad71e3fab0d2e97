// The multilingual recogniser's configuration, tokenizer, settings, array operations,
// loading rules and shared sets over scripted models, and its variant download over the
// loopback fake hub.

#include "../SonaveraHubTests/FakeHub.hpp"
#include "Host/ML/MLError.hpp"
#include "Sonavera/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.hpp"
#include "Sonavera/Shared/ASRError.hpp"
#include "Sonavera/Shared/DownloadErrors.hpp"
#include "Support/ScopedEnvironment.hpp"
#include "Support/ScriptedModelBackend.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>

namespace sonavera {
namespace {
namespace KESTOVY_UNITY_ID {

namespace fs = std::filesystem;
using host::ml::MultiArray;
using host::ml::MultiArrayDataType;
using kestovy::test::FeatureLayout;
using kestovy::test::ScopedEnvironment;
using kestovy::test::ScriptedModelBackend;
using kestovy::test::TempDirectory;
using kestovy::test::writeFile;
using Manager = StreamingNemotronMultilingualAsrManager;
using Config = NemotronMultilingualStreamingConfig;

// The word-start marker put in front of vocabulary pieces. Decoding turns it into a space, and the
// space runs it creates collapse.
const std::string mark = "\xE2\x96\x81";  // ▁

// The temporary directory is removed on return, so the configuration must be fully parsed inside
// fromFile.
Config configOf(const std::string& json) {
    TempDirectory dir;
    writeFile(dir / "metadata.json", json);
    return Config::fromFile(dir / "metadata.json");
}

// Returns the message of any std::exception the action throws, or "(no failure)". Exceptions of
// other types propagate.
std::string failureOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "(no failure)";
}

// --- Configuration -----------------------------------------------------------------------

TEST(NemotronMultilingualConfig, MissingKeysFallBackSomeDerivedFromOthers) {
    // An empty object gives exactly the default configuration.
    EXPECT_EQ(configOf("{}"), Config());
    const Config c56 = configOf(R"({"chunk_mel_frames": 56})");
    // 56 mel frames at 10 ms each give 560 ms. The total adds 9 frames to give 65. At 16 samples
    // per millisecond a chunk is 8960 samples.
    EXPECT_EQ(c56.chunkMs, 560);
    EXPECT_EQ(c56.totalMelFrames, 65);
    EXPECT_EQ(c56.chunkSamples(), 8960);
    EXPECT_EQ(configOf(R"({"chunk_mel_frames": 56, "pre_encode_cache": 4})").totalMelFrames, 65);  // the constant 9
    // Without blank_idx the blank is the vocabulary size; an explicit blank_idx of 0 wins.
    EXPECT_EQ(configOf(R"({"vocab_size": 5000})").blankIdx, 5000);
    EXPECT_EQ(configOf(R"({"vocab_size": 5000, "blank_idx": 0})").blankIdx, 0);
    // A vocab_size given as a string is ignored, so the blank falls back to 13087.
    EXPECT_EQ(configOf(R"({"vocab_size": "5000"})").blankIdx, 13087);
    // A float that is a whole number is accepted; a decoder_layers of 2.5 ends as 2.
    EXPECT_EQ(configOf(R"({"chunk_ms": 2240.0, "decoder_layers": 2.5})").chunkMs, 2240);
    EXPECT_EQ(configOf(R"({"decoder_layers": 2.5})").decoderLayers, 2);
    // One non-integer entry makes the whole dictionary fall back to {"auto": 101}, not just that
    // entry.
    EXPECT_EQ(configOf(R"({"prompt_dictionary": {"en": 1, "de": "2"}})").promptDictionary,
              (std::map<std::string, std::int64_t>{{"auto", 101}}));
    EXPECT_EQ(configOf(R"({"prompt_dictionary": {"en": 1}})").promptDictionary,
              (std::map<std::string, std::int64_t>{{"en", 1}}));
    // Duplicate ids collapse in the set, and a non-array value leaves the set empty.
    EXPECT_EQ(configOf(R"({"lang_tag_token_ids": [5, 5, 7]})").langTagTokenIds, (std::set<std::int64_t>{5, 7}));
    EXPECT_TRUE(configOf(R"({"lang_tag_token_ids": "5"})").langTagTokenIds.empty());
    // A shape containing a string element yields {1, 24, 1024, 8} instead of a partial list.
    EXPECT_EQ(configOf(R"({"cache_time_shape": [1, "24"]})").cacheTimeShape, (std::vector<std::int64_t>{1, 24, 1024, 8}));
}

TEST(NemotronMultilingualConfig, ATopLevelThatIsNoObjectIsRefused) {
    // Only an object is accepted at the top level. Malformed JSON raises ASRError, and a missing
    // file raises some std::exception.
    EXPECT_EQ(failureOf([] { configOf("[1, 2]"); }), "ASR processing failed: Invalid multilingual metadata.json format");
    EXPECT_THROW(configOf("not json"), ASRError);
    EXPECT_THROW(Config::fromFile("/nonexistent/metadata.json"), std::exception);
}

TEST(NemotronMultilingualConfig, PromptLookupTriesTheCodeThenItsNormalForms) {
    Config c;
    c.promptDictionary = {{"auto", 101}, {"en", 1}, {"en-US", 2}, {"pt-BR", 3}};
    // For example, "EN-us" matches "en-US" after case normalisation, and "en_US" after the
    // underscore becomes a hyphen. "en-GB" has no entry and falls back to "en". Stray hyphens at
    // either end are ignored. Unknown, empty or absent codes give the "auto" id.
    const std::pair<std::optional<std::string>, std::int64_t> cases[] = {
        {std::nullopt, 101}, {"", 101}, {"en", 1},  {"en_US", 2}, {"EN-us", 2}, {"en-GB", 1},
        {"PT_br", 3},        {"fr", 101}, {"auto", 101}, {"-en", 1}, {"en-", 1},  {"---", 101}};
    for (const auto& [language, id] : cases) {
        SCOPED_TRACE(language.value_or("(none)"));
        EXPECT_EQ(c.promptId(language), id);
    }
}

// --- Tokenizer -----------------------------------------------------------------------------

NemotronMultilingualTokenizer tokenizerOf(const nlohmann::json& vocab, std::set<std::int64_t> tags) {
    TempDirectory dir;
    writeFile(dir / "tokenizer.json", vocab.dump());
    // The vocabulary JSON maps id strings to pieces; tags lists the ids treated as language tags.
    return NemotronMultilingualTokenizer(dir / "tokenizer.json", std::move(tags));
}

TEST(NemotronMultilingualTokenizer, TagsLeaveTheTextAndTheFirstNamesTheLanguage) {
    // Ids 3 to 6 and 99 are tags. 99 has no piece, and 5 is an unbracketed tag.
    const auto tokenizer = tokenizerOf({{"3", "<en>"}, {"4", "<de>"}, {"5", "fr"}, {"6", "<>"}, {"10", mark + "Hello"},
                                        {"11", mark + "world"}, {"12", mark + mark}, {"13", " "}},
                                       {3, 4, 5, 6, 99});
    struct Case {
        std::vector<std::int64_t> ids;
        NemotronMultilingualDecoded decoded;
    };
    // Tags never reach the text, and the first tag with a piece names the language. "<>" gives an
    // empty language rather than none, and an empty id list gives none.
    const Case cases[] = {
        {{3, 10, 4, 11}, {"Hello world", "en"}},
        {{99, 4, 10}, {"Hello", "de"}},       // a tag without a piece detects nothing
        {{5, 10}, {"Hello", "fr"}},           // an unbracketed tag is the language itself
        {{6}, {"", ""}},
        {{}, {"", std::nullopt}},
        {{12, 10, 12, 13, 12, 11, 12}, {"Hello world", std::nullopt}},  // runs of spaces collapse
    };
    for (const auto& c : cases) EXPECT_EQ(tokenizer.decode(c.ids), c.decoded);
    // Lookup is exact and case-sensitive. "" finds the "<>" piece, and a tokenizer built without
    // tag ids finds nothing even when "<en>" is in its vocabulary.
    EXPECT_EQ(tokenizer.langTagTokenId("en"), 3);
    EXPECT_EQ(tokenizer.langTagTokenId("EN"), std::nullopt);
    EXPECT_EQ(tokenizer.langTagTokenId(""), 6);
    EXPECT_EQ(tokenizerOf({{"3", "<en>"}}, {}).langTagTokenId("en"), std::nullopt);
}

// --- Settings, punctuation and array operations ----------------------------------------------

TEST(NemotronMultilingualSettings, GateSettingsParseStrictlyAndFallBack) {
    // Only a plain number strictly between 0 and 1 is accepted, and scientific notation counts.
    // Everything else gives 0, including surrounding spaces, "nan", 0 and 1.
    const std::pair<const char*, float> thresholds[] = {
        {nullptr, 0}, {"0", 0}, {"1", 0}, {"1.5", 0}, {"-0.1", 0}, {"word", 0}, {" 0.02", 0}, {"0.02 ", 0},
        {"", 0}, {"nan", 0}, {"0.02", 0.02f}, {"2e-2", 0.02f}, {"0.999", 0.999f}};
    for (const auto& [text, value] : thresholds) {
        SCOPED_TRACE(text ? text : "(absent)");
        EXPECT_FLOAT_EQ(Manager::parseVadRmsThreshold(text), value);
    }
    // The hangover takes a positive integer with an optional plus sign and leading zeros, up to
    // the int64 maximum. Absent, empty, zero, negative, fractional, padded or overflowing text
    // gives the default 2.
    const std::pair<const char*, std::int64_t> hangovers[] = {
        {nullptr, 2}, {"", 2}, {"0", 2}, {"-3", 2}, {"2.5", 2}, {"3 ", 2}, {"99999999999999999999", 2},
        {"+", 2}, {"1", 1}, {"+4", 4}, {"004", 4}, {"500", 500}, {"9223372036854775807", 9223372036854775807}};
    for (const auto& [text, value] : hangovers) {
        SCOPED_TRACE(text ? text : "(absent)");
        EXPECT_EQ(Manager::parseVadHangoverChunks(text), value);
    }
}

TEST(NemotronMultilingualSettings, TerminalPunctuationIsAddedOnlyWhereMissing) {
    // Surrounding spaces are trimmed and the first letter upper-cased, with "ß" becoming "SS". A
    // full stop is added unless the text already ends in terminal punctuation. Languages starting
    // with lowercase "zh" or "ja" get "。". Text that is blank or empty comes back exactly as
    // given.
    const std::tuple<std::string, std::optional<std::string>, std::string> cases[] = {
        {"hello there", std::nullopt, "Hello there."},
        {"  ça va?  ", "fr", "Ça va?"},
        {"ßtraße", "de", "SStraße."},
        {"你好", "zh-Hans", "你好。"},
        {"こんにちは", "ja", "こんにちは。"},
        {"你好", "ZH", "你好."},  // the language test is case-sensitive
        {"wow!", "en", "Wow!"},
        {"本当？", "ja", "本当？"},
        {"and so…", std::nullopt, "And so…"},
        {"   ", "en", "   "},
        {"", std::nullopt, ""},
    };
    for (const auto& [text, language, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(Manager::tidyTerminalPunctuation(text, language), expected);
    }
}

// A [1, bins, frames] mel whose element (f, t) is 1000 f + t.
host::ml::MultiArrayPtr mel(std::int64_t bins, std::int64_t frames) {
    // Writing through data<float>() with the row-major index f * frames + t relies on make
    // returning contiguous storage.
    auto m = MultiArray::make({1, bins, frames}, MultiArrayDataType::float32);
    for (std::int64_t f = 0; f < bins; ++f)
        for (std::int64_t t = 0; t < frames; ++t) m->data<float>()[f * frames + t] = static_cast<float>(1000 * f + t);
    return m;
}

TEST(NemotronMultilingualBuffers, TheMelCacheCarriesTheLastFramesIntoTheNextInput) {
    // 128 bins, 121 total frames, 9 carried: chunk mels of 112, 130, 50 and 5 frames.
    struct Case {
        std::int64_t frames;
        std::int64_t firstCached;    // chunk frame that becomes cache frame 0
        std::int64_t chunkInInput;   // chunk frames that enter the encoder input
    };
    const Case cases[] = {{112, 103, 112}, {130, 121, 112}, {50, 41, 50}, {5, 0, 5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frames);
        const auto chunk = mel(128, c.frames);
        const auto cache = Manager::extractMelCachePure(*chunk, 128, 9);
        const std::int64_t cached = std::min<std::int64_t>(9, c.frames);
        ASSERT_EQ(cache->shape(), (host::ml::Shape{1, 128, cached}));
        // Bin 127 of a [1, 128, cached] cache starts at 127 * cached.
        for (std::int64_t j = 0; j < cached; ++j) EXPECT_EQ(cache->number(127 * cached + j), 127000 + c.firstCached + j);

        const auto first = Manager::prependMelCachePure(nullptr, *chunk, 121, 128, 9);
        ASSERT_EQ(first->shape(), (host::ml::Shape{1, 128, 121}));
        for (std::int64_t j = 0; j < 121; ++j) {
            // Without a cache the first 9 input frames are zeros; chunk frame j − 9 of bin 5
            // (value 5000 + j − 9) follows.
            const double expected = j >= 9 && j < 9 + c.chunkInInput ? 5000 + j - 9 : 0;
            ASSERT_EQ(first->number(5 * 121 + j), expected) << "frame " << j;
        }
        // The next chunk's input starts with this chunk's cache (zeros after a short one).
        const auto next = Manager::prependMelCachePure(cache, *mel(128, 112), 121, 128, 9);
        for (std::int64_t j = 0; j < 9; ++j) {
            // A short cache sits at the start of the 9 slots, and the slots it cannot fill stay
            // zero.
            const double expected = j < cached ? 2000 + c.firstCached + j : 0;
            EXPECT_EQ(next->number(2 * 121 + j), expected) << "frame " << j;
        }
        // Frame 9 is the new chunk's frame 0 of bin 2.
        EXPECT_EQ(next->number(2 * 121 + 9), 2000);
    }
}

TEST(NemotronMultilingualBuffers, FrameCopiesReadThroughStridesAndTheLargestLogitWinsFirst) {
    const auto encoded = mel(6, 14);  // [1, D = 6, F = 14]
    auto step = MultiArray::make({1, 6, 1}, MultiArrayDataType::float32);
    // Frame 3 across all 6 rows is 1000 i + 3, both when copied into an existing step and when
    // extracted into a new array.
    Manager::fillEncoderStep(*step, *encoded, 3);
    const auto extracted = Manager::extractEncoderStep(*encoded, 3);
    for (std::int64_t i = 0; i < 6; ++i) {
        EXPECT_EQ(step->number(i), 1000 * i + 3);
        EXPECT_EQ(extracted->number(i), 1000 * i + 3);
    }
    // A frame-major projection in float16 with a padded stride.
    std::vector<std::uint16_t> storage(14 * 8, 0);
    // Strides {112, 8, 1} pad each frame to 8 half-floats. setNumber takes logical indices, so
    // frame t, element i is t * 5 + i.
    const auto projection = MultiArray::wrap(storage.data(), storage.size() * 2, {1, 14, 5}, MultiArrayDataType::float16, {112, 8, 1});
    for (std::int64_t t = 0; t < 14; ++t)
        for (std::int64_t i = 0; i < 5; ++i) projection->setNumber(t * 5 + i, static_cast<double>(t * 10 + i));
    auto projected = MultiArray::make({1, 1, 640}, MultiArrayDataType::float32);
    Manager::fillEncoderProjStep(*projected, *projection, 3);
    const auto projectedCopy = Manager::extractEncoderProjStep(*projection, 3);
    ASSERT_EQ(projectedCopy->shape(), (host::ml::Shape{1, 1, 5}));
    for (std::int64_t i = 0; i < 5; ++i) {
        // Only the first 5 of the 640 destination elements receive frame 3 (30 to 34); element 5
        // stays 0.
        EXPECT_EQ(projected->number(i), 30 + i);
        EXPECT_EQ(projectedCopy->number(i), 30 + i);
    }
    EXPECT_EQ(projected->number(5), 0);

    const auto decoderOut = mel(640, 2);
    const auto slice = Manager::sliceDecoderOutput(*decoderOut);
    ASSERT_EQ(slice->shape(), (host::ml::Shape{1, 640, 1}));
    // The slice keeps frame 0 of the [1, 640, 2] output, so bin 639 reads 639000.
    EXPECT_EQ(slice->number(639), 639000);

    auto logits = MultiArray::make({1, 1, 1, 5}, MultiArrayDataType::float32);
    const float values[] = {0.1f, 0.7f, 0.7f, 0.2f, NAN};
    std::copy(std::begin(values), std::end(values), logits->data<float>());
    // The 0.7 tie resolves to the earlier index 1, and the NaN never wins.
    EXPECT_EQ(Manager::findMaxIndex(*logits), 1);
    // A 2-D encoder output is refused with ASRError.
    EXPECT_THROW(Manager::extractEncoderStep(*MultiArray::make({1, 6}, MultiArrayDataType::float32), 0), ASRError);
}

// --- Compute units and prediction options ----------------------------------------------------

TEST(NemotronMultilingualLoading, ComputeUnitsComeFromTheEnvironmentUpperCased) {
    const AppLogger logger("NemotronMultilingualStreaming");
    host::ml::ModelConfiguration base;
    base.computeUnits = host::ml::ComputeUnits::cpuAndGPU;
    base.allowLowPrecisionAccumulationOnGPU = true;
    struct Case {
        std::optional<std::string> value;
        host::ml::ComputeUnits units;
        bool lowPrecision;
        std::string line;
    };
    // A recognised value is upper-cased, mapped, and turns off low-precision accumulation, with
    // one log line. An unrecognised value, including an empty or space-led one, keeps the base and
    // logs the upper-cased text. An unset variable changes nothing and logs nothing.
    const Case cases[] = {
        {std::nullopt, host::ml::ComputeUnits::cpuAndGPU, true, ""},
        {"cpu_and_ne", host::ml::ComputeUnits::cpuAndNeuralEngine, false, "SONAVERA_ENCODER_CU=CPU_AND_NE \u2192 MLComputeUnits.3"},
        {"Cpu", host::ml::ComputeUnits::cpuOnly, false, "SONAVERA_ENCODER_CU=CPU \u2192 MLComputeUnits.0"},
        {"all", host::ml::ComputeUnits::all, false, "SONAVERA_ENCODER_CU=ALL \u2192 MLComputeUnits.2"},
        {"gpu", host::ml::ComputeUnits::cpuAndGPU, true, "Unknown value for SONAVERA_ENCODER_CU: GPU; ignoring"},
        {" CPU", host::ml::ComputeUnits::cpuAndGPU, true, "Unknown value for SONAVERA_ENCODER_CU:  CPU; ignoring"},
        {"", host::ml::ComputeUnits::cpuAndGPU, true, "Unknown value for SONAVERA_ENCODER_CU: ; ignoring"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("(unset)"));
        ScopedEnvironment env{{"SONAVERA_ENCODER_CU", c.value}};
        AppLogger::Capture capture;
        const auto result = Manager::computeUnitOverride("SONAVERA_ENCODER_CU", base, logger);
        EXPECT_EQ(result.computeUnits, c.units);
        EXPECT_EQ(result.allowLowPrecisionAccumulationOnGPU, c.lowPrecision);
        const auto lines = capture.messages("NemotronMultilingualStreaming");
        EXPECT_EQ(lines, c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
    }
}

// The scripted backend does nothing; only the bundles' output layouts matter here.
TEST(NemotronMultilingualLoading, PredictionOptionsBackEveryFixedOutputButTheLoopBackOnes) {
    ScriptedModelBackend backend("nemotron-options", [](host::ml::BackendPrediction&) {});
    TempDirectory dir;
    kestovy::test::writeModelBundle(dir / "decoder.mlmodelc", "nemotron-options", {{"token", {1, 1}, "int32"}},
                                    {{"decoder_out", {1, 640, 1}}, {"h_out", {1, 1, 8}}, {"c_out", {1, 1, 8}}});
    kestovy::test::writeModelBundle(dir / "loop.mlmodelc", "nemotron-options", {{"token", {1, 1}, "int32"}},
                                    {{"cache_len_out", {1}, "int32"}, {"mel_cache_out", {1, 2}}});
    // Only decoder_out gets a preallocated backing. h_out and c_out do not.
    const auto options = Manager::makePredictionOptions(host::ml::Model::load(dir / "decoder.mlmodelc"));
    ASSERT_TRUE(options);
    ASSERT_EQ(options->outputBackings.size(), 1u);
    EXPECT_EQ(options->outputBackings.begin()->first, "decoder_out");
    EXPECT_EQ(options->outputBackings.begin()->second->shape(), (host::ml::Shape{1, 640, 1}));
    // A model with no output to back gives no options, and so does a null model.
    EXPECT_FALSE(Manager::makePredictionOptions(host::ml::Model::load(dir / "loop.mlmodelc")));
    EXPECT_FALSE(Manager::makePredictionOptions(nullptr));
}

// --- Scripted model folders --------------------------------------------------------------------

// Models of 4 mel bins, 20 frames a chunk, 8 hidden units and the blank 8. Each backend
// records its calls; the encoder also whether its "encoded" output came backed.
struct ScriptedSet {
    // Read by all three scripted backends, so one flag makes every prediction throw.
    std::atomic<bool> fail{false};
    // One entry per encoder call: whether outputs[0] arrived already allocated by the caller.
    std::vector<bool> encoderBacked;
    // Runs inside the encoder prediction, letting a test act while a streaming call is in
    // progress.
    std::function<void()> duringEncoder;

    ScriptedModelBackend preprocessor{"nm-pre", [this](host::ml::BackendPrediction& p) {
        if (fail) throw std::runtime_error("scripted failure");
        p.outputs[0] = MultiArray::make({1, 4, 20}, MultiArrayDataType::float32);
    }};
    // The length output is always 99, so a later value of 1 shows the manager reset it instead of
    // keeping the encoder's.
    ScriptedModelBackend encoder{"nm-enc", [this](host::ml::BackendPrediction& p) {
        if (fail) throw std::runtime_error("scripted failure");
        if (duringEncoder) duringEncoder();
        encoderBacked.push_back(p.outputs[0] != nullptr);
        if (!p.outputs[0]) p.outputs[0] = MultiArray::make({1, 4, 20}, MultiArrayDataType::float32);
        auto length = MultiArray::make({1}, MultiArrayDataType::int32);
        length->setNumber(0, 99);
        p.outputs[1] = length;
        p.outputs[2] = MultiArray::make({1, 1, 2, 4}, MultiArrayDataType::float32);
        p.outputs[3] = MultiArray::make({1, 1, 4, 2}, MultiArrayDataType::float32);
        // A fifth output exists only in sets written with a batched joint, where it is
        // encoder_proj.
        if (p.outputs.size() > 4 && !p.outputs[4]) p.outputs[4] = MultiArray::make({1, 20, 640}, MultiArrayDataType::float32);
    }};
    // Serves every decoder and joint bundle of the set, so its prediction count covers both.
    // Unbacked outputs are filled with zeros before the blank is forced.
    ScriptedModelBackend decoding{"nm-dec", [this](host::ml::BackendPrediction& p) {
        if (fail) throw std::runtime_error("scripted failure");
        for (std::size_t i = 0; i < p.outputs.size(); ++i) {
            if (!p.outputs[i]) p.outputs[i] = MultiArray::make({1, 1, 8}, MultiArrayDataType::float32);
        }
        // Blank whatever the layout: the token id, or the largest of every row of 9 logits.
        if (p.outputs[0]->dataType() == MultiArrayDataType::int32) p.outputs[0]->setNumber(0, 8);
        else
            for (std::int64_t row = 0; row + 9 <= p.outputs[0]->count(); row += 9) p.outputs[0]->setNumber(row + 8, 10.0);
    }};

    // The metadata describes chunks of 20 mel frames plus 2 cached frames, 200 ms (3200 samples),
    // and blank id 8. decoders picks which decode bundles exist. A non-empty batchedK adds the
    // encoder_proj output and a batched joint over that many frames.
    static void writeFolder(const fs::path& folder, std::vector<std::string> decoders, const std::string& batchedK = "",
                            bool metadata = true, bool tokenizer = true) {
        fs::create_directories(folder);
        if (metadata)
            writeFile(folder / "metadata.json",
                      R"({"mel_features": 4, "chunk_mel_frames": 20, "pre_encode_cache": 2, "total_mel_frames": 22,
                          "vocab_size": 8, "blank_idx": 8, "encoder_dim": 4, "decoder_hidden": 8, "decoder_layers": 1,
                          "cache_channel_shape": [1, 1, 2, 4], "cache_time_shape": [1, 1, 4, 2], "chunk_ms": 200,
                          "default_prompt_id": 3, "lang_tag_token_ids": [5]})");
        if (tokenizer) writeFile(folder / "tokenizer.json", R"({"1": "a", "5": "<en>"})");
        kestovy::test::writeModelBundle(folder / "preprocessor.mlmodelc", "nm-pre",
                                        {{"audio", {1, 3200}}, {"audio_length", {1}, "int32"}}, {{"mel", {1, 4, 20}}});
        // The projected frames only beside a batched joint, which decodes from them.
        std::vector<FeatureLayout> encoderOutputs{{"encoded", {1, 4, 20}}, {"cache_len_out", {1}, "int32"},
                                                  {"cache_channel_out", {1, 1, 2, 4}}, {"cache_time_out", {1, 1, 4, 2}}};
        if (!batchedK.empty()) encoderOutputs.push_back({"encoder_proj", {1, 20, 640}, "float32"});
        kestovy::test::writeModelBundle(
            folder / "encoder.mlmodelc", "nm-enc",
            {{"mel", {1, 4, 22}}, {"mel_length", {1}, "int32"}, {"cache_channel", {1, 1, 2, 4}},
             {"cache_time", {1, 1, 4, 2}}, {"cache_len", {1}, "int32"}, {"prompt_id", {1}, "int32"}},
            encoderOutputs);
        const std::vector<FeatureLayout> step{{"token", {1, 1}, "int32"}, {"token_length", {1}, "int32"},
                                              {"h_in", {1, 1, 8}}, {"c_in", {1, 1, 8}}};
        const std::vector<FeatureLayout> state{{"h_out", {1, 1, 8}}, {"c_out", {1, 1, 8}}};
        const auto with = [](std::vector<FeatureLayout> list, const std::vector<FeatureLayout>& more) {
            list.insert(list.end(), more.begin(), more.end());
            return list;
        };
        for (const auto& name : decoders) {
            const fs::path bundle = folder / (name + ".mlmodelc");
            if (name == "decoder")
                kestovy::test::writeModelBundle(bundle, "nm-dec", step, with({{"decoder_out", {1, 640, 1}}}, state));
            else if (name == "joint")
                kestovy::test::writeModelBundle(bundle, "nm-dec", {{"encoder", {1, 4, 1}}, {"decoder", {1, 640, 1}}},
                                                {{"logits", {1, 1, 1, 9}}});
            else if (name == "decoder_joint_argmax")
                kestovy::test::writeModelBundle(bundle, "nm-dec", with(step, {{"encoder", {1, 4, 1}}}),
                                                with({{"token_id", {1}, "int32"}}, state));
            else if (name == "decoder_joint")
                kestovy::test::writeModelBundle(bundle, "nm-dec", with(step, {{"encoder", {1, 4, 1}}}),
                                                with({{"logits", {1, 1, 1, 9}}}, state));
        }
        // stoll assumes batchedK holds a number whenever it is non-empty.
        if (!batchedK.empty()) {
            const std::int64_t k = std::stoll(batchedK);
            kestovy::test::writeModelBundle(folder / "joint_noencproj_batched.mlmodelc", "nm-dec",
                                            {{"encoder_proj", {1, k, 640}}, {"decoder", {1, 640, 1}}},
                                            {{"logits", {1, k, 1, 9}}});
        }
    }
};

class NemotronMultilingualScripted : public ::testing::Test {
protected:
    ScriptedSet models;
    TempDirectory dir;
};

TEST_F(NemotronMultilingualScripted, WarmUpLeavesTheFreshStateWhateverTheModelsDo) {
    // Warm-up must leave the fresh stream state whether predictions succeed or throw.
    for (const bool failing : {false, true}) {
        SCOPED_TRACE(failing ? "every prediction throws" : "every prediction answers");
        models.fail = failing;
        ScriptedSet::writeFolder(dir / "m", {"decoder", "joint"}, "4");
        AppLogger::Capture capture;
        Manager manager;
        manager.loadModels(dir / "m");
        const auto lines = capture.messages("NemotronMultilingualStreaming");
        EXPECT_NE(std::find(lines.begin(), lines.end(), "Model warm-up complete"), lines.end());
        const auto s = manager.snapshot();
        // A length of 1 rather than the encoder's 99 shows warm-up outputs were discarded. The
        // last token is the blank 8, and the prompt is default_prompt_id.
        EXPECT_EQ(s.cacheLen->number(0), 1);  // not the encoder's 99
        EXPECT_EQ(s.lastToken, 8);
        EXPECT_EQ(s.currentPromptId, 3);
        EXPECT_EQ(s.jointNoEncProjBatchedK, 4);
        for (const auto& array : {s.hState, s.cState, s.cacheChannel, s.cacheTime})
            for (std::int64_t i = 0; i < array->count(); ++i) ASSERT_EQ(array->number(i), 0);
        EXPECT_EQ(manager.statistics().chunkCount, 0);
    }
}

TEST_F(NemotronMultilingualScripted, TheFirstOfTwoBufferedChunksComputesTheSecondAhead) {
    ScriptedSet::writeFolder(dir / "m", {"decoder_joint_argmax"});
    for (const bool prefetch : {true, false}) {
        SCOPED_TRACE(prefetch ? "prefetch" : "no prefetch");
        // Setting the variable, even to an empty string, disables the look-ahead; only leaving it
        // unset keeps it.
        ScopedEnvironment env{{"SONAVERA_DISABLE_TRIPLE_STAGE", prefetch ? std::nullopt : std::optional<std::string>("")}};
        models.encoderBacked.clear();
        Manager manager;
        manager.loadModels(dir / "m");
        models.encoderBacked.clear();
        // 2 × 3200 + 1600 samples make two whole chunks plus a 1600-sample remainder that stays
        // buffered.
        manager.process(std::vector<float>(2 * 3200 + 1600, 0.5f));
        // Backed outputs mark the chunk's own encoder run, fresh ones the look-ahead.
        const std::vector<bool> expected{true, !prefetch};
        EXPECT_EQ(models.encoderBacked, expected);
        const auto s = manager.snapshot();
        EXPECT_FALSE(s.prefetchedEncoded);
        EXPECT_EQ(s.bufferedSamples, 1600u);
        EXPECT_EQ(s.processedChunks, 2);
        EXPECT_EQ(manager.statistics().chunkCount, 2);
    }
}

TEST_F(NemotronMultilingualScripted, ABlankChunkCostsOneDecoderAndOneJointRunPerWindow) {
    ScriptedSet::writeFolder(dir / "m", {"decoder", "joint"}, "8");
    Manager manager;
    manager.loadModels(dir / "m");
    const int before = models.decoding.predictions();
    // With K = 8, 20 frames split into windows of 8, 8 and 4. Each all-blank window costs one
    // decoder and one batched joint run, 6 in all.
    manager.process(std::vector<float>(3200, 0.5f));  // 20 frames: windows of 8, 8 and 4
    EXPECT_EQ(models.decoding.predictions() - before, 3 + 3);
    const auto stats = manager.statistics();
    EXPECT_EQ(stats.specWindowsTotal, 3);
    EXPECT_EQ(stats.specWindowsAllBlank, 3);
    {
        // The variable is set after loading and still takes effect, so it is read per call. The
        // per-frame loop adds no speculative windows.
        ScopedEnvironment env{{"SONAVERA_ENABLE_SMART_SPECULATIVE", "no"}};
        const int perFrameBefore = models.decoding.predictions();
        manager.process(std::vector<float>(3200, 0.5f));
        EXPECT_EQ(models.decoding.predictions() - perFrameBefore, 2 * 20);  // decoder and joint per frame
    }
    EXPECT_EQ(manager.statistics().specWindowsTotal, 3);
}

TEST_F(NemotronMultilingualScripted, AStreamingCallDuringAnotherIsRefused) {
    ScriptedSet::writeFolder(dir / "m", {"decoder_joint_argmax"});
    Manager manager;
    manager.loadModels(dir / "m");
    std::string refusal;
    // The other thread is joined inside the encoder call, so the refusal is recorded while the
    // first call still holds the stream.
    models.duringEncoder = [&] {
        std::thread other([&] { refusal = failureOf([&] { manager.appendAudio(AudioPCMBuffer(AudioFormat{}, 16)); }); });
        other.join();
    };
    manager.process(std::vector<float>(3200, 0.5f));
    EXPECT_EQ(refusal, "ASR processing failed: Another streaming call is in progress");
    models.duringEncoder = nullptr;
    // Every scripted token is blank, so the finished transcript is empty.
    EXPECT_EQ(manager.finish(), "");
}

TEST_F(NemotronMultilingualScripted, TheGateSkipsQuietChunksAfterTheHangover) {
    // The threadsafe style re-runs the test binary for the child, so the child's setenv never
    // touches this process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ScriptedSet::writeFolder(dir / "m", {"decoder_joint_argmax"});
    // The gate settings are read once per process: this runs in a process of its own.
    const auto gatedRun = [&] {
        ::setenv("SONAVERA_VAD_RMS_THRESHOLD", "0.01", 1);
        ::unsetenv("SONAVERA_VAD_HANGOVER_CHUNKS");
        Manager manager;
        manager.loadModels(dir / "m");
        const int before = models.encoder.predictions();
        // Threshold 0.01 with hangover 2. Chunk 1 is loud. Chunk 2 is the first quiet chunk and
        // still runs. Chunks 3 and 4 reach the hangover and are skipped. Chunk 5 is loud again and
        // resets the count. That gives 5 chunks, 3 encoder runs and 2 skips.
        const float levels[] = {0.5f, 0.0f, 0.001f, 0.0f, 0.5f};
        for (const float level : levels) manager.process(std::vector<float>(3200, level));
        const auto stats = manager.statistics();
        const auto s = manager.snapshot();
        const bool ok = stats.vadSkipCount == 2 && stats.chunkCount == 5 && models.encoder.predictions() - before == 3 &&
                        s.vadConsecutiveLowChunks == 0 && s.processedChunks == 3;
        // The checks run in the child, so their result leaves through the exit code that
        // EXPECT_EXIT inspects.
        std::exit(ok ? 0 : 1);
    };
    EXPECT_EXIT(gatedRun(), ::testing::ExitedWithCode(0), "");
}

TEST_F(NemotronMultilingualScripted, LoadingLogsTheSpeculativeChoiceAndAppliesPerModelComputeUnits) {
    ScriptedSet::writeFolder(dir / "lean", {"decoder_joint_argmax"});
    ScriptedSet::writeFolder(dir / "merged", {"decoder_joint"});
    ScriptedSet::writeFolder(dir / "speculative", {"decoder", "joint"}, "4");
    const std::string missing =
        "Smart-spec: assets missing (joint_noencproj_batched.mlpackage); falling back to legacy inner loop";
    struct Case {
        const char* folder;
        std::optional<std::string> speculative;
        AppLogger::Level level;
        std::string line;
    };
    // The lean set lacks the batched asset. Unset, this is logged at info; an explicit "1" logs
    // the same line as a warning. "FALSE" disables it. "off" does not prevent the enabled line
    // when the assets are present.
    const Case cases[] = {
        {"lean", std::nullopt, AppLogger::Level::info, missing},
        {"lean", "1", AppLogger::Level::warning, missing},
        {"lean", "FALSE", AppLogger::Level::info, "Smart-spec: explicitly disabled via SONAVERA_ENABLE_SMART_SPECULATIVE=FALSE"},
        {"speculative", "off", AppLogger::Level::info, "Smart-spec: enabled (default-on; assets present; K=4)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.folder) + " " + c.speculative.value_or("(unset)"));
        ScopedEnvironment env{{"SONAVERA_ENABLE_SMART_SPECULATIVE", c.speculative}};
        AppLogger::Capture capture;
        Manager manager;
        manager.loadModels(dir / c.folder);
        const auto lines = capture.lines();
        const auto found = std::find_if(lines.begin(), lines.end(), [&](const auto& l) { return l.message == c.line; });
        ASSERT_NE(found, lines.end());
        EXPECT_EQ(found->level, c.level);
    }
    // The fused-decoder key reaches the triple-fused model only.
    ScopedEnvironment env{{"SONAVERA_DECODERJOINT_CU", "CPU_ONLY"}};
    Manager lean;
    lean.loadModels(dir / "lean");
    // CPU_ONLY maps to cpuOnly for the argmax-fused model only. The encoder keeps
    // cpuAndNeuralEngine.
    EXPECT_EQ(lean.snapshot().decoderJointArgmax->configuration().computeUnits, host::ml::ComputeUnits::cpuOnly);
    EXPECT_EQ(lean.snapshot().encoder->configuration().computeUnits, host::ml::ComputeUnits::cpuAndNeuralEngine);
    Manager merged;
    merged.loadModels(dir / "merged");
    EXPECT_EQ(merged.snapshot().decoderJoint->configuration().computeUnits, host::ml::ComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(merged.snapshot().decoderJoint->configuration().allowLowPrecisionAccumulationOnGPU);
}

TEST_F(NemotronMultilingualScripted, LoadingRefusesMetadataItCannotStreamWith) {
    ScriptedSet::writeFolder(dir / "m", {"decoder_joint_argmax"});
    Manager manager;
    EXPECT_EQ(failureOf([&] { manager.loadModels(dir / "none"); }),
              "ASR processing failed: metadata.json not found at " + (dir / "none" / "metadata.json").string() +
                  ". The multilingual variant requires it for prompt_dictionary and lang_tag_token_ids.");
    // Each value is out of range: a zero chunk, ids beyond 32 bits, a total below the pre-encode
    // cache, and a zero dimension.
    const std::string bad[] = {R"({"chunk_mel_frames": 0})", R"({"blank_idx": 4294967296})",
                               R"({"default_prompt_id": -2147483649})", R"({"prompt_dictionary": {"en": 3000000000}})",
                               R"({"lang_tag_token_ids": [2147483648]})", R"({"total_mel_frames": 5, "pre_encode_cache": 9})",
                               R"({"cache_channel_shape": [1, 0, 4]})"};
    for (const auto& json : bad) {
        SCOPED_TRACE(json);
        writeFile(dir / "m" / "metadata.json", json);
        const auto message = failureOf([&] { manager.loadModels(dir / "m"); });
        EXPECT_TRUE(message.starts_with("ASR processing failed: ")) << message;
        // A refused load leaves the configuration at its defaults, not partly applied.
        EXPECT_EQ(manager.config(), Config());
    }
    // A prompt id of 2^31 does not fit 32 bits. Processing without loaded models is also refused.
    EXPECT_THROW(manager.setPromptId(std::int64_t{1} << 31), ASRError);
    EXPECT_THROW(manager.process(std::vector<float>(10)), ASRError);
}

TEST_F(NemotronMultilingualScripted, SharedSetsKeepOneDecodePathAndReportWhatIsMissing) {
    struct Case {
        const char* name;
        std::vector<std::string> decoders;
        std::string batchedK;
        bool metadata = true;
        bool tokenizer = true;
        std::string failure;
    };
    const std::string base = (dir / "").string();
    // Each case must fail with its exact message. A missing tokenizer only has to name the file.
    const Case cases[] = {
        {"no metadata", {"decoder_joint"}, "", false, true, "metadata.json not found at " + base + "no metadata/metadata.json."},
        {"decoder only", {"decoder"}, "", true, true,
         "No decode path in " + base + "decoder only: provide a fused decoder_joint (B1/B3) or both bare "
         "decoder.mlmodelc + joint.mlmodelc."},
        {"batched without joint", {"decoder_joint", "decoder"}, "4", true, true,
         "Smart-spec asset joint_noencproj_batched present but bare decoder/joint missing \u2014 K=4 needs both. Either "
         "add them or remove the smart-spec asset."},
        {"no tokenizer", {"decoder_joint"}, "", true, false, "tokenizer.json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSet::writeFolder(dir / c.name, c.decoders, c.batchedK, c.metadata, c.tokenizer);
        const int loadsBefore = models.preprocessor.loads();
        const auto message = failureOf([&] { Manager::preloadShared(dir / c.name); });
        if (c.failure == "tokenizer.json") {
            EXPECT_NE(message.find("tokenizer.json"), std::string::npos) << message;
        } else {
            EXPECT_EQ(message, "ASR processing failed: " + c.failure);
        }
        // The preprocessor loads once whenever metadata is present, before the decode path is
        // checked; without metadata nothing loads.
        EXPECT_EQ(models.preprocessor.loads() - loadsBefore, c.metadata ? 1 : 0);
    }
    fs::remove_all(dir / "decoder only" / "preprocessor.mlmodelc");
    EXPECT_EQ(failureOf([&] { Manager::preloadShared(dir / "decoder only"); }),
              "ASR processing failed: Neither preprocessor.mlmodelc nor preprocessor.mlpackage found in " + base +
                  "decoder only");

    // Only the first fused model is taken; a lean set says so.
    ScriptedSet::writeFolder(dir / "lean", {"decoder_joint_argmax", "decoder_joint"});
    AppLogger::Capture capture;
    const auto lean = Manager::preloadShared(dir / "lean");
    EXPECT_TRUE(lean.decoderJointArgmax);
    EXPECT_FALSE(lean.decoderJoint || lean.decoder || lean.joint);
    const auto lines = capture.messages("NemotronMultilingualStreaming");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Lean B1 ship: bare decoder/joint omitted; using fused decode path only."),
              lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Loaded shared decoder_joint_argmax.mlmodelc"), lines.end());
    // Without overrides the set's configuration is cpuAndNeuralEngine with low-precision
    // accumulation allowed.
    EXPECT_EQ(lean.mlConfiguration.computeUnits, host::ml::ComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(lean.mlConfiguration.allowLowPrecisionAccumulationOnGPU);

    // The batched joint alone may run elsewhere; the set keeps the base configuration.
    ScopedEnvironment env{{"SONAVERA_JOINT_BATCHED_CU", "cpu_and_gpu"}};
    ScriptedSet::writeFolder(dir / "speculative", {"decoder", "joint"}, "4");
    const auto speculative = Manager::preloadShared(dir / "speculative");
    // The override reaches the batched joint alone. The decoder and the set's base configuration
    // keep cpuAndNeuralEngine.
    EXPECT_EQ(speculative.jointNoEncProjBatched->configuration().computeUnits, host::ml::ComputeUnits::cpuAndGPU);
    EXPECT_EQ(speculative.decoder->configuration().computeUnits, host::ml::ComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(speculative.mlConfiguration.computeUnits, host::ml::ComputeUnits::cpuAndNeuralEngine);
}

TEST_F(NemotronMultilingualScripted, TakingASetReplacesModelsButKeepsTheStream) {
    ScriptedSet::writeFolder(dir / "lean", {"decoder_joint_argmax"});
    ScriptedSet::writeFolder(dir / "full", {"decoder", "joint"}, "4");
    const auto lean = Manager::preloadShared(dir / "lean");
    const auto full = Manager::preloadShared(dir / "full");
    Manager manager;
    manager.loadFromShared(full);
    EXPECT_EQ(manager.snapshot().jointNoEncProjBatchedK, 4);
    // 4000 samples make one 3200-sample chunk plus 800 buffered.
    manager.process(std::vector<float>(4000, 0.5f));
    AppLogger::Capture capture;
    manager.loadFromShared(lean);
    const auto s = manager.snapshot();
    EXPECT_FALSE(s.decoder || s.joint || s.jointNoEncProjBatched);
    // Options are rebuilt for the new models only. The buffered samples, chunk count and last
    // token survive the swap, and a single initialisation line is logged.
    EXPECT_EQ(s.modelsWithOptions, (std::set<std::string>{"decoderJointArgmax", "encoder"}));
    EXPECT_EQ(s.jointNoEncProjBatchedK, 4);  // kept: the lean set has no batched joint
    EXPECT_EQ(s.bufferedSamples, 800u);
    EXPECT_EQ(s.processedChunks, 1);
    EXPECT_EQ(s.lastToken, 8);
    EXPECT_EQ(capture.messages("NemotronMultilingualStreaming"),
              std::vector<std::string>{"Nemotron multilingual manager initialized from shared models (200ms chunks)."});
}

// --- Variant download ----------------------------------------------------------------------------

TEST(NemotronMultilingualDownload, LanguageFamiliesChooseTheVariantFolder) {
    // Codes and names of the "latin" family map there regardless of case and region. Others,
    // "german", and the empty string map to "multilingual".
    for (const char* code : {"EN-US", "english", "pt-BR", "Deutsch", "it", "fr-CA", "es"})
        EXPECT_EQ(Manager::languageDirectory(code), "latin") << code;
    for (const char* code : {"ja", "zh", "german", ""}) EXPECT_EQ(Manager::languageDirectory(code), "multilingual") << code;
}

class NemotronMultilingualHub : public ::testing::Test {
protected:
    // The registry points at the fake hub and both data and cache homes point inside the temporary
    // root. Token variables are cleared so requests do not depend on the environment.
    void SetUp() override {
        env.set("REGISTRY_URL", hub.base());
        env.set("XDG_DATA_HOME", (root / "data").string());
        env.set("XDG_CACHE_HOME", (root / "cache").string());
        for (const char* name : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN"}) env.unset(name);
        // The offline flag is process-wide, so it is cleared here and again in TearDown to keep
        // one test's setting out of the next.
        DownloadUtils::setEnforceOffline(false);
        const std::string repository = Repo(Repo::nemotronMultilingual).remotePath();
        // Only latin/560ms is complete. It also carries a package beside the compiled model, and
        // 1120ms holds just metadata.
        hub.addFile(repository, "latin/560ms/metadata.json", "{}");
        hub.addFile(repository, "latin/560ms/tokenizer.json", "{}");
        hub.addFile(repository, "latin/560ms/encoder.mlmodelc/coremldata.bin", "compiled");
        hub.addFile(repository, "latin/560ms/encoder.mlpackage/model.json", "package");
        hub.addFile(repository, "latin/1120ms/metadata.json", "{}");
    }
    void TearDown() override { DownloadUtils::setEnforceOffline(false); }

    test::FakeHub hub;
    ScopedEnvironment env;
    TempDirectory root;
};

TEST_F(NemotronMultilingualHub, AVariantIsFetchedWithoutPackagesAndThenServedFromTheCache) {
    const fs::path expected = root / "data" / "Sonavera" / "Models" / "nemotron-multilingual" / "latin" / "560ms";
    std::vector<double> fractions;
    // "fr-CA" selects latin/560ms under the data home. The compiled model arrives, the package and
    // the other duration do not, and progress is reported.
    const auto folder = Manager::downloadVariant("fr-CA", 560, std::nullopt,
                                                 [&](const DownloadUtils::DownloadProgress& p) { fractions.push_back(p.fractionCompleted); });
    EXPECT_EQ(folder, expected);
    EXPECT_TRUE(fs::exists(folder / "metadata.json"));
    EXPECT_TRUE(fs::exists(folder / "encoder.mlmodelc" / "coremldata.bin"));
    EXPECT_FALSE(fs::exists(folder / "encoder.mlpackage"));
    EXPECT_FALSE(fs::exists(folder.parent_path() / "1120ms"));
    EXPECT_FALSE(fractions.empty());

    hub.clearRequests();
    fractions.clear();
    AppLogger::Capture capture;
    // A second language of the same family finds the cached folder. It makes no request, reports
    // no progress and logs one line.
    EXPECT_EQ(Manager::downloadVariant("en", 560, std::nullopt,
                                       [&](const DownloadUtils::DownloadProgress& p) { fractions.push_back(p.fractionCompleted); }),
              expected);
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_TRUE(fractions.empty());
    EXPECT_EQ(capture.messages("NemotronMultilingualStreaming"),
              std::vector<std::string>{"Using cached multilingual variant at " + expected.string()});

    const fs::path base = root / "elsewhere";
    // An explicit base replaces the data home as the root of the variant path.
    EXPECT_EQ(Manager::downloadVariant("pt", 1120, base), base / "nemotron-multilingual" / "latin" / "1120ms");
}

TEST_F(NemotronMultilingualHub, OfflineAMissingVariantFailsAndCreatesNothing) {
    DownloadUtils::setEnforceOffline(true);
    // Offline, a variant absent from disk fails with OfflineError. It leaves no metadata behind,
    // and the combined download-and-preload fails the same way.
    EXPECT_THROW(Manager::downloadVariant("ja", 560, root / "base"), OfflineError);
    EXPECT_FALSE(fs::exists(root / "base" / "nemotron-multilingual" / "multilingual" / "560ms" / "metadata.json"));
    EXPECT_THROW(Manager::downloadAndPreloadShared("ja", 560, root / "base"), OfflineError);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace sonavera
