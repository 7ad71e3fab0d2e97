/*
 * Tests for the PocketTTS language list and error messages, for loading the constants folder of a
 * language pack, and for loading a voice's attention-cache snapshot from a safetensors file. A
 * fixture writes a fresh pack into a temporary directory and turns the loader's thrown LoadError
 * into a return value. The tests then check that error's case, its text and its expected and
 * actual numbers. The last tests feed hostile files: a huge member name, a sparse file with a huge
 * claimed header, and FIFOs. They confirm the loader fails fast and reads little.
 */
#include "Sonavera/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.hpp"
#include "Sonavera/TTS/PocketTTS/PocketTtsConstants.hpp"

#include "PocketTtsFixtures.hpp"
#include "Host/FileSystem/FileSystem.hpp"
#include "Support/HostileFiles.hpp"
#include "Sonavera/Shared/AppLogger.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

namespace {
namespace KESTOVY_UNITY_ID {

namespace fs = std::filesystem;
using namespace sonavera;
using namespace pockettts::test;
using nlohmann::json;
using LoadError = PocketTtsConstantsLoader::LoadError;

// Raw values must match exactly: a different case, a missing suffix or an empty string all fail.
TEST(PocketTtsVocabulary, LanguagesErrorsAndConstants) {
    EXPECT_EQ(PocketTtsLanguage::fromRawValue("french_24l"), PocketTtsLanguage(PocketTtsLanguage::french24L));
    for (const char* text : {"English", "french", "french_24L", ""}) {
        EXPECT_FALSE(PocketTtsLanguage::fromRawValue(text)) << text;
    }
    int large = 0;
    for (const PocketTtsLanguage language : PocketTtsLanguage::allCases()) {
        EXPECT_EQ(PocketTtsLanguage::fromRawValue(language.rawValue()), language);
        // Exactly the languages whose raw value ends in "_24l" use 24 transformer layers; all
        // others use 6.
        const bool is24 = language.rawValue().ends_with("_24l");
        EXPECT_EQ(language.transformerLayers(), is24 ? 24 : 6) << language.rawValue();
        large += is24 ? 1 : 0;
    }
    // The list holds five 24-layer languages.
    EXPECT_EQ(large, 5);
    EXPECT_EQ(PocketTtsLanguage(PocketTtsLanguage::portuguese24L).repoSubdirectory(), "v2.1/portuguese_24l");

    // modelNotFound puts its argument between "Model" and "not found", so a sentence passed in is
    // wrapped as it stands.
    EXPECT_STREQ(PocketTTSError::modelNotFound("PocketTTS model not initialized").what(),
                 "Model PocketTTS model not initialized not found");
    EXPECT_STREQ(PocketTTSError::processingFailed("").what(), "Processing failed: ");
    EXPECT_STREQ(PocketTTSError::downloadFailed("x").what(), "Download failed: x");
    EXPECT_STREQ(PocketTTSError::corruptedModel("m").what(), "Model m is corrupted");
    // The constant is the float 0.7f, which is not exactly equal to the double 0.7.
    EXPECT_NE(static_cast<double>(PocketTtsConstants::temperature), 0.7);
    EXPECT_EQ(PocketTtsConstants::temperature, 0.7f);
}

// Each test gets its own temporary pack, and the constants live in its constants_bin folder.
class PocketTtsConstantsFiles : public testing::Test {
protected:
    fs::path folder() const { return pack.path() / "constants_bin"; }
    // Returns the error that load throws. If load succeeds, the test is marked failed and a
    // placeholder error is returned so the caller's checks can still run.
    LoadError loadFailure() const {
        try {
            PocketTtsConstantsLoader::load(pack.path());
        } catch (const LoadError& error) {
            return error;
        }
        ADD_FAILURE() << "the constants loaded";
        return LoadError::malformed("");
    }
    kestovy::test::TempDirectory pack;
};

// writeConstants with 2 builds a two-row embedding table, so row 1 starts at index 1024 and holds
// 1.0.
TEST_F(PocketTtsConstantsFiles, LoadsTheBundleAndChecksEachFilesSize) {
    writeConstants(pack.path(), 2);
    const auto bundle = PocketTtsConstantsLoader::load(pack.path());
    EXPECT_EQ(bundle.bosEmbedding, std::vector<float>(32, 0.5f));
    ASSERT_EQ(bundle.textEmbedTable.size(), 2048u);
    EXPECT_EQ(bundle.textEmbedTable[1024], 1.0f);
    // The character tokenizer encodes "a" as a word mark plus one character.
    EXPECT_EQ(bundle.tokenizer.encode("a").size(), 2u);
    EXPECT_EQ(bundle.bosBeforeVoice, std::vector<float>(1024, 0.25f));

    struct Case {
        const char* file;
        std::size_t bytes;
        std::int64_t expected;  // 0: loads
        std::int64_t actual;
    };
    // Sizes count whole floats, rounding down. 131 bytes is still 32 floats, and 4097 or 4099
    // bytes is 1024. The text table must be a nonzero whole number of 1024-float rows, so 0, 3 and
    // 4100 bytes fail with 1024 as expected.
    const std::vector<Case> cases = {
        {"bos_emb.bin", 128, 0, 0},          {"bos_emb.bin", 131, 0, 0},
        {"bos_emb.bin", 127, 32, 31},        {"bos_emb.bin", 132, 32, 33},
        {"text_embed_table.bin", 0, 1024, 0}, {"text_embed_table.bin", 3, 1024, 0},
        {"text_embed_table.bin", 4097, 0, 0}, {"text_embed_table.bin", 4100, 1024, 1025},
        {"bos_before_voice.bin", 4099, 0, 0}, {"bos_before_voice.bin", 4100, 1024, 1025},
    };
    for (const Case& c : cases) {
        // The whole pack is rewritten on each pass, so only the one file under test is wrong.
        writeConstants(pack.path(), 1);
        writeBytes(folder() / c.file, std::string(c.bytes, '\0'));
        if (c.expected == 0) {
            EXPECT_NO_THROW(PocketTtsConstantsLoader::load(pack.path())) << c.file << " " << c.bytes;
            continue;
        }
        const LoadError error = loadFailure();
        EXPECT_EQ(error.errorCase(), LoadError::Case::invalidSize) << c.file;
        // The error text names the file without its ".bin" extension.
        EXPECT_EQ(error.text() + ".bin", c.file);
        EXPECT_EQ(error.expected(), c.expected) << c.file << " " << c.bytes;
        EXPECT_EQ(error.actual(), c.actual) << c.file << " " << c.bytes;
    }
}

// Leaving out bos_before_voice.bin still loads, but the optional field stays empty and a warning
// is logged.
TEST_F(PocketTtsConstantsFiles, MissingFilesAndABadTokenizerFail) {
    writeConstants(pack.path(), 1, false);
    AppLogger::Capture capture;
    EXPECT_FALSE(PocketTtsConstantsLoader::load(pack.path()).bosBeforeVoice);
    EXPECT_EQ(capture.messages("PocketTtsConstantsLoader").front(),
              "PocketTTS constants_bin/bos_before_voice.bin not present; cloned-voice v1 prefill will fail until the "
              "language pack is updated");

    // A malformed tokenizer.model fails as tokenizerLoadFailed, with the parser's message as the
    // text.
    writeBytes(folder() / "tokenizer.model", "\x0a\x05" "ab");
    LoadError error = loadFailure();
    EXPECT_EQ(error.errorCase(), LoadError::Case::tokenizerLoadFailed);
    EXPECT_EQ(error.text(), "The operation couldn\u2019t be completed. (SentencePieceProto.ParseError error 1.)");

    // The files are not restored between passes, so missing files pile up. Since each pass names
    // only the newest one, the loader must check bos_emb before text_embed_table and
    // text_embed_table before the tokenizer.
    for (const auto& [file, text] : std::vector<std::pair<std::string, std::string>>{
             {"tokenizer.model", "tokenizer.model"}, {"text_embed_table.bin", "text_embed_table"},
             {"bos_emb.bin", "bos_emb"}}) {
        fs::remove(folder() / file);
        error = loadFailure();
        EXPECT_EQ(error.errorCase(), LoadError::Case::fileNotFound);
        EXPECT_EQ(error.text(), text);
    }
}

class PocketTtsVoiceFiles : public PocketTtsConstantsFiles {
protected:
    // Writes the bytes as the voice "v" and returns the resulting LoadError, or records a failure
    // if it loads.
    LoadError voiceFailure(const std::string& bytes) {
        writeBytes(folder() / "v.safetensors", bytes);
        try {
            PocketTtsConstantsLoader::loadVoice("v", pack.path());
        } catch (const LoadError& error) {
            return error;
        }
        ADD_FAILURE() << "the voice loaded";
        return LoadError::malformed("");
    }
};

// The voice file has 2 layers and a sequence length of 3, so each layer's cache holds 2*3*16*64
// floats.
TEST_F(PocketTtsVoiceFiles, LoadsCacheSnapshotsUnderASanitizedName) {
    writeBytes(folder() / "alba.safetensors", voiceFile(2, 3));
    AppLogger::Capture capture;
    // Dots and slashes are stripped from the requested name, so "../al/ba." reads
    // alba.safetensors.
    const PocketTtsVoiceData voice = PocketTtsConstantsLoader::loadVoice("../al/ba.", pack.path());
    // A cache-snapshot voice carries no audio prompt, and its prompt length is 0.
    EXPECT_TRUE(voice.audioPrompt.empty());
    EXPECT_EQ(voice.promptLength, 0);
    ASSERT_TRUE(voice.cacheSnapshot);
    EXPECT_EQ(voice.cacheSnapshot->cacheSeqLen, 3);
    ASSERT_EQ(voice.cacheSnapshot->layers.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        const auto& layer = voice.cacheSnapshot->layers[i];
        ASSERT_EQ(layer.cache.size(), 2u * 3 * 16 * 64);
        EXPECT_EQ(layer.offset, 10 + static_cast<std::int64_t>(i));
        EXPECT_EQ(layer.cache[0], 1000.0f * static_cast<float>(i));
        EXPECT_EQ(layer.cache[1999], 1000.0f * static_cast<float>(i) + 999.0f);
    }
    EXPECT_EQ(capture.messages("PocketTtsConstantsLoader").back(),
              "Loaded PocketTTS voice 'alba' from safetensors (2 layers, seq=3)");

    // "./.." is left with no name after stripping and is refused. A name with no file reports the
    // file name it looked for.
    for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
             {"./..", "invalid voice name: ./.."}, {"marius", "marius.safetensors"}}) {
        try {
            PocketTtsConstantsLoader::loadVoice(name, pack.path());
            ADD_FAILURE() << name;
        } catch (const LoadError& error) {
            EXPECT_EQ(error.errorCase(), LoadError::Case::fileNotFound);
            EXPECT_EQ(error.text(), text);
        }
    }
}

