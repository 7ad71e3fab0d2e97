#pragma once

// The CTC model set the keyword spotter runs: a mel-spectrogram model, an encoder with
// a CTC head and the token vocabulary, in one of two sizes. Fetched into the library's
// model cache, tested for completeness and loaded with its vocabulary.

#include "Host/ML/Model.hpp"
#include "Sonavera/ASR/Parakeet/ASRConfig.hpp"
#include "Sonavera/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyTypes.hpp"
#include "Sonavera/Shared/Repo.hpp"

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

namespace sonavera {

enum class CtcModelVariant { ctc110m, ctc06b };

namespace CtcModelVariantInfo {
inline constexpr std::array<CtcModelVariant, 2> allCases = {CtcModelVariant::ctc110m, CtcModelVariant::ctc06b};
std::string_view rawValue(CtcModelVariant variant);     // "ctc110m", "ctc06b"
std::string_view displayName(CtcModelVariant variant);  // "Parakeet CTC 110M (hybrid)", ...
Repo repo(CtcModelVariant variant);
// Exact raw values only.
std::optional<CtcModelVariant> fromRawValue(std::string_view raw);
}  // namespace CtcModelVariantInfo

struct CtcModels {
    std::shared_ptr<host::ml::Model> melSpectrogram;
    std::shared_ptr<host::ml::Model> encoder;
    host::ml::ModelConfiguration configuration;
    TokenVocabulary vocabulary;
    CtcModelVariant variant = CtcModelVariant::ctc110m;

    // <data home>/Sonavera/Models/<the variant's folder name>; creates nothing.
    static std::filesystem::path defaultCacheDirectory(CtcModelVariant variant);
    // CPU and Neural Engine, low-precision GPU accumulation allowed.
    static host::ml::ModelConfiguration defaultConfiguration();
    // Both model bundles and "vocab.json" are in the folder.
    static bool modelsExist(const std::filesystem::path& folder);

    // Returns the folder (default: the variant's cache folder) once it is complete; the
    // models go to the sibling named after the variant. `force` first removes what is at
    // the folder, never following a symbolic link. Throws the file system's or
    // DownloadUtils::loadModels' errors.
    static std::filesystem::path download(const std::optional<std::filesystem::path>& to, CtcModelVariant variant,
                                          bool force = false);
    // Models through DownloadUtils::loadModels from the folder's parent (fetched when
    // missing), the vocabulary from the folder itself. Throws AsrModelsError, the
    // loader's errors or the vocabulary's.
    static CtcModels load(const std::filesystem::path& folder, CtcModelVariant variant);
    // Models straight from the folder, never downloading or removing anything; a package
    // is taken under the bundle's own name only ("MelSpectrogram.mlmodelc/" holding
    // "model.json" in place of "coremldata.bin"; a "MelSpectrogram.mlpackage" is not
    // looked for) and compiled into a private copy. Throws AsrModelsError::modelNotFound
    // for a missing bundle, the bundle's own host::ml::MLError, or the vocabulary's errors.
    static CtcModels loadDirect(const std::filesystem::path& folder, CtcModelVariant variant);
    static CtcModels downloadAndLoad(const std::optional<std::filesystem::path>& to, CtcModelVariant variant);

    // folder/"vocab.json": an object of decimal ids to texts. Any other well-formed JSON
    // gives an empty vocabulary (with a warning: no blank id can be derived from it).
    // Throws AsrModelsError::modelNotFound when absent, loadingFailed when it is not JSON
    // or cannot be read as a ModelFile (a FIFO, a symbolic link, over 64 MiB).
    static TokenVocabulary loadVocabulary(const std::filesystem::path& folder);
};

struct CustomVocabularyWithCtcModels {
    CustomVocabularyContext vocab;
    CtcModels models;
};

}  // namespace sonavera
