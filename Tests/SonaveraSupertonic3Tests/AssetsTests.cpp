// Errors, configuration, vector-estimator options, voices and voice-style documents.

#include "Sonavera/TTS/Supertonic3/Assets/Supertonic3Config.hpp"
#include "Sonavera/TTS/Supertonic3/Assets/Supertonic3Voice.hpp"
#include "Sonavera/TTS/Supertonic3/Supertonic3Constants.hpp"
#include "Sonavera/TTS/Supertonic3/Supertonic3Error.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {
namespace KESTOVY_UNITY_ID {

using namespace sonavera;
using E = Supertonic3Error;

// Each factory's what() text is pinned exactly. textTooLong formats a negative count as given, and
// unsupportedLanguage lists every available code.
TEST(Supertonic3Error, DescriptionsAreExact) {
    const struct {
        E error;
        const char* text;
    } cases[] = {
        {E::modelFileNotFound("TextEncoder.mlmodelc"), "Supertonic3 model file not found: TextEncoder.mlmodelc"},
        {E::corruptedModel("Vocoder.mlmodelc", "bad header"),
         "Supertonic3 model appears corrupted: Vocoder.mlmodelc (bad header)"},
        {E::downloadFailed("offline"), "Supertonic3 download failed: offline"},
        {E::unsupportedLanguage("xx"),
         "Supertonic3 unsupported language 'xx'. Available: en, ko, ja, ar, bg, cs, da, de, el, es, et, fi, fr, hi, hr, "
         "hu, id, it, lt, lv, nl, pl, pt, ro, ru, sk, sl, sv, tr, uk, vi, na"},
        {E::voiceStyleLoadFailed("/v/F1.json", "gone"), "Supertonic3 voice style load failed at /v/F1.json: gone"},
        {E::voiceStyleShapeMismatch("style_ttl", {1, 50, 256}, {1, 50, 128}),
         "Supertonic3 voice style style_ttl shape mismatch: expected [1, 50, 256], got [1, 50, 128]"},
        {E::unicodeIndexerLoadFailed("eof"), "Supertonic3 unicode_indexer.json load failed: eof"},
        {E::configLoadFailed("eof"), "Supertonic3 tts.json load failed: eof"},
        {E::textTooLong(-120, 110), "Supertonic3 input chunk has -120 chars; max chunk length is 110."},
        {E::inferenceFailed("vocoder", "boom"), "Supertonic3 vocoder inference failed: boom"},
        {E::invalidTensorShape("tensor", "[1, 128]", "len=3"),
         "Supertonic3 tensor tensor shape mismatch: expected [1, 128], got len=3"},
        {E::notInitialized(), "Supertonic3 manager has not been initialized. Call initialize() first."},
        {E::emptyText(), "Supertonic3 received empty text after normalization."},
    };
    for (const auto& c : cases) EXPECT_STREQ(c.error.what(), c.text);
}

TEST(Supertonic3Constants, LanguagesAndChunkLimits) {
    // Language codes are matched case-sensitively.
    EXPECT_TRUE(Supertonic3Constants::isAvailableLanguage("na"));
    EXPECT_FALSE(Supertonic3Constants::isAvailableLanguage("EN"));
    const struct {
        const char* language;
        int limit;
    } limits[] = {{"ko", 90}, {"ja", 90}, {"KO", 110}, {"JA", 110}, {"en", 110}, {"zz", 110}};
    for (const auto& l : limits) EXPECT_EQ(Supertonic3Constants::maxChunkLength(l.language), l.limit) << l.language;
}

TEST(Supertonic3Config, DecodesEveryRequiredKeyAndRefusesTheRest) {
    // Extra keys at both levels ("extra", "other") are ignored, not rejected.
    const auto config = Supertonic3Config::fromJSON(
        R"({"ae": {"sample_rate": 24000, "base_chunk_size": 256, "extra": true},
            "ttl": {"chunk_compress_factor": 4, "latent_dim": 32}, "other": [1]})");
    EXPECT_EQ(config.ae.sampleRate, 24000);
    EXPECT_EQ(config.ae.baseChunkSize, 256);
    EXPECT_EQ(config.ttl.chunkCompressFactor, 4);
    EXPECT_EQ(config.ttl.latentDim, 32);
    // Going through toJSON and back gives an equal config.
    EXPECT_EQ(Supertonic3Config::fromJSON(config.toJSON()), config);
    EXPECT_EQ(Supertonic3Config::defaults().ae.sampleRate, 44100);
    // The defaults multiply to 144, the latent channel count that the inference tests expect.
    EXPECT_EQ(Supertonic3Config::defaults().ttl.latentDim * Supertonic3Config::defaults().ttl.chunkCompressFactor, 144);

