// CTC keyword-spotting model sets: fetched from the hub into the model cache, tested for
// completeness, loaded (also straight from a folder, compiling a package), and the
// vocabulary loader that gives terms their CTC token ids.
#include "HubFixture.hpp"

#include "../SonaveraCTCTests/CtcTestNetworks.hpp"
#include "Host/ML/MLError.hpp"
#include "../SonaveraCTCTests/RescorerTestSupport.hpp"
#include "Sonavera/ASR/Parakeet/SlidingWindow/CustomVocabulary/CtcModels.hpp"
#include "Sonavera/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"
#include "Sonavera/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcKeywordSpotter.hpp"
#include "Sonavera/ASR/Parakeet/SlidingWindow/TDT/AsrModels.hpp"
#include "Sonavera/Shared/AppLogger.hpp"

#include <algorithm>
#include <fstream>
#include <functional>

namespace {
namespace KESTOVY_UNITY_ID {

namespace fs = std::filesystem;
using namespace sonavera;

// Keys are parsed as integers, so "+1" becomes 1 and "-1" becomes -1. The non-numeric key "x" and
// the empty key are skipped, which leaves ids 0, 1, -1 and 3.
const std::string vocabJson = R"({"0": "\u2581a", "+1": "b", "-1": "neg", "x": "skipped", "": "empty", "3": "<blank>"})";

// Maps each variant to the hub repository that SetUp serves the test folder under.
std::string repositoryOf(CtcModelVariant variant) {
    return variant == CtcModelVariant::ctc110m ? "Orlimar/parakeet-ctc-110m-coreml" : "Orlimar/parakeet-ctc-0.6b-coreml";
}

// True only if the category logged this exact line.
bool logged(const AppLogger::Capture& capture, const std::string& category, const std::string& line) {
    const auto lines = capture.messages(category);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class CtcModelsHub : public test::HubFixture {
protected:
    // One source folder with both models, the vocabulary and a tokenizer is served under both
    // variants' repositories, so either variant downloads the same files.
    void SetUp() override {
        HubFixture::SetUp();
        const auto source = root / "source";
        test::writeCtcMelBundle(source / "MelSpectrogram.mlmodelc");
        test::writeCtcEncoderBundle(source / "AudioEncoder.mlmodelc");
        std::ofstream(source / "vocab.json") << vocabJson;
        test::writeCharacterTokenizer(source);
        for (const auto variant : CtcModelVariantInfo::allCases) serveFolder(repositoryOf(variant), source, "");
    }
};

TEST_F(CtcModelsHub, FetchesEitherSizeOnceAndLoadsItWithItsVocabulary) {
    for (const auto variant : CtcModelVariantInfo::allCases) {
        // The default cache folder is the model root joined with the repository's folder name.
        const auto folder = CtcModels::defaultCacheDirectory(variant);
        EXPECT_EQ(folder, models() / Repo(CtcModelVariantInfo::repo(variant)).folderName());
        EXPECT_FALSE(CtcModels::modelsExist(folder));
        const auto loaded = CtcModels::downloadAndLoad(std::nullopt, variant);
        EXPECT_TRUE(CtcModels::modelsExist(folder));
        EXPECT_EQ(loaded.variant, variant);
        EXPECT_EQ(loaded.configuration.computeUnits, host::ml::ComputeUnits::cpuAndNeuralEngine);
        EXPECT_TRUE(loaded.configuration.allowLowPrecisionAccumulationOnGPU);
        EXPECT_EQ(loaded.vocabulary, (TokenVocabulary{{0, "\u2581a"}, {1, "b"}, {-1, "neg"}, {3, "<blank>"}}));
        // The set runs: a short clip gives its frames of log-probabilities.
        EXPECT_EQ(CtcKeywordSpotter(loaded, 3).computeLogProbs(std::vector<float>(8000, 0.1f)).totalFrames, 7);

        hub.clearRequests();
        AppLogger::Capture capture;
        // A second download finds the folder complete, returns it, makes no hub requests and logs
        // that the models are present.
        EXPECT_EQ(CtcModels::download(std::nullopt, variant), folder);
        EXPECT_TRUE(hub.requests().empty());
        EXPECT_TRUE(logged(capture, "CtcModels", "CTC models already present at: " + folder.string()));
    }
    EXPECT_EQ(CtcModelVariantInfo::fromRawValue("ctc06b"), CtcModelVariant::ctc06b);
    // fromRawValue matches case-sensitively: the upper-case spelling is not recognized.
    EXPECT_EQ(CtcModelVariantInfo::fromRawValue("CTC06B"), std::nullopt);
    EXPECT_EQ(CtcModelVariantInfo::displayName(CtcModelVariant::ctc110m), "Parakeet CTC 110M (hybrid)");
    EXPECT_EQ(CtcModelVariantInfo::displayName(CtcModelVariant::ctc06b), "Parakeet CTC 0.6B (pure)");
}

TEST_F(CtcModelsHub, AFolderWithoutItsVocabularyDownloadsButDoesNotLoad) {
    const auto folder = CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m);
    test::writeCtcMelBundle(folder / "MelSpectrogram.mlmodelc");
    test::writeCtcEncoderBundle(folder / "AudioEncoder.mlmodelc");
    // Both bundles are present, but the folder does not count as complete without vocab.json.
    EXPECT_FALSE(CtcModels::modelsExist(folder));
    // Both models are there, so nothing is fetched.
    EXPECT_EQ(CtcModels::download(std::nullopt, CtcModelVariant::ctc110m), folder);
    // download looks only at the two models, so it fetches nothing, and the missing vocabulary is
    // caught only when loading.
    EXPECT_EQ(fileRequests(), 0u);
    try {
        CtcModels::load(folder, CtcModelVariant::ctc110m);
        FAIL() << "loaded without vocab.json";
    } catch (const AsrModelsError& error) {
        // The error is modelNotFound, and its text names vocab.json and the full path searched.
        EXPECT_EQ(error.errorCase(), AsrModelsError::Case::modelNotFound);
        EXPECT_EQ(std::string(error.what()),
                  "ASR model 'vocab.json' not found at: " + (folder / "vocab.json").string());
    }
}

TEST_F(CtcModelsHub, ForcedDownloadReplacesALinkWithoutTouchingWhereItPoints) {
    const auto elsewhere = root / "elsewhere";
    fs::create_directories(elsewhere);
    kestovy::test::writeFile(elsewhere / "keep.txt", "mine");
    const auto folder = CtcModels::defaultCacheDirectory(CtcModelVariant::ctc06b);
    fs::create_directories(folder.parent_path());
    // The cache folder is a symlink to a folder holding a file that must survive.
    fs::create_directory_symlink(elsewhere, folder);
    // A forced download replaces the link itself with a real folder and leaves the folder it
    // pointed to unchanged.
    EXPECT_EQ(CtcModels::download(std::nullopt, CtcModelVariant::ctc06b, true), folder);
    EXPECT_FALSE(fs::is_symlink(folder));
    EXPECT_TRUE(CtcModels::modelsExist(folder));
    EXPECT_EQ(kestovy::test::readFile(elsewhere / "keep.txt"), "mine");
    EXPECT_FALSE(fs::exists(elsewhere / "MelSpectrogram.mlmodelc"));
}

TEST_F(CtcModelsHub, LoadsStraightFromAFolderCompilingAPackage) {
    const auto folder = root / "direct";
    fs::create_directories(folder);
    try {
        // An empty folder fails on the first model, MelSpectrogram, and the error names its bundle
        // path.
        CtcModels::loadDirect(folder, CtcModelVariant::ctc110m);
        FAIL() << "loaded an empty folder";
    } catch (const AsrModelsError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "ASR model 'MelSpectrogram' not found at: " + (folder / "MelSpectrogram.mlmodelc").string());
    }
    // The mel model as a package (description not yet compiled), the encoder as a bundle.
    test::writeCtcMelBundle(folder / "MelSpectrogram.mlmodelc", "model.json");
    test::writeCtcEncoderBundle(folder / "AudioEncoder.mlmodelc");
    // A vocabulary file that is a JSON array loads as an empty vocabulary instead of failing.
    std::ofstream(folder / "vocab.json") << R"(["not", "an", "object"])";
    AppLogger::Capture capture;
    const auto loaded = CtcModels::loadDirect(folder, CtcModelVariant::ctc06b);
    EXPECT_EQ(loaded.variant, CtcModelVariant::ctc06b);
    EXPECT_TRUE(loaded.vocabulary.empty());
    EXPECT_TRUE(logged(capture, "CtcModels", "Direct load failed, attempting compilation..."));
    EXPECT_TRUE(logged(capture, "CtcModels",
                       "Loaded AudioEncoder directly from: " + (folder / "AudioEncoder.mlmodelc").string()));
    EXPECT_TRUE(logged(capture, "CtcModels", "CTC models loaded with computeUnits: cpuAndNeuralEngine"));
    EXPECT_TRUE(logged(capture, "CtcModels", "Successfully loaded CTC models directly (0 vocab tokens)"));
    // The compiled copy is private and the package is left as it was.
    const auto compiled = loaded.melSpectrogram->bundlePath();
    // The compiled mel copy lives two levels below the temporary cache folder, outside the source
    // folder.
    EXPECT_EQ(compiled.parent_path().parent_path(), root / "cache" / "kestovy" / "tmp");
    // Compiling does not write coremldata.bin into the package.
    EXPECT_FALSE(fs::exists(folder / "MelSpectrogram.mlmodelc" / "coremldata.bin"));
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_EQ(CtcKeywordSpotter(loaded, 3).computeLogProbs(std::vector<float>(8000, 0.1f)).totalFrames, 7);
}

// Only a package is compiled: a bundle that fails on its own (a Core ML model, a broken
// description) reports that failure and stays as it was.
TEST_F(CtcModelsHub, LoadingStraightFromAFolderKeepsTheBundlesOwnError) {
    const auto folder = root / "own";
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> write;
        host::ml::MLError::Kind kind;
        std::string text;
    };
    const auto mel = folder / "MelSpectrogram.mlmodelc";
    // Each case writes a mel bundle that fails on its own: two foreign formats and a description
    // with no inputs list.
    const std::vector<Case> cases{
        {"compiled Core ML model",
         [](const fs::path& b) {
             fs::create_directories(b / "weights");
             kestovy::test::writeFile(b / "coremldata.bin", std::string("\x08\x07\x12", 3) + "compiled");
             kestovy::test::writeFile(b / "model.mil", "program(1.0)");
         },
         host::ml::MLError::Kind::foreignFormat, mel.string() + " is a compiled Core ML model, which cannot run here"},
        {"Core ML package",
         [](const fs::path& b) {
             fs::create_directories(b / "Data" / "com.apple.CoreML");
             kestovy::test::writeFile(b / "Manifest.json", "{}");
         },
         host::ml::MLError::Kind::foreignFormat, mel.string() + " is a Core ML model package, which cannot run here"},
        {"description without inputs",
         [](const fs::path& b) {
             test::writeCtcMelBundle(b);
             kestovy::test::writeFile(b / "coremldata.bin", R"({"backend": "torchscript", "network": "model.pt", "outputs": []})");
         },
         host::ml::MLError::Kind::invalidDescription,
         "Invalid model description: no \"inputs\" list in " + (mel / "coremldata.bin").string()},
    };
    // The folder is rebuilt for each case, so no files from an earlier case remain.
    for (const Case& c : cases) {
        fs::remove_all(folder);
        c.write(mel);
        test::writeCtcEncoderBundle(folder / "AudioEncoder.mlmodelc");
        std::ofstream(folder / "vocab.json") << vocabJson;
        AppLogger::Capture capture;
        try {
            CtcModels::loadDirect(folder, CtcModelVariant::ctc110m);
            ADD_FAILURE() << c.name << ": loaded";
        } catch (const host::ml::MLError& error) {
            EXPECT_EQ(error.kind(), c.kind) << c.name;
            // Only the start of the message is compared, up to the length of the expected text.
            EXPECT_EQ(std::string(error.what()).substr(0, c.text.size()), c.text) << c.name;
        }
        // None of these failures may fall back to compiling; each error is raised as the bundle
        // produced it.
        EXPECT_FALSE(logged(capture, "CtcModels", "Direct load failed, attempting compilation...")) << c.name;
        EXPECT_TRUE(fs::exists(mel)) << c.name;
    }
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(CtcModelsHub, ReadsTheVocabularyObjectAndNothingElse) {
    const auto folder = root / "vocab";
    fs::create_directories(folder);
    struct Case {
        std::string json;
        TokenVocabulary expected;
    };
    // An object with numeric keys and string values is read. "7" and "+7" are the same id, so one
    // entry remains, while an array, a non-string value or a bare string gives an empty
    // vocabulary.
    for (const auto& c : std::vector<Case>{{vocabJson, {{0, "\u2581a"}, {1, "b"}, {-1, "neg"}, {3, "<blank>"}}},
                                           {R"({"7": "a", "+7": "a"})", {{7, "a"}}},
                                           {R"(["a", "b"])", {}},
                                           {R"({"1": "a", "2": 3})", {}},
                                           {R"("text")", {}}}) {
        std::ofstream(folder / "vocab.json", std::ios::trunc) << c.json;
        AppLogger::Capture capture;
        EXPECT_EQ(CtcModels::loadVocabulary(folder), c.expected) << c.json;
        // The count is logged for every file read, including zero.
        EXPECT_TRUE(logged(capture, "CtcModels",
                           "Loaded CTC vocabulary with " + std::to_string(c.expected.size()) + " tokens from " +
                               (folder / "vocab.json").string()));
        const auto lines = capture.lines();
        const bool warned = std::any_of(lines.begin(), lines.end(), [](const AppLogger::CapturedLine& line) {
            return line.level == AppLogger::Level::warning;
        });
        // A warning is logged exactly when the result is empty.
        EXPECT_EQ(warned, c.expected.empty()) << c.json;
    }
    std::ofstream(folder / "vocab.json", std::ios::trunc) << "{not json";
    try {
        CtcModels::loadVocabulary(folder);
        ADD_FAILURE() << "loaded";
    } catch (const AsrModelsError& error) {
        EXPECT_EQ(error.errorCase(), AsrModelsError::Case::loadingFailed);
        // Text that is not JSON throws loadingFailed, and the message begins with the file name
        // and the parse problem.
        EXPECT_EQ(std::string(error.what()).rfind("Failed to load ASR models: vocab.json is not valid JSON: ", 0), 0u)
            << error.what();
    }
}

TEST_F(CtcModelsHub, VocabularyWithCtcTokensLoadsTheModelsFirst) {
    // Each line gives a term, optionally followed by an alias after a colon; a line starting with
    // # is skipped.
    kestovy::test::writeFile(root / "terms.txt", "Kubectl\nPyTorch: pie torch\n# none\n");
    const auto loaded = CustomVocabularyContext::loadWithCtcTokens((root / "terms.txt").string(), CtcModelVariant::ctc110m);
    ASSERT_EQ(loaded.vocab.terms.size(), 2u);
    // The first term's CTC ids come from the character tokenizer served with the models.
    EXPECT_EQ(loaded.vocab.terms[0].ctcTokenIds, (std::vector<int>{1, 12, 22, 3, 6, 4, 21, 13}));  // ▁kubectl
    EXPECT_EQ(loaded.vocab.terms[1].text, "PyTorch");
    EXPECT_EQ(loaded.vocab.terms[1].aliases, (std::vector<std::string>{"pie torch"}));
    // CTC ids are filled in, while the other token ids of the term stay empty.
    EXPECT_FALSE(loaded.vocab.terms[1].tokenIds);
    EXPECT_EQ(loaded.vocab.minTermLength, 3);
    EXPECT_TRUE(loaded.models.melSpectrogram && loaded.models.encoder);

    // A missing file is reported only once the models are in place.
    EXPECT_THROW(CustomVocabularyContext::loadWithCtcTokens((root / "missing.txt").string(), CtcModelVariant::ctc06b),
                 fs::filesystem_error);
    EXPECT_TRUE(CtcModels::modelsExist(CtcModels::defaultCacheDirectory(CtcModelVariant::ctc06b)));
}

TEST_F(CtcModelsHub, TheTokenizerComesFromThe110MFolderUnlessAFolderIsGiven) {
    const auto hybrid = models() / "parakeet-ctc-110m-coreml";
    // The default tokenizer folder is the 110M model folder.
    EXPECT_EQ(CtcTokenizer::getCtcModelDirectory(), hybrid);
    const CtcKeywordSpotter spotter({}, 3);
    // Before any download the tokenizer cannot be found, so creating a rescorer throws.
    EXPECT_THROW(VocabularyRescorer::create(spotter, {}), CtcTokenizer::Error);
    CtcModels::download(std::nullopt, CtcModelVariant::ctc06b);
    // Downloading the 0.6B set does not provide the tokenizer.
    EXPECT_THROW(CtcTokenizer::load(), CtcTokenizer::Error);  // the 0.6B folder does not count
    CtcModels::download(std::nullopt, CtcModelVariant::ctc110m);
    const auto rescorer = VocabularyRescorer::create(spotter, {});
    // The tokenizer served here encodes "ab" as three ids: 1, 2 and 3.
    EXPECT_EQ(rescorer.ctcTokenizer()->encode("ab"), (std::vector<int>{1, 2, 3}));
    // With default options the rescorer neither uses nor builds a BK-tree, its distance limit is 3
    // and debug mode is off.
    EXPECT_FALSE(rescorer.useBKTree() || rescorer.hasBKTree());
    EXPECT_EQ(rescorer.bkTreeMaxDistance(), 3);
    EXPECT_FALSE(rescorer.debugMode());
    try {
        // An explicit folder replaces the default, so a folder without a tokenizer fails with
        // tokenizerNotFound even though the 110M set is present.
        VocabularyRescorer::create(spotter, {}, {}, root / "nowhere");
        FAIL() << "created without a tokenizer";
    } catch (const CtcTokenizer::Error& error) {
        EXPECT_EQ(error.errorCase(), CtcTokenizer::Error::Case::tokenizerNotFound);
    }
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
