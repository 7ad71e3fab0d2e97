/*
 * Decides whether to transcribe the microphone channel alongside the speaker (PC audio) channel,
 * and builds the Japanese notes that explain which channel was left out. microphoneSpeechDecision
 * tries three sources in turn. Stored level summaries give a quick verdict for a silent speaker or
 * a silent microphone. Next, a bucket-by-bucket activity comparison reads both files. Last, a
 * fallback uses only the channels' overall RMS and peak. Whether the mic-clean track was copied
 * from the raw microphone disables the concurrent-dominance credit in the comparison and decides
 * the fallback outright.
 */
#include "KestovyRecordingTranscribe/TranscriptionChannelSelector.hpp"

#include "Host/Text/NumberText.hpp"
#include "KestovyAudioIO/WaveformBuckets.hpp"
#include "KestovyCore/RecordingMicCleanProcessing.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace kestovy {
namespace {

using Reason = MicrophoneSpeechDecisionReason;
constexpr double infinity = std::numeric_limits<double>::infinity();

struct AudioActivityProfile {
    WaveformBucketsDocument document;
    double overallRMS = 0;
    bool isSampled = false;

    // Throws when the audio cannot be read.
    AudioActivityProfile(const TranscriptionAudioChannel& channel, const TranscriptionChannelSelectionPolicy& policy) {
        // Sampled when the duration is known and reaches the minimum. When the duration is
        // unknown, sampling happens only if the minimum is 0 or less.
        const bool sampled = channel.durationSeconds
                                 ? *channel.durationSeconds >= policy.sampledProfileMinimumDurationSeconds
                                 : policy.sampledProfileMinimumDurationSeconds <= 0;
        if (sampled) {
            document = WaveformArtifactWriter::makeSampledDocument(channel.audioURL, policy.sampledBucketDurationSeconds,
                                                                   policy.sampledStrideSeconds);
        } else {
            document = WaveformArtifactWriter::makeDocument(channel.audioURL, policy.activityBucketDurationSeconds,
                                                            std::nullopt);
        }
        isSampled = sampled;
        // The channel's own stored RMS, when present, overrides the value computed from the
        // buckets.
        overallRMS = channel.rms ? *channel.rms : overallRMSFrom(document.buckets);
    }

    // Frame-weighted RMS over all buckets. Example: (sumSquares 2, 100 frames) and (0, 100 frames)
    // give sqrt(2/200) = 0.1. With no frames the result is 0.
    static double overallRMSFrom(const std::vector<AmplitudeBucket>& buckets) {
        double squares = 0;
        double frames = 0;
        for (const AmplitudeBucket& bucket : buckets) {
            squares += bucket.sumSquares;
            frames += static_cast<double>(bucket.frameCount);
        }
        return frames > 0 ? std::sqrt(squares / frames) : 0;
    }

    // Loudest bucket RMS within ±radius of `index`, clipped to the ends of the track. A negative
    // radius looks at the bucket alone. Example: index 1 with radius 2 scans buckets 0 through 3.
    double neighborhoodRMS(std::size_t index, std::int64_t radius) const {
        const auto& buckets = document.buckets;
        if (buckets.empty()) return 0;
        const std::size_t k = radius < 0 ? 0 : static_cast<std::size_t>(radius);
        const std::size_t from = index > k ? index - k : 0;
        const std::size_t to = std::min(index + k, buckets.size() - 1);
        double best = 0;
        for (std::size_t i = from; i <= to; ++i) best = std::max(best, buckets[i].rms());
        return best;
    }
};

// Nearest-rank on sorted input. Example: with 11 values, q = 0.2 gives position 2, the
// third-smallest value.
double percentile(const std::vector<double>& sorted, double q) {
    if (sorted.empty()) return 0;
    const double position = std::round(std::clamp(q, 0.0, 1.0) * static_cast<double>(sorted.size() - 1));
    return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(position))];
}

// Three times the 20th-percentile RMS of the positive, finite buckets, clamped to [floor, cap];
// the floor wins when cap < floor. Example: a percentile of 0.004 gives 0.012.
double speechThreshold(const std::vector<AmplitudeBucket>& buckets, double floor, double cap) {
    std::vector<double> values;
    for (const AmplitudeBucket& bucket : buckets) {
        const double rms = bucket.rms();
        if (std::isfinite(rms) && rms > 0) values.push_back(rms);
    }
    if (values.empty()) return floor;
    std::sort(values.begin(), values.end());
    return std::max(floor, std::min(cap, 3 * percentile(values, 0.2)));
}

