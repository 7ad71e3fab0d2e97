/*
 * Checks the Magpie value types, the .npy reader and the constants loader against small byte
 * buffers and files built in temporary folders. Most NpyReader cases go through npyFailure, which
 * turns a parse failure into its reason string so a whole table of malformed inputs can be
 * compared at once. The MagpieConstantsFolder fixture writes constants.json,
 * tokenizer_metadata.json and the speaker and audio tables into its own TempDirectory, then runs
 * MagpieConstantsLoader over that folder. Tests of the file-level reader also count bytes read, to
 * show that bad headers are refused before any large payload is read.
 */
#include "NpyFixture.hpp"

#include "Sonavera/Shared/AppLogger.hpp"
#include "Sonavera/TTS/Magpie/Assets/MagpieConstantsLoader.hpp"
#include "Sonavera/TTS/Magpie/MagpieTypes.hpp"
#include "Sonavera/TTS/Magpie/Shared/NpyReader.hpp"
#include "Host/FileSystem/FileSystem.hpp"
#include "Support/HostileFiles.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

namespace {
namespace KESTOVY_UNITY_ID {

using namespace sonavera;
using namespace magpie_test;
using kestovy::test::TempDirectory;

// Parses bytes as "t.npy" and returns the reason from the second payload slot, after checking that
// the error is invalidNpyFile and names the file in the first slot; a successful parse returns
// "(no error)", which no reason equals.
std::string npyFailure(const std::vector<std::uint8_t>& bytes) {
    try {
        NpyReader::parse(bytes, "t.npy");
    } catch (const MagpieError& error) {
        EXPECT_EQ(error.code(), MagpieError::Code::invalidNpyFile);
        EXPECT_EQ(error.payload().at(0), "t.npy");
        return error.payload().at(1);
    }
    return "(no error)";
}

// Raw values must match exactly: case, region suffixes, empty strings and trailing spaces are all
// refused, and every listed language round-trips through rawValue.
TEST(MagpieTypes, CodesSpeakersDefaultsAndDurations) {
    EXPECT_EQ(MagpieLanguages::fromRawValue("zh"), MagpieLanguage::mandarin);
    for (const char* code : {"ZH", "zh-CN", "", "en "}) {
        EXPECT_FALSE(MagpieLanguages::fromRawValue(code)) << code;
    }
    for (const auto language : MagpieLanguages::allCases) {
        EXPECT_EQ(MagpieLanguages::fromRawValue(MagpieLanguages::rawValue(language)), language);
    }
    EXPECT_EQ(MagpieSpeakers::fromRawValue(0), MagpieSpeaker::john);
    EXPECT_EQ(MagpieSpeakers::displayName(MagpieSpeaker::leo), "Leo");
    // Speaker indices run 0 to 4, so 5 and -1 are both out of range.
    EXPECT_FALSE(MagpieSpeakers::fromRawValue(5));
    EXPECT_FALSE(MagpieSpeakers::fromRawValue(-1));

    const auto options = MagpieSynthesisOptions::defaults();
    EXPECT_EQ(options.temperature, MagpieConstants::defaultTemperature);
    EXPECT_EQ(options.topK, 80);
    EXPECT_EQ(options.maxSteps, 500);
    EXPECT_EQ(options.minFrames, 4);
    EXPECT_EQ(options.cfgScale, 1.0F);
    EXPECT_FALSE(options.seed);
    EXPECT_TRUE(options.peakNormalize && options.allowIpaOverride);

    MagpieSynthesisResult result;
    result.samples.assign(44100, 0.5F);
    result.sampleRate = 22050;
    // Duration is sample count over sample rate, 44100 / 22050 = 2.0 seconds; a zero rate yields
    // 0.0 instead of dividing by zero.
    EXPECT_DOUBLE_EQ(result.durationSeconds(), 2.0);
    result.sampleRate = 0;
    EXPECT_EQ(result.durationSeconds(), 0.0);
}

TEST(MagpieTypes, ErrorDescriptions) {
    EXPECT_STREQ(MagpieError::invalidSpeakerIndex(7).what(), "Invalid Magpie speaker index 7 (valid range: 0..<5).");
    EXPECT_STREQ(MagpieError::textTooLong(300, 256).what(), "Text produced 300 tokens; Magpie accepts at most 256.");
    EXPECT_STREQ(MagpieError::corruptedModel("decoder_step.mlmodelc", "bad").what(),
                 "Magpie model appears corrupted: decoder_step.mlmodelc (bad)");
    EXPECT_STREQ(MagpieError::tokenizerDataMissing("de", "x.json").what(), "Tokenizer data missing for de: x.json");
    EXPECT_STREQ(MagpieError::invalidNpyFile("a.npy", "r").what(), "Invalid .npy file at a.npy: r");
}

TEST(NpyReader, Float32TableReadsBackInEveryVersion) {
    std::vector<float> values(110 * 768);
    for (std::size_t i = 0; i < values.size(); ++i) {
        values[i] = static_cast<float>(i) * 0.25F - 7.0F;
    }
    // The same 110 x 768 table is wrapped in .npy versions 1, 2 and 3, and each must read back to
    // identical shape, dtype and values.
    for (const int major : {1, 2, 3}) {
        const auto array = NpyReader::parse(npyBytes("<f4", "(110, 768)", rawBytes(values), major), "t.npy");
        EXPECT_EQ(array.shape, (std::vector<std::int64_t>{110, 768})) << major;
        EXPECT_EQ(array.dtype, NpyReader::DType::float32);
        EXPECT_EQ(array.data, values) << major;
    }
}

TEST(NpyReader, HalfAndInt32WidenExactly) {
    // 1.0, -2.0, 65504, 2^-24, +inf, -0.0
    const std::vector<std::uint16_t> halves = {0x3C00, 0xC000, 0x7BFF, 0x0001, 0x7C00, 0x8000};
    const auto half = NpyReader::parse(npyBytes("<f2", "(6,)", rawBytes(halves)), "h.npy");
    const std::vector<float> expected = {1.0F, -2.0F, 65504.0F, std::ldexp(1.0F, -24),
                                         std::numeric_limits<float>::infinity(), -0.0F};
    ASSERT_EQ(half.count(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // Bits are compared rather than values, so -0.0 is told apart from +0.0.
        EXPECT_EQ(std::bit_cast<std::uint32_t>(half.data[i]), std::bit_cast<std::uint32_t>(expected[i])) << i;
    }
    const auto ints = NpyReader::parse(npyBytes("|i4", "(2,)", rawBytes(std::vector<std::int32_t>{-3, 16777217})),
                                       "i.npy");
    // 16777217 has no exact float32 form, since float32 keeps 24 significant bits, so it widens to
    // the nearest float, 16777216.
    EXPECT_EQ(ints.data, (std::vector<float>{-3.0F, 16777216.0F}));
    const auto empty = NpyReader::parse(npyBytes("<f4", "(0, 768)", {}), "e.npy");
    EXPECT_EQ(empty.shape, (std::vector<std::int64_t>{0, 768}));
    EXPECT_TRUE(empty.data.empty());
    // With the shape "(3, 4L)" only the leading dimension is kept, so three floats give shape {3}.
    EXPECT_EQ(NpyReader::parse(npyBytes("<f4", "(3, 4L)", rawBytes(std::vector<float>{1, 2, 3})), "s").shape,
              (std::vector<std::int64_t>{3}));
}

TEST(NpyReader, MalformedFilesGiveTheirReasons) {
    const auto good = npyBytes("<f4", "(2,)", rawBytes(std::vector<float>{1, 2}));
    // Each corrupt copy alters one byte of a valid file: byte 4 lies inside the magic string,
    // bytes 6 and 7 are the major and minor version, byte 9 is the high byte of the little-endian
    // v1 header length, and byte 20 falls inside the header text.
    auto badMagic = good;
    badMagic[4] = 'X';
    auto version4 = good;
    version4[6] = 4;
    version4[7] = 1;
    auto longHeader = good;
    longHeader[9] = 0x7F;
    auto nonAscii = good;
    nonAscii[20] = 0xC3;
    auto trailing = good;
    trailing.push_back(0);
    // Eleven bytes stop one short of a v2 preamble, which needs a 4-byte header length after the
    // version.
    const std::vector<std::uint8_t> v2Short = {0x93, 'N', 'U', 'M', 'P', 'Y', 2, 0, 0, 0, 0};
    const std::vector<std::pair<std::vector<std::uint8_t>, std::string>> cases = {
        {{}, "file too small"},
        {badMagic, "bad magic byte 4"},
        {version4, "unsupported NPY version 4.1"},
        {v2Short, "truncated v2 header"},
        {longHeader, "header out of range"},
        {nonAscii, "non-ASCII header"},
        {trailing, "payload size mismatch (expected 8, file has 9)"},
        {npyBytes(">f4", "(2,)", rawBytes(std::vector<float>{1, 2})), "unsupported dtype '>f4'"},
        {npyBytes("<f8", "(1,)", rawBytes(std::vector<double>{1})), "unsupported dtype '<f8'"},
        {npyBytes("<f4", "(2,)", rawBytes(std::vector<float>{1, 2}), 1, "True"),
         "Fortran-order arrays are not supported"},
        {npyBytes("<f4", "()", {}), "could not parse shape ''"},
        {npyBytes("<f4", "(3, 4L)", rawBytes(std::vector<float>{1, 2})),
         "payload size mismatch (expected 12, file has 8)"},
    };
    for (const auto& [bytes, reason] : cases) {
        EXPECT_EQ(npyFailure(bytes), reason);
    }

    // Builds a version 1 file by hand with no payload, whose length byte at offset 8 and zero at
    // offset 9 limit the header to under 256 bytes, so the dictionary text can be broken in ways
    // npyBytes would not write.
    const auto raw = [](const std::string& header) {
        std::string all("\x93NUMPY\x01\x00", 8);
        all += static_cast<char>(header.size());
        all += '\0';
        all += header;
        return std::vector<std::uint8_t>(all.begin(), all.end());
    };
    EXPECT_EQ(npyFailure(raw("{'shape': (1,), 'descr': '<f4'}")), "missing header key 'fortran_order'");
    EXPECT_EQ(npyFailure(raw("{'descr': '<f4")), "unterminated value for 'descr'");
    EXPECT_EQ(npyFailure(raw("{'fortran_order': False, 'descr'")), "missing value for 'descr'");
    EXPECT_EQ(npyFailure(raw("{'descr': '<f4', 'fortran_order': 0, 'shape': (1,)}")),
              "missing bool value for 'fortran_order'");
    EXPECT_EQ(npyFailure(raw("{'descr': '<f4', 'fortran_order': False}")), "missing 'shape' key");
}

TEST(NpyReader, ImpossibleShapesAreRefusedBeforeAllocating) {
    // These shapes have a negative dimension, a product of 2^32 x 2^32 that overflows 64 bits,
    // 2^61 elements whose byte count of 2^63 overflows a signed 64-bit size, and a value past the
    // int64 range.
    for (const char* shape : {"(-1, 4)", "(4294967296, 4294967296)", "(2305843009213693952,)",
                              "(99999999999999999999,)"}) {
        const std::string reason = npyFailure(npyBytes("<f4", shape, {}));
        EXPECT_NE(reason, "(no error)") << shape;
        // Each must fail before the payload is compared, because an error about the payload size
        // would mean the element count had been computed.
        EXPECT_EQ(reason.find("payload size mismatch"), std::string::npos) << shape << ": " << reason;
    }
}

TEST(NpyReader, HostileFilesAreRefusedBeforeTheirPayloadIsRead) {
    TempDirectory dir;
    const auto header = float32Npy({2}, {1, 2});
    // A header that promises two floats in front of a 2 GiB hole, and a v2 header that
    // claims to be 2 GiB long.
    kestovy::test::makeSparseFile(dir / "huge.npy", 2ull << 30, std::string(header.begin(), header.end() - 8));
    // The four bytes after the v2 version form a little-endian header length, which gives the
    // 2147483648 reported below.
    kestovy::test::makeSparseFile(dir / "long.npy", 3ull << 30, std::string("\x93NUMPY\x02\x00\x00\x00\x00\x80", 12));
    const std::uint64_t before = kestovy::test::bytesReadSoFar();
    for (const auto& [name, reason] : {std::pair{"huge.npy", "payload size mismatch (expected 8, file has "},
                                       std::pair{"long.npy", "header of 2147483648 bytes is longer than 1048576"}}) {
        try {
            NpyReader::read(dir / name);
            ADD_FAILURE() << name;
        } catch (const MagpieError& error) {
            // Only the start of each reason is checked, since the file size in the first message
            // is left open.
            EXPECT_EQ(error.payload().at(1).rfind(reason, 0), 0u) << error.what();
        }
    }
    // Both files together must cost under 1 MiB of reads, so neither the hole nor the claimed
    // header was read.
    EXPECT_LT(kestovy::test::bytesReadSoFar() - before, 1u << 20);

    kestovy::test::makeFIFO(dir / "fifo.npy");
    const auto error = kestovy::test::callAgainstFifo(dir / "fifo.npy", [&] { NpyReader::read(dir / "fifo.npy"); });
    // A FIFO at the path must be refused with a message saying it is not a regular file.
    EXPECT_NE(kestovy::test::describe(error).find("it is not a regular file"), std::string::npos)
        << kestovy::test::describe(error);

    // A long shape is quoted by a short prefix.
    const std::string reason = npyFailure(npyBytes("<f4", "(" + std::string(100000, 'x') + ")", {}, 2));
    // The shape text is 100000 characters long, but the reason must stay under 200 characters.
    EXPECT_LT(reason.size(), 200u) << reason.substr(0, 200);

    // A whole file still reads, in every version.
    writeFile(dir / "good.npy", npyBytes("<f4", "(2,)", rawBytes(std::vector<float>{1, 2}), 3));
    EXPECT_EQ(NpyReader::read(dir / "good.npy").data, (std::vector<float>{1, 2}));
    writeFile(dir / "empty.npy", npyBytes("<f4", "(0,)", {}));
    EXPECT_TRUE(NpyReader::read(dir / "empty.npy").data.empty());
}

TEST(NpyReader, AssertShapeWantsTheExactShape) {
    NpyReader::Array array;
    array.shape = {1, 110, 768};
    try {
        // A leading dimension of 1 is not dropped, so {1, 110, 768} fails against {110, 768} and
        // both shapes appear in the message.
        array.assertShape({110, 768}, "speaker_0.npy");
        FAIL();
    } catch (const MagpieError& error) {
        EXPECT_STREQ(error.what(), "Invalid .npy file at speaker_0.npy: expected shape [110, 768], got [1, 110, 768]");
    }
}

class MagpieConstantsFolder : public testing::Test {
protected:
    // Small tables: speaker context 2 x d, codes 3 x d.
    void writeTables(int dModel, int codebooks, int speakerRows = 2, int codes = 3) {
        for (int s = 0; s < 5; ++s) {
            writeFile(dir.path() / MagpieConstants::Files::speakerEmbedding(s),
                      float32Npy({speakerRows, dModel}, std::vector<float>(static_cast<std::size_t>(speakerRows * dModel),
                                                                            static_cast<float>(s))));
        }
        for (int c = 0; c < codebooks; ++c) {
            writeFile(dir.path() / MagpieConstants::Files::audioEmbedding(c),
                      float32Npy({codes, dModel}, std::vector<float>(static_cast<std::size_t>(codes * dModel))));
        }
    }
    void writeConstants(const std::string& json) { writeText(dir.path() / "constants.json", json); }
    void writeMetadata(const std::string& json) { writeText(dir.path() / "tokenizer_metadata.json", json); }
    // Returns the error thrown by a full load of the folder, and records a test failure when the
    // load succeeds.
    MagpieError loadError() {
        try {
            MagpieConstantsLoader::load(dir.path());
        } catch (const MagpieError& error) {
            return error;
        }
        ADD_FAILURE() << "no error";
        return MagpieError::notInitialized();
    }

    TempDirectory dir;
};

TEST_F(MagpieConstantsFolder, MissingJsonGivesDefaultsWithAWarning) {
    AppLogger::Capture capture;
    // With no constants.json, readConfig returns a default-constructed config instead of throwing,
    // and the warning must appear among the captured log lines.
    EXPECT_EQ(MagpieConstantsLoader::readConfig(dir.path()), MagpieModelConfig{});
    bool warned = false;
    for (const auto& line : capture.lines()) {
        warned |= line.level == AppLogger::Level::warning &&
                  line.message == "constants.json missing; falling back to built-in defaults";
    }
    EXPECT_TRUE(warned);
}

TEST_F(MagpieConstantsFolder, KeysAreReadOneByOne) {
    // Only d_model is used; a quoted number, a null, a value too large for its field, a fraction
    // and an unknown key are each skipped, leaving their defaults in place.
    writeConstants(R"({"d_model": 512, "num_heads": "8", "head_dim": null, "audio_eos_id": 4294967296,
                       "max_cache_length": 1.5, "other": [1]})");
    MagpieModelConfig expected;
    expected.dModel = 512;
    EXPECT_EQ(MagpieConstantsLoader::readConfig(dir.path()), expected);
}

TEST_F(MagpieConstantsFolder, BadDocumentsAndOutOfDomainValuesAreRefused) {
    // A non-object document, truncated JSON, and zero, negative or too-large values must all fail
    // as invalidConstants, with a reason that starts with the file name.
    for (const char* json : {"[1, 2]", "{\"d_model\": ", "{\"d_model\": 0}", "{\"num_codebooks\": -1}",
                             "{\"num_codebooks\": 11}", "{\"num_decoder_layers\": 13}",
                             "{\"speaker_context_length\": 0}"}) {
        writeConstants(json);
        try {
            MagpieConstantsLoader::readConfig(dir.path());
            ADD_FAILURE() << json;
        } catch (const MagpieError& error) {
            EXPECT_EQ(error.code(), MagpieError::Code::invalidConstants) << json;
            EXPECT_EQ(error.payload().at(0).rfind("constants.json: ", 0), 0U) << error.what();
        }
    }
}

TEST_F(MagpieConstantsFolder, LoadsTablesOfTheConfiguredShape) {
    writeConstants(R"({"d_model": 4, "num_codebooks": 4, "speaker_context_length": 2, "num_codes_per_codebook": 3})");
    // With num_codebooks 4, only audio tables 0 to 3 are loaded.
    writeTables(4, 5);  // a fifth audio table lies there too and is ignored
    writeMetadata(R"({"eos_token_id": 3, "text_eos_id": 7})");
    const auto bundle = MagpieConstantsLoader::load(dir.path());
    EXPECT_EQ(bundle.speakerEmbeddings.size(), 5U);
    // Speaker 4's table is 2 x 4 flattened to eight floats, each equal to 4.0.
    EXPECT_EQ(bundle.speakerEmbeddings[4], std::vector<float>(8, 4.0F));
    EXPECT_EQ(bundle.audioEmbeddings.size(), 4U);
    // eos_token_id takes precedence over text_eos_id when both are present.
    EXPECT_EQ(bundle.textEosId, 3);

    std::filesystem::remove(dir.path() / "speaker_3.npy");
    auto error = loadError();
    EXPECT_EQ(error.code(), MagpieError::Code::modelFileNotFound);
    // A missing speaker table is reported as modelFileNotFound with its file name, not as a bad
    // .npy file.
    EXPECT_EQ(error.payload().at(0), "speaker_3.npy");

    // An extra leading dimension of 1 is refused by the same exact-shape check as assertShape.
    writeFile(dir.path() / "speaker_3.npy", float32Npy({1, 2, 4}, std::vector<float>(8)));
    error = loadError();
    EXPECT_STREQ(error.what(), "Invalid .npy file at speaker_3.npy: expected shape [2, 4], got [1, 2, 4]");
}

TEST_F(MagpieConstantsFolder, TextEosIdPrecedence) {
    // eos_token_id is used only when it is an integer that fits int32; a string, or 2147483648
    // which is one past INT32_MAX, falls back to text_eos_id, and with neither usable the result
    // is 0.
    const std::vector<std::pair<const char*, std::int32_t>> cases = {
        {R"({"eos_token_id": 3, "text_eos_id": 7})", 3},
        {R"({"text_eos_id": 7})", 7},
        {R"({"eos_token_id": "3", "text_eos_id": 7})", 7},
        {R"({"eos_token_id": 2147483648, "text_eos_id": 7})", 7},
        {R"({"eos_token_id": -2147483649})", 0},
        {R"([3])", 0},
        {R"({"eos_token_id": )", 0},
        {R"({})", 0},
    };
    // With no metadata file at all, the id is 0 and nothing is thrown, as it is for non-object,
    // truncated and empty documents.
    EXPECT_EQ(MagpieConstantsLoader::readTextEosId(dir.path()), 0);
    for (const auto& [json, id] : cases) {
        writeMetadata(json);
        EXPECT_EQ(MagpieConstantsLoader::readTextEosId(dir.path()), id) << json;
    }
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