    // Each input is refused for a different reason. They are, in order: latent_dim missing, a
    // non-integer number, a number written as a string, a zero chunk size, a negative rate, an
    // int64-maximum chunk size, and truncated JSON.
    for (const char* bad : {
             R"({"ae": {"sample_rate": 24000, "base_chunk_size": 256}, "ttl": {"chunk_compress_factor": 4}})",
             R"({"ae": {"sample_rate": 24000.5, "base_chunk_size": 256}, "ttl": {"chunk_compress_factor": 4, "latent_dim": 1}})",
             R"({"ae": {"sample_rate": "24000", "base_chunk_size": 256}, "ttl": {"chunk_compress_factor": 4, "latent_dim": 1}})",
             R"({"ae": {"sample_rate": 24000, "base_chunk_size": 0}, "ttl": {"chunk_compress_factor": 4, "latent_dim": 1}})",
             R"({"ae": {"sample_rate": -1, "base_chunk_size": 1}, "ttl": {"chunk_compress_factor": 4, "latent_dim": 1}})",
             R"({"ae": {"sample_rate": 1, "base_chunk_size": 9223372036854775807}, "ttl": {"chunk_compress_factor": 4, "latent_dim": 1}})",
             R"({"ae": {)",
         }) {
        EXPECT_ANY_THROW(Supertonic3Config::fromJSON(bad)) << bad;
    }
}

// Dynamic options name a "dyn-" variant and one unbucketed file. Bucketed options name an "ane-"
// variant and the file for the requested length, here L256. fp16Dynamic needs no variant and uses
// the base model.
TEST(Supertonic3VectorEstimator, VariantsFilesAndEquality) {
    using VE = Supertonic3VectorEstimator;
    using Q = Supertonic3Quantization;
    const struct {
        VE option;
        std::optional<std::string> variant;
        std::string file;
    } cases[] = {
        {VE::dynamic(Q::int8), "dyn-int8", "VectorEstimatorVariants/VectorEstimator_int8.mlmodelc"},
        {VE::aneBucketed(Q::int6), "ane-int6", "VectorEstimatorVariants/VectorEstimator_L256_int6.mlmodelc"},
        {VE::fp16Dynamic(), std::nullopt, "VectorEstimator.mlmodelc"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.option.downloadVariant(), c.variant);
        EXPECT_EQ(c.option.modelFile(256), c.file);
    }
    EXPECT_EQ(VE::defaultOption(), VE::fp16Dynamic());
    // Equality compares both the kind and the quantization.
    EXPECT_NE(VE::dynamic(Q::int8), VE::aneBucketed(Q::int8));
    EXPECT_NE(VE::dynamic(Q::int8), VE::dynamic(Q::int4));
    EXPECT_EQ(Q::fromRawValue("int4"), Q::int4);
    // Quantization raw values are case-sensitive.
    EXPECT_EQ(Q::fromRawValue("INT4"), std::nullopt);
}

TEST(Supertonic3Voice, NamesAndFiles) {
    // fromName ignores case, but fromRawValue needs the exact upper-case raw value such as "F5".
    EXPECT_EQ(Supertonic3Voice::fromName("f5"), Supertonic3Voice::f5);
    EXPECT_EQ(Supertonic3Voice::fromName("M3"), Supertonic3Voice::m3);
    EXPECT_EQ(Supertonic3Voice::fromRawValue("f5"), std::nullopt);
    // There are five voices per letter, so "F6" is not a voice.
    EXPECT_EQ(Supertonic3Voice::fromName("F6"), std::nullopt);
    EXPECT_EQ(Supertonic3Voice::defaultVoice(), Supertonic3Voice::m1);
    EXPECT_EQ(Supertonic3Voice(Supertonic3Voice::m5).fileName(), "voice_styles/M5.json");
    EXPECT_EQ(Supertonic3Voice::allCases().front().rawValue(), "F1");
}

namespace {

using nlohmann::json;

// A component whose values count 0, 1, 2, ... in `rows` rows of `width`.
json component(std::vector<std::int64_t> dims, int rows, int width) {
    json data = json::array();
    float next = 0;
    json plane = json::array();
    // Values count up across rows of one plane. Nesting 50×256 or 1×12800 changes the grouping but
    // not the flattened order.
    for (int r = 0; r < rows; ++r) {
        json row = json::array();
        for (int i = 0; i < width; ++i) row.push_back(next++);
        plane.push_back(row);
    }
    data.push_back(plane);
    return {{"data", data}, {"dims", dims}, {"type", "float32"}};
}

// The defaults have the expected shapes: 12800 values for style_ttl and 128 for style_dp. The
// extra "note" key must be ignored.
json document(json ttl = component({1, 50, 256}, 50, 256), json dp = component({1, 8, 16}, 8, 16)) {
    return {{"style_ttl", std::move(ttl)}, {"style_dp", std::move(dp)}, {"note", "extra keys are ignored"}};
}

// Each test writes its documents into its own temporary directory.
class Supertonic3VoiceStyleLoad : public ::testing::Test {
protected:
    std::filesystem::path write(const std::string& name, const std::string& contents) {
        const auto file = temp.path() / name;
        kestovy::test::writeFile(file, contents);
        return file;
    }
    kestovy::test::TempDirectory temp;
};

}  // namespace

