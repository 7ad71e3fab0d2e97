/*
 * Estimates how far the microphone's echo lags the speaker track, for WebRTC AEC3 processing.
 * `estimateInitialAlignment` runs the echo detector over both files and hands its per-window
 * analysis to `makeInitialAlignmentEstimate`. That function keeps confident echo windows, drops
 * those far from the median delay, averages the rest weighted by confidence times absolute
 * correlation, and clamps the result. When the policy allows and at least two inliers remain, a
 * least-squares line of delay against time gives a drift rate and a correction. Otherwise drift is
 * reported from the earliest and latest inliers only.
 */
#include "KestovyRecordingCapture/WebRTCAEC3Alignment.hpp"

#include "KestovyRecordingCapture/MicCleanEchoDetector.hpp"

#include <algorithm>
#include <cmath>

namespace kestovy::webrtcaec3 {

namespace {

// Double-precision machine epsilon. It floors each weight so a window with zero confidence or
// correlation still counts, and it keeps the total weight positive.
constexpr double epsilon = 2.220446049250313e-16;

double weight(const RecordingMicCleanEchoAnalysisWindow& window) {
    return window.confidence * std::abs(window.correlation);
}

}  // namespace

// Sorts a copy; empty gives 0. {3,1,2} gives 2, and {4,1,3,2} gives (2+3)/2 = 2.5.
double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    if (values.size() % 2 == 1) return values[middle];
    return (values[middle - 1] + values[middle]) / 2;
}

// The delay change in ms is divided by 1000 and by the elapsed seconds, then scaled to ppm. 20 ms
// at t=0 and 21 ms at t=100 give 0.001/100·1e6 = 10 ppm. Fewer than two windows, no time span or a
// non-finite result give nothing.
std::optional<double> estimatedDriftPPM(std::span<const RecordingMicCleanEchoAnalysisWindow> windows) {
    if (windows.size() < 2) return std::nullopt;
    std::vector<RecordingMicCleanEchoAnalysisWindow> sorted(windows.begin(), windows.end());
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
        return a.startTimeSeconds < b.startTimeSeconds;
    });
    const double span = sorted.back().startTimeSeconds - sorted.front().startTimeSeconds;
    if (!(span > 0)) return std::nullopt;
    const double ppm =
        (sorted.back().estimatedDelayMilliseconds - sorted.front().estimatedDelayMilliseconds) / 1000 / span * 1e6;
    if (!std::isfinite(ppm)) return std::nullopt;
    return ppm;
}

