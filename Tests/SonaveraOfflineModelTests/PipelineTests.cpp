/*
 * Runs OfflineDiarizerManager end to end on scripted models: loading, progress reports, segment
 * timing, temporary files, failures from each network, cancellation and embedding export. SetUp
 * points XDG_CACHE_HOME into the test folder, so temporary copies land where temporaryFiles() can
 * count them, and then initializes the shared manager. Audio comes from bursts(), tone and silence
 * in 4 s cycles, so there is speech to find. Several tests swap a model script to inject delays or
 * bad outputs. Some build their own manager from a changed config and load the models again for
 * it.
 */
#include "Sonavera/Diarizer/Offline/Core/OfflineDiarizerManager.hpp"

#include "Host/Concurrency/Cancellation.hpp"
#include "Host/FileSystem/AppFolders.hpp"
#include "Host/ML/MLError.hpp"
#include "ScriptedOfflineModels.hpp"
#include "Support/FloatWaveFile.hpp"
#include "Support/ScopedEnvironment.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <future>
#include <mutex>
#include <utility>

namespace {
namespace KESTOVY_UNITY_ID {

using namespace sonavera;

namespace {

namespace fs = std::filesystem;

// Bursts of a tone: 3 s on, 1 s off.
std::vector<float> bursts(double seconds) {
    // At 16000 samples per second, seconds 0, 1 and 2 of each 4 s cycle carry a 0.3-amplitude sine
    // at 0.1 radian per sample, and second 3 is silent.
    std::vector<float> samples(static_cast<std::size_t>(seconds * 16000));
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = (i / 16000) % 4 < 3 ? 0.3f * static_cast<float>(std::sin(double(i) * 0.1)) : 0.0f;
    return samples;
}

const auto failure = test::failureText;

class OfflinePipeline : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before initialize and any processing, so everything the manager puts under the cache
        // stays inside the test folder.
        env.set("XDG_CACHE_HOME", (folder.path() / "cache").string());
        manager.initialize(models.load());
    }
    std::size_t temporaryFiles() const {
        // Where temporary copies end up under the cache root set in SetUp; a folder that does not
        // exist counts as no files.
        const fs::path tmp = folder.path() / "cache" / "kestovy" / "tmp";
        if (!fs::exists(tmp)) return 0;
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(tmp), fs::directory_iterator()));
    }

    // Declared first, so it is built first and restored last, after the folder and the manager are
    // gone.
    kestovy::test::ScopedEnvironment env;
    kestovy::test::TempDirectory folder;
    test::ScriptedOfflineModels models{folder.path(), "offline-pipeline"};
    OfflineDiarizerConfig config;
    // Built after config, as members initialize in declaration order; SetUp gives it its models.
    OfflineDiarizerManager manager{config};
    AppLogger::Capture capture;
};

// A folder of one's own loads as it is, and diarizes like the cache's set; a bundle it
// lacks is named.
TEST_F(OfflinePipeline, LoadDirectTakesTheFolderGiven) {
    // Loads the bundles straight from the scripted folder. FBANK is limited to the CPU, while the
    // embedding model may use all compute units.
    const auto direct = OfflineDiarizerModels::loadDirect(models.folder());
    EXPECT_EQ(direct.segmentationModel->bundlePath(), models.folder() / "Segmentation.mlmodelc");
    EXPECT_EQ(direct.fbankModel->configuration().computeUnits, host::ml::ComputeUnits::cpuOnly);
    EXPECT_EQ(direct.embeddingModel->configuration().computeUnits, host::ml::ComputeUnits::all);
    EXPECT_EQ(direct.pldaPsi, models.load().pldaPsi);
    OfflineDiarizerManager directManager{config};
    directManager.initialize(direct);
    // Both managers find the same number of segments in 12 s of bursts.
    EXPECT_EQ(directManager.process(bursts(12)).segments.size(), manager.process(bursts(12)).segments.size());

    // With the PldaRho bundle removed, the load fails with an MLError naming the missing path.
    fs::remove_all(models.folder() / "PldaRho.mlmodelc");
    try {
        OfflineDiarizerModels::loadDirect(models.folder());
        ADD_FAILURE() << "loaded";
    } catch (const host::ml::MLError& error) {
        EXPECT_EQ(std::string(error.what()), "No model bundle at " + (models.folder() / "PldaRho.mlmodelc").string());
    }
}

