#pragma once

// The streaming diarizer over the Sortformer model: audio is buffered, turned into
// log-mel frames as complete analysis windows arrive, cut into chunks (core frames with
// left and right context) and run through the model with the speaker cache and FIFO;
// each chunk's probabilities go to the timeline. processComplete() diarizes a whole
// recording at once; enrollSpeaker() names a known voice's slot before a session.
//
// Streamed features equal those of the whole recording: mel frame k is centred on
// stream sample 160 k (the recording starts with half a window of zeros, as centre
// padding gives), a frame is computed once its whole window has arrived, and
// finalizeSession() pads the end with zeros as centre padding does. Audio at another
// rate goes through one resampler per stream that keeps its state across calls.
//
// Thread-safe: every public operation holds the diarizer's lock (then the timeline's,
// then a speaker's). A model error in the middle of a call first hands the chunks that
// completed to the timeline, then propagates.

#include "Sonavera/Diarizer/DiarizerProtocol.hpp"
#include "Sonavera/Diarizer/Sortformer/SortformerModels.hpp"
#include "Sonavera/Diarizer/Sortformer/SortformerStateUpdater.hpp"
#include "Sonavera/Shared/AppLogger.hpp"
#include "Sonavera/Shared/AudioMelSpectrogram.hpp"

#include <exception>
#include <memory>
#include <mutex>
#include <optional>

namespace host {
class AudioResampler;
}

namespace sonavera {

class SortformerDiarizer : public Diarizer {
public:
    // The timeline takes the model's slot count whatever timelineConfig says
    // (std::invalid_argument for timeline settings it refuses).
    explicit SortformerDiarizer(const SortformerConfig& config = SortformerConfig::defaultConfig(),
                                const DiarizerTimelineConfig& timelineConfig = DiarizerTimelineConfig::sortformerDefault());
    ~SortformerDiarizer() override;

    // Loads the bundle (outside the lock), then installs it with a fresh state and
    // session. A load error changes nothing.
    void initialize(const std::filesystem::path& mainModelPath);
    void initialize(SortformerModels models);

    bool isAvailable() const override;
    FrameIndex numFramesProcessed() const override;
    std::optional<int> targetSampleRate() const override { return config_.sampleRate; }
    std::optional<double> modelFrameHz() const override { return 1.0 / static_cast<double>(config_.frameDurationSeconds()); }
    std::optional<int> numSpeakers() const override { return config_.numSpeakers; }
    // One timeline for the diarizer's life.
    std::shared_ptr<DiarizerTimeline> timeline() const override { return timeline_; }
    const SortformerConfig& config() const { return config_; }
    SortformerStreamingState state() const;

    void addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate = std::nullopt) override;
    // Runs every chunk the buffered audio completes. SortformerError(notInitialized)
    // without models.
    std::optional<DiarizerTimelineUpdate> process() override;
    std::optional<DiarizerTimelineUpdate> process(std::span<const float> samples,
                                                  std::optional<double> sourceSampleRate) override;
    // With keepingEnrolledSpeakers absent, speakers and model state are kept only when
    // nothing was streamed since the last reset or enrolment.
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
    std::shared_ptr<DiarizerSpeaker> enrollSpeaker(std::span<const float> samples,
                                                   std::optional<double> sourceSampleRate,
                                                   std::optional<std::string> name,
                                                   bool overwritingAssignedSpeakerName) override;
    // The buffered audio's remaining chunks (the end padded as centre padding does),
    // the last right context made final; absent a second time.
    std::optional<DiarizerTimelineUpdate> finalizeSession() override;

private:
    void resetBuffers(bool keepingSpeakers);
    void restartStream();
    void appendStreamAudio(std::span<const float> samples, std::optional<double> sourceSampleRate);
    std::vector<float> normalizedSamples(std::span<const float> samples, std::optional<double> sourceSampleRate) const;
    void extendFeatures(long long targetFrames, bool atStreamEnd);
    void flushResampler();
    // Runs every ready chunk; a failure stops the run and is left in `error`.
    std::optional<DiarizerChunkResult> runReadyChunks(bool atStreamEnd, std::exception_ptr& error);
    void runChunk(std::span<const float> features, int melFrames, int leftContext);
    std::optional<DiarizerTimelineUpdate> processUnlocked();
    void requireModels() const;

    mutable std::mutex lock_;
    const std::shared_ptr<DiarizerTimeline> timeline_;
    const SortformerConfig config_;
    SortformerStreamingState state_;
    FrameIndex numFramesProcessed_ = 0;
    long long realSamplesReceived_ = 0;
    bool finalized_ = false;
    AppLogger logger_{"SortformerDiarizerPipeline"};
    SortformerStateUpdater stateUpdater_;
    std::optional<SortformerModels> models_;
    std::unique_ptr<AudioMelSpectrogram> melSpectrogram_;
    // Samples from stream position 160 x nextMelFrame_ - 256 on (before the stream's
    // first sample: the zeros of centre padding).
    std::vector<float> audioBuffer_;
    float lastAudioSample_ = 0;
    long long nextMelFrame_ = 0;
    std::vector<float> featureBuffer_;
    int startFeat_ = 0;
    int diarizerChunkIndex_ = 0;
    std::unique_ptr<host::AudioResampler> resampler_;
    double resamplerRate_ = 0;
    std::vector<float> resampled_;
    // Per-chunk scratch, reused.
    AudioMelSpectrogram::FlatResult mel_;
    SortformerModels::MainModelOutput modelOutput_;
    StreamingUpdateResult updateResult_;
    std::vector<float> runFinalized_;
};

}  // namespace sonavera