// Compares only the common prefix. Fewer than 3 pairs, or either side being all zero, gives 0, and
// pairs with non-finite values are skipped.
double cosineSimilarity(const std::vector<double>& a, const std::vector<double>& b) {
    const std::size_t n = std::min(a.size(), b.size());
    if (n < 3) return 0;
    double ab = 0;
    double aa = 0;
    double bb = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (!std::isfinite(a[i]) || !std::isfinite(b[i])) continue;
        ab += a[i] * b[i];
        aa += a[i] * a[i];
        bb += b[i] * b[i];
    }
    return aa > 0 && bb > 0 ? ab / std::sqrt(bb * aa) : 0;
}

// Population standard deviation divided by the mean. Example: 0.4, 0.5 and 0.6 give 0.0816 / 0.5 ≈
// 0.163. Too few ratios or a non-positive mean give infinity, so the bleed test fails.
double gainVariation(const std::vector<double>& ratios) {
    if (ratios.size() < 3) return infinity;
    double sum = 0;
    for (const double r : ratios) sum += r;
    const double mean = sum / static_cast<double>(ratios.size());
    if (!(mean > 0)) return infinity;
    double squares = 0;
    for (const double r : ratios) squares += (r - mean) * (r - mean);
    return std::sqrt(squares / static_cast<double>(ratios.size())) / mean;
}

struct MirrorMetrics {
    double micRMS = 0;
    double speakerRMS = 0;
    double micActiveDurationSeconds = 0;
    double concurrentMicDurationSeconds = 0;
    double micOnlyDurationSeconds = 0;
    std::vector<double> micEnvelopeRMSValues;
    std::vector<double> speakerEnvelopeRMSValues;
    std::vector<double> micToSpeakerGainRatios;

    // Every criterion must hold for bleed to be reported. Each one is written as a negated pass
    // condition, so a NaN makes it fail.
    bool detectsMirroredSpeakerBleed(const TranscriptionChannelSelectionPolicy& policy) const {
        if (!(micActiveDurationSeconds >= policy.bleedMinimumMicActiveSeconds)) return false;
        if (!(micOnlyDurationSeconds <= policy.bleedMaximumMicOnlySeconds)) return false;
        // With no active microphone time, this criterion passes only if the required ratio is 0 or
        // less.
        if (micActiveDurationSeconds > 0) {
            if (!(concurrentMicDurationSeconds / micActiveDurationSeconds >= policy.bleedMinimumConcurrentRatio)) {
                return false;
            }
        } else if (!(policy.bleedMinimumConcurrentRatio <= 0)) {
            return false;
        }
        // A zero speaker level passes the level-ratio test only when the allowed ratio is
        // infinite.
        if (speakerRMS > 0) {
            if (!(micRMS / speakerRMS <= policy.bleedMaximumLevelRatio)) return false;
        } else if (policy.bleedMaximumLevelRatio != infinity) {
            return false;
        }
        if (!(cosineSimilarity(micEnvelopeRMSValues, speakerEnvelopeRMSValues) >= policy.bleedMinimumEnvelopeSimilarity)) {
            return false;
        }
        return gainVariation(micToSpeakerGainRatios) <= policy.bleedMaximumGainVariation;
    }
};

