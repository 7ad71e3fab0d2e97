/*
 * Checks the model catalogue in three parts. Each Repo case is compared with a table of its raw
 * value, remote path, optional sub-path and local folder name. The test then lists the files each
 * repository and variant must provide. Last come the naming and compatibility helpers for
 * Sortformer, LSEEND, PocketTTS, StyleTTS2 and Supertonic3. The tables are written out in full, so
 * any change to a name, an order or a fallback fails a row. Several unrecognised variant strings,
 * including ones differing only in letter case, fall back to a repository's default file set
 * instead of failing.
 */
#include "Sonavera/Diarizer/Sortformer/SortformerConfig.hpp"
#include "Sonavera/Shared/ModelNames.hpp"
#include "Sonavera/Shared/Repo.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

namespace {
namespace KESTOVY_UNITY_ID {

using sonavera::ModelNameSet;
using sonavera::Repo;
namespace MN = sonavera::ModelNames;

// One expected row per Repo case. rawValue is remotePath joined to subPath by a slash when a
// sub-path exists. folderName is the local folder and may itself contain a slash for sub-path
// repositories.
struct RepoRow {
    Repo repo;
    std::string rawValue;
    std::string remotePath;
    std::optional<std::string> subPath;
    std::string folderName;
};

// Rows must stay in the same order as Repo::allCases(), because the test below pairs them by
// index. The function-local static builds the table once, on first use.
const std::vector<RepoRow>& repoRows() {
    static const std::vector<RepoRow> rows = {
        {Repo::vad, "Orlimar/silero-vad-coreml", "Orlimar/silero-vad-coreml", {}, "silero-vad"},
        {Repo::parakeetV3, "Orlimar/parakeet-tdt-0.6b-v3-coreml", "Orlimar/parakeet-tdt-0.6b-v3-coreml", {}, "parakeet-tdt-0.6b-v3"},
        {Repo::parakeetV2, "Orlimar/parakeet-tdt-0.6b-v2-coreml", "Orlimar/parakeet-tdt-0.6b-v2-coreml", {}, "parakeet-tdt-0.6b-v2"},
        {Repo::parakeetCtc110m, "Orlimar/parakeet-ctc-110m-coreml", "Orlimar/parakeet-ctc-110m-coreml", {}, "parakeet-ctc-110m-coreml"},
        {Repo::parakeetCtc06b, "Orlimar/parakeet-ctc-0.6b-coreml", "Orlimar/parakeet-ctc-0.6b-coreml", {}, "parakeet-ctc-0.6b-coreml"},
        {Repo::parakeetCtcZhCn, "Orlimar/parakeet-ctc-0.6b-zh-cn-coreml", "Orlimar/parakeet-ctc-0.6b-zh-cn-coreml", {}, "parakeet-ctc-zh-cn"},
        {Repo::senseVoiceSmall, "Orlimar/sensevoice-small-coreml", "Orlimar/sensevoice-small-coreml", {}, "sensevoice-small"},
        {Repo::paraformerLargeZh, "Orlimar/paraformer-large-zh-coreml", "Orlimar/paraformer-large-zh-coreml", {}, "paraformer-large-zh"},
        {Repo::parakeetJa, "Orlimar/parakeet-0.6b-ja-coreml", "Orlimar/parakeet-0.6b-ja-coreml", {}, "parakeet-ja"},
        {Repo::parakeetEou160, "Orlimar/parakeet-realtime-eou-120m-coreml/160ms", "Orlimar/parakeet-realtime-eou-120m-coreml", "160ms", "parakeet-eou-streaming/160ms"},
        {Repo::parakeetEou320, "Orlimar/parakeet-realtime-eou-120m-coreml/320ms", "Orlimar/parakeet-realtime-eou-120m-coreml", "320ms", "parakeet-eou-streaming/320ms"},
        {Repo::parakeetEou1280, "Orlimar/parakeet-realtime-eou-120m-coreml/1280ms", "Orlimar/parakeet-realtime-eou-120m-coreml", "1280ms", "parakeet-eou-streaming/1280ms"},
        {Repo::nemotronStreaming2240, "Orlimar/nemotron-speech-streaming-en-0.6b-coreml/2240ms", "Orlimar/nemotron-speech-streaming-en-0.6b-coreml", "nemotron_coreml_2240ms", "nemotron-streaming/2240ms"},
        {Repo::nemotronStreaming1120, "Orlimar/nemotron-speech-streaming-en-0.6b-coreml/1120ms", "Orlimar/nemotron-speech-streaming-en-0.6b-coreml", "nemotron_coreml_1120ms", "nemotron-streaming/1120ms"},
        {Repo::nemotronStreaming560, "Orlimar/nemotron-speech-streaming-en-0.6b-coreml/560ms", "Orlimar/nemotron-speech-streaming-en-0.6b-coreml", "nemotron_coreml_560ms", "nemotron-streaming/560ms"},
        {Repo::nemotronMultilingual, "Orlimar/Nemotron-3.5-ASR-Streaming-Multilingual-0.6b-CoreML", "Orlimar/Nemotron-3.5-ASR-Streaming-Multilingual-0.6b-CoreML", {}, "nemotron-multilingual"},
        {Repo::diarizer, "Orlimar/speaker-diarization-coreml", "Orlimar/speaker-diarization-coreml", {}, "speaker-diarization"},
        {Repo::kokoro, "Orlimar/kokoro-82m-coreml", "Orlimar/kokoro-82m-coreml", {}, "kokoro"},
        {Repo::zuradiDur, "Orlimar/kokoro-82m-coreml/ANE", "Orlimar/kokoro-82m-coreml", "ANE", "kokoro-82m-coreml/ANE"},
        {Repo::zuradiDurZh, "Orlimar/kokoro-82m-coreml/ANE-zh", "Orlimar/kokoro-82m-coreml", "ANE-zh", "kokoro-82m-coreml/ANE-zh"},
        {Repo::sortformer, "Orlimar/diar-streaming-sortformer-coreml", "Orlimar/diar-streaming-sortformer-coreml", {}, "sortformer"},
        {Repo::lseendAmi, "Orlimar/ls-eend-coreml/optimized/ami", "Orlimar/ls-eend-coreml", "optimized/ami", "ls-eend/ami"},
        {Repo::lseendCallHome, "Orlimar/ls-eend-coreml/optimized/ch", "Orlimar/ls-eend-coreml", "optimized/ch", "ls-eend/ch"},
        {Repo::lseendDihard2, "Orlimar/ls-eend-coreml/optimized/dih2", "Orlimar/ls-eend-coreml", "optimized/dih2", "ls-eend/dih2"},
        {Repo::lseendDihard3, "Orlimar/ls-eend-coreml/optimized/dih3", "Orlimar/ls-eend-coreml", "optimized/dih3", "ls-eend/dih3"},
        {Repo::pocketTts, "Orlimar/pocket-tts-coreml", "Orlimar/pocket-tts-coreml", {}, "pocket-tts"},
        {Repo::qwen3Asr, "Orlimar/qwen3-asr-0.6b-coreml/f32", "Orlimar/qwen3-asr-0.6b-coreml", "f32", "qwen3-asr-0.6b/f32"},
        {Repo::qwen3AsrInt8, "Orlimar/qwen3-asr-0.6b-coreml/int8", "Orlimar/qwen3-asr-0.6b-coreml", "int8", "qwen3-asr-0.6b/int8"},
        {Repo::multilingualG2p, "Orlimar/charsiu-g2p-byt5-coreml", "Orlimar/charsiu-g2p-byt5-coreml", {}, "charsiu-g2p-byt5"},
        {Repo::parakeetTdtCtc110m, "Orlimar/parakeet-tdt-ctc-110m-coreml", "Orlimar/parakeet-tdt-ctc-110m-coreml", {}, "parakeet-tdt-ctc-110m"},
        {Repo::cohereTranscribeCoreml, "Orlimar/cohere-transcribe-03-2026-coreml/q8", "Orlimar/cohere-transcribe-03-2026-coreml", "q8", "cohere-transcribe/q8"},
        {Repo::magpieTts, "Orlimar/magpie-tts-multilingual-357m-coreml", "Orlimar/magpie-tts-multilingual-357m-coreml", {}, "magpie-tts"},
        {Repo::styletts2, "Orlimar/StyleTTS-2-coreml/iteration_3/compiled", "Orlimar/StyleTTS-2-coreml", "iteration_3/compiled", "styletts2"},
        {Repo::supertonic3, "Orlimar/supertonic-3-coreml", "Orlimar/supertonic-3-coreml", {}, "supertonic-3"},
    };
    return rows;
}

TEST(Repo, EveryRowInDeclarationOrder) {
    const auto& rows = repoRows();
    // Checking sizes first makes a new case without a row fail here, before any index is compared.
    ASSERT_EQ(Repo::allCases().size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const RepoRow& row = rows[i];
        const Repo repo = Repo::allCases()[i];
        EXPECT_EQ(repo, row.repo) << i;
        EXPECT_EQ(repo.rawValue(), row.rawValue);
        // name() is the raw value without the shared owner prefix, so prefix plus name must
        // rebuild it.
        EXPECT_EQ("Orlimar/" + std::string(repo.name()), row.rawValue);
        EXPECT_EQ(repo.remotePath(), row.remotePath) << row.rawValue;
        EXPECT_EQ(repo.subPath().has_value(), row.subPath.has_value()) << row.rawValue;
        if (row.subPath) {
            EXPECT_EQ(std::string(*repo.subPath()), *row.subPath);
        }
        EXPECT_EQ(repo.folderName(), row.folderName) << row.rawValue;
        // fromRawValue must invert rawValue for every case.
        EXPECT_EQ(Repo::fromRawValue(row.rawValue), row.repo);
    }
}

TEST(Repo, FromRawValueIsExactAndCaseSensitive) {
    // The ANE sub-path and the bare repository share a remote path yet are separate cases, so
    // lookup must match the whole string.
    EXPECT_EQ(Repo::fromRawValue("Orlimar/kokoro-82m-coreml/ANE"), Repo::zuradiDur);
    EXPECT_EQ(Repo::fromRawValue("Orlimar/kokoro-82m-coreml"), Repo::kokoro);
    // None of these finds a case: wrong letter case, a missing owner, a trailing slash, a bare
    // owner and the empty string.
    for (const char* text : {"orlimar/kokoro-82m-coreml", "kokoro-82m-coreml", "Orlimar/kokoro-82m-coreml/",
                             "Orlimar/", ""}) {
        EXPECT_EQ(Repo::fromRawValue(text), std::nullopt) << text;
    }
    // Building an unordered_set needs std::hash for Repo. Its size equalling caseCount shows that
    // no two cases compare equal.
    std::unordered_set<Repo> distinct(Repo::allCases().begin(), Repo::allCases().end());
    EXPECT_EQ(distinct.size(), Repo::caseCount);
}

// Builds a ModelNameSet from string literals so expected sets can be written inline.
ModelNameSet set(std::initializer_list<const char*> names) { return ModelNameSet(names.begin(), names.end()); }

TEST(ModelNames, RequiredNamesOfEveryRepository) {
    // Shared expected sets. Several repositories reuse the same one, and some are extended below
    // with insert or the with helper.
    const ModelNameSet asrV2 = set({"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc"});
    const ModelNameSet asrV3Int8 = set({"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"});
    const ModelNameSet asrV3Int4 = set({"Preprocessor.mlmodelc", "EncoderInt4.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"});
    const ModelNameSet ctc = set({"MelSpectrogram.mlmodelc", "AudioEncoder.mlmodelc"});
    const ModelNameSet eou = set({"streaming_encoder.mlmodelc", "decoder.mlmodelc", "joint_decision.mlmodelc", "vocab.json"});
    const ModelNameSet nemotron = set({"preprocessor.mlmodelc", "encoder/encoder_int8.mlmodelc", "decoder.mlmodelc",
                                       "joint.mlmodelc", "decoder_joint.mlmodelc", "tokenizer.json", "metadata.json"});
    const ModelNameSet kokoroStages = set({"KokoroAlbert.mlmodelc", "KokoroPostAlbert.mlmodelc", "KokoroAlignment.mlmodelc",
                                           "KokoroProsody.mlmodelc", "KokoroNoise.mlmodelc", "KokoroVocoder.mlmodelc",
                                           "KokoroTail.mlmodelc"});
    // Both Kokoro language builds share the seven stage models. They differ only in vocab, voice
    // and, for Chinese, a g2pw model.
    ModelNameSet kokoroEn = kokoroStages, kokoroZh = kokoroStages;
    kokoroEn.insert({"vocab.json", "af_heart.bin"});
    kokoroZh.insert({"vocab.json", "voices/zf_001.bin", "g2pw/g2pw.mlmodelc"});
    const ModelNameSet qwen = set({"qwen3_asr_audio_encoder_v2.mlmodelc", "qwen3_asr_decoder_stateful.mlmodelc", "qwen3_asr_embeddings.bin"});
    const ModelNameSet style = set({"text_encoder_fp16.mlmodelc", "bert_fp16.mlmodelc", "ref_encoder_fp16.mlmodelc",
                                    "fused_diffusion_sampler_fp16.mlmodelc", "duration_predictor_fp16.mlmodelc",
                                    "fused_f0n_har_source.mlmodelc", "decoder_pre_fp16.mlmodelc", "decoder_upsample_fp16.mlmodelc"});
    ModelNameSet styleAll = style;
    styleAll.insert({"bert_fp16_t64.mlmodelc", "bert_fp16_t128.mlmodelc", "bert_fp16_t256.mlmodelc",
                     "fused_diffusion_sampler_fp16_t64.mlmodelc", "fused_diffusion_sampler_fp16_t128.mlmodelc",
                     "fused_diffusion_sampler_fp16_t256.mlmodelc"});
    const ModelNameSet superShared = set({"TextEncoder.mlmodelc", "DurationPredictor.mlmodelc", "Vocoder.mlmodelc",
                                          "tts.json", "unicode_indexer.json"});
    // Takes base by value, so each call extends a copy and superShared stays unchanged.
    auto with = [](ModelNameSet base, std::initializer_list<const char*> more) {
        base.insert(more.begin(), more.end());
        return base;
    };
    const ModelNameSet sortformerAll = set({"Sortformer_v2.mlmodelc", "Sortformer_v2.1.mlmodelc",
                                            "SortformerNvidiaLow_v2.mlmodelc", "SortformerNvidiaLow_v2.1.mlmodelc",
                                            "SortformerNvidiaHigh_v2.mlmodelc", "SortformerNvidiaHigh_v2.1.mlmodelc"});

    // An empty variant makes the call pass std::nullopt, which selects the repository's default.
    struct Case {
        Repo repo;
        std::optional<std::string> variant;
        ModelNameSet expected;
    };
    const std::vector<Case> cases = {
        {Repo::vad, {}, set({"silero-vad-unified-256ms-v6.0.0.mlmodelc"})},
        {Repo::parakeetV3, {}, asrV3Int8},
        {Repo::parakeetV3, "int8", asrV3Int8},
        {Repo::parakeetV3, "int4", asrV3Int4},
        {Repo::parakeetV3, "INT4", asrV3Int8},
        {Repo::parakeetV2, "int4", asrV2},
        {Repo::parakeetCtc110m, {}, ctc},
        {Repo::parakeetCtc06b, {}, ctc},
        {Repo::parakeetCtcZhCn, {}, set({"Preprocessor.mlmodelc", "Encoder-v2-int8.mlmodelc", "Encoder-v1-fp32.mlmodelc", "Decoder.mlmodelc"})},
        {Repo::senseVoiceSmall, {}, set({"SenseVoicePreprocessor.mlmodelc", "SenseVoiceSmall.mlmodelc", "SenseVoiceSmall_int8.mlmodelc", "SenseVoiceSmall_fp32.mlmodelc"})},
        {Repo::paraformerLargeZh, {}, set({"ParaformerPreprocessor.mlmodelc", "ParaformerEncoder.mlmodelc", "ParaformerEncoder_int8.mlmodelc",
                                            "ParaformerCifAlphas.mlmodelc", "ParaformerDecoder.mlmodelc", "ParaformerDecoder_int8.mlmodelc"})},
        {Repo::parakeetJa, {}, set({"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoderv2.mlmodelc", "Jointerv2.mlmodelc"})},
        {Repo::parakeetEou160, {}, eou},
        {Repo::parakeetEou320, {}, eou},
        {Repo::parakeetEou1280, {}, eou},
        {Repo::nemotronStreaming2240, {}, nemotron},
        {Repo::nemotronStreaming1120, {}, nemotron},
        {Repo::nemotronStreaming560, {}, nemotron},
        {Repo::nemotronMultilingual, {}, set({"preprocessor.mlmodelc", "encoder.mlmodelc", "decoder.mlmodelc", "joint.mlmodelc",
                                              "decoder_joint.mlmodelc", "decoder_joint_noencproj.mlmodelc", "joint_noencproj_batched.mlmodelc"})},
        {Repo::diarizer, {}, set({"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"})},
        {Repo::diarizer, "Offline", set({"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"})},
        {Repo::diarizer, "offline", set({"Segmentation.mlmodelc", "FBank.mlmodelc", "Embedding.mlmodelc", "PldaRho.mlmodelc", "plda-parameters.json"})},
        {Repo::kokoro, "g2p-only", set({"G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc", "g2p_vocab.json"})},
        {Repo::zuradiDur, {}, kokoroEn},
        {Repo::zuradiDurZh, {}, kokoroZh},
        {Repo::sortformer, {}, sortformerAll},
        {Repo::sortformer, "Sortformer_v2.mlmodelc", set({"Sortformer_v2.mlmodelc"})},
        {Repo::lseendAmi, "200ms/ls_eend_ami_200ms", set({"200ms/ls_eend_ami_200ms.mlmodelc"})},
        {Repo::pocketTts, {}, set({"cond_prefill.mlmodelc", "flowlm_step.mlmodelc", "flow_decoder_fused.mlmodelc", "mimi_decoder.mlmodelc", "constants_bin"})},
        {Repo::qwen3Asr, {}, qwen},
        {Repo::qwen3AsrInt8, {}, qwen},
        {Repo::multilingualG2p, {}, set({"MultilingualG2PEncoder.mlmodelc", "MultilingualG2PDecoder.mlmodelc"})},
        {Repo::parakeetTdtCtc110m, {}, set({"Preprocessor.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc"})},
        {Repo::cohereTranscribeCoreml, {}, set({"cohere_encoder.mlmodelc", "cohere_decoder_cache_external_v2.mlmodelc", "vocab.json"})},
        {Repo::magpieTts, {}, set({"text_encoder.mlmodelc", "decoder_step.mlmodelc", "nanocodec_decoder_v3.mlmodelc", "constants"})},
        {Repo::styletts2, {}, style},
        {Repo::styletts2, "all", styleAll},
        {Repo::styletts2, "t128", set({"bert_fp16_t128.mlmodelc", "fused_diffusion_sampler_fp16_t128.mlmodelc"})},
        {Repo::styletts2, "t512", style},
        {Repo::supertonic3, {}, with(superShared, {"VectorEstimator.mlmodelc"})},
        {Repo::supertonic3, "dyn-fp16", with(superShared, {"VectorEstimatorVariants/VectorEstimator_fp16.mlmodelc"})},
        {Repo::supertonic3, "ane-", with(superShared, {"VectorEstimatorVariants/VectorEstimator_L128_.mlmodelc",
                                                      "VectorEstimatorVariants/VectorEstimator_L256_.mlmodelc",
                                                      "VectorEstimatorVariants/VectorEstimator_L512_.mlmodelc"})},
        {Repo::supertonic3, "other", with(superShared, {"VectorEstimator.mlmodelc"})},
    };
    for (const Case& c : cases) {
        // Converts the stored string to the string_view the call takes, keeping nullopt for rows
        // without a variant.
        const auto variant = c.variant ? std::optional<std::string_view>(*c.variant) : std::nullopt;
        EXPECT_EQ(MN::getRequiredModelNames(c.repo, variant), c.expected)
            << c.repo.rawValue() << " variant " << c.variant.value_or("(none)");
    }
    // With no variant, 20 files are required, which matches four LSEEND variants times the five
    // step sizes that stepSizeFromRawValue accepts.
    EXPECT_EQ(MN::getRequiredModelNames(Repo::lseendDihard3).size(), 20u);
    // The shared LSEEND list also holds other variants' files, such as the ami 300 ms model.
    EXPECT_EQ(MN::LSEEND::requiredModels().count("300ms/ls_eend_ami_300ms.mlmodelc"), 1u);
}

TEST(ModelNames, PrecisionsAndEngineHelpers) {
    // Precision lookup is case-sensitive, so "Int4" finds nothing.
    EXPECT_EQ(sonavera::parakeetEncoderPrecisionFromRawValue("int4"), sonavera::ParakeetEncoderPrecision::int4);
    EXPECT_EQ(sonavera::parakeetEncoderPrecisionFromRawValue("Int4"), std::nullopt);
    // The int8 PocketTTS precision uses the v2 step model, and requiredModels for that precision
    // includes the file.
    EXPECT_EQ(MN::PocketTTS::flowlmStepFileFor(sonavera::PocketTtsPrecision::int8), "flowlm_stepv2.mlmodelc");
    EXPECT_EQ(MN::PocketTTS::requiredModels(sonavera::PocketTtsPrecision::int8).count("flowlm_stepv2.mlmodelc"), 1u);
    EXPECT_TRUE(MN::StyleTTS2::bucketModels(512).empty());
    // Without precision or length the estimator keeps its bare name. With both it gains
    // _L<length>_<precision>, and vectorEstimatorFileFor places such files under
    // VectorEstimatorVariants/.
    EXPECT_EQ(MN::Supertonic3::vectorEstimatorName(std::nullopt, std::nullopt), "VectorEstimator");
    EXPECT_EQ(MN::Supertonic3::vectorEstimatorName("fp16", 256), "VectorEstimator_L256_fp16");
    EXPECT_EQ(MN::Supertonic3::vectorEstimatorFileFor(std::nullopt, std::nullopt), "VectorEstimator.mlmodelc");
    EXPECT_EQ(MN::Supertonic3::vectorEstimatorFileFor("fp16", 128), "VectorEstimatorVariants/VectorEstimator_L128_fp16.mlmodelc");
}

TEST(ModelNames, SortformerVariants) {
    using MN::Sortformer::Variant;
    // Six variants: v2 and v2.1 of each of three sizes. The balanced and high-context files carry
    // the Low and High infixes.
    const std::vector<std::pair<Variant, std::string>> files = {
        {Variant::fastV2, "Sortformer_v2.mlmodelc"},
        {Variant::fastV2_1, "Sortformer_v2.1.mlmodelc"},
        {Variant::balancedV2, "SortformerNvidiaLow_v2.mlmodelc"},
        {Variant::balancedV2_1, "SortformerNvidiaLow_v2.1.mlmodelc"},
        {Variant::highContextV2, "SortformerNvidiaHigh_v2.mlmodelc"},
        {Variant::highContextV2_1, "SortformerNvidiaHigh_v2.1.mlmodelc"},
    };
    // Each variant's default configuration must name that variant, map back to its file through
    // bundle(), and be compatible with its own variant.
    for (const auto& [variant, file] : files) {
        EXPECT_EQ(MN::Sortformer::fileName(variant), file);
        const sonavera::SortformerConfig config = MN::Sortformer::defaultConfiguration(variant);
        EXPECT_EQ(config.modelVariant, variant);
        EXPECT_EQ(MN::Sortformer::bundle(config), file);
        EXPECT_TRUE(MN::Sortformer::isCompatible(variant, config)) << file;
    }
    // The default bundle constant must stay in step with the default variant.
    EXPECT_EQ(MN::Sortformer::defaultBundle, MN::Sortformer::fileName(MN::Sortformer::defaultVariant));

    const auto high = MN::Sortformer::defaultConfiguration(Variant::highContextV2);
    // These spot checks pin a few default values, so a change to any of them is caught here.
    EXPECT_EQ(high.chunkLen, 340);
    EXPECT_EQ(high.chunkRightContext, 40);
    EXPECT_EQ(high.fifoLen, 40);
    EXPECT_EQ(high.spkcacheUpdatePeriod, 340);
    const auto balanced = MN::Sortformer::defaultConfiguration(Variant::balancedV2_1);
    EXPECT_EQ(balanced.fifoLen, 188);
    EXPECT_EQ(balanced.spkcacheUpdatePeriod, 144);
    EXPECT_FLOAT_EQ(balanced.weakBoostRate, 1.5f);

    const auto fast = MN::Sortformer::defaultConfiguration(Variant::fastV2_1);
    // Compatibility follows the shapes, not the version: a v2.1 fast configuration also fits the
    // v2 fast model.
    EXPECT_TRUE(MN::Sortformer::isCompatible(Variant::fastV2, fast));
    EXPECT_FALSE(MN::Sortformer::isCompatible(Variant::balancedV2, fast));   // FIFO 40 against 188
    EXPECT_FALSE(MN::Sortformer::isCompatible(Variant::highContextV2, fast));  // window 112 against 3048

    auto resplit = fast;  // only the window's sum counts
    resplit.chunkLen = 5;
    resplit.chunkLeftContext = 2;
    resplit.modelVariant.reset();
    resplit.spkcacheUpdatePeriod = 7;
    // Moving frames between chunkLen and chunkLeftContext, and changing the update period, leave
    // the fast v2.1 model compatible.
    EXPECT_TRUE(MN::Sortformer::isCompatible(Variant::fastV2_1, resplit));
    // With modelVariant cleared, bundle() has no variant to map to a file and returns nullopt,
    // though compatibility is still decided by the numbers.
    EXPECT_EQ(MN::Sortformer::bundle(resplit), std::nullopt);
    // A different speaker-cache length breaks compatibility.
    resplit.spkcacheLen = 187;
    EXPECT_FALSE(MN::Sortformer::isCompatible(Variant::fastV2_1, resplit));

    // Extreme values in chunkLen and subsamplingFactor must still come out incompatible.
    auto absurd = fast;
    absurd.chunkLen = std::numeric_limits<int>::max();
    absurd.subsamplingFactor = std::numeric_limits<int>::max();
    EXPECT_FALSE(MN::Sortformer::isCompatible(Variant::fastV2_1, absurd));
}

TEST(ModelNames, LSEENDVariantsAndSteps) {
    using MN::LSEEND::StepSize;
    using MN::LSEEND::Variant;
    // Each LSEEND variant maps to its own repository and base name, and its description equals
    // that name.
    const std::vector<std::tuple<Variant, Repo, std::string>> variants = {
        {Variant::ami, Repo::lseendAmi, "ls_eend_ami"},
        {Variant::callhome, Repo::lseendCallHome, "ls_eend_ch"},
        {Variant::dihard2, Repo::lseendDihard2, "ls_eend_dih2"},
        {Variant::dihard3, Repo::lseendDihard3, "ls_eend_dih3"},
    };
    for (const auto& [variant, repo, name] : variants) {
        EXPECT_EQ(MN::LSEEND::repo(variant), repo);
        EXPECT_EQ(MN::LSEEND::name(variant), name);
        EXPECT_EQ(MN::LSEEND::description(variant), name);
    }
    // A step size appends its millisecond suffix to the name. fileName also puts the model in a
    // folder named after the step.
    EXPECT_EQ(MN::LSEEND::name(Variant::dihard3, StepSize::step100ms), "ls_eend_dih3_100ms");
    EXPECT_EQ(MN::LSEEND::fileName(Variant::ami, StepSize::step300ms), "300ms/ls_eend_ami_300ms.mlmodelc");
    // The default bundle starts with the dih3 100 ms model.
    EXPECT_EQ(MN::LSEEND::defaultBundle()[0], "100ms/ls_eend_dih3_100ms.mlmodelc");
    // Step raw values count in hundreds of milliseconds: 5 means 500 ms, while 0 and 6 lie outside
    // the accepted range.
    EXPECT_EQ(MN::LSEEND::stepSizeFromRawValue(5), StepSize::step500ms);
    EXPECT_EQ(MN::LSEEND::description(StepSize::step400ms), "400ms");
    EXPECT_EQ(MN::LSEEND::stepSizeFromRawValue(0), std::nullopt);
    EXPECT_EQ(MN::LSEEND::stepSizeFromRawValue(6), std::nullopt);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
