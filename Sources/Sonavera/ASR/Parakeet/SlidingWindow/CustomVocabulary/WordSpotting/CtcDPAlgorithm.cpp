/*
 * Aligns a keyword's token ids with per-frame CTC log-probabilities using a maximum-score lattice
 * in which every frame is also a possible start. buildExpandedSequence turns n ids into 2n + 1
 * positions that alternate blank and symbol. runLattice advances two rolling rows of scores, start
 * frames and last-match frames one frame at a time and hands each finished row to a callback.
 * fillDPTable copies every row into full tables, while spotMultiple keeps only the final column
 * and picks local maxima from it, which mergeOverlapping may fold together. Both list-form rows
 * and TokenMajorLogProbs feed the same recurrence, and a caller's Workspace carries the buffers
 * between calls.
 */
#include "Sonavera/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcDPAlgorithm.hpp"

#include "Sonavera/ASR/Parakeet/SlidingWindow/CustomVocabulary/ContextBiasingConstants.hpp"

#include <algorithm>
#include <cmath>

namespace sonavera::CtcDPAlgorithm {

namespace {

// Even expanded positions are blanks; odd ones are keyword tokens or wildcards.
enum Kind : unsigned char { blankKind, tokenKind, wildcardKind };

// A predecessor at or below this counts as no path. Sums with −MAX are clamped, so they stay below
// it rather than reaching −infinity.
constexpr float unreachable = -maxScore / 2;

// With w the wildcard id, keyword [5, w, 7] gives seven positions: blank, token, blank, wildcard,
// blank, token, blank. The ids are 5, w and 7 at positions 1, 3 and 5, and 0 elsewhere.
void buildExpandedSequence(std::span<const int> keywordTokens, Workspace& ws) {
    ws.kinds.assign(2 * keywordTokens.size() + 1, blankKind);
    ws.ids.assign(ws.kinds.size(), 0);
    for (std::size_t i = 0; i < keywordTokens.size(); ++i) {
        const bool wildcard = keywordTokens[i] == ContextBiasingConstants::wildcardTokenId;
        ws.kinds[2 * i + 1] = wildcard ? wildcardKind : tokenKind;
        ws.ids[2 * i + 1] = keywordTokens[i];
    }
}

// Runs the lattice over every frame with two rolling rows; after row k is computed,
// onRow(k, score, start, last) sees its positions. Row 0 is reported first.
// Emissions of one frame read from a list-form row.
struct RowEmissions {
    std::span<const std::vector<float>> logProbs;
    int blankId;
    std::size_t frames() const { return logProbs.size(); }
    // A blank id outside the row reads as 0, a free emission.
    float blank(std::size_t t) const {
        const auto& row = logProbs[t];
        return blankId >= 0 && static_cast<std::size_t>(blankId) < row.size() ? row[static_cast<std::size_t>(blankId)]
                                                                              : 0.0f;
    }
    // A token id outside the row reads as −MAX, so that symbol can never be matched at that frame.
    float token(std::size_t t, int id) const {
        const auto& row = logProbs[t];
        return id >= 0 && static_cast<std::size_t>(id) < row.size() ? row[static_cast<std::size_t>(id)] : -maxScore;
    }
};

// Only the frame count is read through this wrapper; the token-major runLattice overload reads the
// table itself.
struct TokenMajorEmissions {
    const TokenMajorLogProbs& table;
    std::size_t frames() const { return table.frames; }
};

template <class OnRow>
void startLattice(Workspace& ws, OnRow& onRow) {
    const std::size_t positions = ws.kinds.size();
    for (int r = 0; r < 2; ++r) {
        ws.score[r].assign(positions, -maxScore);
        ws.start[r].assign(positions, 0);
        ws.last[r].assign(positions, 0);
    }
    ws.score[0][0] = 0;
    onRow(std::size_t{0}, ws.score[0], ws.start[0], ws.last[0]);
}

// The same lattice over token-major frames, with each position's emissions, skip rule
// and kind looked up once per keyword rather than once per frame; the table holds no NaN.
template <class OnRow>
void runLattice(const TokenMajorEmissions& emissions, Workspace& ws, OnRow&& onRow) {
    const TokenMajorLogProbs& table = emissions.table;
    const std::size_t positions = ws.kinds.size();
    ws.rows.assign(positions, nullptr);
    ws.skips.assign(positions, 0);
    // Per position, this picks the emission row once: the blank row for blanks, the zeros row for
    // wildcards, and the token's own stream or the floor row for an id beyond every frame.
    for (std::size_t s = 0; s < positions; ++s) {
        const Kind kind = static_cast<Kind>(ws.kinds[s]);
        const int id = ws.ids[s];
        if (kind == blankKind) {
            ws.rows[s] = table.blank.data();
        } else if (kind == wildcardKind) {
            ws.rows[s] = table.zeros.data();
        } else {
            ws.rows[s] = id >= 0 && static_cast<std::size_t>(id) < table.classes
                             ? table.byToken.data() + static_cast<std::size_t>(id) * table.frames
                             : table.floor.data();
        }
        // A token may be reached from two positions back only when that symbol is a wildcard or a
        // different token, so a repeated token needs a blank between its two copies. A wildcard
        // may skip only when the symbol two back is not a wildcard.
        if (s >= 2 && kind != blankKind) {
            const Kind before = static_cast<Kind>(ws.kinds[s - 2]);
            ws.skips[s] = kind == tokenKind ? before == wildcardKind || (before == tokenKind && ws.ids[s - 2] != id)
                                            : before != wildcardKind;
        }
    }
    // Rows carry one leading entry (unreachable), so the skip source of position 1 needs no
    // test; the choices below are selects, not branches, as the scores decide them.
    const std::size_t width = positions + 1;
    for (int r = 0; r < 2; ++r) {
        ws.paddedScore[r].assign(width, -maxScore);
        ws.paddedStart[r].assign(width, 0);
        ws.paddedLast[r].assign(width, 0);
    }
    // Index 1 of a padded row is position 0; index 0 is the −MAX entry the skip source of position
    // 1 reads.
    ws.paddedScore[0][1] = 0;
    onRow(std::size_t{0}, ws.paddedScore[0].data() + 1, ws.paddedStart[0].data() + 1, ws.paddedLast[0].data() + 1);
    ws.emission.assign(positions, 0.0f);
    float* emission = ws.emission.data();
    const unsigned char* skips = ws.skips.data();
    // Row k holds the lattice after frame k − 1. Rows alternate between the two buffers by k & 1.
    for (std::size_t k = 1; k <= table.frames; ++k) {
        const float* prevScore = ws.paddedScore[(k - 1) & 1].data() + 1;
        const int* prevStart = ws.paddedStart[(k - 1) & 1].data() + 1;
        const int* prevLast = ws.paddedLast[(k - 1) & 1].data() + 1;
        float* score = ws.paddedScore[k & 1].data() + 1;
        int* start = ws.paddedStart[k & 1].data() + 1;
        int* last = ws.paddedLast[k & 1].data() + 1;
        // Gathers frame k − 1's emission for every position into one contiguous buffer; position 0
        // is never read.
        for (std::size_t s = 1; s < positions; ++s) emission[s] = ws.rows[s][k - 1];
        const int frame = static_cast<int>(k);
        // Position 0 stays at score 0 with start k, so a match may begin at any frame; this is how
        // every start is searched at once.
        score[0] = 0;
        start[0] = frame;
        last[0] = 0;
        for (std::size_t s = 1; s < positions; ++s) {
            // Ties keep the earlier choice: stay, then advance, then skip. The choice is
            // computed as an offset, so the scores decide loads rather than branches.
            const std::size_t advance = prevScore[s - 1] > prevScore[s] ? 1 : 0;
            const std::size_t skip =
                skips[s] != 0 && prevScore[s - 2] > prevScore[s - advance] ? 1 : 0;
            const std::size_t from = s - advance - skip * (2 - advance);
            const float best = prevScore[from];
            const bool reachable = best > unreachable;
            // Clamping keeps long runs of −MAX emissions from overflowing to −infinity.
            const float candidate = std::max(emission[s] + best, -maxScore);
            // A symbol position records k, one past frame k − 1. Blanks carry the predecessor's
            // value, so last ends one past the last non-blank frame.
            const int chosenLast = (s & 1) == 0 ? prevLast[from] : frame;  // even positions are blanks
            score[s] = reachable ? candidate : -maxScore;
            start[s] = reachable ? prevStart[from] : 0;
            last[s] = reachable ? chosenLast : 0;
        }
        onRow(k, score, start, last);
    }
}

template <class Emissions, class OnRow>
void runLattice(const Emissions& emissions, Workspace& ws, OnRow&& onRow) {
    const std::size_t positions = ws.kinds.size();
    startLattice(ws, onRow);
    for (std::size_t k = 1; k <= emissions.frames(); ++k) {
        const std::vector<float>& prevScore = ws.score[(k - 1) & 1];
        const std::vector<int>& prevStart = ws.start[(k - 1) & 1];
        const std::vector<int>& prevLast = ws.last[(k - 1) & 1];
        std::vector<float>& score = ws.score[k & 1];
        std::vector<int>& start = ws.start[k & 1];
        std::vector<int>& last = ws.last[k & 1];
        score[0] = 0;
        start[0] = static_cast<int>(k);
        last[0] = 0;
        const float blankEmission = emissions.blank(k - 1);
        for (std::size_t s = 1; s < positions; ++s) {
            const Kind kind = static_cast<Kind>(ws.kinds[s]);
            float emission = 0;
            if (kind == tokenKind) {
                emission = emissions.token(k - 1, ws.ids[s]);
            } else if (kind == blankKind) {
                emission = blankEmission;
            }
            if (std::isnan(emission)) emission = -maxScore;  // a NaN score never aligns

            std::size_t from = s;  // stay
            float best = prevScore[s];
            // The strict comparison keeps stay on ties, as the token-major version does.
            if (prevScore[s - 1] > best) {
                best = prevScore[s - 1];
                from = s - 1;
            }
            if (s >= 2 && kind != blankKind) {
                const Kind before = static_cast<Kind>(ws.kinds[s - 2]);
                const bool skipAllowed = kind == tokenKind
                                             ? before == wildcardKind || (before == tokenKind && ws.ids[s - 2] != ws.ids[s])
                                             : before != wildcardKind;
                if (skipAllowed && prevScore[s - 2] > best) {
                    best = prevScore[s - 2];
                    from = s - 2;
                }
            }
            // Unreachable positions are reset, so start and last never carry values from an older
            // row.
            if (!(best > unreachable)) {
                score[s] = -maxScore;
                start[s] = 0;
                last[s] = 0;
                continue;
            }
            score[s] = std::max(emission + best, -maxScore);
            start[s] = prevStart[from];
            last[s] = kind == blankKind ? prevLast[from] : static_cast<int>(k);
        }
        onRow(k, score, start, last);
    }
}

}  // namespace

std::size_t nonWildcardCount(std::span<const int> keywordTokens) {
    return static_cast<std::size_t>(std::count_if(keywordTokens.begin(), keywordTokens.end(), [](int id) {
        return id != ContextBiasingConstants::wildcardTokenId;
    }));
}

// Column 0 is 0 in every row, since an empty match costs nothing at any frame. Cell (t, i) takes
// the better of position 2i − 1 (symbol i) and 2i (the blank after it), with the symbol winning
// ties. For example, cell (3, 2) compares positions 3 and 4 of row 3. With an empty keyword only
// column 0 is filled.
DPTables fillDPTable(std::span<const std::vector<float>> logProbs, std::span<const int> keywordTokens, int blankId) {
    DPTables tables;
    const std::size_t n = keywordTokens.size();
    tables.rows = logProbs.size() + 1;
    tables.columns = n + 1;
    tables.dp.assign(tables.rows * tables.columns, -maxScore);
    tables.backtrack.assign(tables.rows * tables.columns, 0);
    tables.lastMatch.assign(tables.rows * tables.columns, 0);
    for (std::size_t t = 0; t < tables.rows; ++t) tables.dp[t * tables.columns] = 0;
    if (n == 0) return tables;

    // A fresh Workspace each call; fillDPTable does not take a reusable one.
    Workspace ws;
    buildExpandedSequence(keywordTokens, ws);
    runLattice(RowEmissions{logProbs, blankId}, ws,
               [&](std::size_t t, const std::vector<float>& score, const std::vector<int>& start,
                   const std::vector<int>& last) {
                   for (std::size_t i = 1; i <= n; ++i) {
                       const std::size_t s = score[2 * i - 1] >= score[2 * i] ? 2 * i - 1 : 2 * i;
                       const std::size_t cell = t * tables.columns + i;
                       tables.dp[cell] = score[s];
                       tables.backtrack[cell] = start[s];
                       tables.lastMatch[cell] = last[s];
                   }
               });
    return tables;
}

// Because endFrame is half-open, endFrame >= start also joins spans that only touch. The merged
// entry keeps the higher score with that detection's start, and the furthest end. {0.5, 2, 6}
// followed by {0.8, 5, 9} becomes {0.8, 5, 9}. Each next detection is compared with the merged
// one.
std::vector<Detection> mergeOverlapping(std::vector<Detection> detections) {
    std::stable_sort(detections.begin(), detections.end(),
                     [](const Detection& a, const Detection& b) { return a.startFrame < b.startFrame; });
    std::vector<Detection> merged;
    merged.reserve(detections.size());
    for (const Detection& current : detections) {
        if (!merged.empty() && merged.back().endFrame >= current.startFrame) {
            Detection& previous = merged.back();
            const int startFrame = previous.score < current.score ? current.startFrame : previous.startFrame;
            previous = {std::max(previous.score, current.score), startFrame, std::max(previous.endFrame, current.endFrame)};
        } else {
            merged.push_back(current);
        }
    }
    return merged;
}

namespace {

template <class Emissions>
std::vector<Detection> spotMultiple(const Emissions& emissions, std::span<const int> keywordTokens, float minScore,
                                    bool mergeOverlap, Workspace* workspace) {
    std::vector<Detection> detections;
    const std::size_t n = keywordTokens.size();
    if (n == 0 || emissions.frames() == 0) return detections;
    Workspace local;
    Workspace& ws = workspace != nullptr ? *workspace : local;
    buildExpandedSequence(keywordTokens, ws);
    const std::size_t rows = emissions.frames() + 1;
    ws.columnScore.assign(rows, -maxScore);
    ws.columnStart.assign(rows, 0);
    ws.columnLast.assign(rows, 0);
    runLattice(emissions, ws,
               [&](std::size_t t, const auto& score, const auto& start, const auto& last) {
                   const std::size_t s = score[2 * n - 1] >= score[2 * n] ? 2 * n - 1 : 2 * n;
                   ws.columnScore[t] = score[s];
                   ws.columnStart[t] = start[s];
                   ws.columnLast[t] = last[s];
               });

    const std::size_t count = nonWildcardCount(keywordTokens);
    // Scores are divided by the count of non-wildcard tokens; a keyword of only wildcards divides
    // by 1.
    const float divisor = count == 0 ? 1.0f : static_cast<float>(count);
    const std::size_t frames = emissions.frames();
    // Rows before n are skipped because, on the checks below, a full match of n symbols needs at
    // least n frames. Fewer frames than symbols yields no detection.
    if (frames < n) return detections;
    const auto normalised = [&](std::size_t t) { return ws.columnScore[t] / divisor; };
    // A row counts when it is not below its predecessor and strictly above its successor, so a
    // plateau reports only its last row. Normalised scores −2, −1, −1, −3 at rows n to n + 3
    // report only row n + 2.
    for (std::size_t t = n; t <= frames; ++t) {
        const float e = normalised(t);
        const float p = t > n ? normalised(t - 1) : -maxScore;
        const float q = t < frames ? normalised(t + 1) : -maxScore;
        if (p <= e && q < e && e >= minScore) detections.push_back({e, ws.columnStart[t], ws.columnLast[t]});
    }
    // When nothing qualified, the row with the highest raw score (the earliest on ties) is tested
    // against minScore on its own.
    if (detections.empty()) {
        std::size_t bestRow = n;
        for (std::size_t t = n + 1; t <= frames; ++t) {
            if (ws.columnScore[t] > ws.columnScore[bestRow]) bestRow = t;
        }
        const float e = normalised(bestRow);
        if (e >= minScore) detections.push_back({e, ws.columnStart[bestRow], ws.columnLast[bestRow]});
    }
    if (!mergeOverlap) return detections;

    return mergeOverlapping(std::move(detections));
}

}  // namespace

std::vector<Detection> ctcWordSpotMultiple(std::span<const std::vector<float>> logProbs,
                                           std::span<const int> keywordTokens, float minScore, bool mergeOverlap,
                                           int blankId, Workspace* workspace) {
    return spotMultiple(RowEmissions{logProbs, blankId}, keywordTokens, minScore, mergeOverlap, workspace);
}

// The blank id is whatever the table was built with.
std::vector<Detection> ctcWordSpotMultiple(const TokenMajorLogProbs& logProbs, std::span<const int> keywordTokens,
                                           float minScore, bool mergeOverlap, Workspace* workspace) {
    return spotMultiple(TokenMajorEmissions{logProbs}, keywordTokens, minScore, mergeOverlap, workspace);
}

// classes is the widest row. Token v at frame t lives at v × frames + t. Entries a short row does
// not reach stay −MAX, and the blank stream stays 0 where blankId lies outside a row.
TokenMajorLogProbs::TokenMajorLogProbs(std::span<const std::vector<float>> logProbs, int blankId)
    : frames(logProbs.size()) {
    for (const auto& row : logProbs) classes = std::max(classes, row.size());
    byToken.assign(classes * frames, -maxScore);
    blank.assign(frames, 0.0f);
    zeros.assign(frames, 0.0f);
    floor.assign(frames, -maxScore);
    // A NaN score never aligns: it is stored as the impossible score.
    const auto clean = [](float value) { return std::isnan(value) ? -maxScore : value; };
    for (std::size_t t = 0; t < frames; ++t) {
        const auto& row = logProbs[t];
        for (std::size_t v = 0; v < row.size(); ++v) byToken[v * frames + t] = clean(row[v]);
        if (blankId >= 0 && static_cast<std::size_t>(blankId) < row.size())
            blank[t] = clean(row[static_cast<std::size_t>(blankId)]);
    }
}

}  // namespace sonavera::CtcDPAlgorithm
