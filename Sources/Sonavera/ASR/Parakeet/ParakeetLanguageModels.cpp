/*
 * Checks for, fetches and loads one Parakeet model set, driven entirely by a
 * ParakeetLanguageModelTraits value. download and load both pass the parent of the set's folder to
 * DownloadUtils::loadModels, so the folder download returns is the one load expects. load then
 * takes each model out of the returned map by file name, throws if a required one is absent, and
 * only then reads the vocabulary from the folder itself. Logging goes to a logger made from the
 * traits' category on each call.
 */
#include "Sonavera/ASR/Parakeet/ParakeetLanguageModels.hpp"

#include "Host/FileSystem/FileSystem.hpp"
#include "Sonavera/ASR/Paraformer/FeatureFrontEnd.hpp"
#include "Sonavera/ASR/Parakeet/SlidingWindow/TDT/AsrModels.hpp"
#include "Sonavera/Shared/AppLogger.hpp"
#include "Sonavera/Shared/ModelFile.hpp"
#include "Sonavera/Shared/ModelRegistry.hpp"

#include <system_error>

namespace sonavera {

namespace fs = std::filesystem;

namespace {

// symlink_status keeps a symbolic link from being followed, so a dangling link still counts as
// present; a lookup error leaves the status unknown, which reads as absent rather than throwing.
bool entryExists(const fs::path& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

AppLogger loggerOf(const ParakeetLanguageModelTraits& traits) { return AppLogger(std::string(traits.loggerCategory)); }

}  // namespace

fs::path parakeetLanguageModelsCacheDirectory(Repo repository) {
    return MLModelConfigurationUtils::defaultModelsDirectory(repository);
}

namespace ParakeetLanguageModelLoading {

host::ml::ModelConfiguration defaultConfiguration() {
    return MLModelConfigurationUtils::defaultConfiguration(host::ml::ComputeUnits::cpuAndNeuralEngine);
}

// Takes the fp32 file only when the set supports int8, int8 is not asked for and an fp32 name
// exists; without an fp32 name it falls back to encoderFile even when fp32 is wanted.
std::string_view primaryEncoderFile(const ParakeetLanguageModelTraits& traits, bool useInt8Encoder) {
    if (traits.supportsInt8Encoder && !useInt8Encoder && traits.encoderFp32File) return *traits.encoderFp32File;
    return traits.encoderFile;
}

std::string_view encoderLabel(const ParakeetLanguageModelTraits& traits, bool useInt8Encoder) {
    if (!traits.supportsInt8Encoder) return "default";
    return useInt8Encoder ? "int8" : "fp32";
}

// When the set names both encoders, either file on disk satisfies the encoder requirement;
// otherwise encoderFile itself is required. The joint file is required only when the traits name
// one, and the vocabulary is checked last.
bool modelsExist(const ParakeetLanguageModelTraits& traits, const fs::path& folder) {
    std::vector<std::string_view> required{traits.preprocessorFile, traits.decoderFile};
    bool encoderPresent = true;
    if (traits.supportsInt8Encoder && traits.encoderFp32File) {
        encoderPresent = entryExists(folder / traits.encoderFile) || entryExists(folder / *traits.encoderFp32File);
    } else {
        required.push_back(traits.encoderFile);
    }
    if (traits.jointFile) required.push_back(*traits.jointFile);
    for (const auto name : required) {
        if (!entryExists(folder / name)) return false;
    }
    return encoderPresent && entryExists(folder / traits.vocabularyFile);
}

fs::path download(const ParakeetLanguageModelTraits& traits, const std::optional<fs::path>& to, bool useInt8Encoder,
                  bool downloadBothEncoders, bool force, const DownloadUtils::ProgressHandler& progress) {
    const auto logger = loggerOf(traits);
    const std::string label(traits.languageLabel);
    const auto target = to ? *to : MLModelConfigurationUtils::defaultModelsDirectory(traits.repository);
    logger.info("Preparing " + label + " models at: " + target.string());
    // With force the whole target is removed, without following a link at it, so the download
    // starts empty; without force an existing complete set returns early and nothing is fetched.
    if (force) {
        if (entryExists(target)) host::removeItemNoFollow(target);
    } else if (modelsExist(traits, target)) {
        logger.info(label + " models already present at: " + target.string());
        return target;
    }
    std::vector<std::string> names{std::string(traits.preprocessorFile), std::string(traits.decoderFile),
                                   std::string(primaryEncoderFile(traits, useInt8Encoder))};
    // downloadBothEncoders adds whichever encoder primaryEncoderFile did not pick, e.g.
    // useInt8Encoder true adds the fp32 file.
    if (traits.supportsInt8Encoder && downloadBothEncoders && traits.encoderFp32File)
        names.emplace_back(useInt8Encoder ? *traits.encoderFp32File : traits.encoderFile);
    if (traits.jointFile) names.emplace_back(*traits.jointFile);
    DownloadUtils::loadModels(traits.repository, names, target.parent_path(), host::ml::ComputeUnits::cpuAndNeuralEngine,
                              std::nullopt, progress);
    logger.info("Successfully downloaded " + label + " models");
    return target;
}

ParakeetLanguageModelSet load(const ParakeetLanguageModelTraits& traits, const fs::path& folder, bool useInt8Encoder,
                              const std::optional<host::ml::ModelConfiguration>& configuration,
                              const DownloadUtils::ProgressHandler& progress) {
    const auto logger = loggerOf(traits);
    const std::string label(traits.languageLabel);
    logger.info("Loading " + label + " models from: " + folder.string());
    const auto config = configuration.value_or(defaultConfiguration());
    const std::string encoderName(primaryEncoderFile(traits, useInt8Encoder));
    std::vector<std::string> names{std::string(traits.preprocessorFile), encoderName, std::string(traits.decoderFile)};
    if (traits.jointFile) names.emplace_back(*traits.jointFile);
    // Loads only the primary encoder, so a second encoder fetched by download stays unused here.
    auto models = DownloadUtils::loadModels(traits.repository, names, folder.parent_path(), config.computeUnits,
                                            std::nullopt, progress);
    // Returns null for a name missing from the loaded map, so each required slot can be tested
    // below.
    const auto find = [&](std::string_view name) -> std::shared_ptr<host::ml::Model> {
        const auto found = models.find(std::string(name));
        return found == models.end() ? nullptr : found->second;
    };
    ParakeetLanguageModelSet set;
    set.preprocessor = find(traits.preprocessorFile);
    set.encoder = find(encoderName);
    set.decoder = find(traits.decoderFile);
    // The joint model is checked separately because only sets whose traits name a joint file need
    // one.
    if (models.empty() || !set.preprocessor || !set.encoder || !set.decoder)
        throw AsrModelsError::loadingFailed("Failed to load " + label +
                                            " models (preprocessor, encoder, or decoder missing)");
    if (traits.jointFile) {
        set.joint = find(*traits.jointFile);
        if (!set.joint) throw AsrModelsError::loadingFailed("Failed to load " + label + " joint model");
    }
    logger.info("Loaded preprocessor, encoder (" + std::string(encoderLabel(traits, useInt8Encoder)) + "), decoder" +
                (set.joint ? ", and joint" : ""));
    // The vocabulary is read after every model has loaded, so a model failure throws before any
    // vocabulary file access.
    set.vocabulary = loadVocabulary(traits, folder);
    logger.info("Successfully loaded " + label + " models with " + std::to_string(set.vocabulary.size()) + " tokens");
    set.configuration = config;
    set.blankId = traits.blankId;
    return set;
}

TokenVocabulary loadVocabulary(const ParakeetLanguageModelTraits& traits, const fs::path& folder) {
    const auto path = folder / traits.vocabularyFile;
    // The error names "vocab.json" whatever vocabularyFile actually is, while the path passed
    // carries the real name.
    if (!entryExists(path)) throw AsrModelsError::modelNotFound("vocab.json", path);
    std::string text;
    try {
        text = ModelFile::readWhole(path, ModelFileLimits::textBytes);
    } catch (const host::FileSystemError& error) {
        throw AsrModelsError::loadingFailed(std::string("Failed to read vocab.json: ") + error.what());
    }
    auto vocabulary = FeatureFrontEnd::parseVocabulary(text);
    if (!vocabulary)
        throw AsrModelsError::loadingFailed("Failed to parse vocab.json - expected array or dictionary format");
    loggerOf(traits).info("Loaded " + std::string(traits.languageLabel) + " vocabulary with " +
                        std::to_string(vocabulary->size()) + " tokens from " + path.string());
    return std::move(*vocabulary);
}

}  // namespace ParakeetLanguageModelLoading

}  // namespace sonavera
