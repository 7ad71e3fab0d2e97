/*
 * Scores a hypothesis diarization against a reference on a frame grid. compute validates its
 * inputs, numbers each side's labels by first appearance, marks per-frame activity tables, and
 * counts the frames each hypothesis/reference label pair share. It then maps hypothesis labels to
 * reference labels with a minimum-cost assignment over (largest overlap − overlap), which
 * maximises total shared frames. Finally it skips frames inside the reference collar, counts miss,
 * false alarm and confusion frame by frame, and turns the counts into seconds with the frame step.
 */
#include "Sonavera/Diarizer/DiarizationDER.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <unordered_map>

namespace sonavera {

namespace {

// Frame indices stay well inside int64 and exact in a double.
constexpr double maxFrameIndex = 4503599627370496.0;  // 2^52

// Minimum-cost assignment on an n x n integer table (shortest augmenting paths with
// potentials); result[i] is the column of row i.
namespace Hungarian {

std::vector<std::int64_t> solve(const std::vector<std::int64_t>& costSquare, std::size_t n) {
    if (n == 0) return {};
    // Costs from compute lie between 0 and the frame count, which is at most 10^9, so this
    // sentinel stays far above any reduced cost or potential the search reaches.
    constexpr std::int64_t inf = 2305843009213693951;  // 2^61 - 1
    std::vector<std::int64_t> u(n + 1, 0), v(n + 1, 0), minv(n + 1);
    std::vector<std::size_t> p(n + 1, 0), way(n + 1, 0);
    std::vector<char> used(n + 1);
    for (std::size_t i = 1; i <= n; ++i) {
        // Rows and columns are 1-based. Column 0 is a dummy that holds the row being inserted, and
        // p[j] == 0 marks column j as free.
        p[0] = i;
        std::size_t j0 = 0;
        std::fill(minv.begin(), minv.end(), inf);
        std::fill(used.begin(), used.end(), 0);
        // Each pass adds the unused column j1 with the smallest reduced cost in minv, until the
        // search reaches a free column.
        do {
            used[j0] = 1;
            const std::size_t i0 = p[j0];
            std::int64_t delta = inf;
            std::size_t j1 = 0;
            for (std::size_t j = 1; j <= n; ++j) {
                if (used[j]) continue;
                const std::int64_t cur = costSquare[(i0 - 1) * n + (j - 1)] - u[i0] - v[j];
                if (cur < minv[j]) {
                    minv[j] = cur;
                    way[j] = j0;
                }
                if (minv[j] < delta) {
                    delta = minv[j];
                    j1 = j;
                }
            }
            // Shifting the potentials by delta keeps the reduced costs inside the grown tree at
            // zero and all the others non-negative, so minv stays valid for the next pass.
            for (std::size_t j = 0; j <= n; ++j) {
                if (used[j]) {
                    u[p[j]] += delta;
                    v[j] -= delta;
                } else {
                    minv[j] -= delta;
                }
            }
            j0 = j1;
        } while (p[j0] != 0);
        // Walks back along way from the free column, moving each row one column along the path;
        // this flips the augmenting path and gives row i its column.
        do {
            const std::size_t j1 = way[j0];
            p[j0] = p[j1];
            j0 = j1;
        } while (j0 != 0);
    }
    std::vector<std::int64_t> result(n, -1);
    for (std::size_t j = 1; j <= n; ++j)
        if (p[j] != 0) result[p[j] - 1] = static_cast<std::int64_t>(j - 1);
    return result;
}

}  // namespace Hungarian

// names[k] is the k-th distinct label; ofSegment[i] is the label index of segment i, parallel to
// the segment list.
struct Labels {
    std::vector<std::string> names;
    std::vector<std::size_t> ofSegment;
};

// Numbers labels by first appearance: segments spoken by A, B, A give names [A, B] and ofSegment
// [0, 1, 0].
Labels indexLabels(const std::vector<DERSpeakerSegment>& segments) {
    Labels labels;
    std::unordered_map<std::string, std::size_t> index;
    for (const DERSpeakerSegment& s : segments) {
        const auto [it, inserted] = index.try_emplace(s.speaker, labels.names.size());
        if (inserted) labels.names.push_back(s.speaker);
        labels.ofSegment.push_back(it->second);
    }
    return labels;
}

std::int64_t clampFrame(double value, std::int64_t numFrames) {
    if (value <= 0) return 0;
    if (value >= static_cast<double>(numFrames)) return numFrames;
    return static_cast<std::int64_t>(value);
}

// Rounds each boundary to the nearest frame, where ceil(x − 0.5) sends halves down, and marks the
// half-open frame range. With a 0.5 s step, a segment from 1.25 s to 2.0 s gives 2.5→2 and 4.0→4,
// so frames 2 and 3. Empty or reversed segments mark nothing.
void markActivity(const std::vector<DERSpeakerSegment>& segments, const Labels& labels, double frameStep,
                  std::int64_t numFrames, std::vector<char>& table) {
    const std::size_t speakers = labels.names.size();
    for (std::size_t k = 0; k < segments.size(); ++k) {
        const DERSpeakerSegment& s = segments[k];
        if (!(s.start < s.end)) continue;
        const std::int64_t first = clampFrame(std::ceil(s.start / frameStep - 0.5), numFrames);
        const std::int64_t last = clampFrame(std::ceil(s.end / frameStep - 0.5), numFrames);
        for (std::int64_t f = first; f < last; ++f)
            table[static_cast<std::size_t>(f) * speakers + labels.ofSegment[k]] = 1;
    }
}

// 1 means the frame is scored. Each reference start and end blanks the frames from floor((t −
// collar/2)/step) up to ceil((t + collar/2)/step). With step 0.25 and collar 0.5, a boundary at
// 1.0 s blanks frames 3 and 4. Hypothesis boundaries get no collar.
std::vector<char> collarMask(const std::vector<DERSpeakerSegment>& ref, std::int64_t numFrames, double frameStep,
                             double collar) {
    std::vector<char> mask(static_cast<std::size_t>(numFrames), 1);
    if (collar <= 0) return mask;
    const double half = collar * 0.5;
    for (const DERSpeakerSegment& s : ref) {
        if (!(s.start < s.end)) continue;
        for (double t : {s.start, s.end}) {
            const std::int64_t lo = clampFrame(std::floor((t - half) / frameStep), numFrames);
            const std::int64_t hi = clampFrame(std::ceil((t + half) / frameStep), numFrames);
            std::fill(mask.begin() + lo, mask.begin() + hi, 0);
        }
    }
    return mask;
}

// Each comparison is written negated so that NaN also fails it. The collar-widened bounds keep
// collarMask's frame positions inside maxFrameIndex as well.
void checkPreconditions(const std::vector<DERSpeakerSegment>& ref, const std::vector<DERSpeakerSegment>& hyp,
                        double frameStep, double collar) {
    if (!(frameStep > 0) || !std::isfinite(frameStep))
        throw std::invalid_argument("DER frame step must be a positive finite number of seconds");
    if (!(collar >= 0) || !std::isfinite(collar))
        throw std::invalid_argument("DER collar must be a non-negative finite number of seconds");
    for (const auto* side : {&ref, &hyp})
        for (const DERSpeakerSegment& s : *side)
            if (!std::isfinite(s.start) || !std::isfinite(s.end) ||
                std::fabs(s.start / frameStep) > maxFrameIndex || std::fabs(s.end / frameStep) > maxFrameIndex ||
                std::fabs((std::fabs(s.start) + collar) / frameStep) > maxFrameIndex ||
                std::fabs((std::fabs(s.end) + collar) / frameStep) > maxFrameIndex)
                throw std::invalid_argument("DER segment times must be finite and within the frame grid");
}

}  // namespace

DERResult DiarizationDER::compute(const std::vector<DERSpeakerSegment>& ref,
                                  const std::vector<DERSpeakerSegment>& hyp, double frameStep, double collar) {
    checkPreconditions(ref, hyp, frameStep, collar);
    const Labels refLabels = indexLabels(ref);
    const Labels hypLabels = indexLabels(hyp);
    double maxEnd = 0;
    for (const auto* side : {&ref, &hyp})
        for (const DERSpeakerSegment& s : *side) maxEnd = std::max(maxEnd, s.end);
    // maxEnd starts at 0, so the grid always covers time 0. One frame beyond ceil(maxEnd/step)
    // holds a rounded-up end: a maxEnd of 2.0 s at a 0.5 s step gives frames 0..4.
    const double frames = std::ceil(maxEnd / frameStep) + 1;
    const std::size_t nRefSpeakers = refLabels.names.size();
    const std::size_t nHypSpeakers = hypLabels.names.size();
    // When neither side has a label, the result is all zero with an empty mapping.
    if ((nRefSpeakers == 0 && nHypSpeakers == 0) || frames < 1) return {};
    if (nRefSpeakers > maximumSpeakersPerSide || nHypSpeakers > maximumSpeakersPerSide)
        throw std::invalid_argument("DER compares at most " + std::to_string(maximumSpeakersPerSide) +
                                    " speakers per side");
    if (frames * static_cast<double>(std::max<std::size_t>(nRefSpeakers + nHypSpeakers, 1)) > maximumTableCells)
        throw std::invalid_argument("DER tables would exceed 10^9 frame x speaker cells");
    const auto numFrames = static_cast<std::int64_t>(frames);
    const auto F = static_cast<std::size_t>(numFrames);

    std::vector<char> refActive(F * nRefSpeakers, 0), hypActive(F * nHypSpeakers, 0);
    markActivity(ref, refLabels, frameStep, numFrames, refActive);
    markActivity(hyp, hypLabels, frameStep, numFrames, hypActive);

    // overlap[h][r] counts the frames where hypothesis label h and reference label r are both
    // active, before any collar is applied.
    std::vector<std::int64_t> overlap(nHypSpeakers * nRefSpeakers, 0);
    for (std::size_t f = 0; f < F; ++f)
        for (std::size_t h = 0; h < nHypSpeakers; ++h) {
            if (!hypActive[f * nHypSpeakers + h]) continue;
            for (std::size_t r = 0; r < nRefSpeakers; ++r)
                if (refActive[f * nRefSpeakers + r]) ++overlap[h * nRefSpeakers + r];
        }

    // Padding to n x n with cost maxOverlap, which stands for zero overlap, lets unequal label
    // counts be assigned. Example: overlaps h0:(r0 8, r1 2) and h1:(r0 5, r1 0) give costs [0 6; 3
    // 8]. The pairing h0→r0, h1→r1 costs 8 against 9, so it wins.
    const std::size_t n = std::max(nRefSpeakers, nHypSpeakers);
    const std::int64_t maxOverlap = overlap.empty() ? 0 : *std::max_element(overlap.begin(), overlap.end());
    std::vector<std::int64_t> cost(n * n, maxOverlap);
    for (std::size_t h = 0; h < nHypSpeakers; ++h)
        for (std::size_t r = 0; r < nRefSpeakers; ++r) cost[h * n + r] = maxOverlap - overlap[h * nRefSpeakers + r];
    // Without any overlap no speaker can be mapped, whatever the assignment.
    const std::vector<std::int64_t> assignment =
        maxOverlap > 0 ? Hungarian::solve(cost, n) : std::vector<std::int64_t>(n, -1);
    std::vector<std::int64_t> mapped(nHypSpeakers, -1);
    for (std::size_t h = 0; h < nHypSpeakers; ++h) {
        const std::int64_t r = assignment[h];
        // Padding columns and pairs with no shared frame stay unmapped; in the example above, h1
        // is left without a reference label.
        if (r >= 0 && static_cast<std::size_t>(r) < nRefSpeakers && overlap[h * nRefSpeakers + r] > 0) mapped[h] = r;
    }

    const std::vector<char> mask = collarMask(ref, numFrames, frameStep, collar);
    std::int64_t missFrames = 0, falseAlarmFrames = 0, confusionFrames = 0, refFrames = 0;
    // On each scored frame, extra reference speakers are misses and extra hypothesis speakers are
    // false alarms. Paired speakers that the mapping does not match count as confusion. Reference
    // A and B with only hypothesis X (mapped to A) active gives miss 1 and confusion 0. The
    // mapping is one-to-one, so nCorrect never exceeds min(nRef, nHyp).
    for (std::size_t f = 0; f < F; ++f) {
        if (!mask[f]) continue;
        std::int64_t nRef = 0, nHyp = 0, nCorrect = 0;
        for (std::size_t r = 0; r < nRefSpeakers; ++r) nRef += refActive[f * nRefSpeakers + r];
        for (std::size_t h = 0; h < nHypSpeakers; ++h) {
            if (!hypActive[f * nHypSpeakers + h]) continue;
            ++nHyp;
            if (mapped[h] >= 0 && refActive[f * nRefSpeakers + static_cast<std::size_t>(mapped[h])]) ++nCorrect;
        }
        missFrames += std::max<std::int64_t>(nRef - nHyp, 0);
        falseAlarmFrames += std::max<std::int64_t>(nHyp - nRef, 0);
        confusionFrames += std::min(nRef, nHyp) - nCorrect;
        refFrames += nRef;
    }

    DERResult result;
    // The counts are speaker-frames, so overlapping reference speech counts once per speaker;
    // multiplying by frameStep turns them into seconds.
    result.totalRefSpeech = frameStep * static_cast<double>(refFrames);
    result.confusion = frameStep * static_cast<double>(confusionFrames);
    result.falseAlarm = frameStep * static_cast<double>(falseAlarmFrames);
    result.miss = frameStep * static_cast<double>(missFrames);
    result.der =
        result.totalRefSpeech > 0 ? (result.confusion + (result.falseAlarm + result.miss)) / result.totalRefSpeech : 0;
    for (std::size_t h = 0; h < nHypSpeakers; ++h)
        if (mapped[h] >= 0) result.mapping[hypLabels.names[h]] = refLabels.names[static_cast<std::size_t>(mapped[h])];
    return result;
}

}  // namespace sonavera