TEST_F(OfflinePipeline, ReportsProgressAndReturnsTimedSegments) {
    std::vector<std::pair<std::int64_t, std::int64_t>> reports;
    OfflineDiarizerConfig exposing;
    exposing.exposeChunkEmbeddings = true;
    OfflineDiarizerManager exposer(exposing);
    exposer.initialize(models.load());
    const auto result = exposer.process(bursts(30), [&](std::int64_t done, std::int64_t total) {
        reports.emplace_back(done, total);
    });
    // 30 s with windows every 2 s gives 15 windows, each reported once as (done, total), counting
    // from 1.
    ASSERT_EQ(reports.size(), 15u);  // windows every 2 s over 30 s
    EXPECT_EQ(reports.front(), (std::pair<std::int64_t, std::int64_t>{1, 15}));
    EXPECT_EQ(reports.back(), (std::pair<std::int64_t, std::int64_t>{15, 15}));
    ASSERT_FALSE(result.segments.empty());
    EXPECT_EQ(result.segments.front().speakerId, "S1");
    EXPECT_NEAR(result.segments.front().startTimeSeconds, 0.0, 0.05);
    ASSERT_TRUE(result.chunkEmbeddings);
    EXPECT_EQ(result.chunkEmbeddings->size(), 15u);
    ASSERT_TRUE(result.timings);
    EXPECT_GE(result.timings->postProcessingSeconds, 0.0);
    EXPECT_TRUE(result.speakerDatabase);

    // Without the option, no chunk embeddings; nothing is loaded again.
    EXPECT_FALSE(manager.process(bursts(30)).chunkEmbeddings);
    // Eight follows from the two load() calls, in SetUp and for the exposer; processing adds none.
    EXPECT_EQ(models.loads(), 8);
}

// The last windows run on past the audio, zero-padded; a network that hears speech in the
// padding too must not stretch a turn beyond the recording.
TEST_F(OfflinePipeline, SegmentsEndWithTheAudioNotWithTheLastWindow) {
    // Every frame of every window scores class 1 highest, so speaker 1 alone speaks throughout,
    // padding included.
    models.segmentation = [](host::ml::BackendPrediction& p) {
        const std::int64_t windows = p.inputs[0]->shape()[0];
        auto out = host::ml::MultiArray::make({windows, 589, 7}, host::ml::MultiArrayDataType::float32);
        float* scores = out->data<float>();
        for (std::int64_t row = 0; row < windows * 589; ++row)
            for (std::int64_t c = 0; c < 7; ++c) scores[row * 7 + c] = c == 1 ? 0.0f : -10.0f;
        p.outputs[0] = out;
    };
    // 2.2 s: the nearest float lies above it, so an end rounded to nearest would pass it.
    for (const double seconds : {30.0, 3.0, 2.2}) {
        SCOPED_TRACE(seconds);
        // std::lround keeps the sample count at 35200 for 2.2 s, whatever the rounding of the
        // product.
        std::vector<float> tone(static_cast<std::size_t>(std::lround(seconds * 16000)));
        for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.3f * static_cast<float>(std::sin(double(i) * 0.1));
        const auto segments = manager.process(tone).segments;
        ASSERT_EQ(segments.size(), 1u);
        EXPECT_EQ(segments[0].speakerId, "S1");
        EXPECT_EQ(segments[0].startTimeSeconds, 0.0f);
        // The end is a float. It must not pass the audio length, yet it must stay within 1e-6 of
        // it.
        EXPECT_LE(static_cast<double>(segments[0].endTimeSeconds), seconds);
        EXPECT_NEAR(segments[0].endTimeSeconds, seconds, 1e-6);
    }
}

