/*
 * Locates, fetches and loads the CTC keyword spotter's two models and its token vocabulary for a
 * variant. download either removes the target (with force), returns at once when the target is
 * already complete, or fetches both bundles into the target's parent. load then reads both models
 * through DownloadUtils::loadModels from that same parent and the vocabulary from the folder
 * itself, so both calls must be given the same folder. loadDirect instead reads each bundle
 * straight from the folder and compiles it only when a direct load of a package fails. Every path
 * test goes through entryExists, so a dangling symbolic link counts as present.
 */
#include "Sonavera/ASR/Parakeet/SlidingWindow/CustomVocabulary/CtcModels.hpp"

#include "Host/FileSystem/FileSystem.hpp"
#include "Sonavera/ASR/Paraformer/FeatureFrontEnd.hpp"
#include "Sonavera/ASR/Parakeet/SlidingWindow/TDT/AsrModels.hpp"
#include "Sonavera/Shared/AppLogger.hpp"
#include "Sonavera/Shared/DownloadUtils.hpp"
#include "Sonavera/Shared/ModelNames.hpp"
#include "Sonavera/Shared/ModelFile.hpp"
#include "Sonavera/Shared/ModelRegistry.hpp"

#include <nlohmann/json.hpp>

#include <system_error>

namespace sonavera {

namespace fs = std::filesystem;

namespace {

// Built once, on first use, and shared by every function in this file.
const AppLogger& logger() {
    static const AppLogger instance("CtcModels");
    return instance;
}

// symlink_status looks at the entry itself, so a symbolic link is present even when its target is
// missing. With the error_code overload, an unreadable entry counts as absent instead of throwing.
bool entryExists(const fs::path& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

// Used only for the log line in loadDirect; the trailing return covers a value outside the four
// listed enumerators.
std::string ctcComputeUnitsName(host::ml::ComputeUnits units) {
    switch (units) {
        case host::ml::ComputeUnits::cpuOnly: return "cpuOnly";
        case host::ml::ComputeUnits::cpuAndGPU: return "cpuAndGPU";
        case host::ml::ComputeUnits::all: return "all";
        case host::ml::ComputeUnits::cpuAndNeuralEngine: return "cpuAndNeuralEngine";
    }
    return "unknown";
}

// A missing entry throws modelNotFound, naming the model by `name`, before any load is tried.
std::shared_ptr<host::ml::Model> loadDirectModel(const fs::path& folder, std::string_view name,
                                                 std::string_view file, const host::ml::ModelConfiguration& config) {
    const auto location = folder / file;
    if (!entryExists(location)) throw AsrModelsError::modelNotFound(std::string(name), location);
    std::shared_ptr<host::ml::Model> model;
    try {
        model = host::ml::Model::load(location, config);
    } catch (const std::exception&) {
        // Only a package (its description in "model.json") is compiled; any other failure
        // is the bundle's own, a description error or a Core ML model, and reaches the caller.
        if (!entryExists(location / "model.json") || entryExists(location / "coremldata.bin")) throw;
        logger().info("Direct load failed, attempting compilation...");
        // The compiled copy is loaded with the same configuration. An error from compiling or from
        // this second load propagates, and the "Loaded directly" line is not logged.
        return host::ml::Model::load(host::ml::compileModel(location), config);
    }
    logger().info("Loaded " + std::string(name) + " directly from: " + location.string());
    return model;
}

}  // namespace

namespace CtcModelVariantInfo {

// Anything but ctc110m maps to ctc06b, so the two-case enum needs one comparison.
std::string_view rawValue(CtcModelVariant variant) {
    return variant == CtcModelVariant::ctc110m ? "ctc110m" : "ctc06b";
}

std::string_view displayName(CtcModelVariant variant) {
    return variant == CtcModelVariant::ctc110m ? "Parakeet CTC 110M (hybrid)" : "Parakeet CTC 0.6B (pure)";
}

Repo repo(CtcModelVariant variant) {
    return variant == CtcModelVariant::ctc110m ? Repo(Repo::parakeetCtc110m) : Repo(Repo::parakeetCtc06b);
}

// Case-sensitive exact match in allCases order, with no trimming: "CTC110M" gives nullopt.
std::optional<CtcModelVariant> fromRawValue(std::string_view raw) {
    for (const auto variant : allCases) {
        if (rawValue(variant) == raw) return variant;
    }
    return std::nullopt;
}

}  // namespace CtcModelVariantInfo

fs::path CtcModels::defaultCacheDirectory(CtcModelVariant variant) {
    return MLModelConfigurationUtils::defaultModelsDirectory(CtcModelVariantInfo::repo(variant));
}

host::ml::ModelConfiguration CtcModels::defaultConfiguration() {
    return MLModelConfigurationUtils::defaultConfiguration(host::ml::ComputeUnits::cpuAndNeuralEngine);
}

// Returns false at the first missing bundle; the vocabulary is tested last. Only existence is
// tested, never contents.
bool CtcModels::modelsExist(const fs::path& folder) {
    for (const auto name : {ModelNames::CTC::melSpectrogramPath, ModelNames::CTC::audioEncoderPath}) {
        if (!entryExists(folder / name)) return false;
    }
    return entryExists(folder / ModelNames::CTC::vocabularyPath);
}

fs::path CtcModels::download(const std::optional<fs::path>& to, CtcModelVariant variant, bool force) {
    const auto target = to ? *to : defaultCacheDirectory(variant);
    const std::string display(CtcModelVariantInfo::displayName(variant));
    logger().info("Preparing CTC models (" + display + ") at: " + target.string());
    // loadModels receives this parent, not the target itself.
    const auto parent = target.parent_path();
    // With force, the completeness check is skipped and an existing entry is removed (a link
    // itself, never its target). Without force, a complete target returns before anything is
    // fetched.
    if (force) {
        if (entryExists(target)) host::removeItemNoFollow(target);
    } else if (modelsExist(target)) {
        logger().info("CTC models already present at: " + target.string());
        return target;
    }
    // One request per bundle; vocab.json is named in neither request.
    for (const auto name : {ModelNames::CTC::melSpectrogramPath, ModelNames::CTC::audioEncoderPath}) {
        DownloadUtils::loadModels(CtcModelVariantInfo::repo(variant), {std::string(name)}, parent,
                                  host::ml::ComputeUnits::cpuAndNeuralEngine);
    }
    logger().info("Successfully downloaded CTC models (" + display + ")");
    return target;
}

// Both models come from the folder's parent with the default compute units. A missing key or a
// null model in the returned map throws loadingFailed. The vocabulary is read only after the
// models, so a missing vocab.json throws after any fetching has happened.
CtcModels CtcModels::load(const fs::path& folder, CtcModelVariant variant) {
    const std::string display(CtcModelVariantInfo::displayName(variant));
    logger().info("Loading CTC models (" + display + ") from: " + folder.string());
    const auto configuration = defaultConfiguration();
    const std::string mel(ModelNames::CTC::melSpectrogramPath);
    const std::string encoder(ModelNames::CTC::audioEncoderPath);
    auto models = DownloadUtils::loadModels(CtcModelVariantInfo::repo(variant), {mel, encoder}, folder.parent_path(),
                                            configuration.computeUnits);
    const auto melModel = models.find(mel);
    const auto encoderModel = models.find(encoder);
    if (melModel == models.end() || !melModel->second || encoderModel == models.end() || !encoderModel->second)
        throw AsrModelsError::loadingFailed("Failed to load CTC MelSpectrogram or AudioEncoder models");
    auto vocabulary = loadVocabulary(folder);
    logger().info("Successfully loaded CTC models (" + display + ") and vocabulary");
    return CtcModels{melModel->second, encoderModel->second, configuration, std::move(vocabulary), variant};
}

// Mel first, then encoder: a missing mel bundle throws before the encoder is looked at.
CtcModels CtcModels::loadDirect(const fs::path& folder, CtcModelVariant variant) {
    logger().info("Loading CTC models directly from: " + folder.string());
    const auto configuration = defaultConfiguration();
    auto mel = loadDirectModel(folder, ModelNames::CTC::melSpectrogram, ModelNames::CTC::melSpectrogramPath,
                               configuration);
    auto encoder = loadDirectModel(folder, ModelNames::CTC::audioEncoder, ModelNames::CTC::audioEncoderPath,
                                   configuration);
    logger().info("CTC models loaded with computeUnits: " + ctcComputeUnitsName(configuration.computeUnits));
    auto vocabulary = loadVocabulary(folder);
    logger().info("Successfully loaded CTC models directly (" + std::to_string(vocabulary.size()) + " vocab tokens)");
    return CtcModels{std::move(mel), std::move(encoder), configuration, std::move(vocabulary), variant};
}

// Never forced, so a complete cache folder is reused as it stands.
CtcModels CtcModels::downloadAndLoad(const std::optional<fs::path>& to, CtcModelVariant variant) {
    return load(download(to, variant, false), variant);
}

TokenVocabulary CtcModels::loadVocabulary(const fs::path& folder) {
    const auto path = folder / ModelNames::CTC::vocabularyPath;
    if (!entryExists(path)) throw AsrModelsError::modelNotFound("vocab.json", path);
    std::string text;
    try {
        // Read errors from the file layer become loadingFailed carrying their message; other
        // exceptions pass through unchanged.
        text = ModelFile::readWhole(path, ModelFileLimits::textBytes);
    } catch (const host::FileSystemError& error) {
        throw AsrModelsError::loadingFailed(std::string("Failed to read vocab.json: ") + error.what());
    }
    nlohmann::json document;
    std::string why;
    if (!parseModelJSON(text, document, why)) throw AsrModelsError::loadingFailed("vocab.json is not valid JSON: " + why);
    TokenVocabulary vocabulary;
    // The text is handed to parseVocabulary only when the document is an object whose every value
    // is a string. For example, {"0":"a","1":2} or a top-level array leaves the vocabulary empty
    // instead of failing.
    bool stringValues = document.is_object();
    if (stringValues) {
        for (const auto& item : document.items()) stringValues = stringValues && item.value().is_string();
    }
    // The text is parsed a second time here; a nullopt result also leaves the vocabulary empty.
    if (stringValues) vocabulary = FeatureFrontEnd::parseVocabulary(text).value_or(TokenVocabulary{});
    // Boosting takes the entry count as the blank id; with none, that would be token 0.
    if (vocabulary.empty()) logger().warning("CTC vocabulary at " + path.string() + " holds no token texts");
    logger().info("Loaded CTC vocabulary with " + std::to_string(vocabulary.size()) + " tokens from " + path.string());
    return vocabulary;
}

}  // namespace sonavera
