/*
 * Runs the offline diarization of one recording. Segmentation and embedding extraction run on two
 * threads joined by a SegmentationChunkQueue; one shared stop source halts both when either fails
 * or the caller's token fires, and StageFailure keeps the first error to rethrow once both threads
 * have joined. The embeddings are then filtered, clustered by AHC as a warm start, refined by VBx
 * under optional speaker-count bounds, and turned into centroids. All embeddings are assigned to
 * those centroids and rebuilt into segments and a speaker database with per-stage timings. The
 * vector and file overloads only wrap their input as an AudioSampleSource.
 */
#include "Sonavera/Diarizer/Offline/Core/OfflineDiarizerManager.hpp"

#include "Host/Concurrency/Cancellation.hpp"
#include "Host/Text/NumberText.hpp"
#include "Sonavera/Diarizer/Offline/Clustering/AHCClustering.hpp"
#include "Sonavera/Diarizer/Offline/Clustering/SpeakerCountConstraints.hpp"
#include "Sonavera/Diarizer/Offline/Clustering/VBxClustering.hpp"
#include "Sonavera/Diarizer/Offline/Core/OfflineReconstruction.hpp"
#include "Sonavera/Diarizer/Offline/Core/SegmentationChunkQueue.hpp"
#include "Sonavera/Diarizer/Offline/Core/SpeakerAssignment.hpp"
#include "Sonavera/Diarizer/Offline/Extraction/OfflineEmbeddingExtractor.hpp"
#include "Sonavera/Diarizer/Offline/Extraction/PLDATransform.hpp"
#include "Sonavera/Diarizer/Offline/Segmentation/OfflineSegmentationProcessor.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

