/*
 * Loads the five Paraformer files and runs one utterance through them. The path is preprocessor,
 * encoder at a padded bucket, CifAlphas weights, integrate-and-fire into token vectors, then a
 * single decoder call over all tokens whose logits are read greedily. ParaformerModels finds,
 * downloads and loads the files. ParaformerManager owns them plus a score team that is used only
 * for the final argmax. transcribe is const and writes no members.
 */
#include "Sonavera/ASR/Paraformer/ParaformerManager.hpp"

#include "Sonavera/ASR/Paraformer/FeatureFrontEnd.hpp"
#include "Sonavera/ASR/Paraformer/ParaformerCif.hpp"
#include "Sonavera/Shared/ASRError.hpp"
#include "Sonavera/Shared/AppLogger.hpp"
#include "Sonavera/Shared/AudioConverter.hpp"
#include "Sonavera/Shared/ModelRegistry.hpp"

#include <cmath>
#include <cstring>

namespace sonavera {
namespace {

using host::ml::MultiArray;
using host::ml::MultiArrayDataType;
using host::ml::MultiArrayPtr;

const AppLogger& modelsLogger() {
    static const AppLogger logger("ParaformerModels");
    return logger;
}

const AppLogger& managerLogger() {
    static const AppLogger logger("ParaformerManager");
    return logger;
}

std::string encoderName(ParaformerPrecision precision) {
    return precision == ParaformerPrecision::int8 ? "ParaformerEncoder_int8" : "ParaformerEncoder";
}

std::string decoderName(ParaformerPrecision precision) {
    return precision == ParaformerPrecision::int8 ? "ParaformerDecoder_int8" : "ParaformerDecoder";
}

// Always throws, naming the output, its shape and the expected shape in the message.
[[noreturn]] void shortOutput(const std::string& what, const host::ml::Shape& shape, const std::string& expected) {
    throw ASRError::processingFailed("Paraformer " + what + " has shape " + host::ml::shapeText(shape) +
                                     "; expected " + expected);
}

}  // namespace

std::filesystem::path ParaformerModels::modelFolder() {
    return MLModelConfigurationUtils::defaultModelsDirectory(Repo(Repo::paraformerLargeZh));
}

bool ParaformerModels::modelsExist(const std::filesystem::path& folder, ParaformerPrecision precision) {
    // Only compiled .mlmodelc bundles count here, including the encoder and decoder for the chosen
    // precision.
    return FeatureFrontEnd::allPresent(folder, {"ParaformerPreprocessor.mlmodelc", encoderName(precision) + ".mlmodelc",
                                                "ParaformerCifAlphas.mlmodelc", decoderName(precision) + ".mlmodelc",
                                                "vocab.json"});
}

std::filesystem::path ParaformerModels::download(ParaformerPrecision precision, bool force,
                                                 const DownloadUtils::ProgressHandler& progress) {
    const auto folder = modelFolder();
    // With `force` the presence check is skipped, since the folder is removed anyway.
    return FeatureFrontEnd::ensureDownloaded(folder, !force && modelsExist(folder, precision), force,
                                             Repo(Repo::paraformerLargeZh), "Paraformer", modelsLogger(), progress);
}

ParaformerModels ParaformerModels::load(const std::filesystem::path& folder, ParaformerPrecision precision) {
    using host::ml::ComputeUnits;
    constexpr std::string_view engine = "Paraformer";
    ParaformerModels models;
    // The preprocessor runs on the CPU only, while the three networks may use the Neural Engine.
    // Loading stops at the first failure.
    models.preprocessor = FeatureFrontEnd::loadModel("ParaformerPreprocessor", folder, ComputeUnits::cpuOnly, engine);
    models.encoder = FeatureFrontEnd::loadModel(encoderName(precision), folder, ComputeUnits::cpuAndNeuralEngine, engine);
    models.cifAlphas = FeatureFrontEnd::loadModel("ParaformerCifAlphas", folder, ComputeUnits::cpuAndNeuralEngine, engine);
    models.decoder = FeatureFrontEnd::loadModel(decoderName(precision), folder, ComputeUnits::cpuAndNeuralEngine, engine);
    models.vocabulary = FeatureFrontEnd::loadVocabulary(folder);
    modelsLogger().info("Loaded Paraformer (encoder/decoder: " + std::string(rawValue(precision)) +
                        ", vocab: " + std::to_string(models.vocabulary.size()) + ")");
    return models;
}

ParaformerModels ParaformerModels::downloadAndLoad(ParaformerPrecision precision,
                                                   const DownloadUtils::ProgressHandler& progress) {
    // Downloads when the files are missing, then loads from the returned folder.
    return load(download(precision, false, progress), precision);
}

ParaformerManager::ParaformerManager(ParaformerModels models)
    : models_(std::move(models)), scoreTeam_(FeatureFrontEnd::makeScoreTeam()) {}

ParaformerManager ParaformerManager::load(ParaformerPrecision precision, const DownloadUtils::ProgressHandler& progress) {
    return ParaformerManager(ParaformerModels::downloadAndLoad(precision, progress));
}

std::string ParaformerManager::transcribe(const std::filesystem::path& audioFile) const {
    return transcribe(AudioConverter().resampleAudioFile(audioFile));
}

std::string ParaformerManager::transcribe(const std::vector<float>& audio) const {
    using namespace ParaformerConfig;
    const auto features = FeatureFrontEnd::runPreprocessor(*models_.preprocessor, audio, "Paraformer");
    // The frame count comes from the checked [1, frames, 560] shape.
    int validLen = static_cast<int>(features->shape()[1]);
    // The decoder's encoder input holds 512 frames, so for longer audio only the first 512 feature
    // frames are kept and the rest is not transcribed.
    if (validLen > decoderEncFrames) {
        managerLogger().warning("audio too long (" + std::to_string(validLen) + " frames); truncating to " +
                                std::to_string(decoderEncFrames));
        validLen = decoderEncFrames;
    }
    // After the cap, validLen is at most 512, so the bucket chosen here is 128, 256 or 512.
    const int bucket = pickEncoderBucket(validLen);

    const host::ml::DictionaryFeatureProvider encoderInput(host::ml::FeatureMap{
        {"speech", host::ml::FeatureValue(FeatureFrontEnd::speechInput(*features, validLen, bucket))},
        {"speech_lengths", host::ml::FeatureValue(FeatureFrontEnd::int32Value(validLen))}});
    const auto encoded = models_.encoder->prediction(encoderInput);
    const auto encOut = encoded.multiArray("enc_out");
    if (!encOut) throw ASRError::processingFailed("Paraformer encoder produced no `enc_out`");
    const auto& encShape = encOut->shape();
    // The encoder may pad its output past validLen; only the first validLen rows are used below.
    if (encShape.size() != 3 || encShape[1] < validLen || encShape[2] != encoderDim)
        shortOutput("encoder `enc_out`", encShape, "[1, >= " + std::to_string(validLen) + ", 512]");

    const host::ml::DictionaryFeatureProvider alphasInput(host::ml::FeatureMap{{"enc_out", host::ml::FeatureValue(encOut)}});
    const auto weighted = models_.cifAlphas->prediction(alphasInput);
    const auto& alphasArray = weighted.multiArray("alphas");
    if (!alphasArray) throw ASRError::processingFailed("Paraformer CifAlphas produced no `alphas`");
    if (alphasArray->shape().size() != 2 || alphasArray->shape()[1] < validLen)
        shortOutput("CifAlphas `alphas`", alphasArray->shape(), "[1, >= " + std::to_string(validLen) + "]");
    // Only the weights of real frames are read, so padding frames never feed integrate-and-fire.
    const auto alphas = FeatureFrontEnd::readFloats(*alphasArray, static_cast<std::size_t>(validLen));

    // Frames are the first validLen rows of the flat encoder output.
    const auto flat = FeatureFrontEnd::readFloats(*encOut, static_cast<std::size_t>(validLen) * encoderDim);
    // The flat output is split into validLen rows of 512 values for integrateAndFire.
    std::vector<std::vector<float>> rows(static_cast<std::size_t>(validLen));
    for (std::size_t j = 0; j < rows.size(); ++j)
        rows[j].assign(flat.begin() + static_cast<std::ptrdiff_t>(j * encoderDim),
                       flat.begin() + static_cast<std::ptrdiff_t>((j + 1) * encoderDim));
    const auto fires = ParaformerCif::integrateAndFire(rows, alphas);
    // At most 128 tokens are decoded, so 200 fires keep only the first 128. No fires gives empty
    // text without running the decoder.
    const int tokenCount = std::min(static_cast<int>(fires.size()), decoderMaxTokens);
    if (tokenCount == 0) return {};

    // The decoder shapes are fixed: the valid frames go first, and `elen` passes their count; `ac`
    // and `tn` do the same for the token vectors.
    auto enc = MultiArray::make({1, decoderEncFrames, encoderDim}, MultiArrayDataType::float32);
    // `flat` holds validLen x 512 floats, at most 512 x 512, so it fits in `enc`.
    std::memcpy(enc->dataPointer(), flat.data(), flat.size() * sizeof(float));
    auto acoustic = MultiArray::make({1, decoderMaxTokens, encoderDim}, MultiArrayDataType::float32);
    for (std::size_t i = 0; i < static_cast<std::size_t>(tokenCount); ++i) {
        const auto& fire = fires[i];
        // Each fire is copied into one row, with the copy capped at encoderDim values.
        std::memcpy(acoustic->data<float>() + i * encoderDim, fire.data(),
                    std::min<std::size_t>(fire.size(), encoderDim) * sizeof(float));
    }
    const host::ml::DictionaryFeatureProvider decoderInput(host::ml::FeatureMap{
        {"enc", host::ml::FeatureValue(enc)},
        {"elen", host::ml::FeatureValue(FeatureFrontEnd::int32Value(validLen))},
        {"ac", host::ml::FeatureValue(acoustic)},
        {"tn", host::ml::FeatureValue(FeatureFrontEnd::int32Value(tokenCount))}});
    const auto decoded = models_.decoder->prediction(decoderInput);
    const auto& logits = decoded.multiArray("logits");
    if (!logits) throw ASRError::processingFailed("Paraformer decoder produced no `logits`");
    // Rows past tokenCount may exist and are ignored.
    if (logits->shape().size() != 3 || logits->shape()[1] < tokenCount)
        shortOutput("decoder `logits`", logits->shape(), "[1, >= " + std::to_string(tokenCount) + ", vocabulary]");
    return decode(*logits, tokenCount, models_.vocabulary, scoreTeam_.get());
}

std::string ParaformerManager::decode(const MultiArray& logits, int tokenCount, const TokenVocabulary& vocabulary,
                                      host::ParallelTeam* team) {
    // A logits array that is not 3-D gives empty text rather than an error.
    const auto& shape = logits.shape();
    if (shape.size() != 3) return {};
    const auto width = static_cast<std::size_t>(shape[2]);
    // The row count is limited by both tokenCount and the array's second dimension.
    const auto rows = static_cast<std::size_t>(std::min<std::int64_t>(tokenCount, shape[1]));
    std::vector<float> scratch;
    const float* scores = FeatureFrontEnd::floatsOf(logits, rows * width, scratch);
    std::vector<std::string_view> pieces;
    if (width == 0) return FeatureFrontEnd::joinPieces(pieces);
    // Greedy pick: the first highest-scoring id of each row, kept in row order whichever threads
    // score them.
    for (const std::size_t best : FeatureFrontEnd::rowMaxIndices(scores, rows, width, team)) {
        // Ids 0, 1 and 2 (blank, start and end in ParaformerConfig) are dropped, and ids missing
        // from the vocabulary are skipped.
        if (best < 3) continue;
        const auto entry = vocabulary.find(static_cast<int>(best));
        if (entry != vocabulary.end()) pieces.push_back(entry->second);
    }
    return FeatureFrontEnd::joinPieces(pieces);
}

}  // namespace sonavera
