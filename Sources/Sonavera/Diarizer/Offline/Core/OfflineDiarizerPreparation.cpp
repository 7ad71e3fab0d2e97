// Loading, recovery and prewarming of the offline model set.
#include "Sonavera/Diarizer/Offline/Core/OfflineDiarizerManager.hpp"

#include "Host/FileSystem/FileSystem.hpp"
#include "Host/ML/MLError.hpp"
#include "Host/Text/NumberText.hpp"
#include "Sonavera/Diarizer/Offline/Extraction/OfflineEmbeddingExtractor.hpp"
#include "Sonavera/Diarizer/Offline/Extraction/PLDATransform.hpp"
#include "Sonavera/Shared/ANEMemory.hpp"
#include "Sonavera/Shared/ErrorDescription.hpp"
#include "Sonavera/Shared/CacheLock.hpp"
#include "Sonavera/Shared/FetchFolder.hpp"
#include "Sonavera/Shared/ModelLoading.hpp"
#include "Sonavera/Shared/ModelNames.hpp"
#include "Sonavera/Shared/ModelRegistry.hpp"
#include "Sonavera/Shared/Repo.hpp"
#include "Sonavera/Shared/RepoDownload.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace sonavera {

namespace {

using Clock = std::chrono::steady_clock;

// A damaged parameter file: the one file the model loads' own recovery does not fetch
// again (a missing or damaged bundle it has already tried to mend, putting the
// original back when the hub's copy did not help).
bool isParameterDamage(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const OfflineDiarizationError& e) {
        return e.errorCase() == OfflineDiarizationError::Case::modelNotLoaded ||
               e.errorCase() == OfflineDiarizationError::Case::processingFailed;
    } catch (const nlohmann::json::exception&) {
        return true;
    } catch (...) {
        return false;
    }
}

// Removes <base>/<repository folder> without following a symbolic link; nothing there is
// no error.
void purgeDiarizerRepo(const std::filesystem::path& base) {
    try {
        host::removeItemNoFollow(base / Repo(Repo::diarizer).folderName());
    } catch (const host::FileSystemError& error) {
        if (error.errorNumber() != ENOENT) throw;
    }
}

// Fetches the parameter file again into a fetch folder beside the cache's own copy
// (perhaps a developer's), and swaps it in only once it reads; the copy it replaces is
// kept in that folder. Throws why no fresh copy could be had.
void refetchParameters(const std::filesystem::path& base, const std::stop_token& stopToken, const AppLogger& logger) {
    const std::filesystem::path folder = base / Repo(Repo::diarizer).folderName();
    const std::string name(ModelNames::OfflineDiarizer::pldaParameters);
    std::filesystem::create_directories(folder);
    const CacheLock lock(folder, stopToken);
    tendLeftovers(folder, {name}, true, logger);
    FetchFolder fetch(folder, {name}, logger);
    downloadRepoNames(Repo::diarizer, base, fetch.path(), {name}, {}, stopToken);
    (void)OfflineDiarizerModels::loadPLDAPsi(fetch.path());
    fetch.swapIn();
}

}  // namespace

void OfflineDiarizerManager::prepareModels(std::optional<std::filesystem::path> directory,
                                           std::optional<host::ml::ModelConfiguration> /*configuration*/,
                                           bool forceRedownload, std::stop_token stopToken) {
    if (!forceRedownload && models_) {
        logger_.debug("Offline diarizer models already prepared; skipping load");
        return;
    }
    const std::filesystem::path base =
        std::filesystem::absolute(directory ? *directory : MLModelConfigurationUtils::defaultModelsDirectory())
            .lexically_normal();
    if (forceRedownload && DownloadUtils::enforceOffline()) {
        // Nothing purged could come back; say why the request did not take effect.
        logger_.warning("Offline mode: forced re-download skipped; loading the cached diarizer models");
    } else if (forceRedownload) {
        try {
            purgeDiarizerRepo(base);
        } catch (const std::exception& error) {
            logger_.warning(std::string("Failed to purge diarizer cache during forced reload: ") + error.what());
        }
    }
    try {
        install(OfflineDiarizerModels::load(base, std::nullopt, {}, stopToken));
        prewarmModelsIfNeeded(*models_);
        logger_.info("Offline diarizer models loaded from " + base.string());
        return;
    } catch (...) {
        const std::exception_ptr first = std::current_exception();
        if (stopToken.stop_requested()) throw;
        logger_.error("Initial offline diarizer model load failed: " + localizedDescription(first));
        // A repository of models in another format comes back the same from the hub.
        if (isFinalModelFailure(first)) throw;
        logger_.info("Attempting fallback download and compilation");
        // Only the parameter file is fetched again, and only a fresh copy that reads takes
        // its name: nothing else in the folder is anyone's to replace. In offline mode
        // nothing could come back.
        if (!DownloadUtils::enforceOffline() && isParameterDamage(first)) {
            try {
                refetchParameters(base, stopToken, logger_);
            } catch (...) {
                // The cache's own copy was never moved.
                logger_.error("Fallback offline diarizer model load failed: " +
                              localizedDescription(std::current_exception()));
                throw;
            }
        }
    }
    try {
        install(OfflineDiarizerModels::load(base, std::nullopt, {}, stopToken));
    } catch (...) {
        logger_.error("Fallback offline diarizer model load failed: " + localizedDescription(std::current_exception()));
        throw;
    }
    prewarmModelsIfNeeded(*models_);
    logger_.info("Fallback download + compile completed in " +
                 host::Text::formatFixed(models_->compilationDuration, 2) + "s at " + base.string());
}

void OfflineDiarizerManager::prewarmModelsIfNeeded(const OfflineDiarizerModels& models) const {
    const std::int64_t windowSamples = config_.samplesPerWindow();
    auto start = Clock::now();
    try {
        auto input = ANEMemoryUtils::createAlignedArray({1, 1, windowSamples}, MultiArrayDataType::float32, true);
        prefetchToNeuralEngine(*input);
        (void)models.segmentationModel->prediction(ZeroCopyDiarizerFeatureProvider({{"audio", host::ml::FeatureValue(input)}}));
        logger_.debug("Segmentation model prewarmed in " +
                      host::Text::formatFixed(std::chrono::duration<double>(Clock::now() - start).count(), 3) + "s");
    } catch (const std::exception& error) {
        logger_.debug(std::string("Segmentation prewarm skipped: ") + error.what());
    }
    start = Clock::now();
    try {
        const auto extractor = OfflineEmbeddingExtractor::make(
            models.fbankModel, models.embeddingModel, PLDATransform(models.pldaRhoModel, models.pldaPsi), config_);
        SegmentationOutput output;
        output.logProbs = FrameRows(1);
        output.logProbs.values = {0.0f};
        output.speakerWeights = FrameRows(1);
        output.speakerWeights.values = {1.0f};
        output.numChunks = output.numFrames = output.numSpeakers = 1;
        output.chunkOffsets = {0};
        output.frameDuration = std::max(config_.segmentation.windowDurationSeconds, 0.001);
        (void)extractor.extractEmbeddings(std::vector<float>(static_cast<std::size_t>(std::max<std::int64_t>(windowSamples, 0)), 0.0f),
                                          output);
        logger_.debug("Embedding stack prewarmed in " +
                      host::Text::formatFixed(std::chrono::duration<double>(Clock::now() - start).count(), 3) + "s");
    } catch (const std::exception& error) {
        logger_.debug(std::string("Embedding prewarm skipped: ") + error.what());
    }
}

}  // namespace sonavera
