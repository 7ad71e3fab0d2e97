/*
 * Accumulates level statistics over streamed interleaved float audio in one pass. Each frame is
 * reduced to the mean of its channels' squared magnitudes and its largest magnitude. These feed
 * the overall totals, an active subset at or above an RMS floor, a 101-bin peak histogram and,
 * when profiling, fixed-length time buckets. makeSummary derives RMS, durations, a percentile peak
 * and the profile from these totals without changing them. The bucket being filled lives in the
 * profileBucket* fields and is closed by openBucket.
 */
#include "KestovyAudioIO/RecordingAudioLevelAccumulator.hpp"

#include "KestovyAudioIO/FrameCount.hpp"

#include <algorithm>
#include <cmath>

namespace kestovy {

namespace {
constexpr std::size_t initialProfileBucketCapacity = 4096;
}  // namespace

RecordingAudioLevelAccumulator::RecordingAudioLevelAccumulator(double sampleRate, std::int64_t channelCount,
                                                               double activeRMSFloor,
                                                               double profileBucketDurationSeconds)
    : sampleRate_(sampleRate),
      channelCount_(channelCount),
      activeRMSFloor_(activeRMSFloor),
      profileBucketDurationSeconds_(profileBucketDurationSeconds) {
    // A profile needs both a positive bucket duration and a positive rate; otherwise
    // profileBucketLength_ stays 0 and appends skip all bucket work.
    if (profileBucketDurationSeconds_ > 0 && sampleRate_ > 0) {
        profileBucketLength_ = frameCountForDuration(sampleRate_, profileBucketDurationSeconds_);
        // Room for a little over an hour of one-second buckets up front, so a writer's
        // appends do not allocate during an ordinary meeting.
        profileBuckets_.reserve(initialProfileBucketCapacity);
    }
}

void RecordingAudioLevelAccumulator::appendInterleavedFloat32(std::span<const float> samples) {
    const auto count = static_cast<std::int64_t>(samples.size());
    // The whole buffer is rejected when the rate is not positive (NaN included), there are no
    // channels, it is empty, or it ends mid-frame. For example, 7 stereo samples are dropped
    // entirely.
    if (!(sampleRate_ > 0) || channelCount_ < 1 || count < channelCount_ || count % channelCount_ != 0) {
        return;
    }
    const auto channels = static_cast<std::size_t>(channelCount_);
    const auto divisor = static_cast<double>(channelCount_);
    const bool profiling = profileBucketLength_ > 0;

    // The running totals live in locals during the loop so the histogram's stores do
    // not force them back to memory on every frame.
    std::int64_t frameCount = frameCount_;
    double sumSquares = sumSquares_;
    double peak = peak_;
    std::int64_t activeFrameCount = activeFrameCount_;
    double activeSumSquares = activeSumSquares_;
    std::int64_t bucketFrameCount = profileBucketFrameCount_;
    double bucketSumSquares = profileBucketSumSquares_;
    double bucketPeak = profileBucketPeak_;

    for (std::size_t offset = 0; offset < samples.size(); offset += channels) {
        double frameSum = 0;
        double framePeak = 0;
        for (std::size_t c = 0; c < channels; ++c) {
            const float sample = samples[offset + c];
            // Non-finite samples count as silence and magnitudes clip at 1. For the stereo frame
            // (0.5, -1.5) the squares are 0.25 and 1.0, so meanSquare is 0.625 and framePeak is
            // 1.0.
            const double magnitude =
                std::isfinite(sample) ? std::min(static_cast<double>(std::fabs(sample)), 1.0) : 0.0;
            frameSum += magnitude * magnitude;
            framePeak = std::max(framePeak, magnitude);
        }
        const double meanSquare = frameSum / divisor;

        sumSquares += meanSquare;
        peak = std::max(peak, framePeak);

        if (profiling) {
            if (bucketFrameCount == 0) {
                // frameCount is still this frame's index, so the start is absolute.
                profileBucketStartFrame_ = frameCount;
            }
            bucketSumSquares += meanSquare;
            bucketPeak = std::max(bucketPeak, framePeak);
            ++bucketFrameCount;
            if (bucketFrameCount == profileBucketLength_) {
                // openBucket reads the members, so the locals are stored before it closes the full
                // bucket.
                profileBucketFrameCount_ = bucketFrameCount;
                profileBucketSumSquares_ = bucketSumSquares;
                profileBucketPeak_ = bucketPeak;
                // Past the cap, buckets are still filled and reset but not kept.
                if (profileBuckets_.size() < maximumProfileBucketCount) {
                    profileBuckets_.push_back(openBucket());
                }
                bucketSumSquares = 0;
                bucketPeak = 0;
                bucketFrameCount = 0;
            }
        }
        ++frameCount;

        // With meanSquare 0.625 the RMS is about 0.79, which is active under the default 0.01
        // floor.
        if (std::sqrt(meanSquare) >= activeRMSFloor_) {
            ++activeFrameCount;
            activeSumSquares += meanSquare;
        }

        // framePeak is within 0 ... 1, so truncation is the floor.
        const auto bin = std::min<std::int64_t>(static_cast<std::int64_t>(framePeak * 100), 100);
        // Bin k counts peaks in [k/100, (k+1)/100); only 1.0 reaches bin 100.
        ++peakHistogram_[static_cast<std::size_t>(bin)];
    }

    frameCount_ = frameCount;
    sumSquares_ = sumSquares;
    peak_ = peak;
    activeFrameCount_ = activeFrameCount;
    activeSumSquares_ = activeSumSquares;
    profileBucketFrameCount_ = bucketFrameCount;
    profileBucketSumSquares_ = bucketSumSquares;
    profileBucketPeak_ = bucketPeak;
}

// index is the number of stored buckets, which is the position this bucket takes. Callers ensure
// the frame count is at least 1.
RecordingAudioLevelBucket RecordingAudioLevelAccumulator::openBucket() const {
    return RecordingAudioLevelBucket{
        .index = static_cast<int>(profileBuckets_.size()),
        .startFrame = profileBucketStartFrame_,
        .frameCount = profileBucketFrameCount_,
        .rms = std::sqrt(profileBucketSumSquares_ / static_cast<double>(profileBucketFrameCount_)),
        .peak = profileBucketPeak_,
    };
}

double RecordingAudioLevelAccumulator::percentilePeak(double fraction) const {
    if (frameCount_ == 0) {
        return 0;
    }
    const double p = fraction > 0 ? std::min(fraction, 1.0) : 0.0;  // NaN counts as 0
    // The target is at least 1 frame. With 200 frames at 0.95 it is 190, and the first bin whose
    // running total reaches 190 is returned as its lower edge, a multiple of 0.01 never above the
    // true value.
    const auto target =
        std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(p * static_cast<double>(frameCount_))));
    std::int64_t total = 0;
    for (std::size_t bin = 0; bin < peakHistogram_.size(); ++bin) {
        total += peakHistogram_[bin];
        if (total >= target) {
            return static_cast<double>(bin) / 100;
        }
    }
    return peak_;
}

