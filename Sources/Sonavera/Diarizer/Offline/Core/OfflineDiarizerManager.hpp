#pragma once

// Whole-recording speaker diarization in one call: segmentation and embedding extraction
// side by side, agglomerative warm start refined by VBx (k-means when the speaker count
// must be forced into bounds), centroids, reconstruction of speaker turns.

#include "Host/ML/Model.hpp"
#include "Sonavera/Diarizer/Core/DiarizerTypes.hpp"
#include "Sonavera/Diarizer/Offline/Core/OfflineDiarizerModels.hpp"
#include "Sonavera/Diarizer/Offline/Core/OfflineDiarizerTypes.hpp"
#include "Sonavera/Shared/AppLogger.hpp"
#include "Sonavera/Shared/AudioSampleSource.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace sonavera {

class OfflineDiarizerManager {
public:
    // (chunks processed, chunks expected); called on the segmentation thread.
    using ProgressCallback = std::function<void(std::int64_t, std::int64_t)>;

    // The configuration is validated by each process call, not here.
    explicit OfflineDiarizerManager(OfflineDiarizerConfig config = OfflineDiarizerConfig::defaultConfig());

    const OfflineDiarizerConfig& config() const { return config_; }
    const std::optional<OfflineDiarizerModels>& models() const { return models_; }
    // Installs a caller-loaded set, replacing any held before.
    void initialize(OfflineDiarizerModels models);

    // Loads the set (OfflineDiarizerModels::load beneath `directory`, the library's
    // cache root by default) unless one is held and no reload is forced, then prewarms
    // every network (failures only logged). A failed load is tried once more, after
    // removing the repository folder when the failure says the cache is damaged and the
    // library is not in offline mode; the second error is thrown. `configuration` is
    // ignored: the loader fixes the compute units. Not to be called while process runs.
    void prepareModels(std::optional<std::filesystem::path> directory = std::nullopt,
                       std::optional<host::ml::ModelConfiguration> configuration = std::nullopt,
                       bool forceRedownload = false, std::stop_token stopToken = {});

    // Mono samples at config().segmentation.sampleRate. No segment ends after the audio,
    // though the last windows run on into zero padding.
    DiarizationResult process(std::vector<float> audio, const ProgressCallback& progressCallback = {},
                              std::stop_token stopToken = {});
    // Converts the file once into a temporary disk-backed source in the private temporary
    // folder, deleted whether the call succeeds or fails.
    DiarizationResult process(const std::filesystem::path& file, const ProgressCallback& progressCallback = {},
                              std::stop_token stopToken = {});
    // Throws the configuration's error, the preparation's, modelNotLoaded("offline-diarizer"),
    // the first failure of the two stages (the other is stopped), noSpeechDetected when no
    // embedding comes out, the export's error, or host::CancellationError when stopped.
    DiarizationResult process(const AudioSampleSource& audioSource, double audioLoadingSeconds,
                              const ProgressCallback& progressCallback = {}, std::stop_token stopToken = {});

    // Writes one JSON array of the embeddings with their clusters (-1 past the end of
    // `assignments`) to `path` atomically. Throws the file system's error, or the JSON
    // library's for a non-finite value; the old file then stays as it was.
    static void exportEmbeddings(const std::vector<TimedEmbedding>& embeddings,
                                 const std::vector<std::int64_t>& assignments, const std::string& path,
                                 const AppLogger& logger);

private:
    void install(OfflineDiarizerModels models);
    void prewarmModelsIfNeeded(const OfflineDiarizerModels& models) const;

    AppLogger logger_{"OfflineDiarizer"};
    OfflineDiarizerConfig config_;
    std::optional<OfflineDiarizerModels> models_;
};

}  // namespace sonavera
