/*
 * Rebuilds speaker turns from per-chunk, per-frame speaker weights and the cluster chosen for each
 * local speaker. Every chunk frame is placed on one recording-wide frame grid, where each grid
 * frame gets a mean activation per cluster and a speaker count estimated from the mean total
 * weight. Walking the grid, the top-ranked clusters up to that count are active, and runs of
 * active frames become turns whose quality is their mean activation. Turns then pass through
 * mergeSegments and sanitize, which may call excludeOverlaps, and only the survivors receive their
 * cluster's centroid; buildSpeakerDatabase averages per speaker the embeddings of the segments it
 * is given.
 */
#include "Sonavera/Diarizer/Offline/Core/OfflineReconstruction.hpp"

#include "Sonavera/Diarizer/Offline/Utils/ScratchArray.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

namespace sonavera {

namespace {

// One open turn of a cluster: start and end in seconds, plus the activations summed over its
// frames and the number of frames summed. Their quotient becomes the turn's quality score.
struct Accumulator {
    double start;
    double end;
    double scoreSum;
    std::int64_t frameCount;
};

// Clamps to [0, 1] in double before narrowing to float; std::clamp compares with <, so a NaN input
// comes back NaN.
float clampUnit(double x) { return static_cast<float>(std::clamp(x, 0.0, 1.0)); }

// A turn's end as a float, never after `limit` (the audio's end), not even by rounding.
float endWithin(double end, double limit) {
    const auto narrowed = static_cast<float>(std::min(end, limit));
    // Narrowing a double to float rounds to nearest and can land just above `limit`. Stepping one
    // float toward minus infinity then brings it back to at most `limit`.
    return static_cast<double>(narrowed) > limit ? std::nextafter(narrowed, -std::numeric_limits<float>::infinity())
                                                 : narrowed;
}

// Stable, so segments with equal starts keep their incoming order.
void sortByStart(std::vector<TimedSpeakerSegment>& segments) {
    std::stable_sort(segments.begin(), segments.end(), [](const TimedSpeakerSegment& a, const TimedSpeakerSegment& b) {
        return a.startTimeSeconds < b.startTimeSeconds;
    });
}

// std::round without the library call on the frame grid's range.
double roundHalfAway(double x) {
    if (!(std::fabs(x) < 4503599627370496.0)) return std::round(x);  // 2^52: whole already, or NaN
    // The cast truncates toward zero, so the fraction keeps the sign of x. For example, 2.5 gives
    // whole 2, fraction 0.5, result 3, and -2.5 gives -2, -0.5, result -3, matching std::round.
    const auto whole = static_cast<std::int64_t>(x);
    const double fraction = x - static_cast<double>(whole);  // exact below 2^52
    if (fraction >= 0.5) return static_cast<double>(whole + 1);
    if (fraction <= -0.5) return static_cast<double>(whole - 1);
    return static_cast<double>(whole);
}

// Halves to even, whatever the current rounding mode.
double roundHalfEven(double x) {
    const double floorValue = std::floor(x);
    const double diff = x - floorValue;
    if (diff < 0.5) return floorValue;
    if (diff > 0.5) return floorValue + 1;
    // Exactly halfway keeps the even neighbour. 2.5 has floor 2, diff 0.5, and 2 is even, so the
    // result is 2; 3.5 gives 4; -2.5 has floor -3 and fmod -1, so the result is -2.
    return std::fmod(floorValue, 2.0) == 0 ? floorValue : floorValue + 1;
}

}  // namespace

// Runs the grid build and turns an out-of-memory failure into a logged error and no segments; any
// other exception passes through.
std::vector<TimedSpeakerSegment> OfflineReconstruction::buildSegments(
    const SegmentationOutput& segmentation, const std::vector<std::vector<std::int64_t>>& hardClusters,
    const std::vector<std::vector<double>>& centroids, std::optional<double> audioDurationSeconds) const {
    try {
        return buildSegmentsOnGrid(segmentation, hardClusters, centroids, audioDurationSeconds);
    } catch (const std::bad_alloc&) {
        logger.error("Cannot place chunks: not enough memory for the frame grid");
        return {};
    }
}

std::vector<TimedSpeakerSegment> OfflineReconstruction::buildSegmentsOnGrid(
    const SegmentationOutput& segmentation, const std::vector<std::vector<std::int64_t>>& hardClusters,
    const std::vector<std::vector<double>>& centroids, std::optional<double> audioDurationSeconds) const {
    const double fd = segmentation.frameDuration;
    // A NaN frame duration fails this test too, as every comparison with NaN is false.
    if (!(segmentation.numChunks > 0 && segmentation.numFrames > 0 && fd > 0)) return {};
    // The last windows run past the recording into zero padding; no turn may reach there.
    const double audioEnd = audioDurationSeconds.value_or(std::numeric_limits<double>::infinity());
    // Without a duration the end is +infinity, so nothing is cut; a NaN duration also stops here.
    if (!(audioEnd > 0)) return {};
    if (!std::isfinite(fd)) {
        logger.error("Cannot place chunks: frame duration is not finite");
        return {};
    }
    const auto numChunks = static_cast<std::size_t>(segmentation.numChunks);
    // With no centroids there is still one cluster, S1, so activity can be tracked; that cluster
    // simply gets no embedding later.
    const std::size_t K = std::max<std::size_t>(centroids.size(), 1);
    // Chunk start in seconds: the listed offset when present, otherwise the chunk index times the
    // window length.
    const auto chunkStart = [&](std::size_t c) {
        return c < segmentation.chunkOffsets.size() ? segmentation.chunkOffsets[c]
                                                    : static_cast<double>(c) * config.segmentation.windowDurationSeconds;
    };

    double lastFrame = -std::numeric_limits<double>::infinity();
    for (std::size_t c = 0; c < numChunks; ++c) {
        const double start = chunkStart(c);
        if (!std::isfinite(start)) {
            logger.error("Cannot place chunk " + std::to_string(c) + ": its offset is not finite");
            return {};
        }
        // End of the chunk measured in frames, i.e. start/fd plus numFrames. For example, start
        // 1.5 s, fd 0.5 s and 10 frames give 13; the grid must reach the largest such end.
        lastFrame = std::max(lastFrame, (start + fd * static_cast<double>(segmentation.numFrames)) / fd);
    }
    const double gridFrames = std::max(1.0, std::ceil(lastFrame));
    // Bounds the grid at 2^31 frames before its size is converted to size_t and allocated.
    if (!(gridFrames <= 2147483648.0)) {
        logger.error("Cannot place chunks: the frame grid would exceed 2^31 frames");
        return {};
    }
    // Frames are placed on the whole grid, but only those starting inside the audio are kept.
    const auto lastGridFrame = static_cast<double>(static_cast<std::size_t>(gridFrames) - 1);
    // Counts the frames that start before the audio's end. For example, fd 0.5 and a duration of
    // 3.2 s give ceil(6.4) = 7, i.e. frames 0 to 6 starting at 0 to 3.0 s. With no duration this
    // is infinite and the grid size wins.
    const double audioFrames = std::ceil(audioEnd / fd);
    const auto G = static_cast<std::size_t>(std::min(gridFrames, audioFrames));
    if (G == 0) return {};

    // Counts are whole numbers below 2^32 (one per chunk frame at most), so 32-bit
    // integers hold them exactly at half the memory.
    ScratchArray<double> activation(G * K), speakerSum(G);
    // Paired with the sums above: activation is row-major G x K, with cell g*K + cluster for grid
    // frame g, and each count records how many chunks added to its sum.
    ScratchArray<std::uint32_t> activationCount(G * K), speakerCount(G);
    // Per chunk: the clusters it names, each with the local speakers assigned to it.
    std::vector<std::size_t> clusterOrder, speakerOrder, firstSpeaker;
    // Weights are stored frame-major, with `width` values per frame, one per local speaker.
    const std::size_t width = segmentation.speakerWeights.width;
    for (std::size_t c = 0; c < numChunks; ++c) {
        const std::span<const float> frames = segmentation.chunkSpeakerWeights(static_cast<std::int64_t>(c));
        if (frames.empty()) continue;
        const std::vector<std::int64_t> noAssignment;
        const auto& assignment = c < hardClusters.size() ? hardClusters[c] : noAssignment;
        clusterOrder.clear();
        speakerOrder.clear();
        firstSpeaker.clear();
        // Groups local speakers by cluster in compact offset form: the speakers of clusterOrder[i]
        // are speakerOrder[firstSpeaker[i]] up to, but not including,
        // speakerOrder[firstSpeaker[i+1]]. For example, K = 2 and assignment {1, -2, 1, 0} give
        // clusterOrder {0, 1}, speakerOrder {3, 0, 2} and firstSpeaker {0, 1, 3}. Values outside
        // [0, K) match no cluster and are skipped.
        for (std::size_t cluster = 0; cluster < K; ++cluster) {
            bool named = false;
            for (std::size_t s = 0; s < assignment.size(); ++s) {
                if (assignment[s] != static_cast<std::int64_t>(cluster)) continue;
                if (!named) {
                    clusterOrder.push_back(cluster);
                    firstSpeaker.push_back(speakerOrder.size());
                    named = true;
                }
                speakerOrder.push_back(s);
            }
        }
        // Closing offset, so the last cluster's range has an end.
        firstSpeaker.push_back(speakerOrder.size());
        const double start = chunkStart(c);
        for (std::size_t k = 0; k < frames.size() / width; ++k) {
            // Grid index of the local frame, rounded half away from zero. For example, start 1.5
            // s, fd 0.5 s and k = 2 give 5. A negative position is clamped onto frame 0, and one
            // past the grid onto its last frame.
            const double position = roundHalfAway((start + fd * static_cast<double>(k)) / fd);
            const auto g = static_cast<std::size_t>(std::clamp(position, 0.0, lastGridFrame));
            // Frames at or after the audio's end are dropped here, not at allocation.
            if (g >= G) continue;
            const std::span<const float> weights = frames.subspan(k * width, width);
            double total = 0;
            // The total covers every local speaker, assigned or not, because it estimates how many
            // are speaking.
            for (const float w : weights) total += static_cast<double>(w);
            speakerSum[g] += total;
            speakerCount[g] += 1;
            for (std::size_t i = 0; i < clusterOrder.size(); ++i) {
                // A cluster with several local speakers in the chunk counts as its strongest one
                // at this frame. A frame where it is silent adds nothing, so its mean later covers
                // only the chunks where it was heard.
                double frameMax = 0;
                for (std::size_t j = firstSpeaker[i]; j < firstSpeaker[i + 1]; ++j)
                    if (speakerOrder[j] < weights.size())
                        frameMax = std::max(frameMax, static_cast<double>(weights[speakerOrder[j]]));
                if (frameMax > 0) {
                    activation[g * K + clusterOrder[i]] += frameMax;
                    activationCount[g * K + clusterOrder[i]] += 1;
                }
            }
        }
    }

    for (std::size_t i = 0; i < G * K; ++i) {
        // Mean over the contributing chunks; a NaN, as from a NaN weight, becomes 0.
        const double a = activationCount[i] > 0 ? activation[i] / static_cast<double>(activationCount[i]) : 0.0;
        activation[i] = std::isnan(a) ? 0.0 : a;
    }
    // No more speakers than the segmentation tracks per chunk, and no more than there are
    // clusters.
    const auto cap = static_cast<double>(std::min<std::int64_t>(segmentation.numSpeakers, static_cast<std::int64_t>(K)));
    ScratchArray<std::size_t> speakersAt(G);
    // Counts never exceed the cap, itself at most K.
    std::vector<std::size_t> histogram(K + 1, 0);
    bool counted = false;
    for (std::size_t g = 0; g < G; ++g) {
        if (!(speakerCount[g] > 0)) continue;
        const double mean = speakerSum[g] / static_cast<double>(speakerCount[g]);
        // Turns the mean total weight into a speaker count, rounding half to even: 1.5 gives 2 and
        // 2.5 gives 2, which are then clamped to [0, cap].
        const double rounded = std::isnan(mean) ? 0.0 : std::clamp(roundHalfEven(mean), 0.0, std::max(cap, 0.0));
        speakersAt[g] = static_cast<std::size_t>(rounded);
        ++histogram[speakersAt[g]];
        counted = true;
    }
    if (counted) {
        std::string text;
        // Builds text such as "0:120, 1:800" from count:frames pairs, leaving out counts that have
        // no frames.
        for (std::size_t value = 0; value <= K; ++value) {
            const std::size_t frames = histogram[value];
            if (frames == 0) continue;
            if (!text.empty()) text += ", ";
            text += std::to_string(value) + ":" + std::to_string(frames);
        }
        logger.debug("Speaker-count histogram " + text);
    }

    // Turns carry their speaker's centroid, but most short ones are merged or dropped:
    // the centroids are attached once the survivors are known.
    std::vector<std::string> names(K);
    // Names S1..SK by cluster index; these names later serve to find each surviving turn's
    // centroid again.
    for (std::size_t k = 0; k < K; ++k) names[k].assign("S").append(std::to_string(k + 1));
    std::vector<TimedSpeakerSegment> segments;
    const auto emit = [&](std::size_t cluster, double start, double end, const Accumulator& a) {
        // Quality is the mean activation over the turn's frames, and the end is kept within the
        // audio.
        segments.emplace_back(names[cluster], std::vector<float>{}, static_cast<float>(start), endWithin(end, audioEnd),
                              clampUnit(a.scoreSum / static_cast<double>(a.frameCount)));
    };

    // Open accumulators by cluster; closing walks clusters in index order.
    std::vector<Accumulator> open(K);
    std::vector<char> isOpen(K, 0), active(K, 0);
    std::vector<std::size_t> order(K);
    for (std::size_t g = 0; g < G; ++g) {
        const double S = fd * static_cast<double>(g);
        const double* a = activation.data() + g * K;
        const std::size_t picked = speakersAt[g];
        // Stable ranking by activation, highest first (insertion sort: K is small and
        // this runs once per frame, so no allocation).
        for (std::size_t i = 0; i < K; ++i) {
            std::size_t j = i;
            // Strict <, so equal activations keep lower cluster indices first. The order is
            // rebuilt from scratch each frame, so the previous frame's ranking has no effect.
            while (j > 0 && a[order[j - 1]] < a[i]) {
                order[j] = order[j - 1];
                --j;
            }
            order[j] = i;
        }
        std::fill(active.begin(), active.end(), 0);
        // The `picked` strongest clusters are active. When picked exceeds the number of clusters
        // with positive activation, zero-activation clusters fill the rest in index order.
        for (std::size_t i = 0; i < picked; ++i) active[order[i]] = 1;
        for (std::size_t cluster = 0; cluster < K; ++cluster) {
            // A turn stops at the start of the first frame where its cluster is not active.
            if (isOpen[cluster] && !active[cluster]) {
                emit(cluster, open[cluster].start, S, open[cluster]);
                isOpen[cluster] = 0;
            }
        }
        for (std::size_t i = 0; i < picked; ++i) {
            const std::size_t cluster = order[i];
            if (isOpen[cluster]) {
                // An open turn extends to the end of this frame and adds this frame's activation.
                open[cluster].end = S + fd;
                open[cluster].scoreSum += a[cluster];
                open[cluster].frameCount += 1;
            } else {
                open[cluster] = Accumulator{S, S + fd, a[cluster], 1};
                isOpen[cluster] = 1;
            }
        }
    }
    // Turns still open after the last grid frame end where their last active frame ends.
    for (std::size_t cluster = 0; cluster < K; ++cluster)
        if (isOpen[cluster]) emit(cluster, open[cluster].start, open[cluster].end, open[cluster]);

    // Same-speaker turns separated by no more than the larger of the two configured silences are
    // joined.
    const double gap = std::max(config.postProcessing.minGapDurationSeconds, config.segmentation.minDurationOff);
    std::vector<TimedSpeakerSegment> turns = sanitize(mergeSegments(std::move(segments), gap));
    for (TimedSpeakerSegment& turn : turns) {
        // Looks the centroid up by name. With no centroids, K is 1 and S1 finds none, so it keeps
        // an empty embedding.
        const auto k = static_cast<std::size_t>(std::find(names.begin(), names.end(), turn.speakerId) - names.begin());
        if (k < centroids.size()) turn.embedding.assign(centroids[k].begin(), centroids[k].end());
    }
    return turns;
}

// Sorts by start, then folds each segment into the last kept one when both share a speaker and the
// gap is at most gapThreshold; an overlap gives a negative gap and so merges whenever gapThreshold
// is not negative. Only the last kept segment is compared, so another speaker's segment starting
// between two pieces keeps them apart.
std::vector<TimedSpeakerSegment> OfflineReconstruction::mergeSegments(std::vector<TimedSpeakerSegment> segments,
                                                                      double gapThreshold) const {
    // A NaN time cannot be ordered; such a segment carries no usable turn.
    std::erase_if(segments, [](const TimedSpeakerSegment& s) {
        return std::isnan(s.startTimeSeconds) || std::isnan(s.endTimeSeconds);
    });
    if (segments.empty()) return {};
    sortByStart(segments);
    std::vector<TimedSpeakerSegment> out;
    out.reserve(segments.size());
    out.push_back(std::move(segments[0]));
    for (std::size_t i = 1; i < segments.size(); ++i) {
        TimedSpeakerSegment& current = out.back();
        TimedSpeakerSegment& next = segments[i];
        const double gap = static_cast<double>(next.startTimeSeconds) - static_cast<double>(current.endTimeSeconds);
        if (next.speakerId == current.speakerId && gap <= gapThreshold) {
            const double d1 = current.endTimeSeconds - current.startTimeSeconds;
            const double d2 = next.endTimeSeconds - next.startTimeSeconds;
            const double q1 = current.qualityScore, q2 = next.qualityScore;
            // Quality is weighted by duration: 2 s at 0.8 and 1 s at 0.5 give (1.6 + 0.5) / 3 =
            // 0.7. A zero total length falls back to the plain mean.
            current.qualityScore = d1 + d2 > 0 ? clampUnit((d1 * q1 + d2 * q2) / (d1 + d2)) : clampUnit((q1 + q2) / 2);
            // Takes the max, since the later-starting piece can end inside the current one.
            current.endTimeSeconds = std::max(current.endTimeSeconds, next.endTimeSeconds);
            current.id = host::UUID::random();  // a merged turn is a new value, not its first piece
        } else {
            out.push_back(std::move(next));
        }
    }
    return out;
}

// Drops NaN times, sorts by start, then drops segments shorter than the larger of the two
// configured minimums. The test is written as a negation so that a NaN length is dropped too;
// excludeOverlaps relies on the sort.
std::vector<TimedSpeakerSegment> OfflineReconstruction::sanitize(std::vector<TimedSpeakerSegment> segments) const {
    std::erase_if(segments, [](const TimedSpeakerSegment& s) {
        return std::isnan(s.startTimeSeconds) || std::isnan(s.endTimeSeconds);
    });
    sortByStart(segments);
    const float minimum = std::max(static_cast<float>(config.embedding.minSegmentDurationSeconds),
                                   static_cast<float>(config.segmentation.minDurationOn));
    std::erase_if(segments, [minimum](const TimedSpeakerSegment& s) {
        return !(s.endTimeSeconds - s.startTimeSeconds >= minimum);
    });
    if (config.postProcessing.exclusiveSegments) return excludeOverlaps(segments);
    return segments;
}

// Expects segments sorted by start. Each segment starts no earlier than the end of the last kept
// one, what remains must be at least minSegmentDurationSeconds long, and its quality is scaled by
// the share kept. For example, [2, 6] at 0.8 after a kept turn ending at 3 becomes [3, 6] at 0.8 *
// 3/4 = 0.6. A segment lying wholly inside the last kept one is dropped.
std::vector<TimedSpeakerSegment> OfflineReconstruction::excludeOverlaps(
    const std::vector<TimedSpeakerSegment>& segments) const {
    const auto minimum = static_cast<float>(config.embedding.minSegmentDurationSeconds);
    std::vector<TimedSpeakerSegment> out;
    for (const TimedSpeakerSegment& segment : segments) {
        const float start = out.empty() ? segment.startTimeSeconds
                                        : std::max(segment.startTimeSeconds, out.back().endTimeSeconds);
        const float end = segment.endTimeSeconds;
        if (end <= start || end - start < minimum) continue;
        const float length = end - segment.startTimeSeconds;
        const float kept = length > 0 ? (end - start) / length : 1.0f;
        const float quality = std::max(0.0f, std::min(1.0f, kept * segment.qualityScore));
        out.emplace_back(segment.speakerId, segment.embedding, start, end, quality);
    }
    return out;
}

// The first segment of each speaker fixes the embedding length; later ones of another length are
// skipped with a warning, and the rest are summed and divided by their count. For example, [1, 3]
// and [3, 5] for S1 give [2, 4]. The map orders ids as strings, so S10 comes before S2.
std::map<std::string, std::vector<float>> OfflineReconstruction::buildSpeakerDatabase(
    const std::vector<TimedSpeakerSegment>& segments) const {
    std::map<std::string, std::pair<std::vector<float>, std::size_t>> sums;
    for (const TimedSpeakerSegment& segment : segments) {
        auto [it, inserted] = sums.try_emplace(segment.speakerId, segment.embedding, 1);
        if (inserted) continue;
        auto& [sum, count] = it->second;
        if (segment.embedding.size() != sum.size()) {
            logger.warning("Speaker " + segment.speakerId + " has embeddings of unequal length; one left out");
            continue;
        }
        for (std::size_t i = 0; i < sum.size(); ++i) sum[i] += segment.embedding[i];
        ++count;
    }
    std::map<std::string, std::vector<float>> database;
    for (auto& [id, entry] : sums) {
        const float scale = 1.0f / static_cast<float>(entry.second);
        for (float& x : entry.first) x *= scale;
        database.emplace(id, std::move(entry.first));
    }
    return database;
}

}  // namespace sonavera
