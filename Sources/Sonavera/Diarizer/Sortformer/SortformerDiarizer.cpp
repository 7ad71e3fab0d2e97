/*
 * Runs the Sortformer diarizer over streamed or whole-recording audio. Streaming calls append
 * model-rate samples to audioBuffer_ (through one resampler kept across calls), and extendFeatures
 * turns them into mel frames in featureBuffer_. runReadyChunks cuts those frames into
 * left-context, core and right-context windows for runChunk, which calls the model and the state
 * updater. Confirmed probabilities go to the shared timeline, and the last tentative ones are held
 * until finalizeSession. processComplete reads features through its own loader instead, and
 * enrollSpeaker borrows the streaming path, then restarts the stream. Public methods take lock_;
 * the private helpers assume it is held, and processing needs initialize first.
 */
#include "Sonavera/Diarizer/Sortformer/SortformerDiarizer.hpp"

#include "Host/Media/AudioResampler.hpp"
#include "Sonavera/Shared/AudioConverter.hpp"

#include <algorithm>
#include <cstdio>
#include <set>

namespace sonavera {

namespace {

// Copies the timeline settings with the slot count replaced, so the timeline is built with as many
// slots as the model has speaker columns.
DiarizerTimelineConfig withSlots(DiarizerTimelineConfig config, int numSpeakers) {
    config.numSpeakers = numSpeakers;
    return config;
}

// snprintf truncates anything longer than 63 characters, so this suits short numeric text only.
std::string formatted(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

}  // namespace

SortformerDiarizer::SortformerDiarizer(const SortformerConfig& config, const DiarizerTimelineConfig& timelineConfig)
    : timeline_(std::make_shared<DiarizerTimeline>(withSlots(timelineConfig, config.numSpeakers))),
      config_(config),
      state_(config),
      stateUpdater_(config),
      melSpectrogram_(makeSortformerMelSpectrogram()) {
    // restartStream reads melSpectrogram_->nFFT, so it runs in the body, once every member has
    // been built.
    restartStream();
}

SortformerDiarizer::~SortformerDiarizer() = default;

void SortformerDiarizer::initialize(const std::filesystem::path& mainModelPath) {
    logger_.info("Initializing Sortformer diarizer (combined pipeline mode)");
    auto models = SortformerModels::load(config_, mainModelPath);
    const double duration = models.compilationDuration();
    {
        std::lock_guard guard(lock_);
        models_.emplace(std::move(models));
        // A fresh state and resetBuffers(false) drop what any previous bundle produced, including
        // the timeline's speakers, so the new models start a new session.
        state_ = SortformerStreamingState(config_);
        resetBuffers(false);
    }
    logger_.info("Sortformer initialized in " + formatted("%.2f", duration) + "s");
}

// The same install step as the path overload, without loading or timing.
void SortformerDiarizer::initialize(SortformerModels models) {
    std::lock_guard guard(lock_);
    models_.emplace(std::move(models));
    state_ = SortformerStreamingState(config_);
    resetBuffers(false);
    logger_.info("Sortformer initialized with pre-loaded models");
}

bool SortformerDiarizer::isAvailable() const {
    std::lock_guard guard(lock_);
    return models_.has_value();
}

FrameIndex SortformerDiarizer::numFramesProcessed() const {
    std::lock_guard guard(lock_);
    return numFramesProcessed_;
}

SortformerStreamingState SortformerDiarizer::state() const {
    std::lock_guard guard(lock_);
    return state_;
}

void SortformerDiarizer::reset() {
    std::lock_guard guard(lock_);
    state_ = SortformerStreamingState(config_);
    resetBuffers(false);
    logger_.debug("Sortformer state reset");
}

void SortformerDiarizer::cleanup() {
    std::lock_guard guard(lock_);
    // Without models, isAvailable turns false and processing throws notInitialized until
    // initialize runs again.
    models_.reset();
    state_.cleanup();
    resetBuffers(false);
    logger_.info("Sortformer resources cleaned up");
}

void SortformerDiarizer::requireModels() const {
    if (!models_) throw SortformerError::notInitialized();
}

// Only the stream position restarts; state_, numFramesProcessed_ and the timeline stay, so callers
// pair this with whatever else they reset. An existing resampler is dropped without being flushed.
void SortformerDiarizer::restartStream() {
    // Half an analysis window of zeros before the first sample, as centre padding gives.
    audioBuffer_.assign(static_cast<std::size_t>(melSpectrogram_->nFFT / 2), 0.0f);
    lastAudioSample_ = 0;
    nextMelFrame_ = 0;
    featureBuffer_.clear();
    startFeat_ = 0;
    diarizerChunkIndex_ = 0;
    realSamplesReceived_ = 0;
    resampler_.reset();
    resamplerRate_ = 0;
}

void SortformerDiarizer::resetBuffers(bool keepingSpeakers) {
    restartStream();
    numFramesProcessed_ = 0;
    finalized_ = false;
    timeline_->reset(keepingSpeakers);
    // Room for one full chunk window plus one more core. With the struct's default values
    // (chunkLen 6, contexts 1 and 7, factor 8) that is (112 + 48) x 128 = 20480 floats.
    featureBuffer_.reserve(static_cast<std::size_t>(config_.chunkMelFrames() + config_.coreFrames()) *
                           static_cast<std::size_t>(config_.melFeatures));
}

// One-shot conversion for whole-buffer calls, with a fresh converter each time, unlike the
// streaming resampler_. An absent rate means the samples are already at the model rate.
std::vector<float> SortformerDiarizer::normalizedSamples(std::span<const float> samples,
                                                         std::optional<double> sourceSampleRate) const {
    if (!sourceSampleRate || *sourceSampleRate == static_cast<double>(config_.sampleRate)) {
        return std::vector<float>(samples.begin(), samples.end());
    }
    return AudioConverter(static_cast<double>(config_.sampleRate)).resample(samples, *sourceSampleRate);
}

void SortformerDiarizer::appendStreamAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) {
    std::span<const float> converted = samples;
    if (sourceSampleRate && *sourceSampleRate != static_cast<double>(config_.sampleRate)) {
        // On a rate change the old resampler is flushed first, so its tail lands in the buffer
        // before any sample at the new rate.
        if (!resampler_ || resamplerRate_ != *sourceSampleRate) {
            flushResampler();
            resampler_ = std::make_unique<host::AudioResampler>(*sourceSampleRate, 1,
                                                                static_cast<double>(config_.sampleRate), 1);
            resamplerRate_ = *sourceSampleRate;
        }
        const auto frames = static_cast<std::int64_t>(samples.size());
        // resampled_ is member scratch, sized to the resampler's largest possible output for this
        // input; converted then points into it.
        resampled_.resize(static_cast<std::size_t>(resampler_->maxOutputFrames(frames)));
        const float* input[] = {samples.data()};
        float* output[] = {resampled_.data()};
        const auto written = resampler_->convert(input, frames, output);
        converted = std::span<const float>(resampled_.data(), static_cast<std::size_t>(written));
    } else if (resampler_) {
        flushResampler();
    }
    audioBuffer_.insert(audioBuffer_.end(), converted.begin(), converted.end());
    // Counts samples after resampling, at the model rate. extendFeatures derives how many mel
    // frames are ready from this count.
    realSamplesReceived_ += static_cast<long long>(converted.size());
}

void SortformerDiarizer::flushResampler() {
    if (!resampler_) return;
    // Converting zero input frames drains the resampler's buffered tail. The resampler is then
    // discarded, so the next call at another rate builds a new one.
    resampled_.resize(static_cast<std::size_t>(resampler_->maxOutputFrames(0)));
    float* output[] = {resampled_.data()};
    const auto written = resampler_->convert({}, 0, output);
    audioBuffer_.insert(audioBuffer_.end(), resampled_.begin(), resampled_.begin() + written);
    realSamplesReceived_ += written;
    resampler_.reset();
    resamplerRate_ = 0;
}

// Computes mel frames until featureBuffer_ holds targetFrames, but only those whose windows are
// complete. For example, with a 400-sample window and a 160 hop, 1000 received samples give (1000
// - 400) / 160 + 1 = 4 ready frames.
void SortformerDiarizer::extendFeatures(long long targetFrames, bool atStreamEnd) {
    const int melFeatures = config_.melFeatures;
    const long long have = static_cast<long long>(featureBuffer_.size()) / melFeatures;
    const long long need = targetFrames - have;
    // Enough features are already buffered.
    if (need < 1) return;
    const auto& mel = *melSpectrogram_;
    const long long hop = mel.hopLength;
    const auto n = static_cast<long long>(audioBuffer_.size());
    // Frame t is taken once melWindow + t x hop samples have arrived (its whole window,
    // and the same look-ahead for every frame).
    long long ready = realSamplesReceived_ >= mel.winLength ? (realSamplesReceived_ - mel.winLength) / hop + 1 : 0;
    if (atStreamEnd && realSamplesReceived_ > 0) {
        // Every frame centre padding gives the whole stream; windows past its end read zeros.
        ready = std::max(ready, (realSamplesReceived_ + 2 * (mel.nFFT / 2) - mel.winLength) / hop + 1);
    }
    // ready counts frames from the stream start, so frames already computed are subtracted.
    const long long available = ready - nextMelFrame_;
    const long long frames = std::min(need, available);
    // Every frame of the stream overlaps its audio, so an empty buffer has none left.
    if (frames < 1 || n == 0) return;
    // The buffer already begins with the leading zeros, hence prePadded. lastAudioSample_ is the
    // sample erased last, just before the buffer's front.
    melSpectrogram_->computeFlatTransposed(audioBuffer_, lastAudioSample_, AudioMelSpectrogram::PaddingMode::prePadded,
                                           static_cast<int>(frames), mel_);
    // Only the requested frames are taken from the reused scratch result.
    featureBuffer_.insert(featureBuffer_.end(), mel_.mel.begin(),
                          mel_.mel.begin() + static_cast<std::ptrdiff_t>(frames * melFeatures));
    // Each frame advances the buffer's front by one hop, which keeps it at the position the header
    // states. At stream end the padded frames may need more than is buffered, so the count is
    // capped at n.
    const long long consumed = std::min(frames * hop, n);
    if (consumed > 0) {
        // Saved before erasing, since the erase removes it.
        lastAudioSample_ = audioBuffer_[static_cast<std::size_t>(consumed - 1)];
        audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + static_cast<std::ptrdiff_t>(consumed));
    }
    nextMelFrame_ += frames;
}