std::optional<MicrophoneSpeechDecision> activityBasedMicrophoneDecision(
    const TranscriptionAudioChannel& microphone, const TranscriptionAudioChannel& speaker,
    bool allowsConcurrentMicrophoneDominance, const TranscriptionChannelSelectionPolicy& policy) {
    // If either profile cannot be built, nothing is returned and the caller falls back to the
    // overall levels.
    std::optional<AudioActivityProfile> mic;
    std::optional<AudioActivityProfile> spk;
    try {
        mic.emplace(microphone, policy);
        spk.emplace(speaker, policy);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (mic->document.buckets.empty() || spk->document.buckets.empty()) return std::nullopt;
    const double micRMS = microphone.rms.value_or(mic->overallRMS);
    const double speakerRMS = speaker.rms.value_or(spk->overallRMS);

    // The speaker counts as quiet when its overall RMS is below the silence level and every bucket
    // peak stays under three times that level.
    const bool speakerQuiet =
        spk->overallRMS < policy.speakerSilenceRMS &&
        std::all_of(spk->document.buckets.begin(), spk->document.buckets.end(),
                    [&](const AmplitudeBucket& b) { return b.peak < 3 * policy.speakerSilenceRMS; });
    if (speakerQuiet) {
        MicrophoneSpeechDecision decision;
        decision.keepsMicrophone = true;
        decision.reason = Reason::speakerNearlySilent;
        decision.microphoneRMS = micRMS;
        decision.speakerRMS = speakerRMS;
        return decision;
    }

    const double micThreshold =
        speechThreshold(mic->document.buckets, policy.microphoneSilenceRMS, policy.microphoneSpeechRMS);
    // The speaker's threshold cap is at least 0.03, whatever microphoneSpeechRMS is.
    const double speakerThreshold = speechThreshold(spk->document.buckets, policy.speakerSilenceRMS,
                                                    std::max(policy.microphoneSpeechRMS, 0.03));
    MirrorMetrics metrics;
    metrics.micRMS = micRMS;
    metrics.speakerRMS = speakerRMS;
    double independent = 0;
    // Only the buckets both tracks have are compared.
    const std::size_t n = std::min(mic->document.buckets.size(), spk->document.buckets.size());
    for (std::size_t i = 0; i < n; ++i) {
        const AmplitudeBucket& bucket = mic->document.buckets[i];
        const double r = bucket.rms();
        // The speaker's level is the loudest value in a neighbourhood, so a small timing offset
        // between the tracks still counts as concurrent.
        const double s = spk->neighborhoodRMS(i, policy.speakerNeighborhoodRadius);
        // Uses the bucket's real length when the sample rate is known, and the nominal bucket
        // duration otherwise.
        const double d = mic->document.sampleRate > 0
                             ? static_cast<double>(bucket.frameCount) / mic->document.sampleRate
                             : mic->document.bucketDurationSeconds;
        if (r < micThreshold) continue;
        metrics.micActiveDurationSeconds += d;
        if (s < speakerThreshold) {
            metrics.micOnlyDurationSeconds += d;
            independent += d;
            continue;
        }
        metrics.concurrentMicDurationSeconds += d;
        metrics.micEnvelopeRMSValues.push_back(r);
        metrics.speakerEnvelopeRMSValues.push_back(s);
        if (s > 0) metrics.micToSpeakerGainRatios.push_back(r / s);
        // Concurrent speech is credited only when the microphone is at least
        // microphoneDominanceRatio times the speaker. Example: with a ratio of 2, r = 0.06 and s =
        // 0.025 qualify.
        if (allowsConcurrentMicrophoneDominance && r >= s * policy.microphoneDominanceRatio) independent += d;
    }

    MicrophoneSpeechDecision decision;
    decision.microphoneRMS = micRMS;
    decision.speakerRMS = speakerRMS;
    // Detected bleed overrides any independent-speech time.
    if (metrics.detectsMirroredSpeakerBleed(policy)) {
        decision.keepsMicrophone = false;
        decision.reason = Reason::mirroredSpeakerBleed;
        decision.independentSpeechSeconds = metrics.micOnlyDurationSeconds;
        decision.concurrentRatio = metrics.micActiveDurationSeconds > 0
                                       ? metrics.concurrentMicDurationSeconds / metrics.micActiveDurationSeconds
                                       : 0.0;
        decision.envelopeSimilarity = cosineSimilarity(metrics.micEnvelopeRMSValues, metrics.speakerEnvelopeRMSValues);
        return decision;
    }
    decision.keepsMicrophone = independent >= policy.minimumSpeechSeconds;
    decision.reason = decision.keepsMicrophone ? Reason::microphoneHasIndependentSpeech
                                               : Reason::microphoneLacksIndependentSpeech;
    decision.independentSpeechSeconds = independent;
    return decision;
}

std::string rmsText(std::optional<double> decided, std::optional<double> stored) {
    // The decision's value is preferred over the channel's stored one. A missing or non-finite
    // value prints "-".
    const std::optional<double> value = decided ? decided : stored;
    if (!value || !std::isfinite(*value)) return "-";
    return host::Text::formatFixed(*value, 4);
}

}  // namespace

// When a processing record exists it alone decides. Only without one are the capture notes
// searched for the two literal phrases.
bool TranscriptionChannelSelector::micCleanWasCopiedFromRaw(const Recording& recording) {
    if (const auto& record = recording.artifacts.micCleanProcessing) {
        return record->status == RecordingMicCleanProcessingStatus::completed &&
               record->backend == MicCleanProcessingBackend::passThrough;
    }
    for (const std::string& note : recording.captureDiagnostics.notes) {
        if (note.find("Mic-clean WAV copied from raw microphone") != std::string::npos ||
            note.find("Mic-clean audio copied from raw microphone") != std::string::npos) {
            return true;
        }
    }
    return false;
}

