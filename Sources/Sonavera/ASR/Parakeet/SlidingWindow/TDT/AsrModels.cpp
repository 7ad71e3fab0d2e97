/*
 * Finds, downloads, checks and loads the Parakeet model bundles and token vocabulary for each
 * AsrModelVersion. Helpers in the anonymous namespace pick each version's file names, required
 * name set and precision variant. rootOf and cacheFolder turn a folder argument into
 * <parent>/<version's cache folder>, so download, load, modelsExist and loadVocabulary all reach
 * that one folder, while loadDirect and readVocabulary use the folder as given. load runs in a
 * fixed order: preprocessor, encoder (split front ends only), the two shape checks, decoder,
 * joint, the optional CTC head for tdtCtc110m, and the vocabulary last. Any required failure
 * throws AsrModelsError, so no partly filled AsrModels is returned; ctcZhCn is refused by
 * download, load and loadDirect.
 */
#include "Sonavera/ASR/Parakeet/SlidingWindow/TDT/AsrModels.hpp"

#include "Sonavera/Shared/AppLogger.hpp"
#include "Host/FileSystem/FileSystem.hpp"
#include "Sonavera/Shared/ModelFile.hpp"
#include "Sonavera/Shared/ModelRegistry.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <vector>

namespace sonavera {

namespace fs = std::filesystem;
using host::ml::ComputeUnits;
using host::ml::Model;
using host::ml::ModelConfiguration;

namespace {

// A function-local static, built once on the first call even when calls run concurrently, and
// shared by every logging function here.
const AppLogger& modelsLogger() {
    static const AppLogger logger("AsrModels");
    return logger;
}

// The models root a folder argument addresses: its parent.
fs::path rootOf(const fs::path& folder) {
    // The extra parent step matters for a trailing separator: "/m/parakeet/" normalises to
    // "/m/parakeet/", whose parent_path is "/m/parakeet" itself, so that step is taken first and
    // the root becomes "/m". Plain "/m/parakeet" also gives "/m". A bare relative name such as
    // "models" gives an empty root, so the cache folder becomes relative to the working directory.
    fs::path normal = folder.lexically_normal();
    if (!normal.has_filename() && normal.has_parent_path()) normal = normal.parent_path();
    return normal.parent_path();
}

// The folder's own name is dropped: "/m/anything" and "/m/other" both resolve to "/m/<repo folder
// name>" for the same version.
fs::path cacheFolder(const fs::path& folder, AsrModelVersion version) {
    return rootOf(folder) / AsrModelVersionInfo::repo(version).folderName();
}

std::string vocabularyFileName(AsrModelVersion version) {
    return std::string(version == AsrModelVersion::tdtJa ? ModelNames::TDTJa::vocabularyFile
                                                          : ModelNames::ASR::vocabularyFile);
}

// Only v3 chooses its encoder bundle by precision; every other version names one encoder file
// whatever precision is passed.
std::string encoderFile(AsrModelVersion version, ParakeetEncoderPrecision precision) {
    if (version == AsrModelVersion::v3) return std::string(encoderFileName(precision));
    return std::string(ModelNames::ASR::encoderFile);
}

std::string decoderFile(AsrModelVersion version) {
    return std::string(version == AsrModelVersion::tdtJa ? ModelNames::TDTJa::decoderFile : ModelNames::ASR::decoderFile);
}

// The default branch covers v2, tdtCtc110m and ctcZhCn, which share the plain joint file.
std::string jointFile(AsrModelVersion version) {
    switch (version) {
        case AsrModelVersion::v3: return std::string(ModelNames::ASR::jointV3File);
        case AsrModelVersion::tdtJa: return std::string(ModelNames::TDTJa::jointFile);
        default: return std::string(ModelNames::ASR::jointFile);
    }
}

// Used only by modelsExist. The default branch covers v2 and ctcZhCn.
ModelNameSet requiredSet(AsrModelVersion version, ParakeetEncoderPrecision precision) {
    switch (version) {
        case AsrModelVersion::v3: return ModelNames::ASR::requiredModelsV3(precision);
        case AsrModelVersion::tdtCtc110m: return ModelNames::ASR::requiredModelsFused();
        case AsrModelVersion::tdtJa: return ModelNames::TDTJa::requiredModels();
        default: return ModelNames::ASR::requiredModels();
    }
}

// The same variant is passed for every file of a version, so for v3 the decoder and joint are also
// fetched under the precision's raw value.
std::optional<std::string_view> variantOf(AsrModelVersion version, ParakeetEncoderPrecision precision) {
    if (version == AsrModelVersion::v3) return rawValue(precision);
    return std::nullopt;
}

// Asks DownloadUtils::loadModels for one name and returns null when the returned map lacks it,
// instead of throwing. Errors that loadModels throws pass through, so callers must check for null
// and also expect exceptions.
std::shared_ptr<Model> fetch(Repo repo, const std::string& name, const fs::path& root, ComputeUnits units,
                             std::optional<std::string_view> variant, const AsrModels::ProgressHandler& progress,
                             const std::stop_token& stopToken) {
    auto models = DownloadUtils::loadModels(repo, {name}, root, units, variant, progress, stopToken);
    auto found = models.find(name);
    return found == models.end() ? nullptr : found->second;
}

// An optional sign then digits only, within the 32-bit id range.
std::optional<int> tokenIdFromKey(const std::string& key) {
    std::string_view text = key;
    bool negative = false;
    // The sign is removed by hand before parsing: from_chars accepts a leading '-' but not '+',
    // and the digit check below must see digits only.
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // Rejects an empty key, a lone sign, spaces, "1.5" or hex before parsing, so "12abc" can never
    // parse as 12.
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::int64_t magnitude = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    // A digit run too long for 64 bits makes from_chars report result_out_of_range, and the key is
    // skipped like any other non-integer key.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    // Negating in 64 bits lets "-2147483648" come back as the int minimum, while "2147483648"
    // exceeds the int maximum and is refused.
    const std::int64_t value = negative ? -magnitude : magnitude;
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) return std::nullopt;
    return static_cast<int>(value);
}

// A preprocessor that takes one fixed length is refused here rather than at the first
// longer window.
void checkAudioSignal(const Model& preprocessor) {
    // Only the two ends are probed, [1, 1] and [1, longestAudioSignalSamples]. A missing input, or
    // one without a multi-array constraint, is reported as "no such array" together with the
    // bundle path.
    const auto& inputs = preprocessor.modelDescription().inputDescriptionsByName;
    const auto found = inputs.find(std::string_view("audio_signal"));
    const host::ml::MultiArrayConstraint* constraint =
        found == inputs.end() || !found->second.multiArrayConstraint ? nullptr : &*found->second.multiArrayConstraint;
    const std::int64_t longestSamples = AsrModels::longestAudioSignalSamples;
    const std::vector<std::int64_t> shortest{1, 1};
    const std::vector<std::int64_t> longest{1, longestSamples};
    if (constraint == nullptr || !constraint->accepts(shortest) || !constraint->accepts(longest)) {
        throw AsrModelsError::loadingFailed(
            "Preprocessor input \"audio_signal\" must take [1, 1..." + std::to_string(longestSamples) +
            "]; the model declares " +
            (constraint == nullptr ? std::string("no such array") : constraint->allowedShapesText()) +
            " (model bundle " + preprocessor.bundlePath().string() + ")");
    }
}

// Whether dimension `axis` of what the constraint accepts can be `size`.
bool dimensionCanBe(const host::ml::MultiArrayConstraint& c, std::size_t axis, std::int64_t size) {
    // Ranges take precedence over enumerated shapes, and both over the fixed shape. A negative
    // upper bound means unbounded: with ranges {[1,1],[1,1024],[1,-1]}, axis 2 accepts 1024 and
    // axis 1 refuses 2048. An axis past the ranges' length is refused.
    if (!c.shapeRanges.empty()) {
        if (axis >= c.shapeRanges.size()) return false;
        const auto [lower, upper] = c.shapeRanges[axis];
        return size >= lower && (upper < 0 || size <= upper);
    }
    if (!c.enumeratedShapes.empty()) {
        return std::any_of(c.enumeratedShapes.begin(), c.enumeratedShapes.end(),
                           [&](const host::ml::Shape& shape) { return axis < shape.size() && shape[axis] == size; });
    }
    return axis < c.shape.size() && c.shape[axis] == size;
}

// The decoder reads encoder frames of the version's width; a network of another width is
// refused here, naming its bundle, rather than at the first window.
void checkEncoderWidth(const Model& model, AsrModelVersion version) {
    const auto& outputs = model.modelDescription().outputDescriptionsByName;
    const auto found = outputs.find(std::string_view("encoder"));
    // With no "encoder" output or no array constraint, nothing is checked here.
    if (found == outputs.end() || !found->second.multiArrayConstraint) return;  // refused at the first window
    const host::ml::MultiArrayConstraint& c = *found->second.multiArrayConstraint;
    const std::int64_t width = AsrModelVersionInfo::encoderHiddenSize(version);
    // The rank must be exactly three, and the width may sit on either axis 1 or axis 2. For
    // tdtCtc110m the width is 512, so [1, 512, n] passes, while [1, 1024, n] passes only if axis 2
    // can also be 512.
    if (c.shape.size() == 3 && (dimensionCanBe(c, 1, width) || dimensionCanBe(c, 2, width))) return;
    const std::string h = std::to_string(width);
    throw AsrModelsError::loadingFailed("Output \"encoder\" must be [1, " + h + ", frames] or [1, frames, " + h +
                                        "] for " + std::string(AsrModelVersionInfo::caseName(version)) +
                                        "; the model declares " + c.allowedShapesText() + " (model bundle " +
                                        model.bundlePath().string() + ")");
}

}  // namespace