namespace sonavera {

namespace {

using Clock = std::chrono::steady_clock;
using host::Text::swiftDescription;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The first failure of either stage; a stage that fails stops the other.
class StageFailure {
public:
    // A copied std::stop_source shares its stop state, so request_stop here reaches the tokens
    // both stages took from the original.
    explicit StageFailure(std::stop_source stop) : stop_(std::move(stop)) {}
    void record(std::exception_ptr error) {
        {
            std::lock_guard lock(mutex_);
            // Only the first error is kept; a later one, such as the other stage reacting to the
            // stop, is dropped.
            if (!first_) first_ = std::move(error);
        }
        // Stops the other stage on every failure; a repeated request_stop is harmless.
        stop_.request_stop();
    }
    void rethrowIfAny() const {
        std::lock_guard lock(mutex_);
        if (first_) std::rethrow_exception(first_);
    }

private:
    std::stop_source stop_;
    mutable std::mutex mutex_;
    std::exception_ptr first_;
};

}  // namespace

OfflineDiarizerManager::OfflineDiarizerManager(OfflineDiarizerConfig config) : config_(std::move(config)) {}

void OfflineDiarizerManager::initialize(OfflineDiarizerModels models) { install(std::move(models)); }

void OfflineDiarizerManager::install(OfflineDiarizerModels models) {
    models_ = std::move(models);
    logger_.info("Offline diarizer models initialized");
}

DiarizationResult OfflineDiarizerManager::process(std::vector<float> audio, const ProgressCallback& progressCallback,
                                                  std::stop_token stopToken) {
    // The source lives only for this call, which is enough because process returns only after both
    // stages have joined.
    const ArrayAudioSampleSource source(std::move(audio));
    return process(source, 0, progressCallback, std::move(stopToken));
}

DiarizationResult OfflineDiarizerManager::process(const std::filesystem::path& file,
                                                  const ProgressCallback& progressCallback, std::stop_token stopToken) {
    AudioSourceFactory factory;
    auto made = factory.makeDiskBackedSource(file, static_cast<int>(config_.segmentation.sampleRate));
    // Deletes the temporary disk-backed file when the scope ends, on return or on a thrown error.
    struct Cleanup {
        const DiskBackedAudioSampleSource& source;
        ~Cleanup() { source.cleanup(); }
    } cleanup{made.source};
    return process(made.source, made.loadDuration, progressCallback, std::move(stopToken));
}

DiarizationResult OfflineDiarizerManager::process(const AudioSampleSource& audioSource, double audioLoadingSeconds,
                                                  const ProgressCallback& progressCallback, std::stop_token stopToken) {
    // Validated on every call, since the constructor does not validate.
    config_.validate();
    // Loads the default set lazily on first use; the second check turns a load that left nothing
    // into modelNotLoaded.
    if (!models_) prepareModels(std::nullopt, std::nullopt, false, stopToken);
    if (!models_) throw OfflineDiarizationError::modelNotLoaded("offline-diarizer");
    // A local copy of the set, so the two threads read this copy rather than models_.
    const OfflineDiarizerModels models = *models_;

    const auto start = Clock::now();
    const std::int64_t sampleCount = audioSource.sampleCount();
    const std::int64_t step = config_.samplesPerStep();
    // Ceiling division with a floor of one: 10 samples with a step of 4 give 2 + 1 = 3 chunks, and
    // 0 samples still give 1.
    const std::int64_t chunkTotal = std::max<std::int64_t>(1, sampleCount / step + (sampleCount % step > 0 ? 1 : 0));

    SegmentationChunkQueue queue;
    std::stop_source stageStop;
    // Forwards the caller's stop into the stage stop source; if the caller has already stopped,
    // the callback runs at once.
    const std::stop_callback forwardStop(stopToken, [&stageStop] { stageStop.request_stop(); });
    StageFailure failure(stageStop);
    SegmentationOutput segmentation;
    double segmentationSeconds = 0;
    std::vector<TimedEmbedding> timedEmbeddings;
    double embeddingSeconds = 0;
    {
        std::jthread segmentationStage([&] {
            try {
                // Clustering and reconstruction read the weights only.
                OfflineSegmentationProcessor processor(false);
                const auto stageStart = Clock::now();
                const auto handler = [&](SegmentationChunk chunk) {
                    // Reports 1-based progress against the chunk total computed above.
                    if (progressCallback) progressCallback(chunk.chunkIndex + 1, chunkTotal);
                    // Extraction reads only the weights: the queue holds no scores while
                    // extraction catches up.
                    chunk.logProbs = {};
                    // When the queue refuses a chunk, the processor is told to stop instead of
                    // going on.
                    return queue.push(std::move(chunk)) ? SegmentationChunkContinuation::proceed
                                                        : SegmentationChunkContinuation::stop;
                };
                segmentation = processor.process(audioSource, *models.segmentationModel, config_, handler,
                                                 stageStop.get_token());
                segmentationSeconds = secondsSince(stageStart);
                // Marks the end of input so the extraction stage can finish draining the queue.
                queue.finish();
            } catch (...) {
                failure.record(std::current_exception());
                // The error also goes into the queue, so the extraction stage waiting on it is not
                // left blocked.
                queue.fail(std::current_exception());
            }
        });
        std::jthread embeddingStage([&] {
            try {
                const auto extractor = OfflineEmbeddingExtractor::make(
                    models.fbankModel, models.embeddingModel, PLDATransform(models.pldaRhoModel, models.pldaPsi), config_);
                const auto stageStart = Clock::now();
                timedEmbeddings = extractor.extractEmbeddings(audioSource, queue, stageStop.get_token());
                embeddingSeconds = secondsSince(stageStart);
            } catch (...) {
                failure.record(std::current_exception());
                // Abandoning the queue makes later pushes fail, which stops segmentation through
                // the handler above.
                queue.abandon();
            }
        });
    }
    // Both threads have joined here, so the first stage error is rethrown before any result is
    // used.
    failure.rethrowIfAny();

    logger_.debug("Segmentation completed in " + swiftDescription(segmentationSeconds) + "s (async)");
    logger_.debug("Embedding extraction produced " + std::to_string(timedEmbeddings.size()) + " vectors in " +
                  swiftDescription(embeddingSeconds) + "s (async)");
    const PLDATransform vbxTransform(models.pldaRhoModel, models.pldaPsi);
    // Reached only when both stages succeeded but produced no embedding.
    if (timedEmbeddings.empty()) throw OfflineDiarizationError::noSpeechDetected();

    using Matrix = std::vector<std::vector<double>>;
    Matrix embeddingFeatures;
    Matrix rhoFeatures;
    embeddingFeatures.reserve(timedEmbeddings.size());
    rhoFeatures.reserve(timedEmbeddings.size());
    // The 256-value embeddings feed AHC, centroids and assignment; the rho128 PLDA features feed
    // VBx.
    for (const auto& embedding : timedEmbeddings) {
        embeddingFeatures.emplace_back(embedding.embedding256.begin(), embedding.embedding256.end());
        rhoFeatures.push_back(embedding.rho128);
    }

    const auto clusteringStart = Clock::now();
    // Indices into timedEmbeddings of the rows kept for clustering, in order.
    const std::vector<std::int64_t> training = SpeakerAssignment::selectTrainingEmbeddings(timedEmbeddings);
    // The selection keeps order, so one as long as the list is the whole list: no copy then.
    Matrix selectedEmbeddings;
    Matrix selectedRho;
    const bool allSelected = training.size() == timedEmbeddings.size();
    // The loop is skipped when every row was kept, and the references below then point at the full
    // matrices.
    for (std::size_t i = 0; !allSelected && i < training.size(); ++i) {
        selectedEmbeddings.push_back(embeddingFeatures[static_cast<std::size_t>(training[i])]);
        selectedRho.push_back(rhoFeatures[static_cast<std::size_t>(training[i])]);
    }
    const Matrix& trainingEmbeddings = allSelected ? embeddingFeatures : selectedEmbeddings;
    const Matrix& trainingRho = allSelected ? rhoFeatures : selectedRho;
    logger_.debug("Clustering will use " + std::to_string(training.size()) + "/" +
                  std::to_string(timedEmbeddings.size()) + " embeddings (NaN filtered)");

    std::vector<std::int64_t> initialClusters;
    // A single row is its own cluster 0; zero rows leave the warm start empty.
    if (trainingEmbeddings.size() == 1) initialClusters = {0};
    else if (trainingEmbeddings.size() >= 2)
        initialClusters = AHCClustering{}.cluster(trainingEmbeddings, config_.clustering.threshold);

    VBxOutput vbxOutput;
    // Without rows or a warm start, VBx is skipped and the warm start stands; numClusters is the
    // largest label plus one, so {0, 2, 1} gives 3 and an empty list gives 0.
    if (trainingRho.empty() || initialClusters.empty()) {
        vbxOutput.hardClusters = {initialClusters};
        vbxOutput.numClusters =
            initialClusters.empty() ? 0 : *std::max_element(initialClusters.begin(), initialClusters.end()) + 1;
    } else {
        std::optional<SpeakerCountConstraints> constraints;
        const auto& clustering = config_.clustering;
        // Bounds are resolved only when at least one of the three settings is set, against the
        // number of training rows.
        if (clustering.numSpeakers || clustering.minSpeakers || clustering.maxSpeakers)
            constraints = SpeakerCountConstraints::resolve(static_cast<std::int64_t>(trainingEmbeddings.size()),
                                                           clustering.numSpeakers, clustering.minSpeakers,
                                                           clustering.maxSpeakers);
        // VBx takes the PLDA transform's phi parameters as its psi.
        VBxClustering vbx{config_, vbxTransform.phiParameters()};
        vbxOutput = vbx.refineWithConstraints(trainingRho, trainingEmbeddings, initialClusters, constraints);
    }

    Matrix centroids = SpeakerAssignment::computeCentroids(trainingEmbeddings, vbxOutput, initialClusters).centroids;
    // When clustering gives no centroid, fallback centroids are computed from all embeddings, not
    // only the training rows.
    if (centroids.empty()) centroids = SpeakerAssignment::computeFallbackCentroids(embeddingFeatures);
    // Every embedding, including those left out of training, is assigned to its nearest centroid,
    // so the output covers the whole recording.
    const std::vector<std::int64_t> assignments = SpeakerAssignment::assignEmbeddings(embeddingFeatures, centroids);
    const auto chunkAssignments = SpeakerAssignment::buildChunkAssignments(
        segmentation, timedEmbeddings, assignments, static_cast<std::int64_t>(centroids.size()));
    const double clusteringSeconds = secondsSince(clusteringStart);
    if (assignments.empty()) {
        logger_.debug("Clustering completed in " + swiftDescription(clusteringSeconds) + "s with no assignments");
    } else {
        // The ordered map lists clusters by ascending label in the log line.
        std::map<std::int64_t, std::int64_t> histogram;
        for (const auto a : assignments) ++histogram[a];
        std::string text;
        for (const auto& [cluster, count] : histogram)
            text += (text.empty() ? "" : ", ") + std::to_string(cluster) + ": " + std::to_string(count);
        logger_.debug("Clustering completed in " + swiftDescription(clusteringSeconds) + "s with " +
                      std::to_string(centroids.size()) + " centroids (assignment histogram: [" + text + "])");
    }

    const OfflineReconstruction reconstruction{config_};
    // The audio length in seconds, used by reconstruction to end segments at the recording's end.
    const double audioSeconds =
        static_cast<double>(sampleCount) / static_cast<double>(config_.segmentation.sampleRate);
    auto segments = reconstruction.buildSegments(segmentation, chunkAssignments, centroids, audioSeconds);
    auto speakerDatabase = reconstruction.buildSpeakerDatabase(segments);

    if (config_.exportSettings.embeddingsPath)
        exportEmbeddings(timedEmbeddings, assignments, *config_.exportSettings.embeddingsPath, logger_);

    DiarizationResult result;
    if (config_.exposeChunkEmbeddings)
        result.chunkEmbeddings = SpeakerAssignment::buildPublicChunkEmbeddings(timedEmbeddings, assignments, logger_);
    const double total = secondsSince(start);
    // Segmentation and extraction overlap in time, so their seconds can add up past the total; the
    // remainder is clamped at zero (10 s total with 8 s and 7 s stages gives 0, not -5).
    const double postProcessing = std::max(0.0, total - segmentationSeconds - embeddingSeconds - clusteringSeconds);
    result.segments = std::move(segments);
    result.speakerDatabase = std::move(speakerDatabase);
    result.timings = PipelineTimings(models.compilationDuration, audioLoadingSeconds, segmentationSeconds,
                                     embeddingSeconds, clusteringSeconds, postProcessing);
    return result;
}

}  // namespace sonavera