std::optional<InitialAlignmentEstimate> makeInitialAlignmentEstimate(
    const WebRTCAEC3ProcessingPolicy& policy, std::span<const RecordingMicCleanEchoAnalysisWindow> windows) {
    std::vector<RecordingMicCleanEchoAnalysisWindow> candidates;
    for (const auto& window : windows) {
        const double delay = window.estimatedDelayMilliseconds;
        // A candidate must show echo, be usable for pass-through and have a finite, non-negative
        // delay, and must meet the confidence, correlation and reference-gain floors.
        if (window.hasEcho && window.usableForPassThrough && std::isfinite(delay) && delay >= 0 &&
            std::isfinite(window.confidence) && window.confidence >= policy.alignmentMinimumConfidence &&
            std::abs(window.correlation) >= policy.alignmentMinimumCorrelation &&
            std::abs(window.referenceGain) >= policy.alignmentMinimumReferenceGain) {
            candidates.push_back(window);
        }
    }
    if (candidates.empty()) return std::nullopt;

    std::vector<double> delays;
    for (const auto& window : candidates) delays.push_back(window.estimatedDelayMilliseconds);
    const double middle = median(delays);
    // A negative tolerance acts as 0, keeping only windows exactly at the median. Delays 10, 11,
    // 12, 40 have median 11.5, and a 5 ms tolerance drops 40.
    const double tolerance = std::max(policy.alignmentDelayToleranceMilliseconds, 0.0);
    std::vector<RecordingMicCleanEchoAnalysisWindow> inliers;
    for (const auto& window : candidates) {
        if (std::abs(window.estimatedDelayMilliseconds - middle) <= tolerance) inliers.push_back(window);
    }
    if (inliers.empty()) return std::nullopt;

    double weightedDelay = 0;
    double totalWeight = 0;
    double confidenceSum = 0;
    for (const auto& window : inliers) {
        const double w = std::max(weight(window), epsilon);
        weightedDelay += window.estimatedDelayMilliseconds * w;
        totalWeight += w;
        confidenceSum += window.confidence;
    }
    // Each weight is at least epsilon, so the total is positive here; the median is only a
    // fallback.
    const double delay = totalWeight > 0 ? weightedDelay / totalWeight : middle;

    InitialAlignmentEstimate estimate;
    // With a negative maximum, the estimate keeps its default delay. A NaN delay becomes 0, and
    // any other delay is clamped into [0, maximum].
    const double maximumDelay = policy.alignmentMaximumDelaySeconds * 1000;
    if (maximumDelay >= 0) estimate.estimatedDelayMilliseconds = std::isnan(delay) ? 0 : std::clamp(delay, 0.0, maximumDelay);
    // Rounded to whole milliseconds, half away from zero: 12.5 gives 13.
    estimate.streamDelayMilliseconds = static_cast<std::int64_t>(std::round(estimate.estimatedDelayMilliseconds));
    // The strictly greater test keeps the first of equally weighted windows.
    const RecordingMicCleanEchoAnalysisWindow* best = &inliers.front();
    for (const auto& window : inliers) {
        if (weight(window) > weight(*best)) best = &window;
    }
    estimate.referenceGain = best->referenceGain;
    estimate.correlation = best->correlation;
    estimate.meanConfidence = confidenceSum / static_cast<double>(inliers.size());
    // Counts every analysed window, not only the candidates.
    estimate.analysisWindowCount = static_cast<std::int64_t>(windows.size());
    estimate.inlierWindowCount = static_cast<std::int64_t>(inliers.size());

    // Drift fitting needs two inliers, the feature enabled, finite limits, and a positive maximum
    // drift and correction span.
    const bool driftAllowed = inliers.size() >= 2 && policy.alignmentDriftCorrectionEnabled &&
                              std::isfinite(policy.alignmentMinimumDriftPPM) &&
                              std::isfinite(policy.alignmentMaximumDriftPPM) && policy.alignmentMaximumDriftPPM > 0 &&
                              std::isfinite(policy.alignmentMaximumDriftCorrectionSeconds) &&
                              policy.alignmentMaximumDriftCorrectionSeconds > 0;
    if (driftAllowed) {
        double meanTime = 0;
        double meanDelay = 0;
        for (const auto& window : inliers) {
            meanTime += window.startTimeSeconds;
            meanDelay += window.estimatedDelayMilliseconds;
        }
        meanTime /= static_cast<double>(inliers.size());
        meanDelay /= static_cast<double>(inliers.size());
        double sxx = 0;
        double sxy = 0;
        for (const auto& window : inliers) {
            const double dt = window.startTimeSeconds - meanTime;
            sxx += dt * dt;
            sxy += dt * (window.estimatedDelayMilliseconds - meanDelay);
        }
        // The fit needs inliers at different start times; otherwise `sxx` stays about 0.
        if (sxx > epsilon) {
            const double slope = sxy / sxx;
            // A slope in ms per second times 1000 is ppm: 0.01 ms/s is 10 ppm.
            const double ppm = slope * 1000;
            // A negative minimum disables the lower bound, and the maximum always applies.
            const bool applies = std::isfinite(ppm) && std::abs(ppm) <= policy.alignmentMaximumDriftPPM &&
                                 (policy.alignmentMinimumDriftPPM < 0 || std::abs(ppm) >= policy.alignmentMinimumDriftPPM);
            if (applies) {
                estimate.driftPPM = ppm;
                // Passes the intercept at time 0, the slope in ms/s, the rounded stream delay and
                // the maximum correction in ms.
                estimate.driftCorrection = MicCleanAlignmentDriftCorrection{
                    meanDelay - slope * meanTime, slope, static_cast<double>(estimate.streamDelayMilliseconds),
                    policy.alignmentMaximumDriftCorrectionSeconds * 1000};
            }
        }
    }
    // Without a correction, the endpoint drift is still reported, unchecked against the policy's
    // limits.
    if (!estimate.driftCorrection) estimate.driftPPM = estimatedDriftPPM(inliers);
    return estimate;
}

std::optional<InitialAlignmentEstimate> estimateInitialAlignment(const WebRTCAEC3ProcessingPolicy& policy,
                                                                 const std::filesystem::path& speakerURL,
                                                                 const std::filesystem::path& microphoneURL) {
    // A disabled policy skips the analysis entirely.
    if (!policy.alignmentEnabled) return std::nullopt;
    const MicCleanEchoDetector detector(MicCleanEchoDetectionPolicy(
        policy.alignmentMaximumDelaySeconds, policy.alignmentAnalysisSampleRate, policy.alignmentAnalysisWindowSeconds,
        policy.alignmentMinimumCorrelation, policy.alignmentMinimumReferenceGain,
        policy.alignmentMinimumSpeakerActivityRMS, policy.alignmentMaximumAnalysisWindowCount, 0.75));
    const MicCleanEchoDetectionResult result = detector.analyze(speakerURL, microphoneURL, std::nullopt);
    // No per-window analysis from the detector means no estimate.
    if (!result.analysisMetadata) return std::nullopt;
    return makeInitialAlignmentEstimate(policy, result.analysisMetadata->windows);
}

}  // namespace kestovy::webrtcaec3