namespace AsrModelVersionInfo {

// The return after the switch handles a value outside the enumerators; like repo(), it falls back
// to v3.
std::string_view caseName(AsrModelVersion version) {
    switch (version) {
        case AsrModelVersion::v2: return "v2";
        case AsrModelVersion::v3: return "v3";
        case AsrModelVersion::tdtCtc110m: return "tdtCtc110m";
        case AsrModelVersion::ctcZhCn: return "ctcZhCn";
        case AsrModelVersion::tdtJa: return "tdtJa";
    }
    return "v3";
}

std::int64_t blankId(AsrModelVersion version) {
    switch (version) {
        case AsrModelVersion::v3: return 8192;
        case AsrModelVersion::ctcZhCn: return 7000;
        case AsrModelVersion::tdtJa: return 3072;
        default: return 1024;
    }
}

// tdtCtc110m is the only version with one decoder layer, width 512 and a fused encoder; ctcZhCn is
// the only CTC-only version.
std::int64_t decoderLayers(AsrModelVersion version) { return version == AsrModelVersion::tdtCtc110m ? 1 : 2; }
std::int64_t encoderHiddenSize(AsrModelVersion version) { return version == AsrModelVersion::tdtCtc110m ? 512 : 1024; }
bool hasFusedEncoder(AsrModelVersion version) { return version == AsrModelVersion::tdtCtc110m; }
bool isCtcOnly(AsrModelVersion version) { return version == AsrModelVersion::ctcZhCn; }

Repo repo(AsrModelVersion version) {
    switch (version) {
        case AsrModelVersion::v2: return Repo::parakeetV2;
        case AsrModelVersion::v3: return Repo::parakeetV3;
        case AsrModelVersion::tdtCtc110m: return Repo::parakeetTdtCtc110m;
        case AsrModelVersion::ctcZhCn: return Repo::parakeetCtcZhCn;
        case AsrModelVersion::tdtJa: return Repo::parakeetJa;
    }
    return Repo::parakeetV3;
}

}  // namespace AsrModelVersionInfo

