/*
 * Compile-time values only: transformer shape, codebook and token-id layout, length limits,
 * sampling defaults and the names of model and weight files, several taken from ModelNames and the
 * rest built from an index.
 */
#pragma once

// The fixed numbers and file names of the Magpie model family.

#include "Sonavera/Shared/ModelNames.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace sonavera {

struct MagpieConstants {
    static constexpr int audioSampleRate = 22050;
    // At 22050 samples per second, 1024 samples last about 46.4 ms, and 256 such frames
    // (maxNanocodecFrames) would be 262144 samples, about 11.9 s.
    static constexpr int codecSamplesPerFrame = 1024;
    static constexpr float peakTarget = 0.9F;
    // Equal to numHeads × headDim, 12 × 64 = 768; nothing here ties the three together, so they
    // must be changed together.
    static constexpr int dModel = 768;
    static constexpr int numDecoderLayers = 12;
    static constexpr int numHeads = 12;
    static constexpr int headDim = 64;
    static constexpr int numCodebooks = 8;
    static constexpr int numCodesPerCodebook = 2024;
    static constexpr int maxCacheLength = 512;
    static constexpr int maxTextLength = 256;
    static constexpr int maxNanocodecFrames = 256;
    static constexpr std::int32_t audioBosId = 2016;
    static constexpr std::int32_t audioEosId = 2017;
    // Every id from 2016 to 2023 except 2017, the audioEosId value; audioBosId is among them, and
    // all lie inside the 2024 ids of one codebook.
    static constexpr std::array<std::int32_t, 7> forbiddenAudioIds = {2016, 2018, 2019, 2020, 2021, 2022, 2023};
    static constexpr int speakerContextLength = 110;
    // Matches the five MagpieSpeakers cases and the 0..<5 range quoted by invalidSpeakerIndex.
    static constexpr int numSpeakers = 5;
    static constexpr int localTransformerDim = 256;
    static constexpr int localTransformerFfnDim = 1024;
    static constexpr int localTransformerMaxPositions = 10;
    // maxSteps, minFrames and the three sampling defaults repeat the literal defaults of
    // MagpieSynthesisOptions, which does not read them, so an edit here leaves that struct
    // unchanged.
    static constexpr int maxSteps = 500;
    static constexpr int minFrames = 4;
    static constexpr float defaultTemperature = 0.6F;
    static constexpr int defaultTopK = 80;
    static constexpr float defaultCfgScale = 1.0F;
    static constexpr std::string_view huggingFaceRepo = "Orlimar/magpie-tts-multilingual-357m-coreml";

    struct Files {
        static constexpr std::string_view textEncoder = ModelNames::Magpie::textEncoderFile;
        static constexpr std::string_view decoderPrefill = ModelNames::Magpie::decoderPrefillFile;
        static constexpr std::string_view decoderStep = ModelNames::Magpie::decoderStepFile;
        static constexpr std::string_view nanocodecDecoder = ModelNames::Magpie::nanocodecDecoderFile;
        static constexpr std::string_view constantsDir = ModelNames::Magpie::constantsDir;
        static constexpr std::string_view constantsJson = "constants.json";
        static constexpr std::string_view tokenizerMetadataJson = "tokenizer_metadata.json";
        static constexpr std::string_view localTransformerDir = "local_transformer";
        static constexpr std::string_view tokenizerDir = ModelNames::Magpie::tokenizerDir;
        // speakerEmbedding(3) gives "speaker_3.npy"; audioEmbedding below follows the same
        // pattern, one file per codebook.
        static std::string speakerEmbedding(int index) { return "speaker_" + std::to_string(index) + ".npy"; }
        static std::string audioEmbedding(int codebook) {
            return "audio_embedding_" + std::to_string(codebook) + ".npy";
        }

        struct LocalTransformer {
            static constexpr std::string_view inProjWeight = "in_proj_weight.npy";
            static constexpr std::string_view inProjBias = "in_proj_bias.npy";
            static constexpr std::string_view posEmb = "pos_emb.npy";
            static constexpr std::string_view norm1Weight = "norm1_weight.npy";
            static constexpr std::string_view norm2Weight = "norm2_weight.npy";
            static constexpr std::string_view saQkvWeight = "sa_qkv_weight.npy";
            static constexpr std::string_view saOWeight = "sa_o_weight.npy";
            static constexpr std::string_view ffnConv1Weight = "ffn_conv1_weight.npy";
            static constexpr std::string_view ffnConv2Weight = "ffn_conv2_weight.npy";
            // Only the output projections are per codebook: outProjWeight(7) gives
            // "out_proj_7_weight.npy" and outProjBias(7) gives "out_proj_7_bias.npy".
            static std::string outProjWeight(int codebook) {
                return "out_proj_" + std::to_string(codebook) + "_weight.npy";
            }
            static std::string outProjBias(int codebook) {
                return "out_proj_" + std::to_string(codebook) + "_bias.npy";
            }
        };
    };
};

}  // namespace sonavera