MicrophoneSpeechDecision TranscriptionChannelSelector::microphoneSpeechDecision(
    const TranscriptionAudioChannel& microphone, const TranscriptionAudioChannel& speaker, const Recording& recording,
    const TranscriptionChannelSelectionPolicy& policy) {
    // The summary shortcut applies only when both channels carry level summaries.
    if (microphone.levelSummary && speaker.levelSummary) {
        const RecordingAudioLevelSummary& lm = *microphone.levelSummary;
        const RecordingAudioLevelSummary& ls = *speaker.levelSummary;
        // The speaker is audible if any one of the three level tests passes.
        const bool audible = ls.overallRMS >= policy.speakerSilenceRMS || ls.peak >= 3 * policy.speakerSilenceRMS ||
                             (ls.activeDurationSeconds >= policy.minimumSpeechSeconds &&
                              ls.activeRMS >= policy.speakerSilenceRMS);
        if (!audible) {
            MicrophoneSpeechDecision decision;
            decision.keepsMicrophone = true;
            decision.reason = Reason::speakerNearlySilent;
            decision.microphoneRMS = lm.overallRMS;
            decision.speakerRMS = ls.overallRMS;
            return decision;
        }
        // The microphone is dropped only when it is silent on all three counts. Otherwise the
        // decision moves on to the activity comparison.
        if (lm.overallRMS < policy.microphoneSilenceRMS && lm.peak < 3 * policy.microphoneSilenceRMS &&
            lm.activeDurationSeconds < policy.minimumSpeechSeconds) {
            MicrophoneSpeechDecision decision;
            decision.keepsMicrophone = false;
            decision.reason = Reason::microphoneLacksIndependentSpeech;
            decision.independentSpeechSeconds = lm.activeDurationSeconds;
            decision.microphoneRMS = lm.overallRMS;
            decision.speakerRMS = ls.overallRMS;
            return decision;
        }
    }
    const bool copiedFromRaw = micCleanWasCopiedFromRaw(recording);
    // Dominant concurrent speech is credited only when the mic-clean track was not a raw copy.
    if (auto decision = activityBasedMicrophoneDecision(microphone, speaker, !copiedFromRaw, policy)) return *decision;

    MicrophoneSpeechDecision decision;
    decision.microphoneRMS = microphone.rms;
    decision.speakerRMS = speaker.rms;
    // A missing speaker RMS counts as 0, so a missing RMS together with a missing or low peak is
    // treated as a nearly silent speaker.
    const double s = speaker.rms.value_or(0);
    if (s < policy.speakerSilenceRMS && (!speaker.peak || *speaker.peak < 3 * policy.speakerSilenceRMS)) {
        decision.keepsMicrophone = true;
        decision.reason = Reason::speakerNearlySilent;
    } else if (!microphone.rms || !speaker.rms || *speaker.rms <= 0) {
        decision.keepsMicrophone = true;
        decision.reason = Reason::levelsUnavailable;
    } else if (copiedFromRaw) {
        decision.keepsMicrophone = false;
        decision.reason = Reason::microphoneLacksIndependentSpeech;
    } else if (*microphone.rms < policy.microphoneSpeechRMS &&
               *microphone.rms / *speaker.rms < policy.microphoneDominanceRatio) {
        decision.keepsMicrophone = false;
        decision.reason = Reason::microphoneLacksIndependentSpeech;
    } else {
        decision.keepsMicrophone = true;
        decision.reason = Reason::microphoneLevelSufficient;
    }
    return decision;
}

// One fixed note with both RMS values inserted.
std::string TranscriptionChannelSelector::skipSpeakerNote(const TranscriptionAudioChannel& microphone,
                                                          const TranscriptionAudioChannel& speaker,
                                                          const MicrophoneSpeechDecision& decision) {
    return "文字起こし対象: マイクのみ。PC音声は無音に近いため除外しました（mic RMS " +
           rmsText(decision.microphoneRMS, microphone.rms) + ", speaker RMS " +
           rmsText(decision.speakerRMS, speaker.rms) + "）。";
}

// The wording follows whether the reason is mirrored bleed. It adds a remark when mic-clean was a
// raw copy and the independent speech seconds to one decimal. Overlap percent and similarity are
// added only when both are present; example: a ratio of 0.87 prints as 87%.
std::string TranscriptionChannelSelector::skipMicrophoneNote(const TranscriptionAudioChannel& microphone,
                                                             const TranscriptionAudioChannel& speaker,
                                                             const MicrophoneSpeechDecision& decision,
                                                             const Recording& recording) {
    std::string note = "文字起こし対象: PC音声のみ。マイク側は";
    note += decision.reason == Reason::mirroredSpeakerBleed ? "PC音声の回り込みと判定したため" : "独立した発話が少ないため";
    note += "除外しました";
    if (micCleanWasCopiedFromRaw(recording)) note += "（エコー補正マイクは未加工マイク相当）";
    if (decision.independentSpeechSeconds) {
        note += "、独立発話 " + host::Text::formatFixed(*decision.independentSpeechSeconds, 1) + " 秒";
    }
    if (decision.concurrentRatio && decision.envelopeSimilarity) {
        note += "、重なり " + host::Text::formatFixed(*decision.concurrentRatio * 100, 0) + "%、類似度 " +
                host::Text::formatFixed(*decision.envelopeSimilarity, 2);
    }
    note += "（mic RMS " + rmsText(decision.microphoneRMS, microphone.rms) + ", speaker RMS " +
            rmsText(decision.speakerRMS, speaker.rms) + "）。";
    return note;
}

}  // namespace kestovy