// The description is built before name and location are moved into the error, so this order must
// stay. The name is kept as message(), as the header notes.
AsrModelsError AsrModelsError::modelNotFound(std::string name, fs::path location) {
    std::string description = "ASR model '" + name + "' not found at: " + location.string();
    return AsrModelsError(Case::modelNotFound, std::move(name), std::move(location), std::move(description));
}
// The other three cases leave location empty and keep the bare message; the prefix appears only in
// what().
AsrModelsError AsrModelsError::downloadFailed(std::string message) {
    std::string description = "Failed to download ASR models: " + message;
    return AsrModelsError(Case::downloadFailed, std::move(message), {}, std::move(description));
}
AsrModelsError AsrModelsError::loadingFailed(std::string message) {
    std::string description = "Failed to load ASR models: " + message;
    return AsrModelsError(Case::loadingFailed, std::move(message), {}, std::move(description));
}
AsrModelsError AsrModelsError::modelCompilationFailed(std::string message) {
    std::string description =
        "Failed to compile ASR models: " + message + ". Try deleting the models and re-downloading.";
    return AsrModelsError(Case::modelCompilationFailed, std::move(message), {}, std::move(description));
}

// A value outside the four enumerators is named by its integer, for example "unknown(7)".
std::string computeUnitsName(ComputeUnits units) {
    switch (units) {
        case ComputeUnits::cpuOnly: return "cpuOnly";
        case ComputeUnits::cpuAndGPU: return "cpuAndGPU";
        case ComputeUnits::all: return "all";
        case ComputeUnits::cpuAndNeuralEngine: return "cpuAndNeuralEngine";
    }
    return "unknown(" + std::to_string(static_cast<int>(units)) + ")";
}

