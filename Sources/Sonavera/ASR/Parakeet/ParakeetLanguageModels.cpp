#include "Sonavera/ASR/Parakeet/ParakeetLanguageModels.hpp"

#include "Host/FileSystem/FileSystem.hpp"
#include "Sonavera/ASR/Paraformer/FeatureFrontEnd.hpp"
#include "Sonavera/ASR/Parakeet/SlidingWindow/TDT/AsrModels.hpp"
#include "Sonavera/Shared/AppLogger.hpp"
#include "Sonavera/Shared/ModelRegistry.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

namespace sonavera {

namespace fs = std::filesystem;

namespace {

bool entryExists(const fs::path& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

AppLogger loggerOf(const ParakeetLanguageModelSpec& spec) { return AppLogger(std::string(spec.loggerCategory)); }

}  // namespace

fs::path parakeetLanguageModelsCacheDirectory(Repo repository) {
    return MLModelConfigurationUtils::defaultModelsDirectory(repository);
}

namespace ParakeetLanguageModelLoading {

host::ml::ModelConfiguration defaultConfiguration() {
    return MLModelConfigurationUtils::defaultConfiguration(host::ml::ComputeUnits::cpuAndNeuralEngine);
}

std::string_view primaryEncoderFile(const ParakeetLanguageModelSpec& spec, bool useInt8Encoder) {
    if (spec.supportsInt8Encoder && !useInt8Encoder && spec.encoderFp32File) return *spec.encoderFp32File;
    return spec.encoderFile;
}

std::string_view encoderLabel(const ParakeetLanguageModelSpec& spec, bool useInt8Encoder) {
    if (!spec.supportsInt8Encoder) return "default";
    return useInt8Encoder ? "int8" : "fp32";
}

bool modelsExist(const ParakeetLanguageModelSpec& spec, const fs::path& folder) {
    std::vector<std::string_view> required{spec.preprocessorFile, spec.decoderFile};
    bool encoderPresent = true;
    if (spec.supportsInt8Encoder && spec.encoderFp32File) {
        encoderPresent = entryExists(folder / spec.encoderFile) || entryExists(folder / *spec.encoderFp32File);
    } else {
        required.push_back(spec.encoderFile);
    }
    if (spec.jointFile) required.push_back(*spec.jointFile);
    for (const auto name : required) {
        if (!entryExists(folder / name)) return false;
    }
    return encoderPresent && entryExists(folder / spec.vocabularyFile);
}

fs::path download(const ParakeetLanguageModelSpec& spec, const std::optional<fs::path>& to, bool useInt8Encoder,
                  bool downloadBothEncoders, bool force, const DownloadUtils::ProgressHandler& progress) {
    const auto logger = loggerOf(spec);
    const std::string label(spec.languageLabel);
    const auto target = to ? *to : MLModelConfigurationUtils::defaultModelsDirectory(spec.repository);
    logger.info("Preparing " + label + " models at: " + target.string());
    if (force) {
        if (entryExists(target)) host::removeItemNoFollow(target);
    } else if (modelsExist(spec, target)) {
        logger.info(label + " models already present at: " + target.string());
        return target;
    }
    std::vector<std::string> names{std::string(spec.preprocessorFile), std::string(spec.decoderFile),
                                   std::string(primaryEncoderFile(spec, useInt8Encoder))};
    if (spec.supportsInt8Encoder && downloadBothEncoders && spec.encoderFp32File)
        names.emplace_back(useInt8Encoder ? *spec.encoderFp32File : spec.encoderFile);
    if (spec.jointFile) names.emplace_back(*spec.jointFile);
    DownloadUtils::loadModels(spec.repository, names, target.parent_path(), host::ml::ComputeUnits::cpuAndNeuralEngine,
                              std::nullopt, progress);
    logger.info("Successfully downloaded " + label + " models");
    return target;
}

ParakeetLanguageModelSet load(const ParakeetLanguageModelSpec& spec, const fs::path& folder, bool useInt8Encoder,
                              const std::optional<host::ml::ModelConfiguration>& configuration,
                              const DownloadUtils::ProgressHandler& progress) {
    const auto logger = loggerOf(spec);
    const std::string label(spec.languageLabel);
    logger.info("Loading " + label + " models from: " + folder.string());
    const auto config = configuration.value_or(defaultConfiguration());
    const std::string encoderName(primaryEncoderFile(spec, useInt8Encoder));
    std::vector<std::string> names{std::string(spec.preprocessorFile), encoderName, std::string(spec.decoderFile)};
    if (spec.jointFile) names.emplace_back(*spec.jointFile);
    auto models = DownloadUtils::loadModels(spec.repository, names, folder.parent_path(), config.computeUnits,
                                            std::nullopt, progress);
    const auto find = [&](std::string_view name) -> std::shared_ptr<host::ml::Model> {
        const auto found = models.find(std::string(name));
        return found == models.end() ? nullptr : found->second;
    };
    ParakeetLanguageModelSet set;
    set.preprocessor = find(spec.preprocessorFile);
    set.encoder = find(encoderName);
    set.decoder = find(spec.decoderFile);
    if (models.empty() || !set.preprocessor || !set.encoder || !set.decoder)
        throw AsrModelsError::loadingFailed("Failed to load " + label +
                                            " models (preprocessor, encoder, or decoder missing)");
    if (spec.jointFile) {
        set.joint = find(*spec.jointFile);
        if (!set.joint) throw AsrModelsError::loadingFailed("Failed to load " + label + " joint model");
    }
    logger.info("Loaded preprocessor, encoder (" + std::string(encoderLabel(spec, useInt8Encoder)) + "), decoder" +
                (set.joint ? ", and joint" : ""));
    set.vocabulary = loadVocabulary(spec, folder);
    logger.info("Successfully loaded " + label + " models with " + std::to_string(set.vocabulary.size()) + " tokens");
    set.configuration = config;
    set.blankId = spec.blankId;
    return set;
}

TokenVocabulary loadVocabulary(const ParakeetLanguageModelSpec& spec, const fs::path& folder) {
    const auto path = folder / spec.vocabularyFile;
    if (!entryExists(path)) throw AsrModelsError::modelNotFound("vocab.json", path);
    std::ifstream file(path, std::ios::binary);
    if (!file)
        throw fs::filesystem_error("cannot read the vocabulary", path, std::make_error_code(std::errc::permission_denied));
    std::ostringstream text;
    text << file.rdbuf();
    auto vocabulary = FeatureFrontEnd::parseVocabulary(text.str());
    if (!vocabulary)
        throw AsrModelsError::loadingFailed("Failed to parse vocab.json - expected array or dictionary format");
    loggerOf(spec).info("Loaded " + std::string(spec.languageLabel) + " vocabulary with " +
                        std::to_string(vocabulary->size()) + " tokens from " + path.string());
    return std::move(*vocabulary);
}

}  // namespace ParakeetLanguageModelLoading

}  // namespace sonavera
