/*
 * Drives an LS-EEND model over a stream of audio. Audio goes into the feature provider session_.
 * runReadyWindows pulls every complete window from it, runs the model on each, and hands all the
 * rows to the timeline in one addPredictions call. initialize must come first: process,
 * processComplete, finalizeSession and enrollSpeaker throw notInitialized until then.
 * framesFedToModel_ lets the first convDelay model frames be marked as warm-up, and
 * timelineAudioStart_ lets rows beyond the real audio be cut. finalizeSession and processComplete
 * pad the end with silence, while enrollSpeaker runs extra audio against snapshots and restores
 * them on refusal or error.
 */
#include "Sonavera/Diarizer/LSEEND/LSEENDDiarizer.hpp"

#include <algorithm>
#include <map>
#include <utility>

namespace sonavera {

// Only the speaker count and frame duration are set; every other setting keeps
// DiarizerTimelineConfig's defaults.
DiarizerTimelineConfig LSEENDDiarizer::defaultTimelineConfig() {
    DiarizerTimelineConfig config;
    config.numSpeakers = 1;
    config.frameDurationSeconds = 0.1f;
    return config;
}

// The timeline exists even without a model, so timeline() and numFramesProcessed() work; model_
// and session_ stay null.
LSEENDDiarizer::LSEENDDiarizer(const DiarizerTimelineConfig& timelineConfig)
    : timelineConfig_(timelineConfig), timeline_(std::make_shared<DiarizerTimeline>(timelineConfig)) {}

LSEENDDiarizer::LSEENDDiarizer(std::shared_ptr<const LSEENDModel> model, const DiarizerTimelineConfig& timelineConfig)
    : LSEENDDiarizer(timelineConfig) {
    initialize(std::move(model));
}

// The pipeline and timeline are built in locals before any member is assigned, so a throwing
// constructor leaves the diarizer unchanged.
void LSEENDDiarizer::initialize(std::shared_ptr<const LSEENDModel> model) {
    const auto& m = model->metadata();
    auto session = std::make_shared<LSEENDFeatureProvider>(m);
    auto config = timelineConfig_;
    config.numSpeakers = static_cast<int>(m.maxSpeakers);
    config.frameDurationSeconds = m.frameDurationSeconds;
    auto timeline = std::make_shared<DiarizerTimeline>(config);
    model_ = std::move(model);
    session_ = std::move(session);
    // The stored config takes the model's speaker count and frame duration, so a later attachment
    // starts from them while other settings carry over.
    timelineConfig_ = config;
    timeline_ = std::move(timeline);
    targetSampleRate_ = static_cast<int>(m.sampleRate);
    // E.g. a frame duration of 0.1 s gives 10 Hz.
    modelFrameHz_ = 1.0 / static_cast<double>(m.frameDurationSeconds);
    numSpeakers_ = static_cast<int>(m.maxSpeakers);
    framesFedToModel_ = 0;
    timelineAudioStart_ = 0;
    finalized_ = false;
}

void LSEENDDiarizer::initialize(ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize step,
                                std::optional<std::filesystem::path> cacheDirectory,
                                host::ml::ComputeUnits computeUnits, const DownloadUtils::ProgressHandler& progress) {
    initialize(LSEENDModel::loadFromHub(variant, step, std::move(cacheDirectory), computeUnits, progress));
}

void LSEENDDiarizer::requireSession() const {
    if (!model_ || !session_) throw LSEENDError(LSEENDError::Case::notInitialized);
}

void LSEENDDiarizer::addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) {
    // Returning before the session check lets empty input pass without a model.
    if (samples.empty()) return;
    if (!session_) throw LSEENDError(LSEENDError::Case::notInitialized);
    session_->enqueueAudio(samples, sourceSampleRate, true);
}

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::runReadyWindows(bool recordFrames,
                                                                      const ProgressCallback& progress) {
    requireSession();
    const auto& m = model_->metadata();
    // Audio samples per model window; e.g. hop 160, subsampling 10 and chunk 10 give 16,000.
    const std::int64_t samplesPerWindow = m.hopLength * m.subsampling * m.chunkSize;
    const std::int64_t ready = session_->readyChunks();
    const std::int64_t total = ready * samplesPerWindow;
    // Rows past the audio come from the drain's silence: the speech they show is not there.
    const auto add = [&](std::vector<float>& rows) -> std::optional<DiarizerTimelineUpdate> {
        if (recordFrames) {
            const std::int64_t audioFrames =
                (session_->audioSampleCount() - timelineAudioStart_) / (m.hopLength * m.subsampling);
            const std::int64_t owed = std::max<std::int64_t>(0, audioFrames - timeline_->numFinalizedFrames());
            rows.resize(std::min(rows.size(), static_cast<std::size_t>(owed * m.maxSpeakers)));
        }
        // No rows means no update; the timeline is not called.
        if (rows.empty()) return std::nullopt;
        return timeline_->addPredictions(rows, {});
    };
    std::vector<float> predictions;
    predictions.reserve(static_cast<std::size_t>(ready * m.maxSpeakers * m.chunkSize));
    std::int64_t done = 0;
    try {
        // Each pass takes one window; the loop stops when the pipeline has no complete window
        // left.
        while (LSEENDInput* input = session_->emitNextChunk()) {
            if (recordFrames) {
                // Warm-up covers the first convDelay frames of the stream; e.g. convDelay 12 and
                // chunk 10 give 10, then 2, then 0 for every later window.
                input->setWarmupFrames(std::max<std::int64_t>(0, std::min(m.chunkSize, m.convDelay - framesFedToModel_)));
                framesFedToModel_ += m.chunkSize;
            }
            const auto rows = model_->predict(*input);
            predictions.insert(predictions.end(), rows.begin(), rows.end());
            ++done;
            // Progress is counted in samples against the windows ready at the start, plus the
            // count of windows done.
            if (progress) progress(done * samplesPerWindow, total, done);
        }
    } catch (...) {
        // Rows already computed are not lost with the failing window.
        add(predictions);
        // The model's own exception is rethrown after the rows are kept.
        throw;
    }
    return add(predictions);
}