// Always the plain ASR set, whatever version is in use; version-specific sets come from
// requiredSet.
const ModelNameSet& AsrModels::requiredModelNames() { return ModelNames::ASR::requiredModels(); }

// Passing this path back to load or modelsExist maps to the same folder, because its parent is the
// models directory and cacheFolder re-appends the same repo folder name.
fs::path AsrModels::defaultCacheDirectory(AsrModelVersion version) {
    return MLModelConfigurationUtils::defaultModelsDirectory() / AsrModelVersionInfo::repo(version).folderName();
}

ModelConfiguration AsrModels::defaultConfiguration() {
    ModelConfiguration configuration;
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    configuration.computeUnits = ComputeUnits::cpuAndNeuralEngine;
    return configuration;
}

// Only the presence of the CI variable counts; any value, even an empty one, selects cpuOnly.
ModelConfiguration AsrModels::optimizedConfiguration(bool enableFP16) {
    ModelConfiguration configuration;
    configuration.computeUnits = std::getenv("CI") != nullptr ? ComputeUnits::cpuOnly : ComputeUnits::cpuAndNeuralEngine;
    configuration.allowLowPrecisionAccumulationOnGPU = enableFP16;
    return configuration;
}

// Reroutes through cacheFolder so that the vocabulary comes from the same folder as the bundles
// that load fetched.
TokenVocabulary AsrModels::loadVocabulary(const fs::path& folder, AsrModelVersion version) {
    return readVocabulary(cacheFolder(folder, version), version);
}

