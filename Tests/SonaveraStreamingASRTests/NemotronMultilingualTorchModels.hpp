#pragma once

// A small multilingual Nemotron model folder of TorchScript networks. Every decoding
// network computes one decision from the level of an encoder frame (mel band 0 at the
// frame's first sample) and the last token fed:
//   level x 10 rounds to 1...7  -> that token, unless it was the last token (then blank)
//   level x 10 rounds to 9      -> token 1 whatever came before (a frame that never ends)
//   anything else               -> blank (8)
// so the bare, fused, batched and speculative paths must all produce the same tokens.
// Tokens: 1 "▁hello", 2 "▁world", 3 "▁foo", 4 "▁bar", 5 "<en>", 6 "<de>", 7 "▁again".
// A chunk is 20 mel frames (3,200 samples); the encoder returns one frame per mel frame,
// advances both caches by one and the cache length by one. Two levels fail on purpose:
// the preprocessor refuses a chunk starting at 0.85, the bare joint a frame at 0.8.

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace sonavera::test {

inline constexpr int nemotronChunkSamples = 3200;
inline constexpr int nemotronFramesPerChunk = 20;
inline constexpr std::int64_t nemotronBlank = 8;

struct NemotronFolderOptions {
    bool decoder = true;
    bool joint = true;
    bool decoderJoint = false;
    bool decoderJointArgmax = false;
    bool decoderJointNoEncProj = false;
    bool jointBatched = false;
    int batchedK = 8;  // the batched joint's declared window
    bool statefulEncoder = false;
    bool encoderProj = true;
    bool encoderProjHalf = false;
    bool encoderPackage = false;  // "encoder.mlpackage" in place of the compiled bundle
};

void writeNemotronMetadata(const std::filesystem::path& folder, const nlohmann::json& overrides = nlohmann::json::object());
void writeNemotronTokenizer(const std::filesystem::path& folder);
void writeNemotronFolder(const std::filesystem::path& folder, const NemotronFolderOptions& options);

// Samples of chunks whose frames carry the given levels (each a tenth of a token id, or
// 0 for silence): 20 levels per chunk, each held for its frame's 160 samples.
std::vector<float> nemotronAudio(const std::vector<float>& frameLevels);

}  // namespace sonavera::test