TEST_F(PocketTtsVoiceFiles, RefusesBadHeadersTensorsAndLayouts) {
    // One layer's tensors: an F32 cache of 2*1*1*16*64 floats fills bytes 0 to 8192, and an I64
    // offset fills 8192 to 8200 of the 8200-byte data.
    const json cache = {{"dtype", "F32"}, {"shape", {2, 1, 1, 16, 64}}, {"data_offsets", {0, 8192}}};
    const json offset = {{"dtype", "I64"}, {"shape", {1}}, {"data_offsets", {8192, 8200}}};
    const std::string data(8200, '\0');
    // Builds a header with a cache entry for each index in the first list and an offset entry for
    // each index in the second.
    const auto layers = [&](std::vector<int> cacheIndices, std::vector<int> offsetIndices) {
        json header = json::object();
        for (const int i : cacheIndices) header["transformer.layers." + std::to_string(i) + ".self_attn/cache"] = cache;
        for (const int i : offsetIndices) header["transformer.layers." + std::to_string(i) + ".self_attn/offset"] = offset;
        return header;
    };
    // Builds a valid one-layer file, then overwrites one header entry with the given value.
    const auto with = [&](const std::string& key, json value) {
        json header = layers({0}, {0});
        header[key] = std::move(value);
        return safetensors(header, data);
    };
    std::string hugeHeader(16, '\0');
    hugeHeader[7] = '\x80';  // 2^63
    // A header length of 9 after the 8-byte length prefix needs 17 bytes, but the file holds only
    // 16.
    std::string overflow(16, '\0');
    overflow[0] = 9;

    struct Case {
        const char* what;
        std::string bytes;
        LoadError::Case errorCase;
        std::string text;
        std::int64_t expected = 0;
        std::int64_t actual = 0;
    };
    const std::string cacheKey = "transformer.layers.0.self_attn/cache";
    const std::string offsetKey = "transformer.layers.0.self_attn/offset";
    // Shapes and offsets must be JSON integers. Spans must not run backward, start below zero or
    // run past the data. Cache and offset layer indices must match and run without gaps. A
    // tensor's byte span must equal its shape times its element size: 8192 for the cache and 8 for
    // the offset.
    const std::vector<Case> cases = {
        {"7 bytes", std::string(7, '\0'), LoadError::Case::invalidSize, "v.safetensors: too small", 8, 7},
        {"2^63 header", hugeHeader, LoadError::Case::invalidSize,
         "v.safetensors: header length 9223372036854775808 exceeds Int.max", INT64_MAX, 16},
        {"header overflow", overflow, LoadError::Case::invalidSize, "v.safetensors: header overflow", 16, 9},
        {"header array", safetensors(json::array(), ""), LoadError::Case::malformed,
         "v.safetensors: header is not a JSON object"},
        {"no offsets", with(cacheKey, {{"dtype", "F32"}, {"shape", {1}}}), LoadError::Case::malformed,
         "v.safetensors: malformed entry '" + cacheKey + "'"},
        {"text in shape", with(cacheKey, {{"dtype", "F32"}, {"shape", {2, "1"}}, {"data_offsets", {0, 8}}}),
         LoadError::Case::malformed, "v.safetensors: bad shape for '" + cacheKey + "'"},
        {"fractional shape", with(cacheKey, {{"dtype", "F32"}, {"shape", {2.5}}, {"data_offsets", {0, 8}}}),
         LoadError::Case::malformed, "v.safetensors: bad shape for '" + cacheKey + "'"},
        {"text offset", with(cacheKey, {{"dtype", "F32"}, {"shape", {2}}, {"data_offsets", {0, "8"}}}),
         LoadError::Case::malformed, "v.safetensors: bad offsets for '" + cacheKey + "'"},
        {"negative span", with(cacheKey, {{"dtype", "F32"}, {"shape", {2}}, {"data_offsets", {16, 8}}}),
         LoadError::Case::invalidSize, "v.safetensors: negative span for '" + cacheKey + "'", 16, 8},
        {"negative begin", with(cacheKey, {{"dtype", "F32"}, {"shape", {2}}, {"data_offsets", {-8, 0}}}),
         LoadError::Case::invalidSize, "v.safetensors: negative offset for '" + cacheKey + "'", 0, -8},
        {"past the end", with(cacheKey, {{"dtype", "F32"}, {"shape", {2}}, {"data_offsets", {0, 8201}}}),
         LoadError::Case::invalidSize, "v.safetensors: tensor '" + cacheKey + "' overflows file"},
        {"no caches", safetensors(json{{"other", offset}}, data), LoadError::Case::invalidSize,
         "v.safetensors: no transformer.layers.*.self_attn/cache entries", 1, 0},
        {"indices differ", safetensors(layers({0, 1}, {0}), data), LoadError::Case::malformed,
         "v.safetensors: cache/offset layer indices differ (caches: [0, 1], offsets: [0])"},
        {"gap", safetensors(layers({0, 1, 3}, {0, 1, 3}), data), LoadError::Case::invalidSize,
         "v.safetensors: layer indices not contiguous (gap at 2)", 2, 3},
        {"8 heads", with(cacheKey, {{"dtype", "F32"}, {"shape", {2, 1, 512, 8, 64}}, {"data_offsets", {0, 8}}}),
         LoadError::Case::malformed, "v.safetensors: unexpected cache shape [2, 1, 512, 8, 64]"},
        {"f16 cache", with(cacheKey, {{"dtype", "F16"}, {"shape", {2, 1, 1, 16, 64}}, {"data_offsets", {0, 4096}}}),
         LoadError::Case::malformed, "v.safetensors: layer 0 cache dtype F16 (want F32)"},
        {"short cache", with(cacheKey, {{"dtype", "F32"}, {"shape", {2, 1, 1, 16, 64}}, {"data_offsets", {0, 8188}}}),
         LoadError::Case::invalidSize,
         "v.safetensors: tensor '" + cacheKey + "' holds 8188 bytes, its shape [2, 1, 1, 16, 64] needs 8192", 8192,
         8188},
        {"offset shape", with(offsetKey, {{"dtype", "I64"}, {"shape", {2}}, {"data_offsets", {0, 16}}}),
         LoadError::Case::malformed, "v.safetensors: layer 0 offset shape/dtype unexpected ([2], I64)"},
        {"short offset", with(offsetKey, {{"dtype", "I64"}, {"shape", {1}}, {"data_offsets", {8196, 8200}}}),
         LoadError::Case::invalidSize,
         "v.safetensors: tensor '" + offsetKey + "' holds 4 bytes, its shape [1] needs 8", 8, 4},
    };
    for (const Case& c : cases) {
        const LoadError error = voiceFailure(c.bytes);
        EXPECT_EQ(error.errorCase(), c.errorCase) << c.what;
        EXPECT_EQ(error.text(), c.text) << c.what;
        // Only size errors carry expected and actual numbers; "past the end" has none to compare.
        if (c.errorCase == LoadError::Case::invalidSize && c.expected != 0) {
            EXPECT_EQ(error.expected(), c.expected) << c.what;
            EXPECT_EQ(error.actual(), c.actual) << c.what;
        }
    }
    // Replacing the two bytes right after the 8-byte length prefix turns the "{}" header into
    // invalid JSON. Only the prefix of the text is checked, since the rest is the parser's own
    // message.
    const LoadError parse = voiceFailure(safetensors(json::object(), "").replace(8, 2, "{]"));
    EXPECT_TRUE(parse.text().starts_with("v.safetensors: header JSON parse failed: ")) << parse.text();

    // Metadata and entries that are not objects are ignored.
    json header = layers({0}, {0});
    header["__metadata__"] = {{"k", "v"}};
    header["number"] = 5;
    writeBytes(folder() / "v.safetensors", safetensors(header, data));
    // The extra keys are skipped, and the one-layer cache loads with a sequence length of 1.
    EXPECT_EQ(PocketTtsConstantsLoader::loadVoice("v", pack.path()).cacheSnapshot->cacheSeqLen, 1);
}

