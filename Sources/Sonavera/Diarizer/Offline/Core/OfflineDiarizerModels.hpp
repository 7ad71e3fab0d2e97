#pragma once

// The loaded model set of the whole-recording diarizer: four networks and the PLDA psi
// vector, obtained through the library's model cache or from a folder of one's own.

#include "Host/ML/Model.hpp"
#include "Sonavera/Shared/DownloadUtils.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

namespace sonavera {

struct OfflineDiarizerModels {
    std::shared_ptr<host::ml::Model> segmentationModel;
    std::shared_ptr<host::ml::Model> fbankModel;
    std::shared_ptr<host::ml::Model> embeddingModel;
    std::shared_ptr<host::ml::Model> pldaRhoModel;
    std::vector<double> pldaPsi;
    double compilationDuration = 0;  // seconds

    // The library's model cache root.
    static std::filesystem::path defaultModelsDirectory();

    // Loads segmentation, embedding and PldaRho with every compute unit, then FBank on the
    // CPU only (two DownloadUtils::loadModels calls, variant "offline", each with its
    // one recovery), then the psi vector. `configuration` is accepted for callers and
    // ignored: the compute units are fixed per group. Throws the loader's errors,
    // OfflineDiarizationError::modelNotLoaded("<short name>") for a model missing from a
    // load result, and loadPLDAPsi's errors.
    static OfflineDiarizerModels load(std::optional<std::filesystem::path> from = std::nullopt,
                                      std::optional<host::ml::ModelConfiguration> configuration = std::nullopt,
                                      const DownloadUtils::ProgressHandler& progressHandler = {},
                                      std::stop_token stopToken = {});

    // The four bundles (Segmentation, FBank, Embedding, PldaRho .mlmodelc) and
    // "plda-parameters.json" from `folder` itself, as they are: never downloads, replaces
    // or removes anything, so this is the form for bundles of one's own. FBank runs on the
    // CPU, the others with every compute unit, as load() has them. Throws the bundle's own
    // host::ml::MLError (naming it) or loadPLDAPsi's errors.
    static OfflineDiarizerModels loadDirect(const std::filesystem::path& folder);

    // The psi vector from the first of "plda-parameters.json",
    // "speaker-diarization/…", "speaker-diarization-coreml/…" and
    // "speaker-diarization-offline/…" that exists beneath `folder`: Base64 little-endian
    // float32 values under tensors → psi → data_base64. A file over 16 MiB, or a symbolic
    // link, is refused (host::FileSystemError); text that is not JSON is a decoding failure.
    // OfflineDiarizationError::processingFailed: "PLDA parameters file not found in
    // <folder>", "Failed to decode PLDA psi parameters" (also for a non-finite value),
    // "PLDA psi tensor is empty".
    static std::vector<double> loadPLDAPsi(const std::filesystem::path& folder);
};

}  // namespace sonavera
