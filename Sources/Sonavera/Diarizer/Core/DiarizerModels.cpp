/*
 * Obtains the diarizer's segmentation and embedding models, either from two bundle folders already
 * on disk (load) or through the shared model cache and downloader (download). Each path times
 * itself and stores the elapsed seconds as compilationDuration. The default model configuration is
 * chosen here from the environment.
 */
#include "Sonavera/Diarizer/Core/DiarizerModels.hpp"

#include "Host/ML/MLError.hpp"
#include "Sonavera/Shared/AppLogger.hpp"
#include "Sonavera/Shared/DiarizerError.hpp"
#include "Sonavera/Shared/ModelNames.hpp"
#include "Sonavera/Shared/ModelRegistry.hpp"

#include <chrono>
#include <cstdlib>

namespace sonavera {

namespace {

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::shared_ptr<host::ml::Model> loadBundle(const std::filesystem::path& bundle,
                                            const host::ml::ModelConfiguration& configuration) {
    // If the loader's message already names the bundle, the error is rethrown unchanged. Otherwise
    // it is rethrown with the same kind and the path prepended.
    try {
        return host::ml::Model::load(bundle, configuration);
    } catch (const host::ml::MLError& error) {
        // Say which of the two bundles failed; the layer's own texts do not always.
        const std::string text = error.what();
        if (text.find(bundle.string()) != std::string::npos) throw;
        throw host::ml::MLError(error.kind(), "Cannot load model bundle " + bundle.string() + ": " + text);
    }
}

}  // namespace

const ModelNameSet& DiarizerModels::requiredModelNames() { return ModelNames::Diarizer::requiredModels(); }

host::ml::ModelConfiguration DiarizerModels::defaultConfiguration() {
    host::ml::ModelConfiguration configuration;
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    // Only the presence of CI is checked, so even an empty value selects CPU and neural engine.
    configuration.computeUnits =
        std::getenv("CI") != nullptr ? host::ml::ComputeUnits::cpuAndNeuralEngine : host::ml::ComputeUnits::all;
    return configuration;
}

std::filesystem::path DiarizerModels::defaultModelsDirectory() {
    return MLModelConfigurationUtils::defaultModelsDirectory(Repo::diarizer);
}

DiarizerModels DiarizerModels::load(const std::filesystem::path& localSegmentationModel,
                                    const std::filesystem::path& localEmbeddingModel,
                                    std::optional<host::ml::ModelConfiguration> configuration) {
    const AppLogger logger("DiarizerModels");
    logger.info("Loading predownloaded models");
    const host::ml::ModelConfiguration config = configuration.value_or(defaultConfiguration());
    const auto start = std::chrono::steady_clock::now();
    DiarizerModels models;
    models.segmentationModel = loadBundle(localSegmentationModel, config);
    models.embeddingModel = loadBundle(localEmbeddingModel, config);
    // One duration covers both loads.
    models.compilationDuration = secondsSince(start);
    return models;
}

DiarizerModels DiarizerModels::download(std::optional<std::filesystem::path> to,
                                        std::optional<host::ml::ModelConfiguration> configuration,
                                        const DownloadUtils::ProgressHandler& progressHandler,
                                        std::stop_token stopToken) {
    const AppLogger logger("DiarizerModels");
    logger.info("Checking for diarizer models...");
    const auto start = std::chrono::steady_clock::now();
    // A bare name ("mydiar") has no parent of its own: it lies in the working folder.
    const std::filesystem::path folder = std::filesystem::absolute(to.value_or(defaultModelsDirectory())).lexically_normal();
    const std::filesystem::path root = folder.has_filename() ? folder.parent_path() : folder.parent_path().parent_path();
    const host::ml::ModelConfiguration config = configuration.value_or(defaultConfiguration());
    const std::vector<std::string> names{std::string(ModelNames::Diarizer::segmentationFile),
                                         std::string(ModelNames::Diarizer::embeddingFile)};
    // Of the configuration, only the compute units reach the loader.
    auto loaded = DownloadUtils::loadModels(Repo::diarizer, names, root, config.computeUnits,
                                            std::nullopt, progressHandler, stopToken);
    const auto segmentation = loaded.find(names[0]);
    const auto embedding = loaded.find(names[1]);
    // Missing entries and null models are both reported as a download failure.
    if (segmentation == loaded.end() || embedding == loaded.end() || !segmentation->second || !embedding->second)
        throw DiarizerError::modelDownloadFailed();
    // Here the recorded duration includes any download time, not only compilation.
    return {segmentation->second, embedding->second, secondsSince(start)};
}

}  // namespace sonavera
