// The embedding table, the vocabulary and the model folder: presence, downloads from the
// loopback fake hub, package preparation and load failures.

#include "../SonaveraHubTests/FakeHub.hpp"
#include "Host/FileSystem/FileSystem.hpp"
#include "Host/Log/LogSink.hpp"
#include "Host/ML/MLError.hpp"
#include "Qwen3TestModels.hpp"
#include "Sonavera/ASR/Qwen3/Qwen3AsrConfig.hpp"
#include "Sonavera/ASR/Qwen3/Qwen3AsrModels.hpp"
#include "Support/ScopedEnvironment.hpp"
#include "Support/ScriptedModelBackend.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

namespace {
namespace KESTOVY_UNITY_ID {

namespace fs = std::filesystem;
using namespace sonavera;
using kestovy::test::TempDirectory;

// Runs the call and returns the Qwen3AsrError it throws, so tests can compare errorCase and
// detail. If the call returns normally, a non-fatal test failure is recorded and an
// invalidVocabulary error is returned. Exceptions of any other type pass through uncaught.
template <class Function>
Qwen3AsrError caught(Function function) {
    try {
        function();
    } catch (const Qwen3AsrError& error) {
        return error;
    }
    ADD_FAILURE() << "no Qwen3AsrError";
    return Qwen3AsrError::invalidVocabulary();
}

void writeBytes(const fs::path& file, const std::string& bytes) { std::ofstream(file, std::ios::binary) << bytes; }

// Encodes the table header as two little-endian int32 values, rows in bytes 0–3 and width in bytes
// 4–7, whatever the host byte order. For example, rows 151936 (0x25180) gives the bytes 0x80,
// 0x51, 0x02, 0x00.
std::string header(std::int32_t rows, std::int32_t width) {
    std::string bytes(8, '\0');
    for (int i = 0; i < 4; ++i) {
        bytes[i] = static_cast<char>((rows >> (8 * i)) & 0xFF);
        bytes[4 + i] = static_cast<char>((width >> (8 * i)) & 0xFF);
    }
    return bytes;
}

// Takes the resident page count, the second field of /proc/self/statm, and turns it into bytes
// with the system page size, so this works only where procfs exists.
long residentBytes() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * ::sysconf(_SC_PAGESIZE);
}

// Every case rewrites the same file. A valid table is exactly 8 + 151936 × 1024 × 2 = 311164936
// bytes, and the last two cases are one byte short and one byte long of that. The 7-byte case
// cannot hold the 8-byte header and reports invalidVocabulary with an empty detail.
TEST(Qwen3EmbeddingTest, TableFilesThatDoNotFitAreRefused) {
    TempDirectory dir;
    const fs::path file = dir / "table.bin";
    const struct {
        std::string bytes;
        off_t length;  // extends the file with zeros when larger than the bytes
        Qwen3AsrError::Case errorCase;
        std::string detail;
    } cases[] = {
        {std::string(7, '\0'), 0, Qwen3AsrError::Case::invalidVocabulary, ""},
        {header(151935, 1024), 0, Qwen3AsrError::Case::generationFailed, "Embedding vocab size 151935 != config 151936"},
        {header(151936, 896), 0, Qwen3AsrError::Case::generationFailed, "Embedding hidden size 896 != config 1024"},
        {header(151936, 1024), 311164935, Qwen3AsrError::Case::generationFailed,
         "Embedding file size mismatch: expected 311164936, got 311164935"},
        {header(151936, 1024), 311164937, Qwen3AsrError::Case::generationFailed,
         "Embedding file size mismatch: expected 311164936, got 311164937"},
    };
    for (const auto& c : cases) {
        writeBytes(file, c.bytes);
        // truncate grows the file to the given length and fills it with zeros, so a full-size
        // table needs no 311 MB write from the test.
        if (c.length > 0) {
            ASSERT_EQ(::truncate(file.c_str(), c.length), 0);
        }
        // Only the constructor is exercised; the object is dropped at once.
        const auto error = caught([&] { EmbeddingWeights weights(file); });
        EXPECT_EQ(error.errorCase(), c.errorCase) << c.detail;
        EXPECT_EQ(error.detail(), c.detail);
    }
    // A missing path and a directory both fail in the file layer, before any header is read.
    EXPECT_THROW(EmbeddingWeights{dir / "missing.bin"}, host::FileSystemError);
    EXPECT_THROW(EmbeddingWeights{dir.path()}, host::FileSystemError);
}

// writeEmbeddingTable fills only rows 0..2047, with the row id in element 0 as a half float
// (integers up to 2048 are exact). Element 1 holds id / 2048, which is zero for these rows, and
// every other row is zero. Lookups return floats 1024 wide.
TEST(Qwen3EmbeddingTest, RowsAreWidenedOnLookupFromAMappedTable) {
    TempDirectory dir;
    const fs::path file = dir / "qwen3_asr_embeddings.bin";
    qwen3_test::writeEmbeddingTable(file);
    const long before = residentBytes();
    const EmbeddingWeights weights(file);
    EXPECT_EQ(weights.vocabSize(), 151936);
    EXPECT_EQ(weights.hiddenSize(), 1024);

    std::vector<float> expected(1024, 0.0F);
    expected[0] = 1234.0F;
    EXPECT_EQ(weights.embedding(1234), expected);
    expected[0] = 0.0F;
    // Negative ids, ids at or past 151936, and 2^40, which does not fit int32, all give a zero row
    // instead of throwing.
    for (const std::int64_t outside : {-1L, 151936L, 1L << 40}) EXPECT_EQ(weights.embedding(outside), expected);
    EXPECT_EQ(weights.embedding(151935), expected);  // the last row: present, and zero in this file

    const std::vector<std::int32_t> ids = {7, -1, 2047};
    // embeddings maps each id to its row in order, and -1 yields a zero row in its place, so the
    // result keeps one row per id.
    const auto rows = weights.embeddings(ids);
    ASSERT_EQ(rows.size(), 3U);
    EXPECT_EQ(rows[0][0], 7.0F);
    EXPECT_EQ(rows[1], std::vector<float>(1024, 0.0F));
    EXPECT_EQ(rows[2][0], 2047.0F);
    EXPECT_TRUE(weights.embeddings({}).empty());
    // The 311 MB table is mapped, not read: only the rows touched come into memory.
    EXPECT_LT(residentBytes() - before, 16L << 20);
}

TEST(Qwen3VocabularyTest, OnlyAnObjectOfIntegerIdsIsAVocabulary) {
    const auto vocabulary = Qwen3AsrModels::parseVocabulary(R"({"Hello": 9707, "\u0120world": 1879})");
    EXPECT_EQ(vocabulary.at(9707), "Hello");
    EXPECT_EQ(vocabulary.at(1879), "\xC4\xA0world");
    // Refused inputs: a top-level array, string ids, fractional ids, an id past the int32 range,
    // and a bare number.
    for (const char* text : {R"(["a", "b"])", R"({"a": "1"})", R"({"a": 1.5})", R"({"a": 99999999999})", "7"}) {
        EXPECT_EQ(caught([&] { Qwen3AsrModels::parseVocabulary(text); }).errorCase(),
                  Qwen3AsrError::Case::invalidVocabulary)
            << text;
    }
    // Deeply nested input of 100000 opening brackets is also reported as invalidVocabulary.
    EXPECT_EQ(caught([] { Qwen3AsrModels::parseVocabulary(std::string(100000, '[')); }).errorCase(),
              Qwen3AsrError::Case::invalidVocabulary);
    // Truncated JSON throws, but the exception type is not pinned here.
    EXPECT_ANY_THROW(Qwen3AsrModels::parseVocabulary("{"));
}

// Each test has its own temp root. The registry points at the loopback hub, and the XDG data and
// cache homes are moved under the temp folder so downloads stay inside it. Offline enforcement is
// process-wide, so it is switched off both before and after every test.
class Qwen3StoreTest : public ::testing::Test {
protected:
    static constexpr const char* repository = "Orlimar/qwen3-asr-0.6b-coreml";
    const std::vector<std::string> bundles = {"qwen3_asr_audio_encoder_v2", "qwen3_asr_decoder_stateful"};