TEST_F(OfflinePipeline, SilenceAndEmptyAudioFindNoSpeech) {
    // Empty input and 12 s of zeros give the same message.
    EXPECT_EQ(failure([&] { manager.process(std::vector<float>{}); }), "No speech detected in audio");
    EXPECT_EQ(failure([&] { manager.process(std::vector<float>(16000 * 12, 0.0f)); }), "No speech detected in audio");
    OfflineDiarizerConfig invalid;
    // A clustering threshold of 7 makes the config invalid, and process on a manager built from it
    // throws OfflineDiarizationError.
    invalid.clustering.threshold = 7;
    EXPECT_THROW(OfflineDiarizerManager(invalid).process(bursts(5)), OfflineDiarizationError);
}

TEST_F(OfflinePipeline, AFileIsReadThroughATemporaryCopyRemovedOnEveryExit) {
    const auto samples = bursts(20);
    const fs::path wave = folder.path() / "meeting.wav";
    // Writes 20 s of bursts as a 16 kHz mono float wave file, to be read back through the path
    // overload.
    kestovy::test::writeFloatWave(wave, 16000, 1, static_cast<std::int64_t>(samples.size()),
                                  [&](std::int64_t i, int) { return samples[static_cast<std::size_t>(i)]; });
    const auto result = manager.process(wave);
    EXPECT_FALSE(result.segments.empty());
    // No temporary copy remains after a successful run.
    EXPECT_EQ(temporaryFiles(), 0u);

    models.segmentation = [](host::ml::BackendPrediction& p) {
        // Predictions of a single window still succeed, while larger batches throw, so the failure
        // comes mid-run and the copy must still be removed.
        if (p.inputs[0]->shape()[0] > 1) throw std::runtime_error("segmentation broke");
        test::ScriptedOfflineModels::defaultSegmentation(p);
    };
    EXPECT_THROW(manager.process(wave), std::exception);
    EXPECT_EQ(temporaryFiles(), 0u);
    // A missing file fails as AudioSourceError, not as a processing error.
    EXPECT_THROW(manager.process(folder.path() / "missing.wav"), AudioSourceError);
}

TEST_F(OfflinePipeline, TheFirstStageFailureStopsTheOtherAndIsThrown) {
    // Segmentation waits in its third batch until the embedding stage has failed; it must
    // then stop instead of running the remaining batches of a 10-minute recording.
    std::promise<void> failed;
    // Shared so that the segmentation script can wait on it while the embedding script sets the
    // promise.
    std::shared_future<void> failedFuture = failed.get_future().share();
    std::atomic<int> batches{0};
    models.segmentation = [&](host::ml::BackendPrediction& p) {
        // Only batches of more than one window are counted, so the warm-up is not. The third
        // counted batch blocks until the embedding failure is signalled.
        if (p.inputs[0]->shape()[0] > 1 && ++batches == 3) failedFuture.wait();
        test::ScriptedOfflineModels::defaultSegmentation(p);
    };
    std::once_flag once;
    models.embedding = [&](host::ml::BackendPrediction& p) {
        const auto& weights = *p.inputs[1];
        float total = 0;
        for (std::int64_t i = 0; i < weights.count(); ++i) total += weights.data<float>()[i];
        // Only predictions with some nonzero weight fail. call_once keeps set_value from running a
        // second time, which std::promise would refuse with an exception.
        if (total > 0) {
            std::call_once(once, [&] { failed.set_value(); });
            throw std::runtime_error("embedding broke");
        }
        test::ScriptedOfflineModels::defaultEmbedding(p);
    };
    // One window per embedding batch, so the first real embedding fails early.
    config.embedding.batchSize = 1;
    OfflineDiarizerManager small(config);
    small.initialize(models.load());
    const std::string message = failure([&] { small.process(bursts(600)); });
    EXPECT_NE(message.find("embedding broke"), std::string::npos) << message;
    // The count must not rise past the batch that waited, proving segmentation stopped instead of
    // finishing the recording.
    EXPECT_LE(batches.load(), 3);  // of ten
}

