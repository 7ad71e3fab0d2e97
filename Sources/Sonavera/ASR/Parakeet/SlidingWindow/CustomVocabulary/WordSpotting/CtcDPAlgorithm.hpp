#pragma once

// Where a keyword (CTC token ids, −1 for a wildcard) lines up best with per-frame CTC
// log-probabilities when it may start and end at any frame: the CTC lattice of the
// keyword under the maximum rule, over all start frames at once.

#include <cstddef>
#include <span>
#include <vector>

namespace sonavera::CtcDPAlgorithm {

// The score of an impossible alignment is −MAX; at or below −MAX / 2 counts as unreachable.
inline constexpr float maxScore = 3.40282347e+38f;

// (T + 1) × (n + 1) tables, row t = frames 0 ..< t used, column i = symbols 1 ... i matched.
struct DPTables {
    std::size_t rows = 0;
    std::size_t columns = 0;
    std::vector<float> dp;           // best score ending on symbol i or the blank after it
    std::vector<int> backtrack;      // its start frame
    std::vector<int> lastMatch;      // one past its last non-blank frame

    float dpAt(std::size_t t, std::size_t i) const { return dp[t * columns + i]; }
    int backtrackAt(std::size_t t, std::size_t i) const { return backtrack[t * columns + i]; }
    int lastMatchAt(std::size_t t, std::size_t i) const { return lastMatch[t * columns + i]; }
};

struct Detection {
    float score;
    int startFrame;
    int endFrame;  // half-open

    friend bool operator==(const Detection&, const Detection&) = default;
};

// The full tables. With a non-empty keyword, logProbs must hold at least one frame.
DPTables fillDPTable(std::span<const std::vector<float>> logProbs, std::span<const int> keywordTokens, int blankId);

// Entries that are not the wildcard id.
std::size_t nonWildcardCount(std::span<const int> keywordTokens);

// Detections sorted by start (stable) and swept together where they overlap or touch:
// the higher score wins, with its start (the earlier start on equal scores).
std::vector<Detection> mergeOverlapping(std::vector<Detection> detections);

// Working memory of ctcWordSpotMultiple, reusable across calls so a loop over many
// terms allocates a constant number of times per term.
struct Workspace {
    std::vector<float> score[2];
    std::vector<int> start[2];
    std::vector<int> last[2];
    std::vector<unsigned char> kinds;  // expanded symbols
    std::vector<int> ids;
    std::vector<float> columnScore;
    std::vector<int> columnStart;
    std::vector<int> columnLast;
    std::vector<const float*> rows;     // each expanded symbol's emissions, token-major
    std::vector<unsigned char> skips;   // whether a symbol may be reached from two back
    std::vector<float> paddedScore[2];  // token-major rows, one leading entry
    std::vector<int> paddedStart[2];
    std::vector<int> paddedLast[2];
    std::vector<float> emission;
};

// Log-probabilities stored token by token (each token's frames contiguous), so that a
// search over many terms reads each term's few tokens as streams instead of touching
// every wide frame once per term. Built once per set of frames.
struct TokenMajorLogProbs {
    TokenMajorLogProbs(std::span<const std::vector<float>> logProbs, int blankId);
    std::size_t frames = 0;
    std::size_t classes = 0;                  // the widest frame
    std::vector<float> byToken;               // classes × frames; −MAX where a frame is short or NaN
    std::vector<float> blank;                 // frames; 0 where the blank is outside a frame
    std::vector<float> zeros;                 // frames of 0: what a wildcard emits
    std::vector<float> floor;                 // frames of −MAX: an id outside every frame
};

// Every local maximum of the whole keyword's normalised score at or above minScore (the
// best row when there is none), optionally merged where detections overlap or touch.
// Keeps two rolling rows of the lattice and the last column only.
std::vector<Detection> ctcWordSpotMultiple(std::span<const std::vector<float>> logProbs,
                                           std::span<const int> keywordTokens, float minScore, bool mergeOverlap,
                                           int blankId, Workspace* workspace = nullptr);
// The same over token-major frames (the blank id they were built with).
std::vector<Detection> ctcWordSpotMultiple(const TokenMajorLogProbs& logProbs, std::span<const int> keywordTokens,
                                           float minScore, bool mergeOverlap, Workspace* workspace = nullptr);

}  // namespace sonavera::CtcDPAlgorithm
