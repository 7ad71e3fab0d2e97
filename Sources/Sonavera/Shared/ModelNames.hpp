/*
 * Each engine namespace declares a bare model stem and its full file or folder name, and the
 * functions that gather those names into ModelNameSet values are defined in ModelNames.cpp.
 * getRequiredModelNames maps a Repo plus an optional variant text to one of these sets. The
 * Sortformer and LSEEND namespaces also turn enum variants into bundle paths, and Sortformer
 * builds a default SortformerConfig per variant. Functions returning a const reference hand out
 * one shared set; those returning by value build a new set on each call because an argument picks
 * the contents. Stems and file names are separate literals, so a rename has to change both.
 */
#pragma once

// The model file names of every engine and the names each repository needs before it
// can load. A model name is a path relative to the repository's cache folder: a
// compiled bundle (".mlmodelc", ".mlpackage"), a companion file or a plain folder.
// Everything here is a constant or a pure function; shared sets are built once on
// first use (safe under concurrent first use).

#include "Sonavera/Shared/Repo.hpp"
#include "Sonavera/TTS/PocketTTS/PocketTtsPrecision.hpp"

#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace sonavera {

struct SortformerConfig;

using ModelNameSet = std::set<std::string>;

// Encoder precision of the version-3 TDT recogniser.
enum class ParakeetEncoderPrecision { int8, int4 };
// Both precisions in declaration order, for callers that iterate them.
inline constexpr std::array<ParakeetEncoderPrecision, 2> allParakeetEncoderPrecisions = {
    ParakeetEncoderPrecision::int8, ParakeetEncoderPrecision::int4};
std::string_view rawValue(ParakeetEncoderPrecision precision);  // "int8", "int4"
// Accepts exactly "int8" or "int4" and returns nullopt for anything else.
std::optional<ParakeetEncoderPrecision> parakeetEncoderPrecisionFromRawValue(std::string_view text);
// "Encoder.mlmodelc" (int8), "EncoderInt4.mlmodelc" (int4).
std::string_view encoderFileName(ParakeetEncoderPrecision precision);