// Runs only windows already complete; partial audio waits for more.
std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::process() { return runReadyWindows(true, {}); }

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::process(std::span<const float> samples,
                                                              std::optional<double> sourceSampleRate) {
    addAudio(samples, sourceSampleRate);
    return process();
}

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::finalizeSession() {
    // A second call returns nothing until a reset, processComplete or new attachment clears the
    // flag.
    if (finalized_) return std::nullopt;
    requireSession();
    // Silence pushes the last real frames, held back by the model's look-ahead, into complete
    // windows.
    session_->drainRightContextWithSilence(true);
    auto update = runReadyWindows(true, {});
    timeline_->finalize();
    // Set only after the timeline is finalized, so a throw above leaves the session open for
    // another try.
    finalized_ = true;
    return update;
}

// Does not check session_; each caller runs requireSession first.
void LSEENDDiarizer::startStream(bool keepingSpeakers) {
    session_->reset();
    framesFedToModel_ = 0;
    timelineAudioStart_ = 0;
    finalized_ = false;
    timeline_->reset(keepingSpeakers);
}

std::shared_ptr<DiarizerTimeline> LSEENDDiarizer::processComplete(std::span<const float> samples,
                                                                  std::optional<double> sourceSampleRate,
                                                                  std::optional<bool> keepingEnrolledSpeakers,
                                                                  bool finalizeOnCompletion,
                                                                  const ProgressCallback& progress) {
    requireSession();
    startStream(keepingEnrolledSpeakers.value_or(!timeline_->hasSegments()));
    addAudio(samples, sourceSampleRate);
    // Draining before the run lets the padded end go through in the same pass.
    if (finalizeOnCompletion) session_->drainRightContextWithSilence(true);
    // The update is dropped; callers read the result from the returned timeline.
    runReadyWindows(true, progress);
    if (finalizeOnCompletion) {
        timeline_->finalize();
        finalized_ = true;
    }
    return timeline_;
}

std::shared_ptr<DiarizerTimeline> LSEENDDiarizer::processComplete(const std::filesystem::path& audioFile,
                                                                  std::optional<bool> keepingEnrolledSpeakers,
                                                                  bool finalizeOnCompletion,
                                                                  const ProgressCallback& progress) {
    requireSession();
    startStream(keepingEnrolledSpeakers.value_or(!timeline_->hasSegments()));
    // The file's audio is resampled to the model rate and turned into features at once.
    session_->enqueueAudioFile(audioFile);
    if (finalizeOnCompletion) session_->drainRightContextWithSilence(true);
    runReadyWindows(true, progress);
    if (finalizeOnCompletion) {
        timeline_->finalize();
        finalized_ = true;
    }
    return timeline_;
}

