#pragma once

#include "Host/ML/Model.hpp"
#include "Sonavera/ASR/Cohere/CohereAsrConfig.hpp"
#include "Sonavera/ASR/Cohere/CohereDecodingRules.hpp"
#include "Sonavera/ASR/Cohere/CohereMelSpectrogram.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace sonavera {

// The Cohere recogniser: mel front end, encoder, and a decoder whose key/value caches the
// pipeline holds and hands back in at every step. Keeps no per-call state, so one
// pipeline may serve concurrent calls.
class CoherePipeline {
public:
    enum class DecoderVariant { v2, v1 };
    static std::string compiledFileName(DecoderVariant variant);
    static bool usesStaticSelfMask(DecoderVariant variant);

    struct LoadedModels {
        std::shared_ptr<host::ml::Model> encoder;
        std::shared_ptr<host::ml::Model> decoder;
        CohereVocabulary vocabulary;
        DecoderVariant decoderVariant = DecoderVariant::v2;
    };

    struct TranscriptionResult {
        std::string text;
        std::vector<int> tokenIds;  // without prompt and end token
        double encoderSeconds = 0;
        double decoderSeconds = 0;
        double totalSeconds = 0;
    };

    struct EncoderOutput {
        host::ml::MultiArrayPtr hiddenStates;
        int validFrames = 0;
    };

    // Throws std::invalid_argument for a null front end.
    explicit CoherePipeline(std::shared_ptr<const CohereMelSpectrogram> mel);

    // Throws CohereAsrError (missing decoder, decoder without an external cache, malformed
    // vocabulary) or the model layer's and file errors unchanged; "vocab.json" is read as
    // a ModelFile (no FIFO wait, no symbolic link, at most 64 MiB).
    static LoadedModels loadModels(const std::filesystem::path& encoderDir, const std::filesystem::path& decoderDir,
                                   const std::filesystem::path& vocabDir, DecoderVariant decoderVariant,
                                   host::ml::ComputeUnits computeUnits);

    // Up to 35 s in one encoder pass (later audio is not encoded).
    TranscriptionResult transcribe(const std::vector<float>& audio, const LoadedModels& models,
                                   CohereAsrConfig::Language language, int maxNewTokens, float repetitionPenalty,
                                   int noRepeatNgram) const;
    // Any length: 35 s chunks every 30 s, token streams joined over the overlap.
    TranscriptionResult transcribeLong(const std::vector<float>& audio, const LoadedModels& models,
                                       CohereAsrConfig::Language language, int maxNewTokens,
                                       float repetitionPenalty, int noRepeatNgram) const;

    static EncoderOutput runEncoder(const std::vector<std::vector<float>>& paddedMel, int featureLength,
                                    const host::ml::Model& encoder);
    static std::vector<int> decodeCacheExternal(const host::ml::MultiArrayPtr& encoderHidden, int encoderValidFrames,
                                                CohereAsrConfig::Language language, int maxNewTokens,
                                                float repetitionPenalty, int noRepeatNgram,
                                                const host::ml::Model& decoder, bool useStaticSelfMask);

    // The element type of the decoder's "k_cache_0" input, float16 when it declares none.
    static host::ml::MultiArrayDataType cacheDataType(const host::ml::ModelDescription& decoder);
    // One value per element in logical (row-major) order, read through the strides.
    static std::vector<float> copyLogitsFloat32(const host::ml::MultiArray& logits);
    // The same into `scores`, reusing its storage.
    static void copyLogitsFloat32(const host::ml::MultiArray& logits, std::vector<float>& scores);
    static host::ml::MultiArrayPtr maskArray(const std::vector<float>& values, host::ml::MultiArrayDataType type);

private:
    struct Pass {
        std::vector<int> tokens;
        double encoderSeconds = 0;
        double decoderSeconds = 0;
    };
    Pass runPass(const std::vector<float>& audio, const LoadedModels& models, CohereAsrConfig::Language language,
                 int maxNewTokens, float repetitionPenalty, int noRepeatNgram) const;

    std::shared_ptr<const CohereMelSpectrogram> melExtractor_;
};

}  // namespace sonavera