namespace ModelNames {

namespace Diarizer {
// Stems of the default diarizer bundles. Each *File constant is its stem plus ".mlmodelc", and
// getRequiredModelNames uses this set unless the variant is "offline".
inline constexpr std::string_view segmentation = "pyannote_segmentation";
inline constexpr std::string_view embedding = "wespeaker_v2";
inline constexpr std::string_view segmentationFile = "pyannote_segmentation.mlmodelc";
inline constexpr std::string_view embeddingFile = "wespeaker_v2.mlmodelc";
const ModelNameSet& requiredModels();
}  // namespace Diarizer

namespace OfflineDiarizer {
inline constexpr std::string_view segmentation = "Segmentation";
inline constexpr std::string_view fbank = "FBank";
inline constexpr std::string_view embedding = "Embedding";
inline constexpr std::string_view pldaRho = "PldaRho";
inline constexpr std::string_view segmentationFile = "Segmentation.mlmodelc";
// The *Path constants alias the *File constants, so both spellings name the same bundle.
inline constexpr std::string_view segmentationPath = segmentationFile;
inline constexpr std::string_view fbankFile = "FBank.mlmodelc";
inline constexpr std::string_view fbankPath = fbankFile;
inline constexpr std::string_view embeddingFile = "Embedding.mlmodelc";
inline constexpr std::string_view embeddingPath = embeddingFile;
inline constexpr std::string_view pldaRhoFile = "PldaRho.mlmodelc";
inline constexpr std::string_view pldaRhoPath = pldaRhoFile;
// A JSON file, not a bundle, and still one of the five names requiredModels checks.
inline constexpr std::string_view pldaParameters = "plda-parameters.json";
const ModelNameSet& requiredModels();
}  // namespace OfflineDiarizer

namespace VAD {
// The version text is part of the stem, and the file constant repeats it in full, so the two must
// change together.
inline constexpr std::string_view sileroVad = "silero-vad-unified-256ms-v6.0.0";
inline constexpr std::string_view sileroVadFile = "silero-vad-unified-256ms-v6.0.0.mlmodelc";
const ModelNameSet& requiredModels();
}  // namespace VAD

namespace ASR {
// Stems shared by the version-2, version-3 and fused sets. The joint stem is "JointDecision" in
// all of them, although version 3 loads a differently named joint file.
inline constexpr std::string_view preprocessor = "Preprocessor";
inline constexpr std::string_view encoder = "Encoder";
inline constexpr std::string_view decoder = "Decoder";
inline constexpr std::string_view joint = "JointDecision";
inline constexpr std::string_view ctcHead = "CtcHead";
inline constexpr std::string_view preprocessorFile = "Preprocessor.mlmodelc";
inline constexpr std::string_view encoderFile = "Encoder.mlmodelc";
// Selected by encoderFileName only when the precision is int4.
inline constexpr std::string_view encoderInt4File = "EncoderInt4.mlmodelc";
inline constexpr std::string_view decoderFile = "Decoder.mlmodelc";
inline constexpr std::string_view jointFile = "JointDecision.mlmodelc";
// requiredModelsV3 uses this in place of JointDecision.mlmodelc.
inline constexpr std::string_view jointV3File = "JointDecisionv3.mlmodelc";
inline constexpr std::string_view ctcHeadFile = "CtcHead.mlmodelc";
inline constexpr std::string_view vocabularyFile = "parakeet_vocab.json";
// "parakeet_vocab.json" for every repository.
std::string_view vocabulary(Repo repo);
// Four bundles: preprocessor, encoder, decoder and joint.
const ModelNameSet& requiredModels();       // version 2
const ModelNameSet& requiredModelsFused();  // the 110M hybrid, no separate encoder
ModelNameSet requiredModelsV3(ParakeetEncoderPrecision precision);
}  // namespace ASR

namespace TDTJa {
// Shares the Preprocessor and Encoder file names with ASR, but its decoder and joint have their
// own names (Decoderv2, Jointerv2).
inline constexpr std::string_view preprocessor = "Preprocessor";
inline constexpr std::string_view encoder = "Encoder";
inline constexpr std::string_view decoder = "Decoderv2";
inline constexpr std::string_view joint = "Jointerv2";
inline constexpr std::string_view preprocessorFile = "Preprocessor.mlmodelc";
inline constexpr std::string_view encoderFile = "Encoder.mlmodelc";
inline constexpr std::string_view decoderFile = "Decoderv2.mlmodelc";
inline constexpr std::string_view jointFile = "Jointerv2.mlmodelc";
// A different name from ASR's parakeet_vocab.json, and not part of requiredModels.
inline constexpr std::string_view vocabularyFile = "vocab.json";
const ModelNameSet& requiredModels();
}  // namespace TDTJa

namespace CTC {
// This namespace uses *Path, not *File, for the full names.
inline constexpr std::string_view melSpectrogram = "MelSpectrogram";
inline constexpr std::string_view audioEncoder = "AudioEncoder";
inline constexpr std::string_view melSpectrogramPath = "MelSpectrogram.mlmodelc";
inline constexpr std::string_view audioEncoderPath = "AudioEncoder.mlmodelc";
// Not among the names requiredModels checks.
inline constexpr std::string_view vocabularyPath = "vocab.json";
const ModelNameSet& requiredModels();
}  // namespace CTC

namespace CTCZhCn {
// The int8 encoder and the fp32 encoder are separate stems; requiredModels checks both bundles.
inline constexpr std::string_view preprocessor = "Preprocessor";
inline constexpr std::string_view encoder = "Encoder-v2-int8";
inline constexpr std::string_view encoderFp32 = "Encoder-v1-fp32";
inline constexpr std::string_view decoder = "Decoder";
inline constexpr std::string_view preprocessorFile = "Preprocessor.mlmodelc";
inline constexpr std::string_view encoderFile = "Encoder-v2-int8.mlmodelc";
inline constexpr std::string_view encoderFp32File = "Encoder-v1-fp32.mlmodelc";
inline constexpr std::string_view decoderFile = "Decoder.mlmodelc";
inline constexpr std::string_view vocabularyFile = "vocab.json";
const ModelNameSet& requiredModels();  // both encoders
}  // namespace CTCZhCn

namespace ParakeetEOU {
// All-lowercase stems; "joint_decision" differs from the ASR joint stem "JointDecision" in case
// and separator.
inline constexpr std::string_view encoder = "streaming_encoder";
inline constexpr std::string_view decoder = "decoder";
inline constexpr std::string_view joint = "joint_decision";
inline constexpr std::string_view encoderFile = "streaming_encoder.mlmodelc";
inline constexpr std::string_view decoderFile = "decoder.mlmodelc";
inline constexpr std::string_view jointFile = "joint_decision.mlmodelc";
inline constexpr std::string_view vocab = "vocab.json";
const ModelNameSet& requiredModels();
}  // namespace ParakeetEOU

namespace NemotronStreaming {
inline constexpr std::string_view preprocessor = "preprocessor";
inline constexpr std::string_view encoder = "encoder";
inline constexpr std::string_view decoder = "decoder";
inline constexpr std::string_view joint = "joint";
inline constexpr std::string_view preprocessorFile = "preprocessor.mlmodelc";
inline constexpr std::string_view encoderFile = "encoder.mlmodelc";
// A nested path inside an encoder folder. requiredModels checks this file, not encoderFile.
inline constexpr std::string_view encoderInt8File = "encoder/encoder_int8.mlmodelc";
inline constexpr std::string_view decoderFile = "decoder.mlmodelc";
inline constexpr std::string_view jointFile = "joint.mlmodelc";
inline constexpr std::string_view decoderJointFile = "decoder_joint.mlmodelc";
// tokenizer.json and metadata.json are both part of requiredModels.
inline constexpr std::string_view tokenizer = "tokenizer.json";
inline constexpr std::string_view metadata = "metadata.json";
const ModelNameSet& requiredModels();  // the int8 encoder, not encoder.mlmodelc
}  // namespace NemotronStreaming

namespace NemotronMultilingualStreaming {
// Declares no requiredModels; getRequiredModelNames lists this repository's names itself.
inline constexpr std::string_view preprocessor = "preprocessor";
inline constexpr std::string_view encoder = "encoder";
inline constexpr std::string_view decoder = "decoder";
inline constexpr std::string_view joint = "joint";
inline constexpr std::string_view preprocessorFile = "preprocessor.mlmodelc";
inline constexpr std::string_view encoderFile = "encoder.mlmodelc";
inline constexpr std::string_view decoderFile = "decoder.mlmodelc";
inline constexpr std::string_view jointFile = "joint.mlmodelc";
// The .mlpackage spellings of the same four models as the .mlmodelc names above.
inline constexpr std::string_view preprocessorPackage = "preprocessor.mlpackage";
inline constexpr std::string_view encoderPackage = "encoder.mlpackage";
inline constexpr std::string_view decoderPackage = "decoder.mlpackage";
inline constexpr std::string_view jointPackage = "joint.mlpackage";
inline constexpr std::string_view tokenizer = "tokenizer.json";
inline constexpr std::string_view metadata = "metadata.json";
}  // namespace NemotronMultilingualStreaming

namespace Qwen3ASR {
// Only full file names are declared here, with no bare stems.
inline constexpr std::string_view audioEncoderFile = "qwen3_asr_audio_encoder_v2.mlmodelc";
inline constexpr std::string_view embeddingFile = "qwen3_asr_embedding.mlmodelc";
inline constexpr std::string_view decoderStatefulFile = "qwen3_asr_decoder_stateful.mlmodelc";
inline constexpr std::string_view decoderFullFile = "qwen3_asr_decoder_full.mlmodelc";
// A raw .bin file. requiredModelsFull uses it in place of the embedding bundle.
inline constexpr std::string_view embeddingsFile = "qwen3_asr_embeddings.bin";
inline constexpr std::string_view lmHeadFile = "qwen3_asr_lm_head.mlmodelc";
inline constexpr std::string_view decoderStackFile = "qwen3_asr_decoder_stack.mlmodelc";
inline constexpr std::string_view decoderPrefillFile = "qwen3_asr_decoder_prefill.mlmodelc";
const ModelNameSet& requiredModels();
const ModelNameSet& requiredModelsFull();
}  // namespace Qwen3ASR

namespace CohereTranscribe {
inline constexpr std::string_view encoder = "cohere_encoder";
inline constexpr std::string_view decoderCacheExternal = "cohere_decoder_cache_external";
// The v2 decoder belongs to requiredModels, and the older decoder belongs to requiredModelsLegacy.
inline constexpr std::string_view decoderCacheExternalV2 = "cohere_decoder_cache_external_v2";
// Checked by both sets, next to the two bundles.
inline constexpr std::string_view vocab = "vocab.json";
inline constexpr std::string_view encoderCompiledFile = "cohere_encoder.mlmodelc";
inline constexpr std::string_view decoderCacheExternalCompiledFile = "cohere_decoder_cache_external.mlmodelc";
inline constexpr std::string_view decoderCacheExternalV2CompiledFile = "cohere_decoder_cache_external_v2.mlmodelc";
const ModelNameSet& requiredModels();
const ModelNameSet& requiredModelsLegacy();
}  // namespace CohereTranscribe

namespace ParaformerZh {
inline constexpr std::string_view preprocessor = "ParaformerPreprocessor";
inline constexpr std::string_view encoder = "ParaformerEncoder";
// The *_int8 stems sit beside their float forms; requiredModels needs both the encoder pair and
// the decoder pair.
inline constexpr std::string_view encoderInt8 = "ParaformerEncoder_int8";
inline constexpr std::string_view cifAlphas = "ParaformerCifAlphas";
inline constexpr std::string_view decoder = "ParaformerDecoder";
inline constexpr std::string_view decoderInt8 = "ParaformerDecoder_int8";
inline constexpr std::string_view preprocessorFile = "ParaformerPreprocessor.mlmodelc";
inline constexpr std::string_view encoderFile = "ParaformerEncoder.mlmodelc";
inline constexpr std::string_view encoderInt8File = "ParaformerEncoder_int8.mlmodelc";
inline constexpr std::string_view cifAlphasFile = "ParaformerCifAlphas.mlmodelc";
inline constexpr std::string_view decoderFile = "ParaformerDecoder.mlmodelc";
inline constexpr std::string_view decoderInt8File = "ParaformerDecoder_int8.mlmodelc";
inline constexpr std::string_view vocabularyFile = "vocab.json";
const ModelNameSet& requiredModels();
}  // namespace ParaformerZh

namespace SenseVoice {
inline constexpr std::string_view preprocessor = "SenseVoicePreprocessor";
inline constexpr std::string_view encoder = "SenseVoiceSmall";
// Three encoder precisions of one model, and requiredModels checks all three bundles.
inline constexpr std::string_view encoderInt8 = "SenseVoiceSmall_int8";
inline constexpr std::string_view encoderFp32 = "SenseVoiceSmall_fp32";
inline constexpr std::string_view preprocessorFile = "SenseVoicePreprocessor.mlmodelc";
inline constexpr std::string_view encoderFile = "SenseVoiceSmall.mlmodelc";
inline constexpr std::string_view encoderInt8File = "SenseVoiceSmall_int8.mlmodelc";
inline constexpr std::string_view encoderFp32File = "SenseVoiceSmall_fp32.mlmodelc";
inline constexpr std::string_view vocabularyFile = "vocab.json";
const ModelNameSet& requiredModels();
}  // namespace SenseVoice

namespace G2P {
inline constexpr std::string_view encoder = "G2PEncoder";
inline constexpr std::string_view decoder = "G2PDecoder";
// The stem without ".json". requiredModels checks vocabularyFile.
inline constexpr std::string_view vocabulary = "g2p_vocab";
inline constexpr std::string_view encoderFile = "G2PEncoder.mlmodelc";
inline constexpr std::string_view decoderFile = "G2PDecoder.mlmodelc";
inline constexpr std::string_view vocabularyFile = "g2p_vocab.json";
const ModelNameSet& requiredModels();
}  // namespace G2P

namespace MultilingualG2P {
inline constexpr std::string_view encoder = "MultilingualG2PEncoder";
inline constexpr std::string_view decoder = "MultilingualG2PDecoder";
// Two bundles and no vocabulary file in requiredModels.
inline constexpr std::string_view encoderFile = "MultilingualG2PEncoder.mlmodelc";
inline constexpr std::string_view decoderFile = "MultilingualG2PDecoder.mlmodelc";
const ModelNameSet& requiredModels();
}  // namespace MultilingualG2P

namespace ZuradiDur {
// Unlike most namespaces, these constants already end in ".mlmodelc" and have no bare stems.
// requiredCoreMLModels collects all seven.
inline constexpr std::string_view albert = "KokoroAlbert.mlmodelc";
inline constexpr std::string_view postAlbert = "KokoroPostAlbert.mlmodelc";
inline constexpr std::string_view alignment = "KokoroAlignment.mlmodelc";
inline constexpr std::string_view prosody = "KokoroProsody.mlmodelc";
inline constexpr std::string_view noise = "KokoroNoise.mlmodelc";
inline constexpr std::string_view vocoder = "KokoroVocoder.mlmodelc";
inline constexpr std::string_view tail = "KokoroTail.mlmodelc";
inline constexpr std::string_view vocab = "vocab.json";
// The voice file of requiredModels; requiredModelsZh uses defaultVoiceFileZh instead.
inline constexpr std::string_view defaultVoiceFile = "af_heart.bin";
inline constexpr std::string_view defaultVoiceFileZh = "voices/zf_001.bin";
// A nested bundle that only the Zh set checks.
inline constexpr std::string_view g2pwModelZh = "g2pw/g2pw.mlmodelc";
const ModelNameSet& requiredCoreMLModels();
const ModelNameSet& requiredModels();
const ModelNameSet& requiredModelsZh();
}  // namespace ZuradiDur

namespace PocketTTS {
inline constexpr std::string_view condStep = "cond_step";
inline constexpr std::string_view condPrefill = "cond_prefill";
inline constexpr std::string_view flowlmStep = "flowlm_step";
// The stem of the step model that flowlmStepFileFor selects for int8.
inline constexpr std::string_view flowlmStepV2 = "flowlm_stepv2";
inline constexpr std::string_view flowDecoder = "flow_decoder";
inline constexpr std::string_view flowDecoderFused = "flow_decoder_fused";
inline constexpr std::string_view mimiDecoder = "mimi_decoder";
inline constexpr std::string_view mimiEncoder = "mimi_encoderv2";
// Of the cond files, only condPrefillFile is in requiredModels.
inline constexpr std::string_view condStepFile = "cond_step.mlmodelc";
inline constexpr std::string_view condPrefillFile = "cond_prefill.mlmodelc";
inline constexpr std::string_view flowlmStepFile = "flowlm_step.mlmodelc";
inline constexpr std::string_view flowlmStepV2File = "flowlm_stepv2.mlmodelc";
inline constexpr std::string_view flowDecoderFile = "flow_decoder.mlmodelc";
inline constexpr std::string_view flowDecoderFusedFile = "flow_decoder_fused.mlmodelc";
inline constexpr std::string_view mimiDecoderFile = "mimi_decoder.mlmodelc";
inline constexpr std::string_view mimiEncoderFile = "mimi_encoderv2.mlmodelc";
// A folder, listed among the required names like the bundles.
inline constexpr std::string_view constantsBinDir = "constants_bin";
std::string_view flowlmStepFileFor(PocketTtsPrecision precision);
ModelNameSet requiredModels(PocketTtsPrecision precision);
const ModelNameSet& requiredModels();  // the fp16 form
}  // namespace PocketTTS

namespace Magpie {
inline constexpr std::string_view textEncoder = "text_encoder";
inline constexpr std::string_view decoderPrefill = "decoder_prefill";
inline constexpr std::string_view decoderStep = "decoder_step";
inline constexpr std::string_view nanocodecDecoder = "nanocodec_decoder";
inline constexpr std::string_view nanocodecDecoderV2 = "nanocodec_decoder_v2";
// The decoder version checked by requiredModels; the v1, v2 and v4 names are declared alongside
// it.
inline constexpr std::string_view nanocodecDecoderV3 = "nanocodec_decoder_v3";
inline constexpr std::string_view nanocodecDecoderV4 = "nanocodec_decoder_v4";
inline constexpr std::string_view textEncoderFile = "text_encoder.mlmodelc";
inline constexpr std::string_view decoderPrefillFile = "decoder_prefill.mlmodelc";
inline constexpr std::string_view decoderStepFile = "decoder_step.mlmodelc";
inline constexpr std::string_view nanocodecDecoderFile = "nanocodec_decoder.mlmodelc";
inline constexpr std::string_view nanocodecDecoderV2File = "nanocodec_decoder_v2.mlmodelc";
inline constexpr std::string_view nanocodecDecoderV3File = "nanocodec_decoder_v3.mlmodelc";
inline constexpr std::string_view nanocodecDecoderV4File = "nanocodec_decoder_v4.mlmodelc";
// A folder required by requiredModels. tokenizerDir is not among the required names.
inline constexpr std::string_view constantsDir = "constants";
inline constexpr std::string_view tokenizerDir = "tokenizer";
const ModelNameSet& requiredModels();
}  // namespace Magpie

namespace StyleTTS2 {
// Every stem except fused_f0n_har_source carries "_fp16".
inline constexpr std::string_view textEncoder = "text_encoder_fp16";
inline constexpr std::string_view bert = "bert_fp16";
inline constexpr std::string_view refEncoder = "ref_encoder_fp16";
inline constexpr std::string_view fusedDiffusionSampler = "fused_diffusion_sampler_fp16";
inline constexpr std::string_view durationPredictor = "duration_predictor_fp16";
inline constexpr std::string_view fusedF0nHarSource = "fused_f0n_har_source";
inline constexpr std::string_view decoderPre = "decoder_pre_fp16";
inline constexpr std::string_view decoderUpsample = "decoder_upsample_fp16";
inline constexpr std::string_view textEncoderFile = "text_encoder_fp16.mlmodelc";
inline constexpr std::string_view bertFile = "bert_fp16.mlmodelc";
// Bucket forms for 64, 128 and 256 tokens. bucketModels picks a bert and sampler pair from these,
// and allModels lists all six.
inline constexpr std::string_view bertT64File = "bert_fp16_t64.mlmodelc";
inline constexpr std::string_view bertT128File = "bert_fp16_t128.mlmodelc";
inline constexpr std::string_view bertT256File = "bert_fp16_t256.mlmodelc";
inline constexpr std::string_view refEncoderFile = "ref_encoder_fp16.mlmodelc";
inline constexpr std::string_view fusedDiffusionSamplerFile = "fused_diffusion_sampler_fp16.mlmodelc";
inline constexpr std::string_view fusedDiffusionSamplerT64File = "fused_diffusion_sampler_fp16_t64.mlmodelc";
inline constexpr std::string_view fusedDiffusionSamplerT128File = "fused_diffusion_sampler_fp16_t128.mlmodelc";
inline constexpr std::string_view fusedDiffusionSamplerT256File = "fused_diffusion_sampler_fp16_t256.mlmodelc";
inline constexpr std::string_view durationPredictorFile = "duration_predictor_fp16.mlmodelc";
inline constexpr std::string_view fusedF0nHarSourceFile = "fused_f0n_har_source.mlmodelc";
inline constexpr std::string_view decoderPreFile = "decoder_pre_fp16.mlmodelc";
inline constexpr std::string_view decoderUpsampleFile = "decoder_upsample_fp16.mlmodelc";
const ModelNameSet& requiredModels();  // the eight unbucketed bundles
const ModelNameSet& allModels();       // those and the six bucket bundles
// The two bundles of a token-length bucket of 64, 128 or 256; empty for any other.
ModelNameSet bucketModels(int tokenLength);
}  // namespace StyleTTS2

namespace Supertonic3 {
inline constexpr std::string_view textEncoder = "TextEncoder";
inline constexpr std::string_view durationPredictor = "DurationPredictor";
inline constexpr std::string_view vectorEstimator = "VectorEstimator";
inline constexpr std::string_view vocoder = "Vocoder";
inline constexpr std::string_view textEncoderFile = "TextEncoder.mlmodelc";
inline constexpr std::string_view durationPredictorFile = "DurationPredictor.mlmodelc";
inline constexpr std::string_view vectorEstimatorFile = "VectorEstimator.mlmodelc";
inline constexpr std::string_view vocoderFile = "Vocoder.mlmodelc";
inline constexpr std::string_view configFile = "tts.json";
inline constexpr std::string_view unicodeIndexerFile = "unicode_indexer.json";
// Folder for every vector estimator that has a suffix or a bucket; the default estimator stays at
// the top level.
inline constexpr std::string_view variantsSubdir = "VectorEstimatorVariants";
// The buckets of an "ane-" variant. Each one adds a file, so that variant needs three estimator
// bundles.
inline constexpr std::array<int, 3> aneBuckets = {128, 256, 512};
const ModelNameSet& requiredModels();
const ModelNameSet& requiredFiles();  // requiredModels and the two companion files
// The three bundles shared by every variant, without the vector estimator.
const ModelNameSet& sharedModelFiles();
// tts.json and unicode_indexer.json.
const ModelNameSet& companionFiles();
// "VectorEstimator", then "_L<bucket>" with a bucket, then "_<suffix>" with a suffix.
std::string vectorEstimatorName(std::optional<std::string_view> precisionSuffix, std::optional<int> bucket);
// The name + ".mlmodelc"; beneath "VectorEstimatorVariants/" unless both are absent.
std::string vectorEstimatorFileFor(std::optional<std::string_view> precisionSuffix, std::optional<int> bucket);
// The shared model files and companions, plus the vector estimator(s) of the variant:
// "dyn-S" one dynamic variant, "ane-S" one per Neural Engine bucket, else the default.
ModelNameSet requiredFiles(std::optional<std::string_view> veVariant);
}  // namespace Supertonic3

namespace Sortformer {
enum class Variant { fastV2, fastV2_1, balancedV2, balancedV2_1, highContextV2, highContextV2_1 };
// All six variants; requiredModels builds one bundle name from each.
inline constexpr std::array<Variant, 6> allVariants = {Variant::fastV2,       Variant::fastV2_1,
                                                       Variant::balancedV2,   Variant::balancedV2_1,
                                                       Variant::highContextV2, Variant::highContextV2_1};
inline constexpr Variant defaultVariant = Variant::fastV2_1;
// Must equal fileName(defaultVariant), "Sortformer_v2.1" plus ".mlmodelc", because the two are
// kept as separate values.
inline constexpr std::string_view defaultBundle = "Sortformer_v2.1.mlmodelc";
std::string_view name(Variant variant);  // e.g. "Sortformer_v2.1"
std::string fileName(Variant variant);   // name + ".mlmodelc"
// Starts from SortformerConfig's defaults and sets modelVariant, then overrides the chunk, FIFO or
// cache fields for the balanced and high-context families.
SortformerConfig defaultConfiguration(Variant variant);
// Same frame window (chunk + both contexts) x subsampling, same FIFO length, and a
// speaker cache of 188; nothing else is compared.
bool isCompatible(Variant variant, const SortformerConfig& config);
std::string bundle(Variant variant);
// The bundle named by config.modelVariant, or nullopt when that is unset.
std::optional<std::string> bundle(const SortformerConfig& config);
const ModelNameSet& requiredModels();  // all six bundles
}  // namespace Sortformer

namespace LSEEND {
enum class Variant { ami, callhome, dihard2, dihard3 };
// Raw value n stands for a step of n × 100 ms, as description shows; stepSizeFromRawValue accepts
// only 1 to 5.
enum class StepSize { step100ms = 1, step200ms = 2, step300ms = 3, step400ms = 4, step500ms = 5 };
inline constexpr std::array<Variant, 4> allVariants = {Variant::ami, Variant::callhome, Variant::dihard2,
                                                       Variant::dihard3};
inline constexpr std::array<StepSize, 5> allStepSizes = {StepSize::step100ms, StepSize::step200ms,
                                                         StepSize::step300ms, StepSize::step400ms,
                                                         StepSize::step500ms};
// With defaultStep, defaultBundle() resolves to "100ms/ls_eend_dih3_100ms.mlmodelc".
inline constexpr Variant defaultVariant = Variant::dihard3;
inline constexpr StepSize defaultStep = StepSize::step100ms;
std::optional<StepSize> stepSizeFromRawValue(int value);  // 1...5
std::string_view description(StepSize step);            // "100ms" ... "500ms"
std::string_view tag(Variant variant);                  // "ami", "ch", "dih2", "dih3"
std::string name(Variant variant);                      // "ls_eend_" + tag
std::string description(Variant variant);               // the same as name
// Each variant has its own repository, and getRequiredModelNames maps all four back to LSEEND
// names.
Repo repo(Variant variant);
std::string name(Variant variant, StepSize step);      // e.g. "ls_eend_dih3_100ms"
std::string fileName(Variant variant, StepSize step);  // e.g. "100ms/ls_eend_dih3_100ms.mlmodelc"
// One path wrapped in a one-element array.
std::array<std::string, 1> bundle(Variant variant, StepSize step);
std::array<std::string, 1> defaultBundle();
const ModelNameSet& requiredModels();  // every variant at every step: 20 names
}  // namespace LSEEND

// The names a download or load of `repo` must fetch and check. Variant texts are
// compared exactly and case-sensitively.
ModelNameSet getRequiredModelNames(Repo repo, std::optional<std::string_view> variant = std::nullopt);

}  // namespace ModelNames
}  // namespace sonavera