std::shared_ptr<DiarizerSpeaker> LSEENDDiarizer::enrollSpeaker(std::span<const float> samples,
                                                               std::optional<double> sourceSampleRate,
                                                               std::optional<std::string> name,
                                                               bool overwritingAssignedSpeakerName) {
    requireSession();
    // The pipeline snapshot is moved into rollback; the exchange makes rollBack run at most once.
    auto pipelineSnapshot = session_->takeSnapshot();
    const auto timelineSnapshot = timeline_->takeSnapshot();
    bool rolledBack = false;
    const auto rollBack = [&] {
        if (std::exchange(rolledBack, true)) return;
        session_->rollback(std::move(pipelineSnapshot), false);
        timeline_->rollback(timelineSnapshot, false);
    };
    try {
        if (timeline_->hasSegments()) {
            logger_.warning("Enrolling speaker mid session. The timeline will be reset if successful.");
        }
        // Meeting audio still queued is run and recorded first, so its frames are not mixed with
        // the enrolment audio.
        session_->drainRightContextWithSilence(true);
        runReadyWindows(true, {});

        // Slots that count as taken before enrolment: every existing slot when no name is given,
        // only named ones when a name is given, so an unnamed slot can still receive the name.
        std::map<int, bool> earlier;
        for (const auto& [slot, speaker] : timeline_->speakers()) {
            if (!name || speaker->name()) earlier[slot] = true;
        }
        // Not preprocessed here; the drain below turns it into features. The run records no
        // warm-up and cuts no rows.
        session_->enqueueAudio(samples, sourceSampleRate, false);
        session_->drainRightContextWithSilence(true);
        const auto update = runReadyWindows(false, {});
        if (!update || update->finalizedSegments.empty()) {
            rollBack();
            return nullptr;
        }
        // Score is activity times length in frames; e.g. 20 frames at 0.8 give 16.
        std::map<int, float> scores;
        for (const auto& segment : update->finalizedSegments) {
            scores[segment.speakerIndex] += segment.activity * static_cast<float>(segment.endFrame - segment.startFrame);
        }
        std::optional<int> best;
        // A slot not taken before beats a taken one; among equals the higher score wins, and ties
        // keep the lower slot index, as the map runs in ascending order. E.g. a new slot scoring
        // 12 beats a taken slot scoring 16.
        for (const auto& [slot, score] : scores) {
            if (!best) {
                best = slot;
                continue;
            }
            const bool newSlot = !earlier.contains(slot), bestNew = !earlier.contains(*best);
            if ((newSlot && !bestNew) || (newSlot == bestNew && score > scores[*best])) best = slot;
        }
        const auto speakers = timeline_->speakers();
        const auto chosen = speakers.find(*best);
        // Refused when the slot has no speaker, or when a name would replace an earlier speaker's
        // without overwriting allowed.
        if (chosen == speakers.end() ||
            (name && !overwritingAssignedSpeakerName && earlier.contains(*best))) {
            rollBack();
            return nullptr;
        }
        // A name given meanwhile from another thread counts as one given before.
        if (!chosen->second->renameIf(name, [&](const std::optional<std::string>& current) {
                return !(name && !overwritingAssignedSpeakerName && current);
            })) {
            rollBack();
            return nullptr;
        }
        // The enrolment frames leave the timeline while its speakers stay, and later frames are
        // counted from the audio after the enrolment.
        timeline_->reset(true);
        timelineAudioStart_ = session_->audioSampleCount();
        return chosen->second;
    } catch (...) {
        // Else the enrolment audio would stay queued as meeting audio.
        rollBack();
        throw;
    }
}

void LSEENDDiarizer::reset() {
    // The model stays attached; the timeline drops its speakers too.
    if (session_) session_->reset();
    framesFedToModel_ = 0;
    timelineAudioStart_ = 0;
    finalized_ = false;
    timeline_->reset(false);
}

void LSEENDDiarizer::cleanup() {
    if (session_) session_->reset();
    framesFedToModel_ = 0;
    timelineAudioStart_ = 0;
    finalized_ = false;
    // The timeline object stays, so timeline() still answers; isAvailable turns false.
    model_.reset();
    session_.reset();
    targetSampleRate_.reset();
    modelFrameHz_.reset();
    numSpeakers_.reset();
}

}  // namespace sonavera
