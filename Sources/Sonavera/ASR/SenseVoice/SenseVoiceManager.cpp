/*
 * Loads and runs SenseVoice speech recognition. `SenseVoiceModels` finds, downloads and loads
 * three things from the one default folder: the preprocessor, the encoder for the chosen precision
 * and the vocabulary. `SenseVoiceManager::transcribe` feeds audio through the preprocessor, limits
 * and buckets the frame count, and passes speech, length, language and text-norm ids to the
 * encoder. It then decodes the CTC logits greedily: a per-row argmax, with blanks and repeats
 * dropped, the ids mapped to text and `<|...|>` tags stripped.
 */
#include "Sonavera/ASR/SenseVoice/SenseVoiceManager.hpp"

#include "Host/Text/Regex.hpp"
#include "Sonavera/ASR/Parakeet/SlidingWindow/CTC/CtcDecoding.hpp"
#include "Sonavera/ASR/Paraformer/FeatureFrontEnd.hpp"
#include "Sonavera/Shared/ASRError.hpp"
#include "Sonavera/Shared/AppLogger.hpp"
#include "Sonavera/Shared/AudioConverter.hpp"
#include "Sonavera/Shared/ModelRegistry.hpp"

namespace sonavera {
namespace {

const AppLogger& modelsLogger() {
    static const AppLogger logger("SenseVoiceModels");
    return logger;
}

const AppLogger& managerLogger() {
    static const AppLogger logger("SenseVoiceManager");
    return logger;
}

// fp16, and any value not listed, use the base model name.
std::string encoderName(SenseVoiceEncoderPrecision precision) {
    switch (precision) {
        case SenseVoiceEncoderPrecision::int8: return "SenseVoiceSmall_int8";
        case SenseVoiceEncoderPrecision::fp32: return "SenseVoiceSmall_fp32";
        case SenseVoiceEncoderPrecision::fp16: break;
    }
    return "SenseVoiceSmall";
}

}  // namespace

// Like encoderName, anything that is not int8 or fp32 reports as "fp16".
std::string_view rawValue(SenseVoiceEncoderPrecision precision) {
    switch (precision) {
        case SenseVoiceEncoderPrecision::int8: return "int8";
        case SenseVoiceEncoderPrecision::fp32: return "fp32";
        case SenseVoiceEncoderPrecision::fp16: break;
    }
    return "fp16";
}

// An exact, case-sensitive match against the three raw values; anything else gives nullopt.
std::optional<SenseVoiceEncoderPrecision> senseVoicePrecisionFromRawValue(std::string_view raw) {
    for (const auto precision :
         {SenseVoiceEncoderPrecision::fp16, SenseVoiceEncoderPrecision::int8, SenseVoiceEncoderPrecision::fp32}) {
        if (rawValue(precision) == raw) return precision;
    }
    return std::nullopt;
}

std::filesystem::path SenseVoiceModels::modelFolder() {
    return MLModelConfigurationUtils::defaultModelsDirectory(Repo(Repo::senseVoiceSmall));
}

bool SenseVoiceModels::modelsExist(const std::filesystem::path& folder, SenseVoiceEncoderPrecision precision) {
    return FeatureFrontEnd::allPresent(folder,
                                       {"SenseVoicePreprocessor.mlmodelc", encoderName(precision) + ".mlmodelc", "vocab.json"});
}

std::filesystem::path SenseVoiceModels::download(SenseVoiceEncoderPrecision precision, bool force,
                                                 const DownloadUtils::ProgressHandler& progress) {
    // Every precision shares the default folder. The download is skipped only when this
    // precision's encoder, the preprocessor and the vocabulary are all present, and `force` always
    // fetches.
    const auto folder = modelFolder();
    return FeatureFrontEnd::ensureDownloaded(folder, !force && modelsExist(folder, precision), force,
                                             Repo(Repo::senseVoiceSmall), "SenseVoice", modelsLogger(), progress);
}

SenseVoiceModels SenseVoiceModels::load(const std::filesystem::path& folder, SenseVoiceEncoderPrecision precision) {
    using host::ml::ComputeUnits;
    constexpr std::string_view engine = "SenseVoice";
    SenseVoiceModels models;
    models.preprocessor = FeatureFrontEnd::loadModel("SenseVoicePreprocessor", folder, ComputeUnits::cpuOnly, engine);
    // The preprocessor always runs on the CPU. Only the fp32 encoder may use every compute unit;
    // int8 and fp16 are limited to CPU and Neural Engine.
    const auto units = precision == SenseVoiceEncoderPrecision::fp32 ? ComputeUnits::all : ComputeUnits::cpuAndNeuralEngine;
    models.encoder = FeatureFrontEnd::loadModel(encoderName(precision), folder, units, engine);
    models.vocabulary = FeatureFrontEnd::loadVocabulary(folder);
    modelsLogger().info("Loaded SenseVoice (encoder: " + std::string(rawValue(precision)) +
                        ", vocab: " + std::to_string(models.vocabulary.size()) + ")");
    return models;
}

SenseVoiceModels SenseVoiceModels::downloadAndLoad(SenseVoiceEncoderPrecision precision,
                                                   const DownloadUtils::ProgressHandler& progress) {
    return load(download(precision, false, progress), precision);
}

// The score team is created once per manager and reused by every greedyIds call.
SenseVoiceManager::SenseVoiceManager(SenseVoiceModels models, std::int32_t language, std::int32_t textNorm)
    : models_(std::move(models)),
      language_(language),
      textNorm_(textNorm),
      scoreTeam_(FeatureFrontEnd::makeScoreTeam()) {}

SenseVoiceManager SenseVoiceManager::load(SenseVoiceEncoderPrecision precision,
                                          const DownloadUtils::ProgressHandler& progress) {
    return SenseVoiceManager(SenseVoiceModels::downloadAndLoad(precision, progress), SenseVoiceConfig::defaultLanguage,
                             SenseVoiceConfig::defaultTextNorm);
}

std::string SenseVoiceManager::transcribe(const std::filesystem::path& audioFile) const {
    return transcribe(AudioConverter().resampleAudioFile(audioFile));
}

std::string SenseVoiceManager::transcribe(const std::vector<float>& audio) const {
    using namespace SenseVoiceConfig;
    const auto features = FeatureFrontEnd::runPreprocessor(*models_.preprocessor, audio, "SenseVoice");
    // Dimension 1 of the features is the frame count.
    int validLen = static_cast<int>(features->shape()[1]);
    // Longer audio is cut to maxFrames rather than rejected, so speech past that point is lost.
    if (validLen > maxFrames) {
        managerLogger().warning("Audio exceeds max length; truncating " + std::to_string(validLen) + " \xE2\x86\x92 " +
                                std::to_string(maxFrames) + " frames");
        validLen = maxFrames;
    }
    const int bucket = pickBucket(validLen);
    const host::ml::DictionaryFeatureProvider input(host::ml::FeatureMap{
        {"speech", host::ml::FeatureValue(FeatureFrontEnd::speechInput(*features, validLen, bucket))},
        {"speech_lengths", host::ml::FeatureValue(FeatureFrontEnd::int32Value(validLen))},
        {"language", host::ml::FeatureValue(FeatureFrontEnd::int32Value(language_))},
        {"textnorm", host::ml::FeatureValue(FeatureFrontEnd::int32Value(textNorm_))}});
    const auto output = models_.encoder->prediction(input);
    const auto& logits = output.multiArray("ctc_logits");
    if (!logits) throw ASRError::processingFailed("SenseVoice encoder produced no `ctc_logits`");
    if (logits->shape().size() != 3)
        throw ASRError::processingFailed("SenseVoice encoder `ctc_logits` have shape " +
                                         host::ml::shapeText(logits->shape()) + "; expected [1, frames, vocabulary]");
    // greedyIds reads validLen + numQueryTokens rows and never more than the logits hold.
    return text(greedyIds(*logits, validLen + numQueryTokens, scoreTeam_.get()), models_.vocabulary);
}

std::vector<int> SenseVoiceManager::greedyIds(const host::ml::MultiArray& logits, int validFrames,
                                              host::ParallelTeam* team) {
    const auto& shape = logits.shape();
    // Anything other than a 3-D array with at least one score per row decodes to no ids.
    if (shape.size() != 3 || shape[2] < 1) return {};
    const auto width = static_cast<std::size_t>(shape[2]);
    // The row count is clamped to [0, min(shape[1], validFrames)], so a negative validFrames reads
    // nothing.
    const auto frames = static_cast<std::size_t>(std::max<std::int64_t>(0, std::min<std::int64_t>(shape[1], validFrames)));
    std::vector<float> scratch;
    const float* scores = FeatureFrontEnd::floatsOf(logits, frames * width, scratch);
    std::vector<int> ids;
    int previous = -1;
    // The first index holding each row's maximum; a NaN score never wins.
    for (const std::size_t best : FeatureFrontEnd::rowMaxIndices(scores, frames, width, team)) {
        const int id = static_cast<int>(best);
        // CTC collapse: blanks and repeats of the previous row's id are dropped. `previous` also
        // moves on at blanks, so with blank b the rows a, a, b, a, c give a, a, c.
        if (id != SenseVoiceConfig::blankId && id != previous) ids.push_back(id);
        previous = id;
    }
    return ids;
}

std::string SenseVoiceManager::text(const std::vector<int>& ids, const TokenVocabulary& vocabulary) {
    // Static so the pattern is compiled once. It removes every `<|...|>` tag that has no `|`
    // inside, then trims spaces and tabs; for example "<|en|><|NEUTRAL|> hello" becomes "hello".
    static const host::Regex tags(R"(<\|[^|]*\|>)");
    return FeatureFrontEnd::trimSpacesAndTabs(tags.replacingMatches(decodeCtcTokenIds(ids, vocabulary), ""));
}

}  // namespace sonavera