TokenVocabulary AsrModels::readVocabulary(const fs::path& folder, AsrModelVersion version) {
    const AppLogger& logger = modelsLogger();
    const std::string fileName = vocabularyFileName(version);
    const fs::path path = folder / fileName;
    std::error_code error;
    // The error_code overload does not throw: a path whose status cannot be read counts as absent
    // and is reported as modelNotFound with the file name and full path.
    if (!fs::exists(path, error)) {
        logger.warning("Vocabulary file not found at " + path.string() +
                       ". Please ensure the vocab file is downloaded with the models.");
        throw AsrModelsError::modelNotFound(fileName, path);
    }
    TokenVocabulary vocabulary;
    try {
        nlohmann::json document;
        std::string why;
        // The read is capped at ModelFileLimits::textBytes; a parse failure comes back as the text
        // in why and is turned into the generic parsing error below.
        if (!parseModelJSON(ModelFile::readWhole(path, ModelFileLimits::textBytes), document, why)) {
            throw std::runtime_error(why);
        }
        if (!document.is_array() && !document.is_object()) throw std::runtime_error("The document is not a list or map");
        // In a list, the position is the token id, so ["a","b"] gives 0→"a" and 1→"b". An empty
        // list or map yields an empty vocabulary and no error.
        if (document.is_array()) {
            for (std::size_t i = 0; i < document.size(); ++i) {
                if (!document[i].is_string()) throw AsrModelsError::loadingFailed("Vocabulary file has unexpected format");
                vocabulary[static_cast<int>(i)] = document[i].get<std::string>();
            }
        } else {
            for (const auto& [key, value] : document.items()) {
                if (!value.is_string()) throw AsrModelsError::loadingFailed("Vocabulary file has unexpected format");
                // A key that is not an integer is skipped silently, while a value that is not a
                // string throws. Two keys naming the same id, such as "1" and "+1", overwrite each
                // other, and the later one in the object's iteration order wins.
                if (auto id = tokenIdFromKey(key)) vocabulary[*id] = value.get<std::string>();
            }
        }
    } catch (const AsrModelsError&) {
        throw;
    } catch (const std::exception& failure) {
        logger.error("Failed to load or parse vocabulary file at " + path.string() + ": " + failure.what());
        throw AsrModelsError::loadingFailed("Vocabulary parsing failed");
    }
    logger.info("Loaded vocabulary with " + std::to_string(vocabulary.size()) + " tokens from " + path.string());
    return vocabulary;
}

fs::path AsrModels::download(const std::optional<fs::path>& to, bool force, AsrModelVersion version,
                             ParakeetEncoderPrecision precision, const ProgressHandler& progress,
                             std::stop_token stopToken) {
    if (version == AsrModelVersion::ctcZhCn) {
        throw AsrModelsError::downloadFailed(
            "CTC-only model ctcZhCn must be downloaded via its dedicated model class (e.g., CtcZhCnModels)");
    }
    const AppLogger& logger = modelsLogger();
    // The files land under rootOf(target)/<repo folder>, but target is returned as given, so
    // callers pass it straight to load, which resolves it the same way.
    const fs::path target = to.value_or(defaultCacheDirectory(version));
    logger.info("Downloading ASR models to: " + target.string());
    if (force) {
        // symlink_status: a link in the way is removed itself, never followed.
        if (fs::exists(fs::symlink_status(target))) fs::remove_all(target);
    } else if (modelsExist(target, version, precision)) {
        logger.info("ASR models already present at: " + target.string());
        return target;
    }
    // Download units come from defaultConfiguration, not from any caller configuration, because
    // loadModels compiles and loads each bundle as it fetches.
    const ComputeUnits u = defaultConfiguration().computeUnits;
    std::vector<std::pair<std::string, ComputeUnits>> specs;
    if (version == AsrModelVersion::tdtCtc110m) {
        specs = {{std::string(ModelNames::ASR::preprocessorFile), u}, {decoderFile(version), u}, {jointFile(version), u}};
    } else {
        specs = {{std::string(ModelNames::ASR::preprocessorFile), ComputeUnits::cpuOnly},
                 {encoderFile(version, precision), u},
                 {decoderFile(version), u},
                 {jointFile(version), u}};
    }
    const fs::path root = rootOf(target);
    for (const auto& [name, units] : specs) {
        // The returned model is discarded; only the fetch and its thrown errors matter here.
        fetch(AsrModelVersionInfo::repo(version), name, root, units, variantOf(version, precision), progress, stopToken);
    }
    logger.info("Successfully downloaded ASR models");
    return target;
}

