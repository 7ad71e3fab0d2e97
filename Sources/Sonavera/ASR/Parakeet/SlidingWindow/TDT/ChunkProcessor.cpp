// Chunk layout, energy measures for pause-aligned starts, the merge of overlapping
// chunks' tokens and the result of a chunk run.

#include "Sonavera/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.hpp"

#include "Host/Text/Text.hpp"
#include "Sonavera/ASR/Parakeet/SlidingWindow/TDT/AsrManager.hpp"
#include "Sonavera/ASR/Parakeet/TokenDeduplication/SequenceMatcher.hpp"
#include "Sonavera/Shared/ASRError.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace sonavera {

namespace {

constexpr std::int64_t frameSamples = 1280;
constexpr std::int64_t modelWindow = 240000;
// Seconds per frame, used to place frame timestamps on a seconds axis when merging.
constexpr double frameSeconds = 0.08;

// Rounds toward zero to a multiple of frameSamples, e.g. 2000 becomes 1280.
std::int64_t wholeFrames(std::int64_t samples) { return samples / frameSamples * frameSamples; }

// Seconds to samples at 16000 per second; NaN, zero and negative values give 0, and values too
// large for the cast saturate to the int64 maximum.
std::int64_t overlapSamples(double seconds) {
    const double samples = seconds * 16000.0;
    if (!(samples > 0)) return 0;
    if (samples >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(samples);
}

// An overlap token with its index in the full list and its span in seconds, so merges can splice
// the full lists by position.
struct IndexedToken {
    std::int64_t index;
    TokenRecord token;
    double start;
    double end;
};

}  // namespace

ChunkProcessor::ChunkProcessor(std::shared_ptr<const AudioSampleSource> sampleSource, std::int64_t totalSamples,
                               double overlapSeconds, std::int64_t melContextSamples,
                               std::int64_t noMelWarmupPrefixFrames)
    : sampleSource_(std::move(sampleSource)),
      totalSamples_(totalSamples),
      overlapSeconds_(overlapSeconds),
      melContextSamples_(melContextSamples),
      noMelWarmupPrefixFrames_(noMelWarmupPrefixFrames) {}

// Overlap is capped at half a chunk and the stride floored at one frame, both in whole frames. For
// example, chunk 238080 with 2 s overlap (32000) gives stride 206080.
std::int64_t ChunkProcessor::strideSamples(std::int64_t chunkSamples) const {
    const std::int64_t overlap = wholeFrames(std::min(chunkSamples / 2, overlapSamples(overlapSeconds_)));
    return wholeFrames(std::max(chunkSamples - overlap, frameSamples));
}

// The chunk fills the model window minus any mel context and 160 samples, rounded down to whole
// frames; with the default 1280 context that is 238080. A warm-up prefix applies only without mel
// context on v3.
ChunkLayout ChunkProcessor::chunkLayout(bool melChunkContext, std::optional<AsrModelVersion> modelVersion) const {
    ChunkLayout layout;
    layout.melContextSamples = melChunkContext ? melContextSamples_ : 0;
    layout.chunkSamples = wholeFrames(std::max(modelWindow - layout.melContextSamples - 160, frameSamples));
    layout.warmupPrefixSamples =
        (!melChunkContext && modelVersion == AsrModelVersion::v3) ? noMelWarmupPrefixFrames_ * frameSamples : 0;
    layout.strideSamples = strideSamples(layout.chunkSamples);
    return layout;
}

// Start 0 always comes first; a stride below one yields only that start, which keeps the loop from
// never advancing.
std::vector<ChunkStartDecision> ChunkProcessor::regularChunkStarts(std::int64_t strideSamples) const {
    std::vector<ChunkStartDecision> starts{{0, false}};
    if (strideSamples < 1) return starts;
    for (std::int64_t start = strideSamples; start < totalSamples_; start += strideSamples) starts.push_back({start, false});
    return starts;
}

// Mean of squared samples over [begin, end); an empty or reversed range gives 0. The buffer is
// zero-filled first, so any sample the copy leaves unwritten counts as silence.
float ChunkProcessor::meanEnergy(std::int64_t begin, std::int64_t end) const {
    if (end <= begin) return 0;
    std::vector<float> buffer(static_cast<std::size_t>(end - begin), 0.0f);
    sampleSource_->copySamples(buffer.data(), begin, end - begin);
    float sum = 0;
    for (float sample : buffer) sum += sample * sample;
    return sum / static_cast<float>(buffer.size());
}

float ChunkProcessor::boundaryEnergyScore(std::int64_t center, std::int64_t halfWindowSamples) const {
    // The window around center is clamped to [0, totalSamples_].
    return meanEnergy(std::max<std::int64_t>(center - halfWindowSamples, 0),
                      std::min(center + halfWindowSamples, totalSamples_));
}

bool ChunkProcessor::shouldUseWarmupPrefix(std::int64_t start) const {
    // Scans up to 3200 samples from start in 320-sample blocks. A block whose RMS is not below
    // 0.003 (NaN included), or reaching the end of input, asks for the prefix. Only ten quiet
    // blocks in a row decline it.
    std::int64_t offset = 0;
    while (true) {
        if (start + offset >= totalSamples_) return true;
        const std::int64_t length = std::min<std::int64_t>(320, totalSamples_ - (start + offset));
        const float rms = std::sqrt(meanEnergy(start + offset, start + offset + length));
        if (!(rms < 0.003f)) return true;
        offset += length;
        if (offset >= 3200) return false;
    }
}

std::vector<ChunkStartDecision> ChunkProcessor::silenceAlignedChunkStarts(std::int64_t chunkSamples,
                                                                          std::int64_t strideSamples,
                                                                          bool canUseWarmupPrefix) const {
    // Each start moves from its stride target to the quietest nearby frame boundary. Candidates
    // lie after the previous start and no later than the previous start plus one chunk minus 7680
    // samples, so consecutive chunks keep overlapping.
    std::vector<ChunkStartDecision> starts{{0, false}};
    if (strideSamples < 1) return starts;
    const std::int64_t total = totalSamples_;
    const std::int64_t lastFrame = (total - 1) / frameSamples;
    std::int64_t previous = 0;
    struct Search {
        std::vector<float> energies;
        std::int64_t best = -1;
        float bestEnergy = 0;
        // Upper median for even counts; called only after a search recorded at least one energy.
        float median() const {
            std::vector<float> sorted = energies;
            std::sort(sorted.begin(), sorted.end());
            return sorted[sorted.size() / 2];
        }
    };
    for (std::int64_t target = strideSamples; target < total; target += strideSamples) {
        const std::int64_t targetFrame = target / frameSamples;
        const std::int64_t earliest = previous + frameSamples;
        const std::int64_t latest = previous + chunkSamples - 7680;
        // The target is snapped to its frame and clamped into [earliest, latest]; when latest is
        // below earliest, latest wins.
        const std::int64_t fallback = std::min(latest, std::max(earliest, targetFrame * frameSamples));
        const auto search = [&](std::int64_t radius) {
            Search found;
            // Frame 0 is never a candidate, and frames outside (previous, latest] are skipped
            // without recording an energy.
            for (std::int64_t f = std::max<std::int64_t>(1, targetFrame - radius);
                 f <= std::min(targetFrame + radius, lastFrame); ++f) {
                const std::int64_t s = f * frameSamples;
                if (s <= previous || s > latest) continue;
                // Energy over the two frames on either side of the boundary.
                const float energy = meanEnergy(std::max<std::int64_t>(s - frameSamples, 0), std::min(s + frameSamples, total));
                found.energies.push_back(energy);
                if (found.best < 0 || energy < found.bestEnergy) {
                    found.best = s;
                    found.bestEnergy = energy;
                }
            }
            return found;
        };
        const auto accepted = [](const Search& found, float median, float share) {
            // With a positive median, the best must be at most share times it; when the
            // neighbourhood is all silent (median 0), only exactly zero energy passes.
            return median > 0 ? found.bestEnergy <= share * median : found.bestEnergy <= 0;
        };
        ChunkStartDecision decision{fallback, false};
        // A 50-frame radius is tried first with a strict 5% threshold. A 6-frame search with a 35%
        // threshold runs only if that fails, and if both fail the snapped target stands without
        // warm-up.
        const Search wide = search(50);
        bool decided = false;
        if (wide.best >= 0) {
            const float median = wide.median();
            if (accepted(wide, median, 0.05f)) {
                const std::int64_t s = wide.best;
                bool warmup = canUseWarmupPrefix && shouldUseWarmupPrefix(s);
                decision = {s, warmup};
                const std::int64_t probe = s + chunkSamples - 7680;
                // When a warm-up pause lands before the target, both the target and the end this
                // earlier start would reach are checked. If both are louder than 80% of the
                // median, the plain target is used instead.
                if (median > 0 && warmup && s < fallback && probe < total) {
                    const float e1 = boundaryEnergyScore(fallback, frameSamples);
                    const float e2 = boundaryEnergyScore(probe, frameSamples);
                    if (e1 > 0.8f * median && e2 > 0.8f * median) decision = {fallback, false};
                }
                decided = true;
            }
        }
        if (!decided) {
            const Search narrow = search(6);
            if (narrow.best >= 0 && accepted(narrow, narrow.median(), 0.35f)) decision = {narrow.best, false};
        }
        // Keeps starts strictly increasing: a start not past the previous one advances one stride,
        // capped at total.
        if (decision.start <= previous) decision.start = std::min(previous + strideSamples, total);
        starts.push_back(decision);
        previous = decision.start;
    }
    return starts;
}

std::vector<TokenRecord> ChunkProcessor::mergeChunks(const std::vector<TokenRecord>& left,
                                                     const std::vector<TokenRecord>& right) const {
    // An empty side returns the other unchanged.
    if (left.empty()) return right;
    if (right.empty()) return left;
    const double window = overlapSeconds_;
    const double tolerance = window * 0.5;
    // Timestamps are frames, and each token is taken to span one frame.
    const auto startOf = [](const TokenRecord& t) { return static_cast<double>(t.timestamp) * frameSeconds; };
    const double leftEnd = startOf(left.back()) + frameSeconds;
    const double rightStart = startOf(right.front());
    // No time overlap means plain concatenation.
    if (leftEnd <= rightStart) {
        std::vector<TokenRecord> joined = left;
        joined.insert(joined.end(), right.begin(), right.end());
        return joined;
    }
    std::vector<IndexedToken> overlapLeft;
    std::vector<IndexedToken> overlapRight;
    for (std::size_t i = 0; i < left.size(); ++i) {
        const double start = startOf(left[i]);
        // Each overlap set reaches one overlapSeconds_ beyond the shared span into its own list.
        if (start + frameSeconds > rightStart - window) {
            overlapLeft.push_back({static_cast<std::int64_t>(i), left[i], start, start + frameSeconds});
        }
    }
    for (std::size_t i = 0; i < right.size(); ++i) {
        const double start = startOf(right[i]);
        if (start < leftEnd + window) overlapRight.push_back({static_cast<std::int64_t>(i), right[i], start, start + frameSeconds});
    }
    // Fallback: left tokens before the midpoint of the shared span, then right tokens from it on.
    const auto midpointCut = [&] {
        const double middle = (leftEnd + rightStart) / 2;
        std::vector<TokenRecord> merged;
        for (const auto& t : left) {
            if (startOf(t) < middle) merged.push_back(t);
        }
        for (const auto& t : right) {
            if (startOf(t) >= middle) merged.push_back(t);
        }
        return merged;
    };
    // Fewer than two overlap tokens on either side is too little to align.
    if (overlapLeft.size() < 2 || overlapRight.size() < 2) return midpointCut();
    // A match needs the same id and starts closer than half the overlap window.
    const auto matches = [tolerance](const IndexedToken& a, const IndexedToken& b) {
        return a.token.token == b.token.token && std::abs(a.start - b.start) < tolerance;
    };
    // Splices by aligned pairs. It takes the full left list before the first match, then each
    // matched left token. Between matches it keeps whichever side has more tokens in the gap, and
    // after the last match the rest of the right list. An empty pair list yields an empty result.
    const auto mergeUsing = [&](const std::vector<std::pair<std::size_t, std::size_t>>& pairs) {
        std::vector<std::int64_t> a;
        std::vector<std::int64_t> b;
        for (const auto& [l, r] : pairs) {
            a.push_back(overlapLeft[l].index);
            b.push_back(overlapRight[r].index);
        }
        std::vector<TokenRecord> merged;
        if (a.empty()) return merged;
        merged.insert(merged.end(), left.begin(), left.begin() + a.front());
        for (std::size_t k = 0; k < a.size(); ++k) {
            merged.push_back(left[static_cast<std::size_t>(a[k])]);
            if (k + 1 < a.size()) {
                const std::int64_t leftGap = std::max<std::int64_t>(a[k + 1] - a[k] - 1, 0);
                const std::int64_t rightGap = std::max<std::int64_t>(b[k + 1] - b[k] - 1, 0);
                if (rightGap > leftGap) {
                    merged.insert(merged.end(), right.begin() + b[k] + 1, right.begin() + b[k] + 1 + rightGap);
                } else {
                    merged.insert(merged.end(), left.begin() + a[k] + 1, left.begin() + a[k] + 1 + leftGap);
                }
            }
        }
        if (b.back() + 1 < static_cast<std::int64_t>(right.size())) {
            merged.insert(merged.end(), right.begin() + b.back() + 1, right.end());
        }
        return merged;
    };
    // The longest run of consecutive matches, trying every starting pair; on ties the first one
    // found wins.
    std::vector<std::pair<std::size_t, std::size_t>> best;
    for (std::size_t i = 0; i < overlapLeft.size(); ++i) {
        for (std::size_t j = 0; j < overlapRight.size(); ++j) {
            if (!matches(overlapLeft[i], overlapRight[j])) continue;
            std::vector<std::pair<std::size_t, std::size_t>> run;
            for (std::size_t k = 0; i + k < overlapLeft.size() && j + k < overlapRight.size() &&
                                    matches(overlapLeft[i + k], overlapRight[j + k]);
                 ++k) {
                run.emplace_back(i + k, j + k);
            }
            if (run.size() > best.size()) best = std::move(run);
        }
    }
    // A run must cover half the left overlap tokens, or one when there are fewer than four.
    // Otherwise a common-subsequence alignment is used, and when nothing matches the midpoint cut
    // applies.
    const std::size_t required = overlapLeft.size() < 4 ? 1 : overlapLeft.size() / 2;
    if (best.size() >= required) return mergeUsing(best);
    const auto aligned = SequenceMatcher::findLongestCommonSubsequence(std::span<const IndexedToken>(overlapLeft),
                                                                       std::span<const IndexedToken>(overlapRight), matches);
    if (aligned.empty()) return midpointCut();
    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    // Only each aligned entry's start indices become splice points.
    for (const auto& m : aligned) pairs.emplace_back(m.leftStartIndex, m.rightStartIndex);
    return mergeUsing(pairs);
}

std::vector<TokenRecord> ChunkProcessor::mergeRun(const std::vector<std::optional<std::vector<TokenRecord>>>& lists) const {
    std::vector<TokenRecord> merged;
    bool first = true;
    for (const auto& list : lists) {
        if (!list) continue;
        // The first present list seeds the result, and absent entries are skipped.
        merged = first ? *list : mergeChunks(merged, *list);
        first = false;
    }
    if (merged.size() > 1) {
        // A stable sort keeps merge order among tokens with equal timestamps.
        std::stable_sort(merged.begin(), merged.end(),
                         [](const TokenRecord& a, const TokenRecord& b) { return a.timestamp < b.timestamp; });
    }
    return merged;
}

ASRResult ChunkProcessor::buildResult(AsrManager& manager, const std::vector<TokenRecord>& merged,
                                      Clock::time_point startTime) const {
    // Processing time is taken before text conversion and timing work, so it excludes them.
    const double processingTime = std::chrono::duration<double>(Clock::now() - startTime).count();
    std::vector<std::int64_t> ids;
    std::vector<std::int64_t> timestamps;
    std::vector<float> confidences;
    std::vector<std::int64_t> durations;
    for (const auto& t : merged) {
        ids.push_back(t.token);
        timestamps.push_back(t.timestamp);
        confidences.push_back(t.confidence);
        durations.push_back(t.duration);
    }
    ASRResult result;
    result.text = manager.convertTokensToText(ids);
    result.tokenTimings =
        manager.createTokenTimings(ids, timestamps, confidences, durations,
                                   static_cast<double>(totalSamples_) / static_cast<double>(manager.config().sampleRate));
    result.confidence = manager.calculateConfidence(static_cast<std::int64_t>(ids.size()),
                                                    host::Text::trimmingWhitespaceAndNewlines(result.text).empty(),
                                                    confidences);
    result.duration = static_cast<double>(totalSamples_) / static_cast<double>(manager.config().sampleRate);
    result.processingTime = processingTime;
    return result;
}

std::vector<TokenRecord> tokenRecords(const TdtHypothesis& h, std::int64_t encoderSequenceLength) {
    std::vector<TokenRecord> records;
    // Empty ids or zero encoder length give no records before any alignment check.
    if (h.ySequence.empty() || encoderSequenceLength == 0) return records;
    if (h.timestamps.size() != h.ySequence.size() || h.tokenConfidences.size() != h.ySequence.size()) {
        throw ASRError::processingFailed("Token, timestamp, and confidence arrays are misaligned");
    }
    // Durations are optional: a length mismatch makes every duration 0 instead of throwing.
    const bool durations = h.tokenDurations.size() == h.ySequence.size();
    records.reserve(h.ySequence.size());
    for (std::size_t i = 0; i < h.ySequence.size(); ++i) {
        records.push_back({h.ySequence[i], h.timestamps[i], h.tokenConfidences[i], durations ? h.tokenDurations[i] : 0});
    }
    return records;
}

}  // namespace sonavera