// The model takes the chunk's mel frames with the current speaker cache and FIFO. The updater then
// advances state_ and fills updateResult_ with confirmed and tentative predictions. leftContext is
// counted in model frames.
void SortformerDiarizer::runChunk(std::span<const float> features, int melFrames, int leftContext) {
    const auto dims = static_cast<std::size_t>(config_.preEncoderDims);
    models_->runMainModel(features, melFrames, state_.spkcache, state_.spkcacheLength, state_.fifo, state_.fifoLength,
                          modelOutput_);
    // An untrusted length: negative reads as none, more than was returned as all.
    const auto valid = static_cast<std::size_t>(std::max(modelOutput_.chunkLength, 0)) * dims;
    const std::span<const float> embeddings(modelOutput_.chunkEmbeddings.data(),
                                            std::min(valid, modelOutput_.chunkEmbeddings.size()));
    stateUpdater_.streamingUpdate(state_, embeddings, modelOutput_.predictions, leftContext, config_.chunkRightContext,
                                  updateResult_);
}

// startFeat_ is the index in featureBuffer_ of the next core's first frame. With the default
// values (lcM 8, coreM 48, rcM 56), the first chunk has no left context and uses 104 frames. Then
// startFeat_ becomes 48, 40 frames are dropped and startFeat_ becomes 8. The second chunk spans
// frames 0 to 111, i.e. the full 112-frame window.
std::optional<DiarizerChunkResult> SortformerDiarizer::runReadyChunks(bool atStreamEnd, std::exception_ptr& error) {
    requireModels();
    const int melFeatures = config_.melFeatures;
    const int lcM = config_.chunkLeftContext * config_.subsamplingFactor;
    const int rcM = config_.chunkRightContext * config_.subsamplingFactor;
    const int coreM = config_.coreFrames();
    runFinalized_.clear();
    std::vector<float> tentative;
    FrameIndex frames = 0;
    while (true) {
        extendFeatures(startFeat_ + coreM + rcM, atStreamEnd);
        const int avail = static_cast<int>(featureBuffer_.size()) / melFeatures;
        const int end = std::min(avail, startFeat_ + coreM);
        // Stops when no core frame remains or the right context after the core is not complete
        // yet.
        if (startFeat_ >= end || avail < end + rcM) break;
        const int left = std::min(startFeat_, lcM);
        const int first = startFeat_ - left;
        const int length = end + rcM - first;
        const std::span<const float> features(featureBuffer_.data() + static_cast<std::size_t>(first) * melFeatures,
                                              static_cast<std::size_t>(length) * melFeatures);
        try {
            // The first chunk has no earlier frames, so its left context is 0.
            runChunk(features, length, diarizerChunkIndex_ < 1 ? 0 : config_.chunkLeftContext);
        } catch (...) {
            // Chunks that finished before the failure stay in runFinalized_, so the caller can
            // still hand them to the timeline.
            error = std::current_exception();
            break;
        }
        // Confirmed frames accumulate over the run. Only the last chunk's tentative frames are
        // kept, since each next core starts where the previous right context began.
        runFinalized_.insert(runFinalized_.end(), updateResult_.confirmed.begin(), updateResult_.confirmed.end());
        tentative = updateResult_.tentative;
        frames += updateResult_.confirmedFrameCount();
        diarizerChunkIndex_ += 1;
        // Keep exactly the left context of the next chunk before its core.
        startFeat_ = end;
        const int drop = end - lcM;
        if (drop >= 1) {
            featureBuffer_.erase(featureBuffer_.begin(),
                                 featureBuffer_.begin() + static_cast<std::ptrdiff_t>(drop) * melFeatures);
            startFeat_ -= drop;
        }
    }
    // Also absent when the first chunk fails.
    if (runFinalized_.empty()) return std::nullopt;
    const auto tentativeFrames = static_cast<FrameIndex>(tentative.size()) / config_.numSpeakers;
    // The result starts at numFramesProcessed_; callers advance that counter by
    // finalizedFrameCount afterwards.
    return DiarizerChunkResult{numFramesProcessed_, runFinalized_, frames, std::move(tentative), tentativeFrames};
}

