#pragma once

// One Parakeet model set (preprocessor, encoder, decoder, optional joint model) with its
// token vocabulary and blank id, found, fetched and loaded by what a configuration type
// says: repository, file names, blank id, int8/fp32 encoders, message label, log category.
// Immutable once loaded; copies share the models.

#include "Host/ML/Model.hpp"
#include "Sonavera/ASR/Parakeet/ASRConfig.hpp"
#include "Sonavera/Shared/DownloadUtils.hpp"
#include "Sonavera/Shared/Repo.hpp"

#include <concepts>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

namespace sonavera {

// What a model-set configuration answers (type-level constants; no instances).
template <class Config>
concept ParakeetLanguageModelConfig = requires {
    { Config::blankId } -> std::convertible_to<int>;
    { Config::repository } -> std::convertible_to<Repo>;
    { Config::languageLabel } -> std::convertible_to<std::string_view>;
    { Config::loggerCategory } -> std::convertible_to<std::string_view>;
    { Config::preprocessorFile } -> std::convertible_to<std::string_view>;
    { Config::encoderFile } -> std::convertible_to<std::string_view>;
    { Config::decoderFile } -> std::convertible_to<std::string_view>;
    { Config::vocabularyFile } -> std::convertible_to<std::string_view>;
    { Config::jointFile } -> std::convertible_to<std::optional<std::string_view>>;
    { Config::supportsInt8Encoder } -> std::convertible_to<bool>;
    { Config::encoderFp32File } -> std::convertible_to<std::optional<std::string_view>>;
};

// The configuration as values, for the one implementation behind every model set.
struct ParakeetLanguageModelTraits {
    int blankId;
    Repo repository;
    std::string_view languageLabel;
    std::string_view loggerCategory;
    std::string_view preprocessorFile;
    std::string_view encoderFile;
    std::string_view decoderFile;
    std::string_view vocabularyFile;
    std::optional<std::string_view> jointFile;
    bool supportsInt8Encoder;
    std::optional<std::string_view> encoderFp32File;

    template <ParakeetLanguageModelConfig Config>
    static constexpr ParakeetLanguageModelTraits of() {
        return {Config::blankId,        Config::repository,     Config::languageLabel, Config::loggerCategory,
                Config::preprocessorFile, Config::encoderFile, Config::decoderFile,   Config::vocabularyFile,
                Config::jointFile,      Config::supportsInt8Encoder, Config::encoderFp32File};
    }
};

struct ParakeetLanguageModelSet {
    std::shared_ptr<host::ml::Model> preprocessor;
    std::shared_ptr<host::ml::Model> encoder;
    std::shared_ptr<host::ml::Model> decoder;
    std::shared_ptr<host::ml::Model> joint;  // null when the set has none
    host::ml::ModelConfiguration configuration;
    TokenVocabulary vocabulary;
    int blankId = 0;
};

namespace ParakeetLanguageModelLoading {
host::ml::ModelConfiguration defaultConfiguration();
// The fp32 encoder when the set has both and int8 is not asked for; else the default one.
std::string_view primaryEncoderFile(const ParakeetLanguageModelTraits& traits, bool useInt8Encoder);
// "int8", "fp32" or "default" (a set without an int8 encoder).
std::string_view encoderLabel(const ParakeetLanguageModelTraits& traits, bool useInt8Encoder);
bool modelsExist(const ParakeetLanguageModelTraits& traits, const std::filesystem::path& folder);
std::filesystem::path download(const ParakeetLanguageModelTraits& traits, const std::optional<std::filesystem::path>& to,
                               bool useInt8Encoder, bool downloadBothEncoders, bool force,
                               const DownloadUtils::ProgressHandler& progress);
ParakeetLanguageModelSet load(const ParakeetLanguageModelTraits& traits, const std::filesystem::path& folder,
                              bool useInt8Encoder, const std::optional<host::ml::ModelConfiguration>& configuration,
                              const DownloadUtils::ProgressHandler& progress);
// A JSON array of texts (index = id) or an object of decimal-id keys to texts. Throws
// AsrModelsError::modelNotFound when absent, loadingFailed for any other content or a
// file that cannot be read as a ModelFile (a FIFO, a symbolic link, over 64 MiB).
TokenVocabulary loadVocabulary(const ParakeetLanguageModelTraits& traits, const std::filesystem::path& folder);
}  // namespace ParakeetLanguageModelLoading

template <ParakeetLanguageModelConfig Config>
struct ParakeetLanguageModels : ParakeetLanguageModelSet {
    static constexpr ParakeetLanguageModelTraits traits = ParakeetLanguageModelTraits::of<Config>();

    static host::ml::ModelConfiguration defaultConfiguration() {
        return ParakeetLanguageModelLoading::defaultConfiguration();
    }
    static std::filesystem::path defaultCacheDirectory();
    static bool modelsExist(const std::filesystem::path& folder) {
        return ParakeetLanguageModelLoading::modelsExist(traits, folder);
    }
    // Makes sure the set is on disk (default: its cache folder) and returns the folder.
    // `force` first removes what is there, never following a symbolic link.
    static std::filesystem::path download(const std::optional<std::filesystem::path>& to = std::nullopt,
                                          bool useInt8Encoder = true, bool downloadBothEncoders = false,
                                          bool force = false, const DownloadUtils::ProgressHandler& progress = {}) {
        return ParakeetLanguageModelLoading::download(traits, to, useInt8Encoder, downloadBothEncoders, force, progress);
    }
    // Models through DownloadUtils::loadModels from the folder's parent, the vocabulary
    // from the folder itself. Throws AsrModelsError or the loader's errors.
    static ParakeetLanguageModels load(const std::filesystem::path& folder, bool useInt8Encoder = true,
                                       const std::optional<host::ml::ModelConfiguration>& configuration = std::nullopt,
                                       const DownloadUtils::ProgressHandler& progress = {}) {
        return ParakeetLanguageModels(
            ParakeetLanguageModelLoading::load(traits, folder, useInt8Encoder, configuration, progress));
    }
    static ParakeetLanguageModels downloadAndLoad(
        const std::optional<std::filesystem::path>& to = std::nullopt, bool useInt8Encoder = true,
        const std::optional<host::ml::ModelConfiguration>& configuration = std::nullopt,
        const DownloadUtils::ProgressHandler& progress = {}) {
        return load(download(to, useInt8Encoder, false, false, progress), useInt8Encoder, configuration, progress);
    }

    ParakeetLanguageModels() = default;
    explicit ParakeetLanguageModels(ParakeetLanguageModelSet set) : ParakeetLanguageModelSet(std::move(set)) {}
};

std::filesystem::path parakeetLanguageModelsCacheDirectory(Repo repository);

template <ParakeetLanguageModelConfig Config>
std::filesystem::path ParakeetLanguageModels<Config>::defaultCacheDirectory() {
    return parakeetLanguageModelsCacheDirectory(Config::repository);
}

}  // namespace sonavera