// Every required bundle and the vocabulary file must exist in the cache folder. A status error
// counts as missing, and catch(...) keeps the noexcept promise by returning false.
bool AsrModels::modelsExist(const fs::path& folder, AsrModelVersion version, ParakeetEncoderPrecision precision) noexcept {
    try {
        const fs::path cache = cacheFolder(folder, version);
        std::error_code error;
        for (const auto& name : requiredSet(version, precision)) {
            if (!fs::exists(cache / name, error)) return false;
        }
        return fs::exists(cache / vocabularyFileName(version), error);
    } catch (...) {
        return false;
    }
}

// The lowercased path is searched for each candidate's lowercased repo folder name, and the first
// one found in list order wins. ctcZhCn is never guessed, no match means v3, and precision is
// fixed to int8.
bool AsrModels::modelsExist(const fs::path& folder) noexcept {
    try {
        std::string lower = folder.string();
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        AsrModelVersion version = AsrModelVersion::v3;
        for (auto candidate : {AsrModelVersion::tdtCtc110m, AsrModelVersion::v2, AsrModelVersion::v3, AsrModelVersion::tdtJa}) {
            std::string name = AsrModelVersionInfo::repo(candidate).folderName();
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
            if (lower.find(name) != std::string::npos) {
                version = candidate;
                break;
            }
        }
        return modelsExist(folder, version, ParakeetEncoderPrecision::int8);
    } catch (...) {
        return false;
    }
}

// Always checks the default cache directory with cpuOnly, so the answer does not depend on an
// accelerator. Each loaded model is discarded; the vocabulary is only checked for existence, and
// the CTC head is not checked.
bool AsrModels::isModelValid(AsrModelVersion version, ParakeetEncoderPrecision precision) noexcept {
    const AppLogger& logger = modelsLogger();
    try {
        const fs::path folder = defaultCacheDirectory(version);
        if (!modelsExist(folder, version, precision)) {
            logger.info("Model validation failed: model files not found");
            return false;
        }
        ModelConfiguration configuration;
        configuration.computeUnits = ComputeUnits::cpuOnly;
        std::vector<std::pair<std::string, std::string>> models{{"Preprocessor", std::string(ModelNames::ASR::preprocessorFile)}};
        if (version != AsrModelVersion::tdtCtc110m) models.emplace_back("Encoder", encoderFile(version, precision));
        models.emplace_back("Decoder", decoderFile(version));
        models.emplace_back("Joint", jointFile(version));
        // Resolves back to folder itself, since folder is a default cache directory.
        const fs::path cache = cacheFolder(folder, version);
        for (const auto& [label, file] : models) {
            try {
                Model::load(cache / file, configuration);
            } catch (const std::exception& error) {
                logger.error("Model validation failed: " + label + " - " + error.what());
                return false;
            }
        }
        return true;
    } catch (...) {
        return false;
    }
}