    void SetUp() override {
        env.set("REGISTRY_URL", hub.base());
        env.set("XDG_DATA_HOME", (temp.path() / "data").string());
        env.set("XDG_CACHE_HOME", (temp.path() / "cache").string());
        DownloadUtils::setEnforceOffline(false);
    }
    void TearDown() override { DownloadUtils::setEnforceOffline(false); }

    // Publishes one variant's files on the fake hub under "<variant>/": a coremldata.bin in each
    // compiled bundle, the embedding table and vocab.json, all with tiny contents.
    void serve(const std::string& variant) {
        for (const auto& name : bundles) hub.addFile(repository, variant + "/" + name + ".mlmodelc/coremldata.bin", "{}");
        hub.addFile(repository, variant + "/qwen3_asr_embeddings.bin", "table");
        hub.addFile(repository, variant + "/vocab.json", "{}");
    }
    // A loadable folder: bundles for the scripted backend, a full-size table, a vocabulary.
    static void plant(const fs::path& folder, const std::vector<std::string>& bundleFiles) {
        fs::create_directories(folder);
        for (const auto& name : bundleFiles) {
            kestovy::test::writeModelBundle(folder / name, "qwen3-store", {{"x", {1}}}, {{"y", {1}}});
            // A package carries its description uncompiled.
            if (name.ends_with(".mlpackage")) fs::rename(folder / name / "coremldata.bin", folder / name / "model.json");
        }
        qwen3_test::writeEmbeddingTable(folder / "qwen3_asr_embeddings.bin");
        std::ofstream(folder / "vocab.json") << R"({"a": 1})";
    }

