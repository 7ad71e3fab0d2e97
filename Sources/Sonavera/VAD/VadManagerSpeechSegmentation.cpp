// Batch speech segmentation: hysteresis over chunk probabilities, short runs dropped,
// over-long runs split at the best remembered silence, padding around every range.

#include "Sonavera/VAD/VadManager.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace sonavera {

namespace {

constexpr std::int64_t int64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t int64Min = std::numeric_limits<std::int64_t>::min();

// Settings may be assigned any value after construction, so every sum saturates.
std::int64_t add(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) {
        return b > 0 ? int64Max : int64Min;
    }
    return sum;
}

// Overflow saturates toward the direction of −b. subtract(int64Min, 1) gives int64Min.
std::int64_t subtract(std::int64_t a, std::int64_t b) {
    std::int64_t difference = 0;
    if (__builtin_sub_overflow(a, b, &difference)) {
        return b < 0 ? int64Max : int64Min;
    }
    return difference;
}

std::int64_t samples(double seconds) { return vadSecondsToSamples(seconds, VadManager::sampleRate); }

// A quiet stretch inside an open run: its start sample, its length in samples, and the lowest
// probability seen in it. A split uses it when a run grows too long.
struct CandidateSilence {
    std::int64_t start;
    std::int64_t duration;
    float minProbability;
};

// The largest duration (earliest on a tie) among candidates passing `qualifies`.
template <class Predicate>
const CandidateSilence* longest(const std::vector<CandidateSilence>& candidates, Predicate qualifies) {
    const CandidateSilence* best = nullptr;
    for (const auto& candidate : candidates) {
        if (qualifies(candidate) && (!best || candidate.duration > best->duration)) {
            best = &candidate;
        }
    }
    return best;
}

}  // namespace

std::vector<VadManager::SampleRange> VadManager::speechRanges(std::span<const float> probabilities,
                                                              std::int64_t totalSamples, float speechThreshold,
                                                              const VadSegmentationConfig& config) {
    std::vector<SampleRange> ranges;
    if (probabilities.empty()) {
        return ranges;
    }
    // With no explicit release threshold, it is the speech threshold minus the offset, floored at
    // 0.01. For example, 0.5 − 0.15 = 0.35.
    const float releaseThreshold = config.negativeThreshold
                                       ? *config.negativeThreshold
                                       : std::max(speechThreshold - config.negativeThresholdOffset, 0.01f);
    const std::int64_t minSpeech = samples(config.minSpeechDuration);
    const std::int64_t minSilence = samples(config.minSilenceDuration);
    const std::int64_t padding = samples(config.speechPadding);
    const std::int64_t candidateMinimum = samples(config.minSilenceAtMaxSpeech);
    // This is false only for +infinity, which turns splitting off. Any finite value or −infinity
    // enables it.
    const bool limited = !std::isinf(config.maxSpeechDuration) || config.maxSpeechDuration < 0;
    // The maximum is cut by one chunk and by padding on both sides, so a padded range stays within
    // the configured length. For 30 s and 0.1 s padding: 480,000 − 4,096 − 3,200 = 472,704
    // samples, floored at 0.
    const std::int64_t maxSpeech =
        std::max<std::int64_t>(0, subtract(subtract(samples(config.maxSpeechDuration), chunkSize),
                                           add(padding, padding)));
    const std::int64_t total = totalSamples;

    bool open = false;
    std::int64_t runStart = 0;
    // tempEnd marks the start of the current quiet stretch inside an open run; silenceMinimum is
    // the lowest probability within it.
    std::optional<std::int64_t> tempEnd;
    std::optional<float> silenceMinimum;
    std::vector<CandidateSilence> candidates;

    // Drops ranges shorter than minSpeech and clamps the end to the audio's length.
    const auto keep = [&](std::int64_t start, std::int64_t end) {
        if (start < end && subtract(end, start) >= minSpeech) {
            ranges.push_back({start, std::min(end, total)});
        }
    };
    const auto closeAt = [&](std::int64_t end) {
        keep(runStart, end);
        open = false;
        tempEnd.reset();
        silenceMinimum.reset();
        candidates.clear();
    };
    // The release check: a quiet chunk starts or extends a silence, which closes the
    // run once it lasts the minimum silence.
    // NaN counts as not quiet, so it neither opens nor closes a run.
    const auto release = [&](std::int64_t position, float p) {
        if (!(p < releaseThreshold)) {
            return;
        }
        if (!tempEnd) {
            tempEnd = position;
        }
        silenceMinimum = silenceMinimum ? std::min(*silenceMinimum, p) : p;
        // Compares chunk starts, so one quiet chunk alone closes a run only when minSilence ≤ 0.
        // With 1,600 samples, quiet chunks at 8,192 and 12,288 close the run at 8,192.
        if (subtract(position, *tempEnd) >= minSilence) {
            closeAt(*tempEnd);
        }
    };

    for (std::size_t i = 0; i < probabilities.size(); ++i) {
        const std::int64_t position = static_cast<std::int64_t>(i) * chunkSize;
        const float p = probabilities[i];
        // A speech chunk ends any pending silence. The silence is remembered as a split candidate
        // only if it was longer than minSilenceAtMaxSpeech.
        if (p >= speechThreshold) {
            if (tempEnd && subtract(position, *tempEnd) > candidateMinimum) {
                candidates.push_back({*tempEnd, subtract(position, *tempEnd), silenceMinimum.value_or(1.0f)});
            }
            tempEnd.reset();
            silenceMinimum.reset();
            if (!open) {
                open = true;
                runStart = position;
                // The opening chunk skips the length check and the release check.
                continue;
            }
        } else if (!open) {
            continue;
        }

        // While the run is within the maximum, the chunk only goes through the normal release
        // check.
        if (!(limited && subtract(position, runStart) > maxSpeech)) {
            release(position, p);
            continue;
        }

        // Split at the best remembered silence, or here when none was remembered.
        const CandidateSilence* chosen = longest(candidates, [&](const CandidateSilence& candidate) {
            return candidate.minProbability <= config.silenceThresholdForSplit;
        });
        if (!chosen && !candidates.empty()) {
            chosen = config.useMaxPossibleSilenceAtMaxSpeech
                         ? longest(candidates, [](const CandidateSilence&) { return true; })
                         : &candidates.back();
        }
        // The run is cut where the silence began and resumes where it ended. With no candidate,
        // both points are the current chunk.
        const std::int64_t cut = chosen ? chosen->start : position;
        const std::int64_t resume = chosen ? add(chosen->start, chosen->duration) : position;
        keep(runStart, cut);
        candidates.clear();
        // The run is closed outright; the next speech chunk reopens it.
        if (resume >= position) {  // no silence, or the speech resumed only now
            open = false;
            tempEnd.reset();
            silenceMinimum.reset();
            continue;
        }
        runStart = resume;
        // After a split, a quiet current chunk starts a new silence at this position.
        if (!(p < releaseThreshold)) {
            tempEnd.reset();
            silenceMinimum.reset();
        } else {
            tempEnd = position;
            silenceMinimum = p;
            if (minSilence <= 0) {
                closeAt(position);
            }
        }
    }
    // A run still open at the end closes at the audio's length, provided it is long enough.
    if (open && runStart < total && subtract(total, runStart) >= minSpeech) {
        ranges.push_back({runStart, total});
    }

    // Padding: each gap is measured before either side of it is padded.
    for (std::size_t k = 0; k < ranges.size(); ++k) {
        if (k == 0) {
            ranges[k].start = std::max<std::int64_t>(subtract(ranges[k].start, padding), 0);
        }
        if (k + 1 < ranges.size()) {
            const std::int64_t gap = subtract(ranges[k + 1].start, ranges[k].end);
            const std::int64_t shift = gap < add(padding, padding) ? gap / 2 : padding;
            ranges[k].end = std::min(add(ranges[k].end, shift), total);
            ranges[k + 1].start = std::max<std::int64_t>(subtract(ranges[k + 1].start, shift), 0);
        } else {
            ranges[k].end = std::min(add(ranges[k].end, padding), total);
        }
    }
    // The final pass clamps every range to [0, total] and drops any range left empty.
    std::vector<SampleRange> clamped;
    clamped.reserve(ranges.size());
    for (const auto& range : ranges) {
        const std::int64_t start = std::max<std::int64_t>(std::min(range.start, total), 0);
        const std::int64_t end = std::max(std::min(range.end, total), start);
        if (start < end) {
            clamped.push_back({start, end});
        }
    }
    return clamped;
}