AsrModels AsrModels::load(const fs::path& folder, const std::optional<ModelConfiguration>& given,
                          AsrModelVersion version, ParakeetEncoderPrecision precision,
                          std::optional<ComputeUnits> encoderComputeUnits, const ProgressHandler& progress,
                          std::stop_token stopToken) {
    if (version == AsrModelVersion::ctcZhCn) {
        throw AsrModelsError::loadingFailed(
            "CTC-only model ctcZhCn must be loaded via its dedicated manager class (e.g., CtcZhCnManager)");
    }
    const AppLogger& logger = modelsLogger();
    logger.info("Loading ASR models from: " + folder.string());
    const ModelConfiguration configuration = given.value_or(defaultConfiguration());
    const fs::path root = rootOf(folder);
    const Repo repo = AsrModelVersionInfo::repo(version);
    const auto variant = variantOf(version, precision);
    // Logs only when a model was returned; the null checks below decide whether to throw.
    const auto take = [&](const std::string& name, ComputeUnits units) {
        auto model = fetch(repo, name, root, units, variant, progress, stopToken);
        if (model) logger.info("Loaded " + name + " with compute units: " + computeUnitsName(units));
        return model;
    };

    AsrModels models;
    models.version = version;
    models.configuration = configuration;
    const std::string preprocessorName(ModelNames::ASR::preprocessorFile);
    if (version == AsrModelVersion::tdtCtc110m) {
        models.preprocessor = take(preprocessorName, configuration.computeUnits);
    } else {
        models.preprocessor = take(preprocessorName, ComputeUnits::cpuOnly);
        // The encoder alone can take its own compute units; the preprocessor stays on the CPU, and
        // the decoder and joint use the configuration's units.
        models.encoder = take(encoderFile(version, precision), encoderComputeUnits.value_or(configuration.computeUnits));
    }
    // The null check must come before checkAudioSignal dereferences the preprocessor.
    if (!models.preprocessor) throw AsrModelsError::loadingFailed("Failed to load preprocessor model");
    checkAudioSignal(*models.preprocessor);
    // The encoder null check must come before the width check so that the dereference below is of
    // a loaded model. For tdtCtc110m the preprocessor is checked instead, because it carries the
    // "encoder" output itself.
    if (version != AsrModelVersion::tdtCtc110m && !models.encoder) {
        throw AsrModelsError::loadingFailed("Failed to load encoder model (required for split frontend)");
    }
    checkEncoderWidth(models.encoder ? *models.encoder : *models.preprocessor, version);
    // Fetched directly rather than through take, so success is not logged with its compute units.
    models.decoder = fetch(repo, decoderFile(version), root, configuration.computeUnits, variant, progress, stopToken);
    if (!models.decoder) throw AsrModelsError::loadingFailed("Failed to load decoder model");
    const std::string joint = jointFile(version);
    models.joint = fetch(repo, joint, root, configuration.computeUnits, variant, progress, stopToken);
    if (!models.joint) {
        throw AsrModelsError::loadingFailed(
            "Failed to load joint model " + joint +
            (version == AsrModelVersion::v3 ? " (required for v3; delete the models directory to force a fresh download)"
                                            : ""));
    }
    logger.info("Loaded " + joint);

    if (version == AsrModelVersion::tdtCtc110m) {
        const std::string head(ModelNames::ASR::ctcHeadFile);
        // The same path as the tdtCtc110m cache folder. A fresh configuration is built for it with
        // only the compute units copied, so other fields of the given configuration do not apply
        // to the head.
        const fs::path local = root / Repo(Repo::parakeetTdtCtc110m).folderName() / head;
        std::error_code error;
        if (fs::exists(local, error)) {
            try {
                ModelConfiguration headConfiguration;
                headConfiguration.computeUnits = configuration.computeUnits;
                models.ctcHead = Model::load(local, headConfiguration);
                logger.info("[Beta] Loaded CTC head model from local directory");
            } catch (const std::exception&) {
                logger.warning("CTC head model found but failed to load: " + local.string());
            }
        }
        // Falls back to a separate repository, without a variant. Every failure is only logged,
        // because the head is optional and load still succeeds without it.
        if (!models.ctcHead) {
            try {
                models.ctcHead = fetch(Repo::parakeetCtc110m, head, root, configuration.computeUnits, std::nullopt,
                                       progress, stopToken);
                if (models.ctcHead) logger.info("[Beta] Loaded CTC head model from HF repo");
            } catch (const std::exception& failure) {
                logger.warning(std::string("CTC head model not available: ") + failure.what());
            }
        }
    }

    // Read last, after all bundles. A vocabulary failure throws and discards the models already
    // loaded.
    models.vocabulary = loadVocabulary(folder, version);
    logger.info("Successfully loaded all ASR models with optimized compute units");
    return models;
}