TEST_F(Supertonic3VoiceStyleLoad, FlattensInDocumentOrderWhateverTheGrouping) {
    const auto style = Supertonic3VoiceStyle::load(write("my.voice.json", document().dump()));
    // The name is the file name without ".json"; the inner dot is kept.
    EXPECT_EQ(style.name, "my.voice");
    EXPECT_EQ(style.ttlDims, (std::vector<std::int64_t>{1, 50, 256}));
    EXPECT_EQ(style.dpDims, (std::vector<std::int64_t>{1, 8, 16}));
    // 1×50×256 = 12800 values, the last counting up to 12799.
    ASSERT_EQ(style.ttlValues.size(), 12800u);
    EXPECT_EQ(style.ttlValues[12799], 12799.0f);
    EXPECT_EQ(style.dpValues[127], 127.0f);

    const auto single = Supertonic3VoiceStyle::load(write("single.json", document(component({1, 50, 256}, 1, 12800)).dump()));
    EXPECT_EQ(single.ttlValues, style.ttlValues);

    // The values are not counted here: inference refuses a short style later.
    const auto shortStyle = Supertonic3VoiceStyle::load(write("short.json", document(component({1, 50, 256}, 1, 12799)).dump()));
    EXPECT_EQ(shortStyle.ttlValues.size(), 12799u);
}

// Shape errors keep their own exact description, without the path. Decode errors are wrapped as
// voiceStyleLoadFailed with the path as a prefix.
TEST_F(Supertonic3VoiceStyleLoad, RefusesWrongShapesAndUndecodableDocuments) {
    json noType = document();
    // With "type" removed from style_dp, decoding fails.
    noType["style_dp"].erase("type");
    const struct {
        const char* name;
        std::string contents;
        std::string expected;  // the description, or its start after the path
    } cases[] = {
        {"narrow", document(component({1, 50, 128}, 50, 128)).dump(),
         "Supertonic3 voice style style_ttl shape mismatch: expected [1, 50, 256], got [1, 50, 128]"},
        {"two dims", document(component({50, 256}, 50, 256)).dump(),
         "Supertonic3 voice style style_ttl shape mismatch: expected [1, 50, 256], got [50, 256]"},
        {"both wrong", document(component({1, 50, 128}, 1, 1), component({1, 8, 15}, 1, 1)).dump(),
         "Supertonic3 voice style style_ttl shape mismatch: expected [1, 50, 256], got [1, 50, 128]"},
        {"dp wrong", document(component({1, 50, 256}, 1, 1), component({8, 16}, 1, 1)).dump(),
         "Supertonic3 voice style style_dp shape mismatch: expected [1, 8, 16], got [8, 16]"},
        {"no type", noType.dump(), "decode: "},
        {"two levels", R"({"style_ttl": {"data": [[1]], "dims": [1, 50, 256], "type": "f"}, "style_dp": {}})", "decode: "},
        {"float overflow", document(component({1, 50, 256}, 1, 1), json{{"data", {{{1e39}}}}, {"dims", {1, 8, 16}}, {"type", "f"}}).dump(),
         "decode: "},
        {"not json", "{", "decode: "},
    };
    for (const auto& c : cases) {
        const auto file = write(std::string(c.name) + ".json", c.contents);
        try {
            Supertonic3VoiceStyle::load(file);
            ADD_FAILURE() << c.name << " loaded";
        } catch (const Supertonic3Error& e) {
            const std::string prefix = "Supertonic3 voice style load failed at " + file.string() + ": ";
            const std::string text = e.what();
            // Decode messages carry library text after "decode: ", so only their start is
            // compared.
            if (c.expected.starts_with("decode")) {
                EXPECT_TRUE(text.starts_with(prefix + c.expected)) << c.name << ": " << text;
            } else {
                EXPECT_EQ(text, c.expected) << c.name;
            }
        }
    }
    // A missing file is also reported as voiceStyleLoadFailed, with its path in the message.
    try {
        Supertonic3VoiceStyle::load(temp.path() / "missing.json");
        ADD_FAILURE() << "a missing file loaded";
    } catch (const Supertonic3Error& e) {
        EXPECT_EQ(e.code(), Supertonic3Error::Code::voiceStyleLoadFailed);
        EXPECT_NE(std::string(e.what()).find((temp.path() / "missing.json").string()), std::string::npos);
    }
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
