#pragma once

// A Qwen3-ASR model folder for tests: real TorchScript networks and a sparse, full-size
// embedding table whose rows name their token.
//
// The encoder gives feature k of a window the values (k + 1) at element 2 and the
// window's band-0 value at frame 8k at element 3. Embedding row t holds t % 2048 and
// t / 2048 in elements 0 and 1 (rows 0 ..< 2048 are written; the rest are zero).
//
// The decoder keeps [positions written, prompt length, feature check, last token] in its
// state and answers with one-hot logits:
//   prefill: the prompt length L, or 1999 when the positions or the causal mask are wrong;
//   step 1: the number of feature rows, in order (element 2 = 1 + j % 13), else 1998;
//   step 2: 1 when element 3 of feature j is 100 (j / 13) + 8 (j % 13), else 0;
//   step g >= 3: g, and the end token at g == `steps`.
// Every step checks that the fed-back row is the embedding of the token it gave last, its
// position rows, a mask of zeros as wide as the positions written, and room in the 512-position
// cache; any mismatch gives 1999. So a lost, shared or reused state, a wrong fed-back
// token or a wrong position shows in the text.

#include <filesystem>
#include <string>

namespace qwen3_test {

inline constexpr int endToken = 151645;

// vocab.json pieces: id t < 2000 is "Ġ" followed by its decimal digits.
void writeModelFolder(const std::filesystem::path& folder, int steps);
void writeEmbeddingTable(const std::filesystem::path& file);
void writeVocabulary(const std::filesystem::path& file);
void writeEncoder(const std::filesystem::path& bundle);
void writeDecoder(const std::filesystem::path& bundle, int steps);

}  // namespace qwen3_test
