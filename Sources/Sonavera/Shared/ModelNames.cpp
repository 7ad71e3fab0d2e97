/*
 * Builds the name sets declared in ModelNames.hpp and maps a repository to one of them. Fixed sets
 * sit in function-local statics that are built on the first call and returned by reference, so
 * every caller shares one instance. Sets whose contents depend on an argument (an encoder
 * precision, a token bucket, a variant text) are built again on each call and returned by value.
 * Most sets come from the two helpers in the anonymous namespace, a literal list or a union of two
 * lists; Sortformer and LSEEND instead loop over their variant tables. getRequiredModelNames is
 * the single dispatch that turns a Repo and an optional variant text into the set a download or
 * load checks.
 */
#include "Sonavera/Shared/ModelNames.hpp"

#include "Sonavera/Diarizer/Sortformer/SortformerConfig.hpp"

#include <initializer_list>

namespace sonavera {

namespace {

// Copies each view into an owned string. The set keeps its entries sorted and drops repeats, so a
// list that names one file twice yields one entry.
ModelNameSet names(std::initializer_list<std::string_view> list) {
    ModelNameSet set;
    for (const std::string_view name : list) set.emplace(name);
    return set;
}

// Takes the first set by value, so a shared static passed in is copied and left untouched, then
// merges the second into the copy. A name found in both appears once: {"a","b"} united with
// {"b","c"} gives {"a","b","c"}.
ModelNameSet united(ModelNameSet set, const ModelNameSet& more) {
    set.insert(more.begin(), more.end());
    return set;
}

}  // namespace

// Only int4 maps to "int4". Every other value maps to "int8", including a value cast from an
// out-of-range integer.
std::string_view rawValue(ParakeetEncoderPrecision precision) {
    return precision == ParakeetEncoderPrecision::int4 ? "int4" : "int8";
}

// The inverse of rawValue. The match is exact, so "INT8" or " int8" gives nullopt.
std::optional<ParakeetEncoderPrecision> parakeetEncoderPrecisionFromRawValue(std::string_view text) {
    if (text == "int8") return ParakeetEncoderPrecision::int8;
    if (text == "int4") return ParakeetEncoderPrecision::int4;
    return std::nullopt;
}

// The int8 encoder uses the same file name, Encoder.mlmodelc, as the version-2 encoder.
std::string_view encoderFileName(ParakeetEncoderPrecision precision) {
    return precision == ParakeetEncoderPrecision::int4 ? ModelNames::ASR::encoderInt4File
                                                        : ModelNames::ASR::encoderFile;
}

namespace ModelNames {

const ModelNameSet& Diarizer::requiredModels() {
    static const ModelNameSet set = names({segmentationFile, embeddingFile});
    return set;
}

const ModelNameSet& OfflineDiarizer::requiredModels() {
    // Five names: four compiled bundles and plda-parameters.json, which is a plain file that must
    // also be present.
    static const ModelNameSet set = names({segmentationFile, fbankFile, embeddingFile, pldaRhoFile, pldaParameters});
    return set;
}

const ModelNameSet& VAD::requiredModels() {
    static const ModelNameSet set = names({sileroVadFile});
    return set;
}

std::string_view ASR::vocabulary(Repo) { return vocabularyFile; }

const ModelNameSet& ASR::requiredModels() {
    static const ModelNameSet set = names({preprocessorFile, encoderFile, decoderFile, jointFile});
    return set;
}

// The version-2 set without Encoder.mlmodelc, leaving three names.
const ModelNameSet& ASR::requiredModelsFused() {
    static const ModelNameSet set = names({preprocessorFile, decoderFile, jointFile});
    return set;
}

// Built on each call because the encoder depends on the precision. int8 gives Preprocessor,
// Encoder, Decoder and JointDecisionv3; int4 swaps in EncoderInt4.mlmodelc. The joint is the v3
// file in both cases.
ModelNameSet ASR::requiredModelsV3(ParakeetEncoderPrecision precision) {
    return names({preprocessorFile, encoderFileName(precision), decoderFile, jointV3File});
}

// Only the four bundles are checked. The namespace's vocab.json is not in the set.
const ModelNameSet& TDTJa::requiredModels() {
    static const ModelNameSet set = names({preprocessorFile, encoderFile, decoderFile, jointFile});
    return set;
}

const ModelNameSet& CTC::requiredModels() {
    static const ModelNameSet set = names({melSpectrogramPath, audioEncoderPath});
    return set;
}

const ModelNameSet& CTCZhCn::requiredModels() {
    static const ModelNameSet set = names({preprocessorFile, encoderFile, encoderFp32File, decoderFile});
    return set;
}

// Three bundles plus vocab.json, with no preprocessor.
const ModelNameSet& ParakeetEOU::requiredModels() {
    static const ModelNameSet set = names({encoderFile, decoderFile, jointFile, vocab});
    return set;
}

// Seven names. The encoder is the nested encoder/encoder_int8.mlmodelc path, and the two JSON
// files are checked alongside the bundles.
const ModelNameSet& NemotronStreaming::requiredModels() {
    static const ModelNameSet set =
        names({preprocessorFile, encoderInt8File, decoderFile, jointFile, decoderJointFile, tokenizer, metadata});
    return set;
}

const ModelNameSet& Qwen3ASR::requiredModels() {
    static const ModelNameSet set = names({audioEncoderFile, embeddingFile, decoderStatefulFile});
    return set;
}

// Swaps the embedding bundle of requiredModels for the raw qwen3_asr_embeddings.bin file.
// getRequiredModelNames uses this set for both Qwen3 repositories.
const ModelNameSet& Qwen3ASR::requiredModelsFull() {
    static const ModelNameSet set = names({audioEncoderFile, decoderStatefulFile, embeddingsFile});
    return set;
}

const ModelNameSet& CohereTranscribe::requiredModels() {
    static const ModelNameSet set = names({encoderCompiledFile, decoderCacheExternalV2CompiledFile, vocab});
    return set;
}

// The same as requiredModels except for the decoder, which is the older cache-external bundle
// instead of its v2.
const ModelNameSet& CohereTranscribe::requiredModelsLegacy() {
    static const ModelNameSet set = names({encoderCompiledFile, decoderCacheExternalCompiledFile, vocab});
    return set;
}

// Six bundles: float and int8 forms of both the encoder and the decoder. vocab.json is not
// checked.
const ModelNameSet& ParaformerZh::requiredModels() {
    static const ModelNameSet set = names(
        {preprocessorFile, encoderFile, encoderInt8File, cifAlphasFile, decoderFile, decoderInt8File});
    return set;
}

const ModelNameSet& SenseVoice::requiredModels() {
    static const ModelNameSet set = names({preprocessorFile, encoderFile, encoderInt8File, encoderFp32File});
    return set;
}

const ModelNameSet& G2P::requiredModels() {
    static const ModelNameSet set = names({encoderFile, decoderFile, vocabularyFile});
    return set;
}

const ModelNameSet& MultilingualG2P::requiredModels() {
    static const ModelNameSet set = names({encoderFile, decoderFile});
    return set;
}

const ModelNameSet& ZuradiDur::requiredCoreMLModels() {
    static const ModelNameSet set = names({albert, postAlbert, alignment, prosody, noise, vocoder, tail});
    return set;
}

// Nine names: vocab.json, af_heart.bin and the seven bundles of requiredCoreMLModels.
const ModelNameSet& ZuradiDur::requiredModels() {
    static const ModelNameSet set = united(names({vocab, defaultVoiceFile}), requiredCoreMLModels());
    return set;
}

const ModelNameSet& ZuradiDur::requiredModelsZh() {
    static const ModelNameSet set = united(names({vocab, defaultVoiceFileZh, g2pwModelZh}), requiredCoreMLModels());
    return set;
}

// int8 selects flowlm_stepv2.mlmodelc. Every other precision, fp16 included, selects
// flowlm_step.mlmodelc.
std::string_view PocketTTS::flowlmStepFileFor(PocketTtsPrecision precision) {
    return precision == PocketTtsPrecision::int8 ? flowlmStepV2File : flowlmStepFile;
}

// Five names, of which constants_bin is a folder. Only the flowlm step file changes with the
// precision.
ModelNameSet PocketTTS::requiredModels(PocketTtsPrecision precision) {
    return names({condPrefillFile, flowlmStepFileFor(precision), flowDecoderFusedFile, mimiDecoderFile,
                  constantsBinDir});
}

// Equal to requiredModels(PocketTtsPrecision::fp16), but cached so the set is built only once.
const ModelNameSet& PocketTTS::requiredModels() {
    static const ModelNameSet set = requiredModels(PocketTtsPrecision::fp16);
    return set;
}

// Of the decoder versions, only nanocodec_decoder_v3 is checked. The prefill bundle and the
// tokenizer folder are not in the set.
const ModelNameSet& Magpie::requiredModels() {
    static const ModelNameSet set = names({textEncoderFile, decoderStepFile, nanocodecDecoderV3File, constantsDir});
    return set;
}

const ModelNameSet& StyleTTS2::requiredModels() {
    static const ModelNameSet set =
        names({textEncoderFile, bertFile, refEncoderFile, fusedDiffusionSamplerFile, durationPredictorFile,
               fusedF0nHarSourceFile, decoderPreFile, decoderUpsampleFile});
    return set;
}

// Fourteen names: the eight unbucketed bundles and the six bucket bundles. The bert and sampler
// files are present in both unbucketed and bucketed forms.
const ModelNameSet& StyleTTS2::allModels() {
    static const ModelNameSet set =
        united(names({bertT64File, bertT128File, bertT256File, fusedDiffusionSamplerT64File,
                      fusedDiffusionSamplerT128File, fusedDiffusionSamplerT256File}),
               requiredModels());
    return set;
}

// Only exact sizes match. 64 gives bert_fp16_t64 and fused_diffusion_sampler_fp16_t64; 65 or 100
// gives an empty set rather than the nearest bucket.
ModelNameSet StyleTTS2::bucketModels(int tokenLength) {
    switch (tokenLength) {
        case 64: return names({bertT64File, fusedDiffusionSamplerT64File});
        case 128: return names({bertT128File, fusedDiffusionSamplerT128File});
        case 256: return names({bertT256File, fusedDiffusionSamplerT256File});
        default: return {};
    }
}

const ModelNameSet& Supertonic3::requiredModels() {
    static const ModelNameSet set = names({textEncoderFile, durationPredictorFile, vectorEstimatorFile, vocoderFile});
    return set;
}

const ModelNameSet& Supertonic3::requiredFiles() {
    static const ModelNameSet set = united(names({configFile, unicodeIndexerFile}), requiredModels());
    return set;
}

// Leaves out the vector estimator, because its file depends on the variant chosen in
// requiredFiles(veVariant).
const ModelNameSet& Supertonic3::sharedModelFiles() {
    static const ModelNameSet set = names({textEncoderFile, durationPredictorFile, vocoderFile});
    return set;
}

const ModelNameSet& Supertonic3::companionFiles() {
    static const ModelNameSet set = names({configFile, unicodeIndexerFile});
    return set;
}

// The bucket comes before the suffix. For example ("int8", 256) gives "VectorEstimator_L256_int8",
// and (nullopt, 128) gives "VectorEstimator_L128".
std::string Supertonic3::vectorEstimatorName(std::optional<std::string_view> precisionSuffix,
                                             std::optional<int> bucket) {
    std::string name(vectorEstimator);
    if (bucket) name += "_L" + std::to_string(*bucket);
    if (precisionSuffix) {
        name += '_';
        name += *precisionSuffix;
    }
    return name;
}

std::string Supertonic3::vectorEstimatorFileFor(std::optional<std::string_view> precisionSuffix,
                                                std::optional<int> bucket) {
    // With both arguments absent the result is VectorEstimator.mlmodelc at the top level. ("int8",
    // 256) instead gives VectorEstimatorVariants/VectorEstimator_L256_int8.mlmodelc.
    const std::string file = vectorEstimatorName(precisionSuffix, bucket) + ".mlmodelc";
    if (!precisionSuffix && !bucket) return file;
    return std::string(variantsSubdir) + "/" + file;
}

ModelNameSet Supertonic3::requiredFiles(std::optional<std::string_view> veVariant) {
    ModelNameSet set = united(sharedModelFiles(), companionFiles());
    const std::string prefix = std::string(variantsSubdir) + "/";
    // "dyn-fp16" drops its four-character prefix and adds
    // VectorEstimatorVariants/VectorEstimator_fp16.mlmodelc. This is the same name
    // vectorEstimatorName gives for that suffix with no bucket.
    if (veVariant && veVariant->starts_with("dyn-")) {
        set.insert(prefix + "VectorEstimator_" + std::string(veVariant->substr(4)) + ".mlmodelc");
    } else if (veVariant && veVariant->starts_with("ane-")) {
        const std::string_view suffix = veVariant->substr(4);
        // "ane-int8" adds three files, one for each of the buckets 128, 256 and 512, e.g.
        // VectorEstimatorVariants/VectorEstimator_L128_int8.mlmodelc.
        for (const int bucket : aneBuckets) set.insert(prefix + vectorEstimatorName(suffix, bucket) + ".mlmodelc");
    } else {
        // Reached for nullopt and for any text without either prefix. The result then has the same
        // six names as requiredFiles().
        set.emplace(vectorEstimatorFile);
    }
    return set;
}

std::string_view Sortformer::name(Variant variant) {
    switch (variant) {
        case Variant::fastV2: return "Sortformer_v2";
        case Variant::fastV2_1: return "Sortformer_v2.1";
        case Variant::balancedV2: return "SortformerNvidiaLow_v2";
        case Variant::balancedV2_1: return "SortformerNvidiaLow_v2.1";
        case Variant::highContextV2: return "SortformerNvidiaHigh_v2";
        case Variant::highContextV2_1: return "SortformerNvidiaHigh_v2.1";
    }
    // Reached only for a value outside the enumerators, such as one cast from an integer. It falls
    // back to the default variant's name.
    return "Sortformer_v2.1";
}

std::string Sortformer::fileName(Variant variant) { return std::string(name(variant)) + ".mlmodelc"; }

SortformerConfig Sortformer::defaultConfiguration(Variant variant) {
    // Each variant starts from these defaults and overrides only the fields listed in its case.
    SortformerConfig config;  // the fast family's values
    config.modelVariant = variant;
    switch (variant) {
        case Variant::fastV2:
        case Variant::fastV2_1: break;
        case Variant::balancedV2:
        case Variant::balancedV2_1:
            // The balanced family changes only the FIFO length and the speaker-cache update
            // period.
            config.fifoLen = 188;
            config.spkcacheUpdatePeriod = 144;
            break;
        case Variant::highContextV2:
        case Variant::highContextV2_1:
            // The high-context family widens the chunk and its right context and updates the
            // speaker cache once per chunk length.
            config.chunkLen = 340;
            config.chunkRightContext = 40;
            config.spkcacheUpdatePeriod = 340;
            break;
    }
    return config;
}

bool Sortformer::isCompatible(Variant variant, const SortformerConfig& config) {
    const SortformerConfig reference = defaultConfiguration(variant);
    // Wide arithmetic: configurations are built by code, but absurd values must not
    // overflow into a false match.
    const long long window = static_cast<long long>(config.chunkLen) + config.chunkLeftContext +
                             config.chunkRightContext;
    const long long referenceWindow =
        static_cast<long long>(reference.chunkLen) + reference.chunkLeftContext + reference.chunkRightContext;
    // The reference window is scaled by 8, so a configuration with subsamplingFactor 4 matches
    // only if its window is twice the reference window. The speaker cache must be exactly 188
    // whatever the variant, and config.modelVariant is not compared.
    return window * config.subsamplingFactor == referenceWindow * 8 && config.fifoLen == reference.fifoLen &&
           config.spkcacheLen == 188;
}

std::string Sortformer::bundle(Variant variant) { return fileName(variant); }

std::optional<std::string> Sortformer::bundle(const SortformerConfig& config) {
    // Returns nullopt when no variant is set. The config's other fields never affect the name.
    if (!config.modelVariant) return std::nullopt;
    return fileName(*config.modelVariant);
}

const ModelNameSet& Sortformer::requiredModels() {
    // The lambda runs once on the first call and collects all six bundle names.
    static const ModelNameSet set = [] {
        ModelNameSet all;
        for (const Variant variant : allVariants) all.insert(fileName(variant));
        return all;
    }();
    return set;
}

std::optional<LSEEND::StepSize> LSEEND::stepSizeFromRawValue(int value) {
    // For example, 3 gives step300ms, while 0 or 6 gives nullopt.
    if (value < 1 || value > 5) return std::nullopt;
    return static_cast<StepSize>(value);
}

std::string_view LSEEND::description(StepSize step) {
    switch (step) {
        case StepSize::step100ms: return "100ms";
        case StepSize::step200ms: return "200ms";
        case StepSize::step300ms: return "300ms";
        case StepSize::step400ms: return "400ms";
        case StepSize::step500ms: return "500ms";
    }
    // Reached only for an out-of-range enum value; it falls back to the default step's text.
    return "100ms";
}

std::string_view LSEEND::tag(Variant variant) {
    switch (variant) {
        case Variant::ami: return "ami";
        case Variant::callhome: return "ch";
        case Variant::dihard2: return "dih2";
        case Variant::dihard3: return "dih3";
    }
    // As with description, a value outside the enumerators falls back to the default variant's
    // tag.
    return "dih3";
}

std::string LSEEND::name(Variant variant) { return "ls_eend_" + std::string(tag(variant)); }

std::string LSEEND::description(Variant variant) { return name(variant); }

Repo LSEEND::repo(Variant variant) {
    switch (variant) {
        case Variant::ami: return Repo::lseendAmi;
        case Variant::callhome: return Repo::lseendCallHome;
        case Variant::dihard2: return Repo::lseendDihard2;
        case Variant::dihard3: return Repo::lseendDihard3;
    }
    // An out-of-range value maps to the default variant's repository.
    return Repo::lseendDihard3;
}

std::string LSEEND::name(Variant variant, StepSize step) {
    return name(variant) + "_" + std::string(description(step));
}

std::string LSEEND::fileName(Variant variant, StepSize step) {
    // The step text is both the folder and the name suffix. For example, callhome at step300ms
    // gives "300ms/ls_eend_ch_300ms.mlmodelc".
    return std::string(description(step)) + "/" + name(variant, step) + ".mlmodelc";
}

std::array<std::string, 1> LSEEND::bundle(Variant variant, StepSize step) { return {fileName(variant, step)}; }

std::array<std::string, 1> LSEEND::defaultBundle() { return bundle(defaultVariant, defaultStep); }

const ModelNameSet& LSEEND::requiredModels() {
    // Four variants times five steps give twenty distinct paths, built once.
    static const ModelNameSet set = [] {
        ModelNameSet all;
        for (const Variant variant : allVariants) {
            for (const StepSize step : allStepSizes) all.insert(fileName(variant, step));
        }
        return all;
    }();
    return set;
}

ModelNameSet getRequiredModelNames(Repo repo, std::optional<std::string_view> variant) {
    // The variant comparisons are comparisons on std::optional, so nullopt never equals a text and
    // falls through to each repository's default choice.
    switch (repo.value()) {
        case Repo::vad: return VAD::requiredModels();
        case Repo::parakeetV3:
            // "int4" selects the int4 encoder. nullopt or any other text, such as "int8" or
            // "INT4", gives the int8 set.
            return ASR::requiredModelsV3(variant == "int4" ? ParakeetEncoderPrecision::int4
                                                           : ParakeetEncoderPrecision::int8);
        case Repo::parakeetV2: return ASR::requiredModels();
        case Repo::parakeetCtc110m:
        case Repo::parakeetCtc06b: return CTC::requiredModels();
        case Repo::parakeetCtcZhCn: return CTCZhCn::requiredModels();
        case Repo::senseVoiceSmall: return SenseVoice::requiredModels();
        case Repo::paraformerLargeZh: return ParaformerZh::requiredModels();
        case Repo::parakeetJa: return TDTJa::requiredModels();
        case Repo::parakeetEou160:
        case Repo::parakeetEou320:
        case Repo::parakeetEou1280: return ParakeetEOU::requiredModels();
        case Repo::nemotronStreaming2240:
        case Repo::nemotronStreaming1120:
        case Repo::nemotronStreaming560: return NemotronStreaming::requiredModels();
        case Repo::nemotronMultilingual:
            // Spelled out here instead of coming from a namespace set. The first four names equal
            // the NemotronMultilingualStreaming file constants.
            return names({"preprocessor.mlmodelc", "encoder.mlmodelc", "decoder.mlmodelc", "joint.mlmodelc",
                          "decoder_joint.mlmodelc", "decoder_joint_noencproj.mlmodelc",
                          "joint_noencproj_batched.mlmodelc"});
        case Repo::diarizer:
            // Only the exact text "offline" selects the five-name set. Anything else gives the two
            // bundles.
            return variant == "offline" ? OfflineDiarizer::requiredModels() : Diarizer::requiredModels();
        case Repo::kokoro: return G2P::requiredModels();
        case Repo::zuradiDur: return ZuradiDur::requiredModels();
        case Repo::zuradiDurZh: return ZuradiDur::requiredModelsZh();
        case Repo::sortformer:
            // The variant must already be a bundle file name.
            if (variant) return names({*variant});
            return Sortformer::requiredModels();
        case Repo::lseendAmi:
        case Repo::lseendCallHome:
        case Repo::lseendDihard2:
        case Repo::lseendDihard3:
            // The variant is taken without extension and gets ".mlmodelc" appended:
            // "300ms/ls_eend_ch_300ms" becomes "300ms/ls_eend_ch_300ms.mlmodelc". With no variant,
            // all twenty names are returned.
            if (variant) return {std::string(*variant) + ".mlmodelc"};
            return LSEEND::requiredModels();
        case Repo::pocketTts: return PocketTTS::requiredModels();
        case Repo::qwen3Asr:
        case Repo::qwen3AsrInt8: return Qwen3ASR::requiredModelsFull();
        case Repo::multilingualG2p: return MultilingualG2P::requiredModels();
        case Repo::parakeetTdtCtc110m: return ASR::requiredModelsFused();
        case Repo::cohereTranscribeCoreml: return CohereTranscribe::requiredModels();
        case Repo::magpieTts: return Magpie::requiredModels();
        case Repo::styletts2:
            // "all", "t64", "t128" and "t256" are checked in turn. Any other text, or none, gives
            // the eight unbucketed bundles.
            if (variant == "all") return StyleTTS2::allModels();
            if (variant == "t64") return StyleTTS2::bucketModels(64);
            if (variant == "t128") return StyleTTS2::bucketModels(128);
            if (variant == "t256") return StyleTTS2::bucketModels(256);
            return StyleTTS2::requiredModels();
        // Passes the variant through unchanged, so the "dyn-" and "ane-" prefixes are interpreted
        // by requiredFiles.
        case Repo::supertonic3: return Supertonic3::requiredFiles(variant);
    }
    // Reached only for a repository value that matches no case, and yields an empty set.
    return {};
}

}  // namespace ModelNames
}  // namespace sonavera
