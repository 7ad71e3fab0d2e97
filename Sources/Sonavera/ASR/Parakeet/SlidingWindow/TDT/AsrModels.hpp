#pragma once

// The five Parakeet model versions and one loaded TDT model set: download into the
// library's model cache, presence and validity checks, loading with the standard compute
// units, and the vocabulary reader. The folder given to download, load, modelsExist and
// loadVocabulary is read through its parent: the files are those of the version's cache
// folder beside it (<parent>/parakeet-tdt-0.6b-v3 for v3, whatever the folder's own name),
// so that every operation on a version addresses the one cache folder. loadDirect reads
// the folder given, as it is.

#include "Host/ML/Model.hpp"
#include "Sonavera/ASR/Parakeet/ASRConfig.hpp"
#include "Sonavera/Shared/DownloadUtils.hpp"
#include "Sonavera/Shared/ModelNames.hpp"
#include "Sonavera/Shared/Repo.hpp"

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace sonavera {

enum class AsrModelVersion { v2, v3, tdtCtc110m, ctcZhCn, tdtJa };

namespace AsrModelVersionInfo {
std::string_view caseName(AsrModelVersion version);  // "v2", "v3", "tdtCtc110m", "ctcZhCn", "tdtJa"
std::int64_t blankId(AsrModelVersion version);
std::int64_t decoderLayers(AsrModelVersion version);
std::int64_t encoderHiddenSize(AsrModelVersion version);
bool hasFusedEncoder(AsrModelVersion version);
bool isCtcOnly(AsrModelVersion version);
Repo repo(AsrModelVersion version);
}  // namespace AsrModelVersionInfo

class AsrModelsError : public std::exception {
public:
    enum class Case { modelNotFound, downloadFailed, loadingFailed, modelCompilationFailed };
    static AsrModelsError modelNotFound(std::string name, std::filesystem::path location);
    static AsrModelsError downloadFailed(std::string message);
    static AsrModelsError loadingFailed(std::string message);
    static AsrModelsError modelCompilationFailed(std::string message);

    Case errorCase() const noexcept { return case_; }
    const std::string& message() const noexcept { return message_; }  // the name for modelNotFound
    const std::filesystem::path& location() const noexcept { return location_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    AsrModelsError(Case c, std::string message, std::filesystem::path location, std::string description)
        : case_(c), message_(std::move(message)), location_(std::move(location)), description_(std::move(description)) {}
    Case case_;
    std::string message_;
    std::filesystem::path location_;
    std::string description_;
};

// "cpuOnly", "cpuAndGPU", "all", "cpuAndNeuralEngine", else "unknown(<n>)".
std::string computeUnitsName(host::ml::ComputeUnits units);

struct AsrModels {
    using ProgressHandler = DownloadUtils::ProgressHandler;

    // The longest "audio_signal" [1, n] the recognisers hand the preprocessor: the
    // sliding-window recogniser's default window, 10 s of left context, the 15 s chunk
    // and 2 s of right context at 16 kHz (the batch recogniser's windows are 240,000).
    // load and loadDirect refuse a preprocessor that does not take every n from 1 to
    // this; BUNDLE-FORMAT.md states the same number.
    static constexpr std::int64_t longestAudioSignalSamples = 432000;

    std::shared_ptr<host::ml::Model> encoder;  // null for the fused front end
    std::shared_ptr<host::ml::Model> preprocessor;
    std::shared_ptr<host::ml::Model> decoder;
    std::shared_ptr<host::ml::Model> joint;
    std::shared_ptr<host::ml::Model> ctcHead;  // 110M only, when found
    host::ml::ModelConfiguration configuration;
    TokenVocabulary vocabulary;
    AsrModelVersion version = AsrModelVersion::v3;

    bool usesSplitFrontend() const { return version != AsrModelVersion::tdtCtc110m; }

    static const ModelNameSet& requiredModelNames();
    // <models root>/<cache folder of the version>; creates nothing.
    static std::filesystem::path defaultCacheDirectory(AsrModelVersion version);

    // Returns the target folder (the given one, else the version's cache folder). Throws
    // AsrModelsError::downloadFailed for ctcZhCn, the file system's error when a forced
    // removal fails, or the fetch's error.
    static std::filesystem::path download(const std::optional<std::filesystem::path>& to, bool force,
                                          AsrModelVersion version, ParakeetEncoderPrecision precision,
                                          const ProgressHandler& progress = {}, std::stop_token stopToken = {});
    static bool modelsExist(const std::filesystem::path& folder, AsrModelVersion version,
                            ParakeetEncoderPrecision precision) noexcept;
    // The version guessed from the path (case-insensitively), v3 when none matches.
    static bool modelsExist(const std::filesystem::path& folder) noexcept;
    // Whether the version's cached files load on the CPU; never throws, fetches nothing.
    static bool isModelValid(AsrModelVersion version, ParakeetEncoderPrecision precision) noexcept;

    // The cache route, despite its name: the models are read from (and fetched into)
    // <folder's parent>/<the version's cache folder>, with DownloadUtils::loadModels'
    // recovery, which replaces a bundle that fails to load by the published one; the
    // vocabulary from the same folder. Throws AsrModelsError (loadingFailed, modelNotFound)
    // or the fetch's error; returns nothing half-loaded.
    static AsrModels load(const std::filesystem::path& folder,
                          const std::optional<host::ml::ModelConfiguration>& configuration, AsrModelVersion version,
                          ParakeetEncoderPrecision precision,
                          std::optional<host::ml::ComputeUnits> encoderComputeUnits = std::nullopt,
                          const ProgressHandler& progress = {}, std::stop_token stopToken = {});
    // The version's bundles and vocabulary from `folder` itself, as they are: never
    // downloads, replaces or removes anything, so this is the form for bundles of one's
    // own. The names are those of the cache folder (Preprocessor.mlmodelc, ...; for
    // tdtCtc110m an optional CtcHead.mlmodelc). Throws AsrModelsError::modelNotFound
    // (a missing bundle or vocabulary), loadingFailed (a preprocessor that does not take
    // every length up to longestAudioSignalSamples, or an encoder of the wrong width,
    // naming its bundle; the vocabulary), or the bundle's own host::ml::MLError.
    static AsrModels loadDirect(const std::filesystem::path& folder, AsrModelVersion version,
                                ParakeetEncoderPrecision precision = ParakeetEncoderPrecision::int8,
                                const std::optional<host::ml::ModelConfiguration>& configuration = std::nullopt);
    static AsrModels loadFromCache(const std::optional<host::ml::ModelConfiguration>& configuration,
                                   AsrModelVersion version,
                                   std::optional<host::ml::ComputeUnits> encoderComputeUnits = std::nullopt,
                                   const ProgressHandler& progress = {}, std::stop_token stopToken = {});
    static AsrModels loadWithAutoRecovery(const std::optional<std::filesystem::path>& folder,
                                          const std::optional<host::ml::ModelConfiguration>& configuration,
                                          std::optional<host::ml::ComputeUnits> encoderComputeUnits = std::nullopt,
                                          const ProgressHandler& progress = {}, std::stop_token stopToken = {});
    static AsrModels downloadAndLoad(const std::optional<std::filesystem::path>& to,
                                     const std::optional<host::ml::ModelConfiguration>& configuration,
                                     AsrModelVersion version, ParakeetEncoderPrecision precision,
                                     std::optional<host::ml::ComputeUnits> encoderComputeUnits = std::nullopt,
                                     const ProgressHandler& progress = {}, std::stop_token stopToken = {});

    static host::ml::ModelConfiguration defaultConfiguration();
    // cpuOnly when the environment holds "CI", else cpuAndNeuralEngine.
    static host::ml::ModelConfiguration optimizedConfiguration(bool enableFP16);
    static host::ml::PredictionOptions optimizedPredictionOptions() { return {}; }

    // The version's vocabulary file ("parakeet_vocab.json", "vocab.json" for tdtJa) of
    // the version's cache folder beside `folder`: <folder's parent>/<cache folder>/<file>,
    // not `folder` itself unless it bears the cache folder's name, as load() reads its
    // models there. Throws AsrModelsError (modelNotFound, loadingFailed). Keys beyond the
    // 32-bit id range are skipped like keys that are not integers.
    static TokenVocabulary loadVocabulary(const std::filesystem::path& folder, AsrModelVersion version);

private:
    // The same, read from `folder` itself.
    static TokenVocabulary readVocabulary(const std::filesystem::path& folder, AsrModelVersion version);
};

}  // namespace sonavera
