/*
 * Decides whether the microphone track holds a delayed copy of the speaker track, and reads only a
 * few windows of audio to do so. analyze() opens both tracks and asks analysisWindows() for up to
 * policy.maximumAnalysisWindowCount start times: the track's start, middle and end, plus the
 * speaker's loudest block. It reads each window plus maxDelaySeconds from both tracks as mono and
 * passes them to analyzeSignals(), which resamples them to policy.analysisSampleRate and searches
 * over lags for the strongest correlation. makeDetectionResult() then reports one window: the
 * first with echo, else the strongest usable for pass-through, else the strongest of all. A silent
 * speaker can be judged from its level summary alone, without reading any audio.
 */
#include "KestovyRecordingCapture/MicCleanEchoDetector.hpp"

#include "KestovyAudioIO/AudioFloatReader.hpp"
#include "KestovyRecordingCapture/MicCleanArithmetic.hpp"
#include "KestovyRecordingCapture/MicCleanSignal.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

namespace kestovy {

namespace {

using micclean::frameCount;
using micclean::frameOffset;
using micclean::isUsable;

// A divisor floor for the confidence ratios. With a threshold of 0, any nonzero figure divides by
// this value and is then clamped to 1.
constexpr double epsilon = 2.220446049250313e-16;
// Serves as both the shortest allowed window and the least spacing between accepted window starts,
// so candidates less than a millisecond apart collapse into one.
constexpr double minimumWindowSeconds = 0.001;

// Fills only the window's placement, speaker level and pass-through flag; the echo fields keep
// their defaults. Every early exit of analyzeSignals returns this, and its full result starts from
// it.
RecordingMicCleanEchoAnalysisWindow emptyWindow(const MicCleanEchoDetector::AnalysisWindow& window, double rms,
                                                bool usable) {
    RecordingMicCleanEchoAnalysisWindow result;
    result.startTimeSeconds = window.startTimeSeconds;
    result.durationSeconds = window.durationSeconds;
    result.speakerActivityRMS = rms;
    result.usableForPassThrough = usable;
    return result;
}

// The block with the highest mean square from a level profile; absent without a bucket
// inside the limit.
std::optional<std::int64_t> loudestBlockFromProfile(const RecordingAudioLevelProfile& profile,
                                                     std::int64_t blockFrames, std::int64_t limit) {
    // A bucket may straddle block boundaries, so its frames are split across the blocks they cover
    // and weighted by frame count. The ordered map makes the later scan go by block index, and the
    // strict > keeps the lowest index on ties.
    std::map<std::int64_t, std::pair<double, std::int64_t>> blocks;  // index → (sum of squares, frames)
    for (const RecordingAudioLevelBucket& bucket : profile.buckets) {
        // Negative starts and counts are clamped to zero, and the end saturates and is then cut at
        // limit, so a bucket lying wholly past the limit adds nothing.
        std::int64_t start = std::max<std::int64_t>(bucket.startFrame, 0);
        const std::int64_t end =
            std::min(micclean::saturatingAdd(start, std::max<std::int64_t>(bucket.frameCount, 0)), limit);
        const double square = bucket.rms * bucket.rms;
        // Example: with blockFrames 100 and a bucket covering frames 150–320, the pieces are
        // 150–200 into block 1, 200–300 into block 2 and 300–320 into block 3.
        while (start < end) {
            const std::int64_t index = start / blockFrames;
            const std::int64_t blockEnd = micclean::saturatingAdd(micclean::saturatingMultiply(index, blockFrames), blockFrames);
            const std::int64_t pieceEnd = std::min(end, blockEnd);
            auto& block = blocks[index];
            block.first += square * static_cast<double>(pieceEnd - start);
            block.second += pieceEnd - start;
            start = pieceEnd;
        }
    }
    std::optional<std::int64_t> best;
    // Starting at -1 lets a block with mean square 0 still win. The result is absent only when no
    // bucket piece fell below the limit.
    double bestMeanSquare = -1;
    for (const auto& [index, block] : blocks) {
        const double meanSquare = block.second > 0 ? block.first / static_cast<double>(block.second) : 0;
        if (meanSquare > bestMeanSquare) {
            bestMeanSquare = meanSquare;
            best = index;
        }
    }
    return best;
}

// The earliest block with the highest RMS, by reading the track from its start.
std::optional<std::int64_t> loudestBlockByReading(const std::filesystem::path& url, std::int64_t blockFrames,
                                                  std::int64_t limit) {
    // A block may span chunk boundaries, so the running sum and frame count carry across chunks. A
    // block closes only when a frame of the next block arrives, or after the last chunk.
    std::optional<std::int64_t> best;
    double bestRMS = 0;
    std::int64_t currentBlock = 0;
    double sum = 0;
    std::int64_t frames = 0;
    auto finishBlock = [&] {
        if (frames == 0) return;
        const double rms = std::sqrt(sum / static_cast<double>(frames));
        // The !best test lets the first block win even at RMS 0, and the strict > keeps the
        // earliest of equally loud blocks.
        if (!best || rms > bestRMS) {
            best = currentBlock;
            bestRMS = rms;
        }
    };
    AudioFloatReader(url).forEachChunk(AudioFloatReader::defaultChunkFrames,
                                       [&](const AudioFloatBuffer& chunk, std::int64_t startFrame) {
        // Chunks at or past the limit add nothing, but the reader still walks the rest of the
        // file.
        if (startFrame >= limit) return;
        const std::vector<float> mono = chunk.monoFrames();
        // Trims the chunk that crosses the limit so that only frames below it count.
        const auto usable = static_cast<std::size_t>(
            std::min<std::int64_t>(static_cast<std::int64_t>(mono.size()), limit - startFrame));
        for (std::size_t i = 0; i < usable; ++i) {
            const std::int64_t block = (startFrame + static_cast<std::int64_t>(i)) / blockFrames;
            if (block != currentBlock) {
                finishBlock();
                currentBlock = block;
                sum = 0;
                frames = 0;
            }
            sum += static_cast<double>(mono[i]) * mono[i];
            ++frames;
        }
    });
    finishBlock();
    return best;
}

}  // namespace

// Counts as silent only when the summary has frames, no active duration, and both the larger RMS
// and the peak fall below minimumSpeakerActivityRMS. Example: threshold 0.001, overall 0.0002,
// active 0 and peak 0.0008 give this verdict; a peak of 0.002 sends the tracks to full analysis.
std::optional<MicCleanEchoDetectionResult> MicCleanEchoDetector::precomputedInsufficientSpeakerActivityResult(
    const std::optional<RecordingAudioLevelSummary>& speakerSummary) const {
    if (!speakerSummary) return std::nullopt;
    const RecordingAudioLevelSummary& summary = *speakerSummary;
    const double activity = policy.minimumSpeakerActivityRMS;
    const double level = std::max(std::abs(summary.overallRMS), std::abs(summary.activeRMS));
    if (!(summary.frameCount > 0 && summary.activeDurationSeconds <= 0 && level < activity &&
          std::abs(summary.peak) < activity)) {
        return std::nullopt;
    }
    RecordingMicCleanEchoAnalysisWindow window;
    // The single reported window starts at 0 and spans the policy window, shortened to a shorter
    // recording and never negative.
    window.durationSeconds = std::max(std::min(summary.durationSeconds, policy.analysisWindowSeconds), 0.0);
    window.speakerActivityRMS = level;
    RecordingMicCleanEchoAnalysisMetadata metadata;
    metadata.windows = {window};
    metadata.selectedWindowIndex = 0;
    metadata.decisionReason = RecordingMicCleanProcessingReasonCode::insufficientSpeakerActivity;
    // No echo, zero delay, gain and correlation, and no pass-through.
    return MicCleanEchoDetectionResult(false, 0, 0, 0, false, std::move(metadata));
}

std::vector<MicCleanEchoDetector::AnalysisWindow> MicCleanEchoDetector::analysisWindows(
    const std::filesystem::path& speakerURL, double speakerSampleRate, std::int64_t speakerFrameCount,
    double microphoneSampleRate, std::int64_t microphoneFrameCount,
    const std::optional<RecordingAudioLevelSummary>& speakerSummary) const {
    // The duration is the microphone's length, and it is NaN when the sample rate is not positive.
    // If that length is unusable, is not longer than the window, or at most one window is allowed,
    // the single window at 0 is returned.
    const double window = std::max(policy.analysisWindowSeconds, minimumWindowSeconds);
    const std::int64_t count = policy.maximumAnalysisWindowCount;
    const double duration = microphoneSampleRate > 0
                                ? static_cast<double>(microphoneFrameCount) / microphoneSampleRate
                                : std::numeric_limits<double>::quiet_NaN();
    if (!(isUsable(duration) && window < duration && count > 1)) return {{0, window}};

    // latest is the last start at which a whole window still fits. Example: a 60 s track with a 10
    // s window and a count of 4 gives candidates 0, 25 and 50, plus the loudest block's start
    // capped at 50.
    const double latest = std::max(duration - window, 0.0);
    std::vector<double> candidates;
    if (count == 2) {
        candidates = {0, latest};
    } else {
        candidates = {0, latest * 0.5, latest};
        if (count > 3 && isUsable(speakerSampleRate) && speakerFrameCount > 0) {
            const std::int64_t blockFrames = std::max<std::int64_t>(frameCount(window, speakerSampleRate), 1);
            // Blocks are searched only up to the end of a window starting at latest, in speaker
            // frames, and never beyond the speaker track.
            const std::int64_t limit = std::min(frameOffset(window + latest, speakerSampleRate), speakerFrameCount);
            std::optional<std::int64_t> block;
            // A non-empty level profile avoids a full read of the speaker file; without one, the
            // file is read once from its start.
            if (speakerSummary && speakerSummary->levelProfile && !speakerSummary->levelProfile->buckets.empty()) {
                block = loudestBlockFromProfile(*speakerSummary->levelProfile, blockFrames, limit);
            } else {
                block = loudestBlockByReading(speakerURL, blockFrames, limit);
            }
            if (block) {
                candidates.push_back(std::min(static_cast<double>(*block) * static_cast<double>(blockFrames) /
                                                  speakerSampleRate,
                                              latest));
            }
        }
    }

    std::vector<AnalysisWindow> windows;
    for (double candidate : candidates) {
        // Starts are clamped into the valid range. Example: a loudest block at frame 0 duplicates
        // the first candidate and is skipped. Collection stops once count windows are accepted.
        const double start = std::clamp(candidate, 0.0, latest);
        const bool tooClose = std::any_of(windows.begin(), windows.end(), [&](const AnalysisWindow& accepted) {
            return std::abs(accepted.startTimeSeconds - start) < minimumWindowSeconds;
        });
        if (tooClose) continue;
        windows.push_back({start, window});
        if (static_cast<std::int64_t>(windows.size()) >= count) break;
    }
    if (windows.empty()) windows.push_back({0, window});
    return windows;
}

RecordingMicCleanEchoAnalysisWindow MicCleanEchoDetector::analyzeSignals(const AnalysisWindow& window,
                                                                         std::span<const float> speaker,
                                                                         double speakerSampleRate,
                                                                         std::span<const float> microphone,
                                                                         double microphoneSampleRate) const {
    // With either signal empty, the window has zero activity and cannot support pass-through.
    if (speaker.empty() || microphone.empty()) return emptyWindow(window, 0, false);
    const double rate = policy.analysisSampleRate;

    // Example: at an analysis rate of 16000, a 10 s window and a 48000 Hz microphone span of
    // 240000 samples give a limit of 80000 and a wanted length of 160000, so 80000 is used. If
    // either rate is unusable, the raw sample count is the limit.
    double lengthLimit = static_cast<double>(microphone.size());
    if (isUsable(rate) && isUsable(microphoneSampleRate)) {
        lengthLimit = std::floor(rate * static_cast<double>(microphone.size()) / microphoneSampleRate);
    }
    const std::int64_t wanted = std::max<std::int64_t>(micclean::clampedInt64(std::trunc(rate * policy.analysisWindowSeconds)), 1);
    const std::int64_t length = std::min(wanted, micclean::clampedInt64(lengthLimit));
    // Fewer than three resampled samples leave no room for a lag search.
    if (length < 3) return emptyWindow(window, 0, false);

    const std::vector<float> x = micclean::resample(microphone, microphoneSampleRate, rate, length);
    const std::vector<float> y = micclean::resample(speaker, speakerSampleRate, rate, length);
    const double activity = micclean::rootMeanSquare(y);
    const double minimumActivity = policy.minimumSpeakerActivityRMS;
    // A negative threshold rejects only a NaN activity. Otherwise, a quiet speaker makes the
    // window unusable for pass-through.
    if ((minimumActivity >= 0 && activity < minimumActivity) || (minimumActivity < 0 && !(activity >= 0))) {
        return emptyWindow(window, activity, false);
    }

    // The largest lag is maxDelaySeconds in analysis samples, at most two below the shorter
    // signal. Example: 0.5 s at 16000 gives 8000. If no positive lag remains, the window is usable
    // but reports no echo.
    std::int64_t maximumLag = micclean::clampedInt64(std::trunc(policy.maxDelaySeconds * rate));
    const auto xCount = static_cast<std::int64_t>(x.size());
    const auto yCount = static_cast<std::int64_t>(y.size());
    const std::int64_t signalLength = std::min(xCount, yCount);
    if (maximumLag < 0 || std::min(maximumLag, signalLength - 2) <= 0) return emptyWindow(window, activity, true);
    maximumLag = std::min(maximumLag, signalLength - 2);

    double bestCorrelation = 0;
    double bestAbsolute = 0;
    double bestGain = 0;
    std::int64_t bestLag = 0;
    // Lags without energy are skipped. The strict > keeps the earliest lag of equal strength, and
    // the signed correlation is kept, so an inverted echo still counts.
    for (std::int64_t lag = 0; lag <= maximumLag; ++lag) {
        const micclean::LagSums sums = micclean::lagSums(x, y, lag, signalLength);
        if (!sums.hasEnergy()) continue;
        const double correlation = sums.correlation();
        if (std::abs(correlation) > bestAbsolute) {
            bestAbsolute = std::abs(correlation);
            bestCorrelation = correlation;
            // The gain is the cross sum over the speaker energy at the chosen lag.
            bestGain = sums.xy / sums.yy;
            bestLag = lag;
        }
    }

    RecordingMicCleanEchoAnalysisWindow result = emptyWindow(window, activity, true);
    const double minimumCorrelation = policy.minimumCorrelation;
    const double minimumGain = policy.minimumReferenceGain;
    // Echo needs both figures at or above their thresholds. Confidence is the weaker ratio to its
    // threshold, clamped to [0,1]. Example: correlation 0.3 against 0.6 gives 0.5 and gain 0.2
    // against 0.1 gives 2, so confidence is 0.5.
    result.hasEcho = std::abs(bestCorrelation) >= minimumCorrelation && std::abs(bestGain) >= minimumGain;
    result.confidence = std::clamp(std::min(std::abs(bestCorrelation) / std::max(minimumCorrelation, epsilon),
                                            std::abs(bestGain) / std::max(minimumGain, epsilon)),
                                   0.0, 1.0);
    // Example: lag 480 at 16000 Hz gives 30 ms.
    result.estimatedDelayMilliseconds = static_cast<double>(bestLag) / rate * 1000;
    result.referenceGain = bestGain;
    result.correlation = bestCorrelation;
    return result;
}

MicCleanEchoDetectionResult MicCleanEchoDetector::analyze(
    const std::filesystem::path& speakerURL, const std::filesystem::path& microphoneURL,
    const std::optional<RecordingAudioLevelSummary>& speakerSummary) const {
    // Both readers are opened once and reused for every window; their errors propagate out of
    // analyze().
    const AudioFloatReader speakerReader(speakerURL);
    const AudioFloatReader microphoneReader(microphoneURL);
    const AudioFloatDescriptor speakerDescriptor = speakerReader.descriptor();
    const AudioFloatDescriptor microphoneDescriptor = microphoneReader.descriptor();

    const std::vector<AnalysisWindow> windows =
        analysisWindows(speakerURL, speakerDescriptor.sampleRate, speakerDescriptor.frameCount,
                        microphoneDescriptor.sampleRate, microphoneDescriptor.frameCount, speakerSummary);
    std::vector<RecordingMicCleanEchoAnalysisWindow> analysed;
    analysed.reserve(windows.size());
    for (const AnalysisWindow& window : windows) {
        // Each read reaches maxDelaySeconds past the window, so lags up to the maximum delay still
        // have audio to compare.
        const double readSeconds = window.durationSeconds + policy.maxDelaySeconds;
        auto readMono = [&](const AudioFloatReader& reader, double rate) {
            return reader
                .readWindow(frameOffset(window.startTimeSeconds, rate), frameCount(readSeconds, rate))
                .monoFrames();
        };
        const std::vector<float> speaker = readMono(speakerReader, speakerDescriptor.sampleRate);
        const std::vector<float> microphone = readMono(microphoneReader, microphoneDescriptor.sampleRate);
        analysed.push_back(analyzeSignals(window, speaker, speakerDescriptor.sampleRate, microphone,
                                          microphoneDescriptor.sampleRate));
    }
    return makeDetectionResult(std::move(analysed));
}

MicCleanEchoDetectionResult MicCleanEchoDetector::makeDetectionResult(
    std::vector<RecordingMicCleanEchoAnalysisWindow> windows) {
    RecordingMicCleanEchoAnalysisMetadata metadata;
    // No windows means insufficient speaker activity, with no echo and no pass-through.
    if (windows.empty()) {
        metadata.decisionReason = RecordingMicCleanProcessingReasonCode::insufficientSpeakerActivity;
        return MicCleanEchoDetectionResult(false, 0, 0, 0, false, std::move(metadata));
    }
    // The first window with the largest absolute correlation among those that pass.
    auto strongest = [&](auto&& eligible) -> std::optional<std::size_t> {
        std::optional<std::size_t> best;
        for (std::size_t i = 0; i < windows.size(); ++i) {
            if (!eligible(windows[i])) continue;
            if (!best || std::abs(windows[i].correlation) > std::abs(windows[*best].correlation)) best = i;
        }
        return best;
    };

    std::size_t selected = 0;
    bool hasEcho = false;
    bool passThrough = false;
    // Echo takes precedence: the first window with echo in analysis order is chosen even when a
    // later one correlates more strongly, and decisionReason keeps its default.
    const auto echo = std::find_if(windows.begin(), windows.end(), [](const auto& window) { return window.hasEcho; });
    if (echo != windows.end()) {
        selected = static_cast<std::size_t>(echo - windows.begin());
        hasEcho = true;
    } else if (auto usable = strongest([](const auto& window) { return window.usableForPassThrough; })) {
        selected = *usable;
        passThrough = true;
        metadata.decisionReason = RecordingMicCleanProcessingReasonCode::noEchoDetected;
    } else {
        // windows is non-empty here, so strongest always finds a window.
        selected = *strongest([](const auto&) { return true; });
        metadata.decisionReason = RecordingMicCleanProcessingReasonCode::insufficientSpeakerActivity;
    }
    // Copied before the windows are moved into the metadata.
    const RecordingMicCleanEchoAnalysisWindow chosen = windows[selected];
    metadata.hasEcho = hasEcho;
    metadata.passThroughAllowed = passThrough;
    metadata.selectedWindowIndex = static_cast<std::int64_t>(selected);
    metadata.windows = std::move(windows);
    return MicCleanEchoDetectionResult(hasEcho, chosen.estimatedDelayMilliseconds, chosen.referenceGain,
                                       chosen.correlation, passThrough, std::move(metadata));
}

}  // namespace kestovy