    sonavera::test::FakeHub hub;
    kestovy::test::ScopedEnvironment env;
    TempDirectory temp;
    // The backend is registered under "qwen3-store", the name plant writes into each bundle, and
    // it copies inputs to outputs.
    kestovy::test::ScriptedModelBackend backend{"qwen3-store", kestovy::test::ScriptedModelBackend::copyInputsToOutputs};
};

TEST_F(Qwen3StoreTest, DownloadsOnceIntoTheVariantFolderAndAgainWhenForced) {
    serve("f32");
    serve("int8");
    // The default folder is <XDG_DATA_HOME>/Sonavera/Models/qwen3-asr-0.6b/<variant>.
    const fs::path folder = Qwen3AsrModels::defaultCacheDirectory(Qwen3AsrVariant::f32);
    EXPECT_EQ(folder, temp.path() / "data/Sonavera/Models/qwen3-asr-0.6b/f32");
    EXPECT_FALSE(Qwen3AsrModels::modelsExist(folder));

    EXPECT_EQ(Qwen3AsrModels::download(Qwen3AsrVariant::f32), folder);
    EXPECT_TRUE(Qwen3AsrModels::modelsExist(folder));
    EXPECT_GT(hub.fileRequestCount(), 0U);

    // The second call must be served from disk, with no hub requests at all and a log line
    // reporting that the models are present.
    hub.clearRequests();
    {
        host::LogCapture log;
        EXPECT_EQ(Qwen3AsrModels::download(Qwen3AsrVariant::f32), folder);
        EXPECT_TRUE(hub.requests().empty());
        bool present = false;
        for (const auto& record : log.records())
            present = present || record.message.starts_with("Qwen3-ASR f32 models already present at: ");
        EXPECT_TRUE(present);
    }

    // A forced download replaces the folder, so a file the hub never served is gone afterwards.
    std::ofstream(folder / "stale.txt") << "x";
    Qwen3AsrModels::download(Qwen3AsrVariant::f32, std::nullopt, true);
    EXPECT_GT(hub.fileRequestCount(), 0U);
    EXPECT_FALSE(fs::exists(folder / "stale.txt"));
    EXPECT_TRUE(Qwen3AsrModels::modelsExist(folder));

    // int8 lives beside f32 in the same repository folder.
    EXPECT_EQ(Qwen3AsrModels::download(Qwen3AsrVariant::int8), folder.parent_path() / "int8");
    EXPECT_TRUE(Qwen3AsrModels::modelsExist(folder.parent_path() / "int8"));
}

TEST_F(Qwen3StoreTest, ANamedFolderReceivesTheDownload) {
    serve("int8");
    const fs::path named = temp.path() / "elsewhere/models";
    EXPECT_EQ(Qwen3AsrModels::download(Qwen3AsrVariant::int8, named), named);
    EXPECT_TRUE(Qwen3AsrModels::modelsExist(named));
    // The .download staging folder is removed from the named target, and the default cache folder
    // is never created.
    EXPECT_FALSE(fs::exists(named / ".download"));
    EXPECT_FALSE(fs::exists(Qwen3AsrModels::defaultCacheDirectory(Qwen3AsrVariant::int8)));
}

TEST_F(Qwen3StoreTest, APackageIsPreparedOnceAndKept) {
    const fs::path folder = temp.path() / "models";
    // The encoder is planted as an uncompiled package, so modelsExist stays false until load
    // compiles it.
    plant(folder, {"qwen3_asr_audio_encoder_v2.mlpackage", "qwen3_asr_decoder_stateful.mlmodelc"});
    fs::create_directory(folder / "qwen3_asr_audio_encoder_v2.mlpackage/weights");
    std::ofstream(folder / "qwen3_asr_audio_encoder_v2.mlpackage/weights/w.bin") << "w";
    EXPECT_FALSE(Qwen3AsrModels::modelsExist(folder));

    // load compiles the package into a .mlmodelc beside it, carries over its weights folder, and
    // opens it with the requested compute units.
    const auto models = Qwen3AsrModels::load(folder, host::ml::ComputeUnits::cpuOnly);
    EXPECT_EQ(models.audioEncoder->bundlePath(), folder / "qwen3_asr_audio_encoder_v2.mlmodelc");
    EXPECT_EQ(models.audioEncoder->configuration().computeUnits, host::ml::ComputeUnits::cpuOnly);
    EXPECT_TRUE(fs::exists(folder / "qwen3_asr_audio_encoder_v2.mlmodelc/weights/w.bin"));
    EXPECT_EQ(models.vocabulary.at(1), "a");
    EXPECT_TRUE(Qwen3AsrModels::modelsExist(folder));
    // Five entries are expected: the package, its compiled form, the decoder bundle, the table and
    // vocab.json.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++entries;
    EXPECT_EQ(entries, 5U);  // no staging folder left beside the compiled model

    // The compiled form wins from now on, even when the package goes bad.
    std::ofstream(folder / "qwen3_asr_audio_encoder_v2.mlpackage/model.json") << "not json";
    EXPECT_NO_THROW(Qwen3AsrModels::load(folder));
}

TEST_F(Qwen3StoreTest, MissingOrBrokenPiecesNameWhatFailed) {
    const fs::path folder = temp.path() / "models";
    plant(folder, {"qwen3_asr_audio_encoder_v2.mlmodelc"});
    // Each failure names the missing piece in detail.
    EXPECT_EQ(caught([&] { Qwen3AsrModels::load(folder); }).detail(), "qwen3_asr_decoder_stateful");

    // plant rewrites the table and the vocabulary while adding the decoder, so the removals below
    // start from a full folder.
    plant(folder, {"qwen3_asr_decoder_stateful.mlmodelc"});
    fs::remove(folder / "vocab.json");
    EXPECT_EQ(caught([&] { Qwen3AsrModels::load(folder); }).detail(), "vocab.json");
    fs::remove(folder / "qwen3_asr_embeddings.bin");
    // vocab.json is still missing here, yet the table is named, so the table is checked before the
    // vocabulary.
    EXPECT_EQ(caught([&] { Qwen3AsrModels::load(folder); }).detail(), "qwen3_asr_embeddings.bin");

    // A package that is not a model is refused and leaves no compiled form behind.
    fs::remove_all(folder / "qwen3_asr_audio_encoder_v2.mlmodelc");
    fs::create_directories(folder / "qwen3_asr_audio_encoder_v2.mlpackage");
    std::ofstream(folder / "qwen3_asr_audio_encoder_v2.mlpackage/model.json") << "not json";
    // A failed compile surfaces as MLError, not as Qwen3AsrError.
    EXPECT_THROW(Qwen3AsrModels::load(folder), host::ml::MLError);
    EXPECT_FALSE(fs::exists(folder / "qwen3_asr_audio_encoder_v2.mlmodelc"));
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
