#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sonavera {

// Token id to SentencePiece piece.
using CohereVocabulary = std::unordered_map<std::int64_t, std::string>;

// The model-free rules of the Cohere decoder: score filters, masks, text, long-audio plan.
namespace CohereDecodingRules {

inline constexpr float maskedValue = -10000.0F;

// max(1, min(encoderSeqLen, ceil(featureLength * encoderFrames / melFrames))).
int encoderValidFrames(int featureLength, int encoderSeqLen, int melFrames, int encoderFrames);

// S values: 0 for the first encoderValid positions, -10000 for the rest.
std::vector<float> crossAttentionMask(int encoderSeqLen, int encoderValid);
// Static: 108 values, -10000 after `step`; growing: step + 1 zeros.
std::vector<float> selfAttentionMask(int step, bool useStatic);

// Each distinct history id inside the list changed once: >= 0 divided, < 0 multiplied.
void applyRepetitionPenalty(std::vector<float>& scores, const std::vector<int>& history, float penalty);
// Bans (-1e9) every token that would complete an n-gram already in the history.
void applyNoRepeatNgram(std::vector<float>& scores, const std::vector<int>& history, int n);
// Index of the highest score, lowest on a tie; -1 for an empty list.
int argmax(const std::vector<float>& scores);

// Joins two token streams, dropping the suffix up to the end of the longest run shared by
// the prefix's last and the suffix's first `windowTokens` tokens, when that run is at least
// `minMatch` long.
std::vector<int> mergeTokenStreams(const std::vector<int>& prefix, const std::vector<int>& suffix,
                                   int windowTokens, int minMatch);

struct ChunkRange {
    std::int64_t begin = 0;
    std::int64_t end = 0;  // exclusive
    friend bool operator==(const ChunkRange&, const ChunkRange&) = default;
};
// One range for up to 35 s; else 35 s chunks every 30 s until a chunk reaches the end.
std::vector<ChunkRange> chunkPlan(std::int64_t sampleCount);

// "<0xHH>" -> the byte.
std::optional<unsigned char> parseByteFallback(std::string_view piece);
std::string convertTokensToText(const std::vector<int>& tokens, const CohereVocabulary& vocabulary);
// The text of "vocab.json": an object of decimal-integer keys to strings; other keys skipped.
// Throws CohereAsrError::invalidVocabulary for any other shape or for text that is not JSON.
CohereVocabulary parseVocabulary(std::string_view json);

}  // namespace CohereDecodingRules
}  // namespace sonavera
