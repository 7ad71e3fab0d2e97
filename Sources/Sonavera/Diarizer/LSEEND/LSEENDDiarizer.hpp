#pragma once

// The streaming diarizer over an LS-EEND model: the stream's feature pipeline fills the
// model input window by window, the model's valid rows go to the timeline once per
// call (all of them final), the look-ahead delay's first frames are dropped as warm-up,
// and a stream's end is padded with silence so its last frames come out. No lock of its
// own: drive one diarizer from one thread at a time (its parts lock themselves).

#include "Sonavera/Diarizer/DiarizerProtocol.hpp"
#include "Sonavera/Diarizer/LSEEND/LSEENDFeatureProvider.hpp"
#include "Sonavera/Diarizer/LSEEND/LSEENDModel.hpp"
#include "Sonavera/Shared/AppLogger.hpp"

#include <memory>
#include <optional>

namespace sonavera {

class LSEENDDiarizer : public Diarizer {
public:
    // 1 slot of 0.1 s, thresholds 0.5, no padding or minimum durations, sigmoids.
    static DiarizerTimelineConfig defaultTimelineConfig();

    // Without a model; isAvailable false.
    explicit LSEENDDiarizer(const DiarizerTimelineConfig& timelineConfig = defaultTimelineConfig());
    LSEENDDiarizer(std::shared_ptr<const LSEENDModel> model,
                   const DiarizerTimelineConfig& timelineConfig = defaultTimelineConfig());
    // Attaches a model: a fresh pipeline and a new timeline with the model's speaker
    // count and frame duration. A failure changes nothing. Holders of the earlier
    // timeline or pipeline keep the earlier objects.
    void initialize(std::shared_ptr<const LSEENDModel> model);
    // LSEENDModel::loadFromHub, then initialize.
    void initialize(ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize step,
                    std::optional<std::filesystem::path> cacheDirectory = std::nullopt,
                    host::ml::ComputeUnits computeUnits = host::ml::ComputeUnits::cpuOnly,
                    const DownloadUtils::ProgressHandler& progress = {});

    bool isAvailable() const override { return model_ && session_; }
    FrameIndex numFramesProcessed() const override { return timeline_->numFinalizedFrames(); }
    std::optional<int> targetSampleRate() const override { return targetSampleRate_; }
    std::optional<double> modelFrameHz() const override { return modelFrameHz_; }
    std::optional<int> numSpeakers() const override { return numSpeakers_; }
    std::shared_ptr<DiarizerTimeline> timeline() const override { return timeline_; }
    // The current stream's feature pipeline; null before a model is attached and after
    // cleanup().
    std::shared_ptr<const LSEENDFeatureProvider> session() const { return session_; }

    // Empty audio succeeds without a model; otherwise LSEENDError(notInitialized)
    // without one. Features of complete chunks are computed at once.
    void addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate = std::nullopt) override;
    // When the model fails mid-call, the rows of windows already run reach the timeline
    // before the error is thrown. Rows for frames after the audio's end (the silence a
    // drain feeds for the model's delay and context) never reach it, so no segment ends
    // after the audio; a last frame the audio fills only in part is dropped with them.
    std::optional<DiarizerTimelineUpdate> process() override;
    std::optional<DiarizerTimelineUpdate> process(std::span<const float> samples,
                                                  std::optional<double> sourceSampleRate) override;
    // keepingEnrolledSpeakers absent: speakers are kept when the timeline has no segments.
    std::shared_ptr<DiarizerTimeline> processComplete(std::span<const float> samples,
                                                      std::optional<double> sourceSampleRate,
                                                      std::optional<bool> keepingEnrolledSpeakers,
                                                      bool finalizeOnCompletion,
                                                      const ProgressCallback& progress) override;
    std::shared_ptr<DiarizerTimeline> processComplete(const std::filesystem::path& audioFile,
                                                      std::optional<bool> keepingEnrolledSpeakers,
                                                      bool finalizeOnCompletion,
                                                      const ProgressCallback& progress) override;
    void reset() override;
    void cleanup() override;
    // A refusal, or an error, rolls the pipeline and the timeline back to where they
    // were before the call (an error is then thrown).
    std::shared_ptr<DiarizerSpeaker> enrollSpeaker(std::span<const float> samples,
                                                   std::optional<double> sourceSampleRate,
                                                   std::optional<std::string> name,
                                                   bool overwritingAssignedSpeakerName) override;
    // Absent a second time until the next reset, processComplete or attachment.
    std::optional<DiarizerTimelineUpdate> finalizeSession() override;

private:
    void requireSession() const;
    std::optional<DiarizerTimelineUpdate> runReadyWindows(bool recordFrames, const ProgressCallback& progress);
    void startStream(bool keepingSpeakers);

    AppLogger logger_{"LSEENDDiarizer"};
    std::shared_ptr<const LSEENDModel> model_;
    std::shared_ptr<LSEENDFeatureProvider> session_;
    DiarizerTimelineConfig timelineConfig_;
    std::shared_ptr<DiarizerTimeline> timeline_;
    std::optional<int> targetSampleRate_;
    std::optional<double> modelFrameHz_;
    std::optional<int> numSpeakers_;
    std::int64_t framesFedToModel_ = 0;
    // The session's audio count at the timeline's frame 0 (it moves when an enrolment
    // starts the timeline over).
    std::int64_t timelineAudioStart_ = 0;
    bool finalized_ = false;
};

}  // namespace sonavera