AsrModels AsrModels::loadDirect(const fs::path& folder, AsrModelVersion version, ParakeetEncoderPrecision precision,
                                const std::optional<ModelConfiguration>& given) {
    if (version == AsrModelVersion::ctcZhCn) {
        throw AsrModelsError::loadingFailed(
            "CTC-only model ctcZhCn must be loaded via its dedicated manager class (e.g., CtcZhCnManager)");
    }
    const AppLogger& logger = modelsLogger();
    logger.info("Loading ASR models directly from: " + folder.string());
    const ModelConfiguration configuration = given.value_or(defaultConfiguration());
    const auto take = [&](const std::string& name, ComputeUnits units) {
        const fs::path location = folder / name;
        std::error_code error;
        // symlink_status counts a dangling link as present, so such a link fails in Model::load
        // with the bundle's own error rather than as modelNotFound.
        if (!fs::exists(fs::symlink_status(location, error))) throw AsrModelsError::modelNotFound(name, location);
        // Unlike the CTC head in load, every bundle here keeps the whole given configuration, with
        // only its compute units replaced.
        ModelConfiguration unitConfiguration = configuration;
        unitConfiguration.computeUnits = units;
        return Model::load(location, unitConfiguration);
    };
    AsrModels models;
    models.version = version;
    models.configuration = configuration;
    const std::string preprocessorName(ModelNames::ASR::preprocessorFile);
    if (version == AsrModelVersion::tdtCtc110m) {
        models.preprocessor = take(preprocessorName, configuration.computeUnits);
    } else {
        models.preprocessor = take(preprocessorName, ComputeUnits::cpuOnly);
        // No separate encoder units apply on this path; the encoder uses the configuration's
        // units.
        models.encoder = take(encoderFile(version, precision), configuration.computeUnits);
    }
    checkAudioSignal(*models.preprocessor);
    checkEncoderWidth(models.encoder ? *models.encoder : *models.preprocessor, version);
    models.decoder = take(decoderFile(version), configuration.computeUnits);
    models.joint = take(jointFile(version), configuration.computeUnits);
    if (version == AsrModelVersion::tdtCtc110m) {
        const std::string head(ModelNames::ASR::ctcHeadFile);
        std::error_code error;
        // The head is optional only when absent: once present, a failing load throws, whereas load
        // merely logs it.
        if (fs::exists(fs::symlink_status(folder / head, error))) models.ctcHead = take(head, configuration.computeUnits);
    }
    models.vocabulary = readVocabulary(folder, version);
    logger.info("Loaded ASR models directly from: " + folder.string());
    return models;
}

AsrModels AsrModels::loadFromCache(const std::optional<ModelConfiguration>& configuration, AsrModelVersion version,
                                   std::optional<ComputeUnits> encoderComputeUnits, const ProgressHandler& progress,
                                   std::stop_token stopToken) {
    // Precision is fixed to int8 on this route.
    return load(defaultCacheDirectory(version), configuration, version, ParakeetEncoderPrecision::int8,
                encoderComputeUnits, progress, std::move(stopToken));
}

AsrModels AsrModels::loadWithAutoRecovery(const std::optional<fs::path>& folder,
                                          const std::optional<ModelConfiguration>& configuration,
                                          std::optional<ComputeUnits> encoderComputeUnits,
                                          const ProgressHandler& progress, std::stop_token stopToken) {
    // Always v3 with int8. The recovery happens inside DownloadUtils::loadModels, called by load,
    // not here.
    return load(folder.value_or(defaultCacheDirectory(AsrModelVersion::v3)), configuration, AsrModelVersion::v3,
                ParakeetEncoderPrecision::int8, encoderComputeUnits, progress, std::move(stopToken));
}

AsrModels AsrModels::downloadAndLoad(const std::optional<fs::path>& to,
                                     const std::optional<ModelConfiguration>& configuration, AsrModelVersion version,
                                     ParakeetEncoderPrecision precision, std::optional<ComputeUnits> encoderComputeUnits,
                                     const ProgressHandler& progress, std::stop_token stopToken) {
    // Downloads without force, so a complete set already present is loaded as is. download
    // receives a copy of the stop token, which leaves it valid to move into load.
    const fs::path folder = download(to, false, version, precision, progress, stopToken);
    return load(folder, configuration, version, precision, encoderComputeUnits, progress, std::move(stopToken));
}

}  // namespace sonavera