void SortformerDiarizer::addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) {
    std::lock_guard guard(lock_);
    appendStreamAudio(samples, sourceSampleRate);
    // Features are computed here without touching the model, so this works before initialize;
    // process() runs the chunks later.
    extendFeatures(startFeat_ + config_.coreFrames() + config_.chunkRightContext * config_.subsamplingFactor, false);
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::process() {
    std::lock_guard guard(lock_);
    return processUnlocked();
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::process(std::span<const float> samples,
                                                                  std::optional<double> sourceSampleRate) {
    std::lock_guard guard(lock_);
    appendStreamAudio(samples, sourceSampleRate);
    return processUnlocked();
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::processUnlocked() {
    requireModels();
    std::exception_ptr error;
    auto result = runReadyChunks(false, error);
    std::optional<DiarizerTimelineUpdate> update;
    if (result) {
        // Completed chunks reach the timeline before any error is rethrown, so their work is not
        // lost.
        numFramesProcessed_ += result->finalizedFrameCount;
        update = timeline_->addChunk(*result);
    }
    if (error) std::rethrow_exception(error);
    return update;
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::finalizeSession() {
    std::lock_guard guard(lock_);
    requireModels();
    if (finalized_) return std::nullopt;
    // The resampler's tail must be counted in realSamplesReceived_ before the end padding is
    // worked out.
    flushResampler();
    std::exception_ptr error;
    auto result = runReadyChunks(true, error);
    if (error) {
        // finalized_ stays false on failure, so finalizeSession can be called again.
        if (result) {
            numFramesProcessed_ += result->finalizedFrameCount;
            timeline_->addChunk(*result);
        }
        std::rethrow_exception(error);
    }
    std::vector<float> all;
    std::vector<float> last;
    if (result) {
        all = std::move(result->finalizedPredictions);
        numFramesProcessed_ += result->finalizedFrameCount;
        last = std::move(result->tentativePredictions);
    } else {
        // If no chunk ran in this call, the pending right context is the one the timeline kept
        // from an earlier process().
        last = timeline_->tentativePredictions();
    }
    // The last right context becomes final.
    all.insert(all.end(), last.begin(), last.end());
    numFramesProcessed_ += static_cast<FrameIndex>(last.size()) / config_.numSpeakers;
    std::optional<DiarizerTimelineUpdate> update;
    // Everything is passed as final, with no tentative part left.
    if (!all.empty()) update = timeline_->addPredictions(all, {});
    timeline_->finalize();
    finalized_ = true;
    return update;
}

std::shared_ptr<DiarizerTimeline> SortformerDiarizer::processComplete(std::span<const float> samples,
                                                                      std::optional<double> sourceSampleRate,
                                                                      std::optional<bool> keepingEnrolledSpeakers,
                                                                      bool finalizeOnCompletion,
                                                                      const ProgressCallback& progress) {
    // Resampling happens before taking the lock.
    const std::vector<float> audio = normalizedSamples(samples, sourceSampleRate);
    std::lock_guard guard(lock_);
    requireModels();
    const bool keep = keepingEnrolledSpeakers.value_or(realSamplesReceived_ == 0 && featureBuffer_.empty() &&
                                                       diarizerChunkIndex_ == 0);
    // When keeping, state_ survives, so speaker cache and FIFO from enrolment still steer slot
    // assignment.
    if (!keep) state_ = SortformerStreamingState(config_);
    resetBuffers(keep);

    SortformerFeatureLoader loader(config_, audio);
    std::vector<float> finalized;
    std::vector<float> tentative;
    const int sub = config_.subsamplingFactor;
    const auto total = static_cast<long long>(audio.size());
    std::exception_ptr error;
    while (auto chunk = loader.next()) {
        // Rounds the loader's left offset in mel frames to the nearest model frame: an offset of 8
        // with factor 8 gives (8 + 4) / 8 = 1, and an offset of 0 gives 0.
        const int leftContext = (chunk->leftOffset + sub / 2) / sub;
        try {
            runChunk(chunk->chunkFeatures, chunk->chunkLength, leftContext);
        } catch (...) {
            error = std::current_exception();
            break;
        }
        finalized.insert(finalized.end(), updateResult_.confirmed.begin(), updateResult_.confirmed.end());
        tentative = updateResult_.tentative;
        diarizerChunkIndex_ += 1;
        if (progress) {
            // An estimate of samples covered: chunks x core mel frames x stride, capped at the
            // total. With a 48-frame core and a 160 stride, 3 chunks give 23040.
            const long long done =
                std::min(total, static_cast<long long>(diarizerChunkIndex_) * config_.coreFrames() * config_.melStride);
            progress(done, total, diarizerChunkIndex_);
        }
    }
    // Includes tentative frames, because rebuild receives both parts.
    numFramesProcessed_ = static_cast<FrameIndex>(finalized.size() + tentative.size()) / config_.numSpeakers;
    if (config_.debugMode) {
        std::printf("[DEBUG] Phase 2 complete: diarizerChunks=%d, totalProbs=%zu, totalFrames=%lld\n",
                    diarizerChunkIndex_, finalized.size() + tentative.size(),
                    static_cast<long long>(numFramesProcessed_));
        std::fflush(stdout);
    }
    // The timeline is finalized only when asked and no chunk failed.
    timeline_->rebuild(finalized, tentative, keep, finalizeOnCompletion && !error);
    if (error) std::rethrow_exception(error);
    return timeline_;
}

std::shared_ptr<DiarizerTimeline> SortformerDiarizer::processComplete(const std::filesystem::path& audioFile,
                                                                      std::optional<bool> keepingEnrolledSpeakers,
                                                                      bool finalizeOnCompletion,
                                                                      const ProgressCallback& progress) {
    // The file comes back already at the model rate, hence no source rate.
    const auto samples = AudioConverter(static_cast<double>(config_.sampleRate)).resampleAudioFile(audioFile);
    return processComplete(samples, std::nullopt, keepingEnrolledSpeakers, finalizeOnCompletion, progress);
}

std::shared_ptr<DiarizerSpeaker> SortformerDiarizer::enrollSpeaker(std::span<const float> samples,
                                                                   std::optional<double> sourceSampleRate,
                                                                   std::optional<std::string> name,
                                                                   bool overwritingAssignedSpeakerName) {
    const std::string namePart = name ? "named '" + *name + "'" : "(no name)";
    if (samples.empty()) {
        logger_.warning("Failed to enroll speaker " + namePart + " because no speech detected");
        return nullptr;
    }
    const std::vector<float> audio = normalizedSamples(samples, sourceSampleRate);
    std::lock_guard guard(lock_);
    requireModels();
    if (timeline_->hasSegments()) {
        logger_.warning("Trying to enroll a speaker while timeline has segments; timeline will be reset");
    }
    // Speakers survive this reset; kept records which slots existed before enrolment.
    timeline_->reset(true);
    std::set<int> kept;
    for (const auto& entry : timeline_->speakers()) kept.insert(entry.first);

    // Every exit leaves the stream position restarted and the enrolment audio gone, so
    // none of it is diarized as meeting audio.
    struct Cleanup {
        SortformerDiarizer& self;
        const std::set<int>& kept;
        // kept is declared before cleanup, so it is still alive when this destructor runs. Slots
        // not in kept are dropped. state_ is untouched, so the model's cache and FIFO carry the
        // enrolment audio into the next session.
        ~Cleanup() {
            self.timeline_->resetKeepingSpeakersWhere(
                [this](const DiarizerSpeaker& speaker) { return kept.contains(speaker.index()); });
            self.restartStream();
            self.numFramesProcessed_ = 0;
        }
    } cleanup{*this, kept};

    restartStream();
    audioBuffer_.insert(audioBuffer_.end(), audio.begin(), audio.end());
    // All the audio counts as arrived, but atStreamEnd is false, so no end padding applies. At
    // least chunkLen plus the right context of model frames is needed before a chunk completes.
    realSamplesReceived_ = static_cast<long long>(audio.size());
    std::exception_ptr error;
    auto result = runReadyChunks(false, error);
    if (error) std::rethrow_exception(error);
    if (!result) {
        logger_.warning("Failed to enroll speaker " + namePart + ": not enough audio was provided. " +
                        "Please provide at least " +
                        formatted("%.2f", static_cast<double>(config_.frameDurationSeconds()) *
                                              (config_.chunkLen + config_.chunkRightContext)) +
                        " seconds of speech.");
        return nullptr;
    }
    numFramesProcessed_ += result->finalizedFrameCount;
    timeline_->addChunk(*result);

    // The slot with the most speech; ties go to the lowest slot.
    std::shared_ptr<DiarizerSpeaker> candidate;
    // Starting at -1 lets a slot with zero frames still be chosen; hasSegments then rejects it.
    FrameIndex most = -1;
    for (const auto& [slot, speaker] : timeline_->speakers()) {
        const FrameIndex frames = speaker->numSpeechFrames();
        if (frames > most) {
            most = frames;
            candidate = speaker;
        }
    }
    if (!candidate || !candidate->hasSegments()) {
        logger_.warning("Failed to enroll speaker " + namePart + " because no speech detected");
        return nullptr;
    }
    const int slot = candidate->index();
    // The name is checked and given under one hold of the speaker's lock.
    std::optional<std::string> oldName;
    // The callback records the current name and allows the rename only when the slot has no name
    // or overwriting is allowed.
    const bool renamed = candidate->renameIf(name, [&](const std::optional<std::string>& current) {
        oldName = current;
        return !current || overwritingAssignedSpeakerName;
    });
    if (!renamed) {
        // A refusal needs a current name, so oldName holds a value here.
        logger_.warning("Failed to enroll speaker " + namePart + ": diarizer matched existing speaker '" + *oldName +
                        "' at index " + std::to_string(slot) + " and overwritingAssignedSpeakerName=false");
        return nullptr;
    }
    if (oldName) {
        logger_.warning("Newly-enrolled speaker " + namePart + " will overwrite the old one named " + *oldName +
                        " at index " + std::to_string(slot));
    }
    // Only now does the slot join kept, so Cleanup preserves it. The earlier returns leave it out,
    // and the slot is dropped.
    kept.insert(slot);
    logger_.info("Enrolled speaker " + namePart + " with " + std::to_string(audio.size()) + " samples (" +
                 formatted("%.1f", static_cast<double>(audio.size()) / config_.sampleRate) +
                 "s), spkcache=" + std::to_string(state_.spkcacheLength) + ", fifo=" + std::to_string(state_.fifoLength));
    return candidate;
}

}  // namespace sonavera