std::optional<RecordingAudioLevelProfile> RecordingAudioLevelAccumulator::makeProfile() const {
    // With a duration but no frames or no rate, buckets stays empty and the result is also
    // nullopt.
    if (!(profileBucketDurationSeconds_ > 0)) {
        return std::nullopt;
    }
    std::vector<RecordingAudioLevelBucket> buckets;
    buckets.reserve(profileBuckets_.size() + 1);
    buckets = profileBuckets_;
    // A partly filled last bucket is included with its shorter frame count.
    if (profileBucketFrameCount_ >= 1 && buckets.size() < maximumProfileBucketCount) {
        buckets.push_back(openBucket());
    }
    if (buckets.empty()) {
        return std::nullopt;
    }
    return RecordingAudioLevelProfile{
        .version = RecordingAudioLevelProfile::currentVersion,
        .bucketDurationSeconds = profileBucketDurationSeconds_,
        .buckets = std::move(buckets),
    };
}

RecordingAudioLevelSummary RecordingAudioLevelAccumulator::makeSummary(
    std::optional<std::int64_t> audioFileByteCount) const {
    // Durations need a rate and RMS values need frames; each falls back to 0.
    const bool hasRate = sampleRate_ > 0;
    return RecordingAudioLevelSummary{
        .version = RecordingAudioLevelSummary::currentVersion,
        .sampleRate = sampleRate_,
        .channelCount = static_cast<int>(channelCount_),
        .frameCount = frameCount_,
        .durationSeconds = hasRate ? static_cast<double>(frameCount_) / sampleRate_ : 0,
        .overallRMS = frameCount_ > 0 ? std::sqrt(sumSquares_ / static_cast<double>(frameCount_)) : 0,
        .peak = peak_,
        .activeRMS = activeFrameCount_ > 0 ? std::sqrt(activeSumSquares_ / static_cast<double>(activeFrameCount_)) : 0,
        .p95Peak = percentilePeak(0.95),
        .activeDurationSeconds = hasRate ? static_cast<double>(activeFrameCount_) / sampleRate_ : 0,
        .audioFileByteCount = audioFileByteCount,
        .levelProfile = makeProfile(),
    };
}

}  // namespace kestovy