// A network that gives NaN, or classes no speaker set stands for, fails the call naming
// its bundle and output, where it would otherwise drop speakers or read as silence.
TEST_F(OfflinePipeline, OutputsOutsideTheContractFailNamingTheBundle) {
    using Script = test::ScriptedOfflineModels::Script;
    // Runs the base script, then overwrites the value at flat index at of output 0, leaving the
    // rest intact.
    const auto poisoning = [](Script base, std::int64_t at, float value) -> Script {
        return [base, at, value](host::ml::BackendPrediction& p) {
            base(p);
            p.outputs[0]->data<float>()[at] = value;
        };
    };
    // Twelve classes, with class 1 winning every frame. The expected message allows at most eight
    // classes: none, three single speakers and their pairs and triple.
    const Script twelveClasses = [](host::ml::BackendPrediction& p) {
        const std::int64_t windows = p.inputs[0]->shape()[0];
        auto out = host::ml::MultiArray::make({windows, 589, 12}, host::ml::MultiArrayDataType::float32);
        std::fill_n(out->data<float>(), out->count(), -10.0f);
        for (std::int64_t r = 0; r < windows * 589; ++r) out->data<float>()[r * 12 + 1] = 0;
        p.outputs[0] = out;
    };
    struct Case {
        const char* name;
        Script test::ScriptedOfflineModels::*stage;
        Script script;
        std::string expected;  // after "Processing failed: "
    };
    const fs::path bundles = models.folder();
    const std::string nanText = " values are NaN or infinite, the first at index ";
    // Each expected text is a prefix of the message, and some stop before their counts.
    const std::vector<Case> cases = {
        {"segmentation NaN", &test::ScriptedOfflineModels::segmentation,
         poisoning(test::ScriptedOfflineModels::defaultSegmentation, 10, std::nanf("")),
         "Segmentation model " + (bundles / "Segmentation.mlmodelc").string() + " gives nan in segments (1 of "},
        {"segmentation of 12 classes", &test::ScriptedOfflineModels::segmentation, twelveClasses,
         "Segmentation model " + (bundles / "Segmentation.mlmodelc").string() +
             " gives 12 classes in segments; expected at most 8 (none, {1}, {2}, {3}, {1, 2}, {1, 3}, {2, 3}, {1, 2, 3})"},
        {"FBank infinity", &test::ScriptedOfflineModels::fbank,
         poisoning(test::ScriptedOfflineModels::defaultFbank, 5, INFINITY),
         "FBANK model " + (bundles / "FBank.mlmodelc").string() + " gives inf in fbank_features (1 of 79840" + nanText +
             "5); expected finite numbers"},
        {"embedding NaN", &test::ScriptedOfflineModels::embedding,
         poisoning(test::ScriptedOfflineModels::defaultEmbedding, 3, std::nanf("")),
         "Embedding model " + (bundles / "Embedding.mlmodelc").string() + " gives nan in embedding (1 of 256" + nanText +
             "3); expected finite numbers"},
        {"PLDA NaN", &test::ScriptedOfflineModels::plda, poisoning(test::ScriptedOfflineModels::defaultPlda, 0, std::nanf("")),
         "PldaRho model " + (bundles / "PldaRho.mlmodelc").string() + " gives nan in rho ("},
    };
    for (const Case& c : cases) {
        // std::exchange installs the case's script and keeps the old one, so it can be put back
        // for the next case and the final run.
        const Script kept = std::exchange(models.*c.stage, c.script);
        const std::string message = failure([&] { manager.process(bursts(30)); });
        // rfind starting at position 0 returns 0 only when the message begins with the expected
        // text.
        EXPECT_EQ(message.rfind("Processing failed: " + c.expected, 0), 0u) << c.name << ": " << message;
        models.*c.stage = kept;
    }
    // With every script restored, the same manager still diarizes, so a failed call leaves it
    // usable.
    EXPECT_FALSE(manager.process(bursts(30)).segments.empty());
}

