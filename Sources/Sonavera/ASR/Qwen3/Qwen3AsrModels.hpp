#pragma once

#include "Host/ML/Model.hpp"
#include "Sonavera/ASR/Parakeet/ASRConfig.hpp"
#include "Sonavera/Shared/DownloadUtils.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace sonavera {

enum class Qwen3AsrVariant { f32, int8 };
inline constexpr std::array<Qwen3AsrVariant, 2> allQwen3AsrVariants = {Qwen3AsrVariant::f32, Qwen3AsrVariant::int8};
std::string_view rawValue(Qwen3AsrVariant variant);  // "f32", "int8"
std::optional<Qwen3AsrVariant> qwen3AsrVariantFromRawValue(std::string_view raw);
Repo repo(Qwen3AsrVariant variant);

// The token embedding table "qwen3_asr_embeddings.bin": two little-endian int32 (rows
// 151936, width 1024), then the rows as IEEE half floats. The file is mapped read-only,
// so the table stays in its 16-bit form and costs memory only for the rows read; rows
// are widened to 32-bit floats on lookup. Immutable: readable from any number of threads.
class EmbeddingWeights {
public:
    // Throws Qwen3AsrError: invalidVocabulary below 8 bytes, generationFailed for a header
    // or length other than the model's; host::FileSystemError when it cannot be read.
    explicit EmbeddingWeights(const std::filesystem::path& file);
    ~EmbeddingWeights();
    EmbeddingWeights(const EmbeddingWeights&) = delete;
    EmbeddingWeights& operator=(const EmbeddingWeights&) = delete;

    int vocabSize() const { return vocabSize_; }
    int hiddenSize() const { return hiddenSize_; }

    // hiddenSize floats; zeros for an id outside 0 ..< vocabSize.
    std::vector<float> embedding(std::int64_t id) const;
    void embedding(std::int64_t id, float* out) const;
    std::vector<std::vector<float>> embeddings(std::span<const std::int32_t> ids) const;

private:
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    int vocabSize_ = 0;
    int hiddenSize_ = 0;
};

// What the Qwen3-ASR engine loads from its model folder.
struct Qwen3AsrModels {
    static constexpr std::string_view audioEncoderName = "qwen3_asr_audio_encoder_v2";
    static constexpr std::string_view decoderName = "qwen3_asr_decoder_stateful";
    static constexpr std::string_view embeddingsFile = "qwen3_asr_embeddings.bin";
    static constexpr std::string_view vocabularyFile = "vocab.json";

    std::shared_ptr<host::ml::Model> audioEncoder;
    std::shared_ptr<host::ml::Model> decoderStateful;
    std::shared_ptr<const EmbeddingWeights> embeddingWeights;
    TokenVocabulary vocabulary;  // id -> byte-level BPE piece

    // <models root>/qwen3-asr-0.6b/<variant>.
    static std::filesystem::path defaultCacheDirectory(Qwen3AsrVariant variant);
    // The two compiled models, the table and the vocabulary are all in `folder`.
    static bool modelsExist(const std::filesystem::path& folder);
    // The folder (`folder` or the default one) after fetching the variant into it, unless
    // it is complete and `force` is off; `force` removes the folder first.
    static std::filesystem::path download(Qwen3AsrVariant variant, std::optional<std::filesystem::path> folder = {},
                                          bool force = false, const DownloadUtils::ProgressHandler& progress = {});
    // Compiles a model that is there only as a ".mlpackage" (and keeps the result).
    // Throws Qwen3AsrError (modelNotFound, invalidVocabulary, generationFailed) or the
    // model layer's, file system's and JSON errors.
    static Qwen3AsrModels load(const std::filesystem::path& folder,
                               host::ml::ComputeUnits computeUnits = host::ml::ComputeUnits::all);
    static Qwen3AsrModels downloadAndLoad(Qwen3AsrVariant variant, std::optional<std::filesystem::path> folder = {},
                                          host::ml::ComputeUnits computeUnits = host::ml::ComputeUnits::all,
                                          const DownloadUtils::ProgressHandler& progress = {});

    // id -> piece from the text of "vocab.json" (an object of integer ids); throws
    // Qwen3AsrError::invalidVocabulary for any other form, nlohmann's parse error for
    // text that is not JSON.
    static TokenVocabulary parseVocabulary(std::string_view json);
};

}  // namespace sonavera