std::vector<VadSegment> VadManager::segmentSpeech(std::span<const VadResult> results, std::int64_t totalSamples,
                                                  const VadSegmentationConfig& config) const {
    std::vector<VadSegment> segments;
    // Returns nothing when there are no results or no samples.
    if (results.empty() || totalSamples < 1) {
        return segments;
    }
    std::vector<float> probabilities;
    probabilities.reserve(results.size());
    for (const auto& result : results) {
        probabilities.push_back(result.probability);
    }
    // The segmentation config may override the detector's default threshold.
    const float speechThreshold = config.effectiveSpeechThreshold(config_.defaultThreshold);
    const auto ranges = speechRanges(probabilities, totalSamples, speechThreshold, config);
    segments.reserve(ranges.size());
    for (const auto& range : ranges) {
        // Ranges are clamped again before conversion to seconds at 16 kHz.
        const std::int64_t start = std::min(std::max<std::int64_t>(range.start, 0), totalSamples);
        const std::int64_t end = std::max(std::min(range.end, totalSamples), start);
        segments.push_back({static_cast<double>(start) / sampleRate, static_cast<double>(end) / sampleRate});
    }
    return segments;
}

std::vector<VadSegment> VadManager::segmentSpeech(std::span<const float> samples,
                                                  const VadSegmentationConfig& config) {
    // The probabilities come from a fresh state, independent of any stream.
    const auto results = processAudioSamples(samples);
    return segmentSpeech(results, static_cast<std::int64_t>(samples.size()), config);
}

std::vector<std::vector<float>> VadManager::segmentSpeechAudio(std::span<const float> samples,
                                                               const VadSegmentationConfig& config) {
    const auto results = processAudioSamples(samples);
    const auto count = static_cast<std::int64_t>(samples.size());
    std::vector<std::vector<float>> pieces;
    for (const auto& segment : segmentSpeech(results, count, config)) {
        // Bounds come back from seconds, so a bound may truncate one sample short.
        const std::int64_t start = std::clamp<std::int64_t>(segment.startSample(sampleRate), 0, count);
        const std::int64_t end = std::clamp<std::int64_t>(segment.endSample(sampleRate), start, count);
        pieces.emplace_back(samples.begin() + start, samples.begin() + end);
    }
    return pieces;
}

}  // namespace sonavera