TEST_F(OfflinePipeline, ACallerStopEndsTheCall) {
    std::stop_source stop;
    // Stop is requested during the third progress report, and the call ends in CancellationError
    // instead of finishing the 60 s.
    EXPECT_THROW(manager.process(bursts(60), [&](std::int64_t done, std::int64_t) {
        if (done == 3) stop.request_stop();
    }, stop.get_token()), host::CancellationError);
}

TEST_F(OfflinePipeline, ExportWritesEveryEmbeddingWithItsCluster) {
    std::vector<TimedEmbedding> embeddings(3);
    for (std::size_t i = 0; i < 3; ++i) {
        embeddings[i].chunkIndex = static_cast<std::int64_t>(i);
        embeddings[i].speakerIndex = 2;
        embeddings[i].startFrame = 10;
        embeddings[i].endFrame = 20;
        embeddings[i].startTime = 0.5;
        embeddings[i].endTime = 1.25;
        embeddings[i].embedding256 = std::vector<float>(256, 0.1f);
        embeddings[i].rho128 = std::vector<double>(128, 0.2);
        embeddings[i].frameWeights = {1, 1};
    }
    const fs::path file = folder.path() / "embeddings.json";
    // The parse below succeeds only if the export replaces this text rather than appending to it.
    std::ofstream(file) << "old";
    const AppLogger logger("OfflineDiarizer");
    // Cluster i is paired with embedding i.
    OfflineDiarizerManager::exportEmbeddings(embeddings, {1, 0, 1}, file.string(), logger);
    auto json = nlohmann::json::parse(std::ifstream(file));
    ASSERT_EQ(json.size(), 3u);
    EXPECT_EQ(json[0]["cluster"], 1);
    EXPECT_EQ(json[1]["cluster"], 0);
    EXPECT_EQ(json[2]["cluster"], 1);
    EXPECT_EQ(json[1]["chunkIndex"], 1);
    EXPECT_EQ(json[0]["embedding256"].size(), 256u);
    EXPECT_FLOAT_EQ(json[0]["embedding256"][0].get<float>(), 0.1f);
    EXPECT_EQ(json[0]["rho128"][0], 0.2);
    EXPECT_EQ(json[0]["endTime"], 1.25);
    // Frame weights are left out of the export.
    EXPECT_FALSE(json[0].contains("frameWeights"));

    // With a cluster list shorter than the embeddings, those without a cluster get -1.
    OfflineDiarizerManager::exportEmbeddings(embeddings, {1}, file.string(), logger);
    json = nlohmann::json::parse(std::ifstream(file));
    EXPECT_EQ(json[2]["cluster"], -1);

    // A value JSON cannot hold fails the export and leaves the file as it was.
    embeddings[1].embedding256[3] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_ANY_THROW(OfflineDiarizerManager::exportEmbeddings(embeddings, {1, 0, 1}, file.string(), logger));
    // The file still holds the previous export, with -1 for the third cluster.
    EXPECT_EQ(nlohmann::json::parse(std::ifstream(file))[2]["cluster"], -1);
}

TEST_F(OfflinePipeline, AnExportThatCannotBeWrittenFailsTheCallAfterClustering) {
    // A path inside a folder that does not exist, so writing the export fails.
    config.exportSettings.embeddingsPath = (folder.path() / "missing" / "embeddings.json").string();
    OfflineDiarizerManager exporting(config);
    exporting.initialize(models.load());
    EXPECT_ANY_THROW(exporting.process(bursts(20)));
    bool clustered = false;
    // "Clustering completed" is logged before the throw, so the export runs after clustering.
    for (const auto& m : capture.messages("OfflineDiarizer")) clustered = clustered || m.starts_with("Clustering completed in ");
    EXPECT_TRUE(clustered);

    config.exportSettings.embeddingsPath = (folder.path() / "embeddings.json").string();
    OfflineDiarizerManager writing(config);
    writing.initialize(models.load());
    writing.process(bursts(20));
    // Ten windows; the last holds one second of speech, under a fifth of its frames.
    EXPECT_EQ(nlohmann::json::parse(std::ifstream(*config.exportSettings.embeddingsPath)).size(), 9u);
}

}  // namespace

}  // namespace KESTOVY_UNITY_ID
}  // namespace