TEST_F(PocketTtsVoiceFiles, HostileFilesNeitherHangNorCostTheirSize) {
    // A full pack is needed because the FIFO loop below also loads the constants.
    writeConstants(pack.path(), 1);
    const auto voice = folder() / "v.safetensors";
    // A 5 MB member name is quoted by a short prefix.
    const std::string hugeName(5'000'000, 'n');
    // The error quotes only the first 80 characters of the name, followed by an ellipsis.
    const LoadError named = voiceFailure(safetensors(json{{hugeName, {{"dtype", "F32"}}}}, ""));
    EXPECT_EQ(named.text(), "v.safetensors: malformed entry '" + std::string(80, 'n') + "…'");

    // A header that claims 1.5 GiB of a sparse 2 GiB file is refused unread.
    std::string length(8, '\0');
    length[3] = '\x60';  // 0x60000000
    fs::remove(voice);
    // Only the length prefix is written; the rest of the 2 GiB file is a hole.
    kestovy::test::makeSparseFile(voice, 2ull << 30, length);
    const std::uint64_t before = kestovy::test::bytesReadSoFar();
    try {
        PocketTtsConstantsLoader::loadVoice("v", pack.path());
        ADD_FAILURE() << "loaded";
    } catch (const LoadError& error) {
        EXPECT_EQ(error.text(), "v.safetensors: header too long");
    }
    // The claimed header is refused after reading under 1 MiB, not 1.5 GiB.
    EXPECT_LT(kestovy::test::bytesReadSoFar() - before, 1u << 20);

    // FIFOs in place of the voice and of a constant table fail at once.
    for (const fs::path& file : {voice, folder() / "bos_emb.bin", folder() / "tokenizer.model"}) {
        fs::remove(file);
        kestovy::test::makeFIFO(file);
        const auto error = kestovy::test::callAgainstFifo(file, [&] {
            if (file == voice) PocketTtsConstantsLoader::loadVoice("v", pack.path());
            else PocketTtsConstantsLoader::load(pack.path());
        });
        EXPECT_NE(kestovy::test::describe(error).find("it is not a regular file"), std::string::npos)
            << file << ": " << kestovy::test::describe(error);
        // The FIFO is replaced with a fresh pack, so the next pass starts from valid files.
        fs::remove(file);
        writeConstants(pack.path(), 1);
    }
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
