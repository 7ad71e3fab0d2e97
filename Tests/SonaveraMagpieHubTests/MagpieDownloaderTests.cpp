/*
 * Checks how Magpie assets are fetched from a fake model hub into a cache folder. Each test points
 * REGISTRY_URL at the hub and clears the token variables. The hub is stocked with every language's
 * tokenizer files, the three model folders, the constants and the prefill model. The tests then
 * check which files land in the magpie-tts folder and which requests the hub saw. They cover
 * fetching once and then reusing what is on disk, treating the prefill model as optional, keeping
 * and resuming partial tokenizer downloads, and refusing oversized tokenizer files.
 */
#include "Sonavera/TTS/Magpie/Assets/MagpieResourceDownloader.hpp"
#include "Sonavera/TTS/Magpie/Assets/MagpieTokenizerFiles.hpp"

#include "FakeHub.hpp"
#include "Sonavera/Shared/AppLogger.hpp"
#include "Support/ScopedEnvironment.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

namespace {
namespace KESTOVY_UNITY_ID {

namespace fs = std::filesystem;
using namespace sonavera;
using sonavera::test::FakeHub;

const std::string repo = "Orlimar/magpie-tts-multilingual-357m-coreml";

class MagpieDownloader : public testing::Test {
protected:
    void SetUp() override {
        // Every download goes to the fake hub; with the token variables unset, requests are
        // expected to carry no authorization header.
        env.set("REGISTRY_URL", hub.base());
        for (const char* name : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN"}) env.unset(name);
        DownloadUtils::setEnforceOffline(false);
        for (const auto language : MagpieLanguages::allCases) {
            for (const auto& file : MagpieTokenizerFiles::files(language)) {
                // Each tokenizer file's body is a small JSON object naming the file, so tests can
                // tell which file was written where.
                hub.addFile(repo, "tokenizer/" + file, "{\"" + file + "\": 1}");
            }
        }
        for (const char* model : {"text_encoder.mlmodelc", "decoder_step.mlmodelc", "nanocodec_decoder_v3.mlmodelc"}) {
            hub.addFile(repo, std::string(model) + "/model.mil", "m");
        }
        hub.addFile(repo, "constants/constants.json", "{}");
        hub.addFile(repo, "decoder_prefill.mlmodelc/model.mil", "p");
    }
    fs::path magpie() const { return cache.path() / "magpie-tts"; }
    // Counts entries in the tokenizer folder and gives 0 when it does not exist yet, which is the
    // state before any tokenizer is fetched.
    std::size_t tokenizerFilesOnDisk() const {
        const auto folder = magpie() / "tokenizer";
        if (!fs::exists(folder)) return 0;
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
    }

    FakeHub hub;
    kestovy::test::ScopedEnvironment env;
    kestovy::test::TempDirectory cache;
};

TEST_F(MagpieDownloader, FetchesTheRepositoryPrefillAndTokenizersOnce) {
    const auto folder = MagpieResourceDownloader::ensureAssets({MagpieLanguage::german, MagpieLanguage::french},
                                                               cache.path(), true);
    EXPECT_EQ(folder, magpie());
    EXPECT_TRUE(fs::exists(folder / "decoder_prefill.mlmodelc" / "model.mil"));
    EXPECT_TRUE(fs::exists(folder / "constants" / "constants.json"));
    EXPECT_EQ(tokenizerFilesOnDisk(), 4U);  // three German files, one French
    EXPECT_EQ(kestovy::test::readFile(folder / "tokenizer" / "german_phoneme_heteronyms.json"),
              "{\"german_phoneme_heteronyms.json\": 1}");
    // No request may be authorized, since no token variable is set.
    for (const auto& request : hub.requests()) EXPECT_TRUE(request.authorization.empty()) << request.path;

    // A second call for a language already on disk must not contact the hub at all.
    hub.clearRequests();
    MagpieResourceDownloader::ensureAssets({MagpieLanguage::german}, cache.path(), true);
    EXPECT_TRUE(hub.requests().empty());
    MagpieResourceDownloader::ensureTokenizer(MagpieLanguage::mandarin, folder);
    // Mandarin adds seven files to the four German and French ones, giving 11.
    EXPECT_EQ(tokenizerFilesOnDisk(), 11U);
    EXPECT_TRUE(fs::exists(folder / "tokenizer" / "mandarin_jieba_dict.json"));
}

TEST_F(MagpieDownloader, PresentModelsAreNotFetchedAndPrefillIsOptional) {
    // Creating the three model folders and the constants folder beforehand is enough for them to
    // count as present, so none of them is downloaded.
    for (const char* name : {"text_encoder.mlmodelc", "decoder_step.mlmodelc", "nanocodec_decoder_v3.mlmodelc",
                             "constants"}) {
        fs::create_directories(magpie() / name);
    }
    // The prefill model fails with a server error, yet ensureAssets still returns the folder and
    // logs a warning instead of throwing.
    hub.overrideFile(repo, "decoder_prefill.mlmodelc/model.mil", {500, "down"});
    AppLogger::Capture capture;
    EXPECT_EQ(MagpieResourceDownloader::ensureAssets({}, cache.path(), true), magpie());
    EXPECT_EQ(tokenizerFilesOnDisk(), 0U);
    bool warned = false;
    for (const auto& line : capture.lines()) {
        warned |= line.level == AppLogger::Level::warning &&
                  line.message.rfind("decoder_prefill unavailable; falling back to step-by-step prefill: ", 0) == 0;
    }
    EXPECT_TRUE(warned);
    for (const auto& request : hub.requests()) {
        EXPECT_EQ(request.path.find("text_encoder"), std::string::npos) << request.path;
    }
    hub.clearRequests();
    // With the last argument false, nothing is requested, not even the prefill model that failed
    // before.
    MagpieResourceDownloader::ensureAssets({}, cache.path(), false);
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(MagpieDownloader, AFailedFileKeepsTheEarlierOnesAndResumes) {
    // Mandarin's third file is missing on the hub, so the download stops there with a MagpieError
    // naming the language code and file.
    hub.overrideFile(repo, "tokenizer/mandarin_phoneme_tone_dict.json", {404, "missing"});
    try {
        MagpieResourceDownloader::ensureTokenizer(MagpieLanguage::mandarin, magpie());
        FAIL();
    } catch (const MagpieError& error) {
        EXPECT_STREQ(error.what(), "Tokenizer data missing for zh: mandarin_phoneme_tone_dict.json");
    }
    // The two files fetched before the failure stay on disk.
    EXPECT_EQ(tokenizerFilesOnDisk(), 2U);
    hub.overrideFile(repo, "tokenizer/mandarin_phoneme_tone_dict.json", {200, "{}"});
    hub.clearRequests();
    MagpieResourceDownloader::ensureTokenizer(MagpieLanguage::mandarin, magpie());
    EXPECT_EQ(tokenizerFilesOnDisk(), 7U);
    // After the missing file appears, only the five files not yet on disk are requested: the
    // failed one and the four after it, giving 2 + 5 = 7.
    EXPECT_EQ(hub.fileRequestCount(), 5U);
}

// A tokenizer file announced one byte over 256 MiB is refused as missing, without its
// body being read and with nothing written.
TEST_F(MagpieDownloader, TokenizerFilesAreCappedAt256MiB) {
    kestovy::test::LoopbackHttpServer huge;
    std::atomic<std::size_t> sent{0};
    huge.server().Get(R"(/.+/resolve/main/tokenizer/.+)", [&sent](const httplib::Request&, httplib::Response& response) {
        // 268435457 bytes, one more than the 268435456-byte cap checked below.
        const std::size_t announced = (std::size_t{256} << 20) + 1;
        response.set_content_provider(announced, "application/json",
                                      [&sent](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                          // Streams spaces in pieces of at most 64 KiB and records
                                          // how far the body got, so the test can show that the
                                          // body was not read to the end.
                                          const std::string chunk(std::min<std::size_t>(length, 1 << 16), ' ');
                                          if (!sink.write(chunk.data(), chunk.size())) return false;
                                          sent = offset + chunk.size();
                                          return true;
                                      });
    });
    env.set("REGISTRY_URL", huge.base());
    // 256 << 20 = 268435456 bytes.
    EXPECT_EQ(MagpieResourceDownloader::maxTokenizerFileBytes, std::int64_t{256} << 20);
    try {
        MagpieResourceDownloader::ensureTokenizer(MagpieLanguage::french, magpie());
        FAIL();
    } catch (const MagpieError& error) {
        EXPECT_STREQ(error.what(), "Tokenizer data missing for fr: french_chartokenizer_token2id.json");
    }
    EXPECT_EQ(tokenizerFilesOnDisk(), 0U);
    EXPECT_LT(sent.load(), std::size_t{64} << 20);  // what socket buffers take, not the file
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
