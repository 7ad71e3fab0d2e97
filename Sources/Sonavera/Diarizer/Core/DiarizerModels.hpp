#pragma once

// The two models of the online diarizer and the time it took to obtain them.

#include "Host/ML/Model.hpp"
#include "Sonavera/Shared/DownloadUtils.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>

namespace sonavera {

struct DiarizerModels {
    std::shared_ptr<host::ml::Model> segmentationModel;
    std::shared_ptr<host::ml::Model> embeddingModel;
    double compilationDuration = 0;  // seconds

    static const ModelNameSet& requiredModelNames();

    // All compute units, or CPU and neural engine when $CI is set; low-precision GPU
    // accumulation allowed.
    static host::ml::ModelConfiguration defaultConfiguration();
    static std::filesystem::path defaultModelsDirectory();

    // Loads two bundle folders already on disk, segmentation first, as they are: never
    // downloads, removes or replaces anything, so this is the form for bundles of one's
    // own. Throws host::ml::MLError naming the bundle that failed.
    static DiarizerModels load(const std::filesystem::path& localSegmentationModel,
                               const std::filesystem::path& localEmbeddingModel,
                               std::optional<host::ml::ModelConfiguration> configuration = std::nullopt);

    // Through the library's model cache, downloading the repository when needed (one
    // recovery attempt that fetches damaged bundles again; see DownloadUtils::loadModels).
    // `to` names the repository folder only through its parent: the models are read
    // from, and fetched into, to.parent_path() / "speaker-diarization", whatever `to`'s
    // own last component (the default, defaultModelsDirectory(), ends so). Throws the
    // loader's errors, or DiarizerError::modelDownloadFailed when either model is
    // missing from the result. The stop token reaches every hub call.
    static DiarizerModels download(std::optional<std::filesystem::path> to = std::nullopt,
                                   std::optional<host::ml::ModelConfiguration> configuration = std::nullopt,
                                   const DownloadUtils::ProgressHandler& progressHandler = {},
                                   std::stop_token stopToken = {});
    static DiarizerModels load(std::optional<std::filesystem::path> from,
                               std::optional<host::ml::ModelConfiguration> configuration = std::nullopt,
                               const DownloadUtils::ProgressHandler& progressHandler = {},
                               std::stop_token stopToken = {}) {
        return download(std::move(from), configuration, progressHandler, std::move(stopToken));
    }
    static DiarizerModels downloadIfNeeded(std::optional<std::filesystem::path> to = std::nullopt,
                                           std::optional<host::ml::ModelConfiguration> configuration = std::nullopt,
                                           const DownloadUtils::ProgressHandler& progressHandler = {},
                                           std::stop_token stopToken = {}) {
        return download(std::move(to), configuration, progressHandler, std::move(stopToken));
    }
};

}  // namespace sonavera
