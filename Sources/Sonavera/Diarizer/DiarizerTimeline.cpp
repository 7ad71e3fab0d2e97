/*
 * Turns per-frame speaker-slot probabilities into speaker segments and keeps the probabilities as
 * rows of numSpeakers floats. Finalized rows are committed and advance a frame cursor, capped by
 * maxStoredFrames when it is set; tentative rows start at the cursor and are replaced by each
 * chunk. Every chunk is segmented twice by updateSegments. The finalized rows update each slot's
 * saved SegmentScratch, then the tentative rows run on a discarded copy, so the next chunk resumes
 * from the finalized state. Public methods take lock_, and the *Unlocked helpers, resetSession,
 * updateSegments and emit expect it to be held.
 */
#include "Sonavera/Diarizer/DiarizerTimeline.hpp"

#include <cmath>
#include <stdexcept>

namespace sonavera {

namespace {

// Runs validate() inside the member initializer, before config_ is copied and scratches_ is sized
// from numSpeakers.
const DiarizerTimelineConfig& validated(const DiarizerTimelineConfig& config) {
    config.validate();
    return config;
}

// A snapshot carries one scratch per slot, so a snapshot taken with a different speaker count is
// refused with std::invalid_argument.
void requireSlotCount(const std::vector<DiarizerTimeline::SegmentScratch>& scratches, int numSpeakers) {
    if (scratches.size() != static_cast<std::size_t>(numSpeakers)) {
        throw std::invalid_argument("The snapshot holds " + std::to_string(scratches.size()) +
                                    " speaker slots; this timeline has " + std::to_string(numSpeakers) + ".");
    }
}

}  // namespace

DiarizerTimeline::DiarizerTimeline(const DiarizerTimelineConfig& config)
    : config_(validated(config)), scratches_(static_cast<std::size_t>(config.numSpeakers)) {}

// Restores the predictions, cursor and scratches, then builds a fresh DiarizerSpeaker from each
// saved slot entry; without storeSegments the saved speakers are ignored.
DiarizerTimeline::DiarizerTimeline(const Snapshot& snapshot, const DiarizerTimelineConfig& config)
    : DiarizerTimeline(config) {
    requireSlotCount(snapshot.scratches, config_.numSpeakers);
    restoreUnlocked(snapshot);
    if (config_.storeSegments) {
        for (const auto& [slot, speaker] : snapshot.speakers) speakers_[slot] = std::make_shared<DiarizerSpeaker>(speaker);
    }
}

DiarizerTimeline::DiarizerTimeline(const ConfiguredSnapshot& configured)
    : DiarizerTimeline(configured.snapshot, configured.config) {}

// Segments the given rows as a rebuild that keeps no speakers; isComplete also moves the tentative
// rows into the finalized ones.
DiarizerTimeline::DiarizerTimeline(std::span<const float> finalizedPredictions,
                                   std::span<const float> tentativePredictions, const DiarizerTimelineConfig& config,
                                   bool isComplete)
    : DiarizerTimeline(config) {
    rebuildUnlocked(finalizedPredictions, tentativePredictions, false, isComplete);
}

// Every row is treated as finalized, and there are no tentative rows.
DiarizerTimeline::DiarizerTimeline(std::span<const float> allPredictions, const DiarizerTimelineConfig& config,
                                   bool isComplete)
    : DiarizerTimeline(allPredictions, {}, config, isComplete) {}

std::vector<float> DiarizerTimeline::finalizedPredictions() const {
    std::lock_guard guard(lock_);
    return {finalizedPredictions_.begin(), finalizedPredictions_.end()};
}

std::vector<float> DiarizerTimeline::tentativePredictions() const {
    std::lock_guard guard(lock_);
    return tentativePredictions_;
}

FrameIndex DiarizerTimeline::numFinalizedFrames() const {
    std::lock_guard guard(lock_);
    return finalizedCursorFrame_;
}

FrameIndex DiarizerTimeline::numTentativeFrames() const {
    std::lock_guard guard(lock_);
    return static_cast<FrameIndex>(tentativePredictions_.size()) / config_.numSpeakers;
}

// Counts frames from the cursor, not from the stored rows, so rows dropped by trimming still
// count.
FrameIndex DiarizerTimeline::numFrames() const {
    std::lock_guard guard(lock_);
    return finalizedCursorFrame_ + static_cast<FrameIndex>(tentativePredictions_.size()) / config_.numSpeakers;
}

std::map<int, DiarizerTimeline::SpeakerPtr> DiarizerTimeline::speakers() const {
    std::lock_guard guard(lock_);
    return speakers_;
}

// With storeSegments off, no speaker is ever added to the map, so this stays false.
bool DiarizerTimeline::hasSegments() const {
    std::lock_guard guard(lock_);
    for (const auto& entry : speakers_) {
        if (entry.second->hasSegments()) return true;
    }
    return false;
}

float DiarizerTimeline::finalizedDuration() const {
    return static_cast<float>(numFinalizedFrames()) * config_.frameDurationSeconds;
}

float DiarizerTimeline::tentativeDuration() const {
    return static_cast<float>(numTentativeFrames()) * config_.frameDurationSeconds;
}

float DiarizerTimeline::duration() const { return static_cast<float>(numFrames()) * config_.frameDurationSeconds; }

// The chunk begins at the current cursor. Frame counts are the float counts divided by the slot
// count, so 12 finalized floats over 4 slots make 3 frames.
DiarizerTimelineUpdate DiarizerTimeline::addPredictions(std::span<const float> finalizedPredictions,
                                                        std::span<const float> tentativePredictions) {
    std::lock_guard guard(lock_);
    verifyPredictionCounts(finalizedPredictions.size(), tentativePredictions.size());
    const auto slots = static_cast<FrameIndex>(config_.numSpeakers);
    DiarizerChunkResult chunk{finalizedCursorFrame_,
                              std::vector<float>(finalizedPredictions.begin(), finalizedPredictions.end()),
                              static_cast<FrameIndex>(finalizedPredictions.size()) / slots,
                              std::vector<float>(tentativePredictions.begin(), tentativePredictions.end()),
                              static_cast<FrameIndex>(tentativePredictions.size()) / slots};
    return addChunkUnlocked(std::move(chunk));
}

DiarizerTimelineUpdate DiarizerTimeline::addChunk(const DiarizerChunkResult& chunk) {
    std::lock_guard guard(lock_);
    return addChunkUnlocked(chunk);
}

DiarizerTimelineUpdate DiarizerTimeline::addChunkUnlocked(DiarizerChunkResult chunk) {
    verifyPredictionCounts(chunk.finalizedPredictions.size(), chunk.tentativePredictions.size());
    // When maxStoredFrames is unset, every finalized row is kept; when it is 0, none are stored;
    // when it is N, the latest N rows are kept.
    if (config_.maxStoredFrames != FrameIndex{0}) {
        finalizedPredictions_.insert(finalizedPredictions_.end(), chunk.finalizedPredictions.begin(),
                                     chunk.finalizedPredictions.end());
        trimPredictions();
    }
    // The tentative rows replace the earlier ones instead of adding to them. Speakers' tentative
    // segments are cleared because the tentative pass below recreates them.
    tentativePredictions_.assign(chunk.tentativePredictions.begin(), chunk.tentativePredictions.end());
    for (const auto& entry : speakers_) entry.second->clearTentative(true);

    DiarizerTimelineUpdate update;
    update.chunkResult = std::move(chunk);
    const auto& step = update.chunkResult;
    const Emitted into{&update.finalizedSegments, &update.tentativeSegments};
    // The order matters. The finalized pass uses the old cursor as its first frame, the cursor
    // then moves past those rows, and the tentative pass starts from there.
    updateSegments(step.finalizedPredictions, true, false, into);
    finalizedCursorFrame_ += step.finalizedFrameCount;
    updateSegments(step.tentativePredictions, false, true, into);
    return update;
}

// Runs hysteresis segmentation per slot. A run starts when p rises above onsetThreshold and lasts
// while p ≥ offsetThreshold; its padded span goes from start − onsetPadFrames to the first low
// frame + offsetPadFrames. A closed run becomes a pending segment and merges with the next run
// when the gap is at most minFramesOff. Spans shorter than minLength are dropped.
void DiarizerTimeline::updateSegments(std::span<const float> predictions, bool isFinalized,
                                      bool addTrailingTentative, Emitted into) {
    // An empty tentative pass still runs, so that a run still open at the chunk end is reported.
    if (predictions.empty() && !addTrailingTentative) return;
    const int slots = config_.numSpeakers;
    const auto n = static_cast<FrameIndex>(predictions.size()) / slots;
    const FrameIndex cursor = finalizedCursorFrame_;
    const FrameIndex chunkEnd = cursor + n;
    const FrameIndex padSum = config_.onsetPadFrames + config_.offsetPadFrames;
    const FrameIndex minLength = padSum + config_.minFramesOn;
    // A pending segment that ends before this frame cannot merge with any run starting at or after
    // chunkEnd, whose padded start is at least chunkEnd − onsetPadFrames, so it can be finalized.
    const FrameIndex finalizeLimit = chunkEnd - config_.minFramesOff - padSum;
    const DiarizerActivityType activityType = config_.activityType;
    const float onset = config_.onsetThreshold;
    const float offset = config_.offsetThreshold;

    for (int slot = 0; slot < slots; ++slot) {
        // Works on a copy. Only the finalized pass stores it back, so tentative frames never
        // change the saved state.
        SegmentScratch s = scratches_[static_cast<std::size_t>(slot)];
        for (FrameIndex i = 0; i < n; ++i) {
            const FrameIndex f = cursor + i;
            const float p = predictions[static_cast<std::size_t>(i * slots + slot)];
            if (s.speaking) {
                if (p >= offset) {
                    s.unmergedActivitySum += evaluateActivity(activityType, p);
                    s.unmergedActiveFrameCount += 1;
                    continue;
                }
                // Below the offset threshold, or not a number: the run ends.
                s.speaking = false;
                const FrameIndex e = f + config_.offsetPadFrames;
                // The closed run alone must meet minLength. It then extends the pending segment,
                // whose startFrame stays, and adds its activity. Example: pads of 1 and 1 with
                // minFramesOn 2 give minLength 4, so a run padded to start at 9 needs an end of at
                // least 13.
                if (e >= s.unmergedStartFrame + minLength) {
                    s.endFrame = e;
                    s.activitySum += s.unmergedActivitySum;
                    s.activeFrameCount += s.unmergedActiveFrameCount;
                    s.hasSegment = true;
                } else {
                    // Too short: a pending segment it had merged with stands again as it was.
                    s.hasSegment = s.startFrame + minLength <= s.endFrame;
                }
            } else if (p > onset) {
                s.unmergedStartFrame = f - config_.onsetPadFrames;
                s.unmergedActivitySum = evaluateActivity(activityType, p);
                s.unmergedActiveFrameCount = 1;
                // A new run starts here. If a pending segment's end plus minFramesOff is still
                // before the padded start, that segment is emitted and a new segment begins;
                // otherwise the run merges into it. With minFramesOff 3 and a pending end of 10, a
                // padded start of 13 merges and 14 emits.
                if (s.hasSegment && s.endFrame + config_.minFramesOff < s.unmergedStartFrame) {
                    emit(slot, s, s.endFrame, s.activitySum, s.activeFrameCount, isFinalized, into);
                    s.startFrame = s.unmergedStartFrame;
                    s.activitySum = 0;
                    s.activeFrameCount = 0;
                } else if (!s.hasSegment) {
                    s.startFrame = s.unmergedStartFrame;
                }
                // While a run is open, hasSegment is false: the pending span is folded into the
                // open run until the run closes.
                s.hasSegment = false;
                s.speaking = true;
            }
        }
        // In the finalized pass, only pending segments before finalizeLimit are emitted. Open runs
        // and recent pending segments wait in the scratch for later chunks.
        if (isFinalized) {
            if (s.hasSegment && s.endFrame < finalizeLimit) {
                emit(slot, s, s.endFrame, s.activitySum, s.activeFrameCount, true, into);
                s.hasSegment = false;
                s.activitySum = 0;
                s.activeFrameCount = 0;
            }
            scratches_[static_cast<std::size_t>(slot)] = s;
            continue;
        }
        // In the tentative pass, a pending segment is reported as tentative. hasSegment and
        // speaking are never both true here, so at most one of this branch and the open-run branch
        // emits.
        if (s.hasSegment) emit(slot, s, s.endFrame, s.activitySum, s.activeFrameCount, false, into);
        // An open run is reported as if it closed at chunkEnd. If the run's own padded span is too
        // short, only the merged pending part ending at endFrame is shown, provided the whole span
        // meets minLength.
        if (addTrailingTentative && s.speaking) {
            const FrameIndex t = chunkEnd + config_.offsetPadFrames;
            if (t >= s.startFrame + minLength) {
                FrameIndex end = s.endFrame;
                float sum = s.activitySum;
                FrameIndex count = s.activeFrameCount;
                if (t >= s.unmergedStartFrame + minLength) {
                    end = t;
                    sum += s.unmergedActivitySum;
                    count += s.unmergedActiveFrameCount;
                }
                emit(slot, s, end, sum, count, false, into);
            }
        }
    }
}

// Activity is the mean evaluated activity over the active frames, or 0 when there are none; a sum
// of 2.4 over 3 frames gives 0.8. With storeSegments, a slot's speaker is created with a random
// UUID on its first segment.
void DiarizerTimeline::emit(int slot, const SegmentScratch& scratch, FrameIndex endFrame, float activitySum,
                            FrameIndex activeFrameCount, bool finalized, Emitted into) {
    const float activity = activeFrameCount >= 1 ? activitySum / static_cast<float>(activeFrameCount) : 0.0f;
    DiarizerSegment segment(slot, scratch.startFrame, endFrame, finalized, config_.frameDurationSeconds, activity);
    if (config_.storeSegments) {
        auto& speaker = speakers_[slot];
        if (!speaker) speaker = std::make_shared<DiarizerSpeaker>(host::UUID::random(), slot);
        if (finalized) {
            speaker->appendFinalized(segment);
        } else {
            speaker->appendTentative(segment);
        }
    }
    (finalized ? into.finalized : into.tentative)->push_back(std::move(segment));
}

// Drops the oldest rows so that at most maxStoredFrames rows remain; 100 frames with 4 slots keeps
// the last 400 floats.
void DiarizerTimeline::trimPredictions() {
    if (!config_.maxStoredFrames) return;
    const auto keep = static_cast<std::size_t>(*config_.maxStoredFrames * config_.numSpeakers);
    if (finalizedPredictions_.size() > keep) {
        finalizedPredictions_.erase(finalizedPredictions_.begin(),
                                    finalizedPredictions_.end() - static_cast<std::ptrdiff_t>(keep));
    }
}

// Throws when a count is not a whole number of rows, as 10 floats for 4 slots would be.
void DiarizerTimeline::verifyPredictionCounts(std::size_t finalized, std::size_t tentative) const {
    const auto slots = static_cast<std::size_t>(config_.numSpeakers);
    if (finalized % slots != 0) {
        throw DiarizerTimelineError(DiarizerTimelineError::Case::misalignedFinalizedPredictions, finalized,
                                    config_.numSpeakers);
    }
    if (tentative % slots != 0) {
        throw DiarizerTimelineError(DiarizerTimelineError::Case::misalignedTentativePredictions, tentative,
                                    config_.numSpeakers);
    }
}

void DiarizerTimeline::finalize() {
    std::lock_guard guard(lock_);
    finalizeUnlocked();
}

// Moves every tentative row into the finalized rows and advances the cursor past them. Speakers
// finalize their own segments, and the scratches are left as they are.
void DiarizerTimeline::finalizeUnlocked() {
    finalizedPredictions_.insert(finalizedPredictions_.end(), tentativePredictions_.begin(),
                                 tentativePredictions_.end());
    finalizedCursorFrame_ += static_cast<FrameIndex>(tentativePredictions_.size()) / config_.numSpeakers;
    tentativePredictions_.clear();
    for (const auto& entry : speakers_) entry.second->finalize();
    trimPredictions();
}

// Clears the predictions, the cursor and the per-slot scratch, but leaves the speakers; callers
// hold the lock.
void DiarizerTimeline::resetSession() {
    finalizedPredictions_.clear();
    tentativePredictions_.clear();
    finalizedCursorFrame_ = 0;
    scratches_.assign(static_cast<std::size_t>(config_.numSpeakers), SegmentScratch{});
}

// Keeps and resets only the speakers the predicate accepts; an empty predicate removes them all.
void DiarizerTimeline::resetKeepingSpeakersWhere(const std::function<bool(const DiarizerSpeaker&)>& predicate) {
    std::lock_guard guard(lock_);
    resetSession();
    for (auto it = speakers_.begin(); it != speakers_.end();) {
        if (predicate && predicate(*it->second)) {
            it->second->reset();
            ++it;
        } else {
            it = speakers_.erase(it);
        }
    }
}

void DiarizerTimeline::reset(bool keepingSpeakers) {
    std::lock_guard guard(lock_);
    resetUnlocked(keepingSpeakers);
}

void DiarizerTimeline::resetUnlocked(bool keepingSpeakers) {
    resetSession();
    if (keepingSpeakers) {
        for (const auto& entry : speakers_) entry.second->reset();
    } else {
        speakers_.clear();
    }
}

DiarizerTimelineUpdate DiarizerTimeline::rebuild(std::span<const float> finalizedPredictions,
                                                 std::span<const float> tentativePredictions, bool keepingSpeakers,
                                                 bool isComplete) {
    std::lock_guard guard(lock_);
    return rebuildUnlocked(finalizedPredictions, tentativePredictions, keepingSpeakers, isComplete);
}

// The counts are checked before resetting, so a bad input leaves the timeline untouched. The
// update's chunk starts at frame 0, and the cursor jumps to the finalized frame count between the
// two passes, as in addChunkUnlocked.
DiarizerTimelineUpdate DiarizerTimeline::rebuildUnlocked(std::span<const float> finalizedPredictions,
                                                         std::span<const float> tentativePredictions,
                                                         bool keepingSpeakers, bool isComplete) {
    verifyPredictionCounts(finalizedPredictions.size(), tentativePredictions.size());
    resetUnlocked(keepingSpeakers);
    finalizedPredictions_.assign(finalizedPredictions.begin(), finalizedPredictions.end());
    tentativePredictions_.assign(tentativePredictions.begin(), tentativePredictions.end());
    DiarizerTimelineUpdate update;
    const auto slots = static_cast<FrameIndex>(config_.numSpeakers);
    update.chunkResult = DiarizerChunkResult{0, {finalizedPredictions.begin(), finalizedPredictions.end()},
                                             static_cast<FrameIndex>(finalizedPredictions.size()) / slots,
                                             tentativePredictions_,
                                             static_cast<FrameIndex>(tentativePredictions.size()) / slots};
    const Emitted into{&update.finalizedSegments, &update.tentativeSegments};
    updateSegments(finalizedPredictions, true, false, into);
    finalizedCursorFrame_ = update.chunkResult.finalizedFrameCount;
    updateSegments(tentativePredictions, false, true, into);
    // Without completion, the finalized rows are only trimmed; finalizing also trims.
    if (isComplete) {
        finalizeUnlocked();
    } else {
        trimPredictions();
    }
    return update;
}

// Restores only the predictions, cursor and scratches; the speakers are left to the caller.
void DiarizerTimeline::restoreUnlocked(const Snapshot& snapshot) {
    finalizedPredictions_.assign(snapshot.finalizedPredictions.begin(), snapshot.finalizedPredictions.end());
    tentativePredictions_ = snapshot.tentativePredictions;
    finalizedCursorFrame_ = snapshot.numFinalizedFrames;
    scratches_ = snapshot.scratches;
}

// Speakers the snapshot knows roll back to their saved state, and the others are removed unless
// keepingSpeakers is set. Slots that only the snapshot holds are not recreated.
void DiarizerTimeline::rollback(const Snapshot& snapshot, bool keepingSpeakers) {
    std::lock_guard guard(lock_);
    requireSlotCount(snapshot.scratches, config_.numSpeakers);
    restoreUnlocked(snapshot);
    for (auto it = speakers_.begin(); it != speakers_.end();) {
        const auto saved = snapshot.speakers.find(it->first);
        if (saved != snapshot.speakers.end()) {
            it->second->rollback(saved->second, keepingSpeakers);
            ++it;
        } else if (!keepingSpeakers) {
            it = speakers_.erase(it);
        } else {
            ++it;
        }
    }
}

DiarizerTimeline::Snapshot DiarizerTimeline::takeSnapshot() const {
    std::lock_guard guard(lock_);
    Snapshot snapshot;
    for (const auto& [slot, speaker] : speakers_) snapshot.speakers.emplace(slot, speaker->takeSnapshot());
    snapshot.finalizedPredictions.assign(finalizedPredictions_.begin(), finalizedPredictions_.end());
    snapshot.tentativePredictions = tentativePredictions_;
    snapshot.numFinalizedFrames = finalizedCursorFrame_;
    snapshot.scratches = scratches_;
    return snapshot;
}

// Returns no slot without storeSegments. A given index must be in range and may already be
// occupied. Otherwise it returns the lowest free slot, or none when every slot is taken. Expects
// the lock to be held.
std::optional<int> DiarizerTimeline::resolveSlot(std::optional<int> atIndex) const {
    if (!config_.storeSegments) return std::nullopt;
    if (atIndex) {
        if (*atIndex < 0 || *atIndex >= config_.numSpeakers) return std::nullopt;
        return atIndex;
    }
    for (int slot = 0; slot < config_.numSpeakers; ++slot) {
        if (!speakers_.contains(slot)) return slot;
    }
    return std::nullopt;
}

// A speaker in an occupied slot keeps its place and is renamed; a free slot gets a new speaker
// with a random UUID.
DiarizerTimeline::SpeakerPtr DiarizerTimeline::upsertSpeaker(std::optional<std::string> name,
                                                             std::optional<int> atIndex) {
    std::lock_guard guard(lock_);
    const auto slot = resolveSlot(atIndex);
    if (!slot) return nullptr;
    auto& speaker = speakers_[*slot];
    if (speaker) {
        speaker->rename(std::move(name));
    } else {
        speaker = std::make_shared<DiarizerSpeaker>(host::UUID::random(), *slot, std::move(name));
    }
    return speaker;
}

DiarizerTimeline::SpeakerPtr DiarizerTimeline::upsertSpeaker(const SpeakerPtr& speaker, std::optional<int> atIndex,
                                                             bool transferCurrentSegment) {
    if (!speaker) return nullptr;
    std::lock_guard guard(lock_);
    const auto slot = resolveSlot(atIndex);
    if (!slot) return nullptr;
    auto& scratch = scratches_[static_cast<std::size_t>(*slot)];
    const auto occupant = speakers_.find(*slot);
    // With transfer, a slot in mid-run keeps its scratch, and the occupant's last segment starting
    // at or after the run's start moves to the new speaker, so the ongoing speech continues under
    // it. Without transfer, the scratch is cleared and the open run is dropped.
    if (transferCurrentSegment) {
        if (scratch.speaking && occupant != speakers_.end() && occupant->second != speaker) {
            const FrameIndex runStart = scratch.startFrame;
            if (auto moved = occupant->second->popLastIf(
                    [runStart](const DiarizerSegment& segment) { return segment.startFrame >= runStart; })) {
                speaker->append(*moved);
            }
        }
    } else {
        scratch = SegmentScratch{};
    }
    // The previous occupant leaves the map, and reassign binds the speaker to this slot.
    speakers_[*slot] = speaker;
    speaker->reassign(*slot);
    return speaker;
}

DiarizerTimeline::SpeakerPtr DiarizerTimeline::removeSpeaker(int atIndex, bool clearCurrentSegment) {
    std::lock_guard guard(lock_);
    if (atIndex < 0 || atIndex >= config_.numSpeakers) return nullptr;
    // The scratch is cleared even when no speaker occupies the slot.
    if (clearCurrentSegment) scratches_[static_cast<std::size_t>(atIndex)] = SegmentScratch{};
    const auto it = speakers_.find(atIndex);
    if (it == speakers_.end()) return nullptr;
    SpeakerPtr removed = it->second;
    speakers_.erase(it);
    return removed;
}

// The stored finalized rows end at the cursor, so a frame maps to row rows − (cursor − frame).
// With cursor 1000 and 100 stored rows, frame 950 is row 50 and frame 899 falls outside. Trimmed
// or future frames and unknown slots give NaN.
float DiarizerTimeline::probability(int speaker, FrameIndex frame) const {
    std::lock_guard guard(lock_);
    const int slots = config_.numSpeakers;
    const auto rows = static_cast<FrameIndex>(finalizedPredictions_.size()) / slots;
    const FrameIndex row = rows - (finalizedCursorFrame_ - frame);
    if (row < 0 || row >= rows || speaker < 0 || speaker >= slots) return std::nanf("");
    return finalizedPredictions_[static_cast<std::size_t>(row * slots + speaker)];
}

// Tentative rows begin at the cursor, so frame − cursor picks the row; frames outside them, or
// unknown slots, give NaN.
float DiarizerTimeline::tentativeProbability(int speaker, FrameIndex frame) const {
    std::lock_guard guard(lock_);
    const int slots = config_.numSpeakers;
    const auto rows = static_cast<FrameIndex>(tentativePredictions_.size()) / slots;
    const FrameIndex row = frame - finalizedCursorFrame_;
    if (row < 0 || row >= rows || speaker < 0 || speaker >= slots) return std::nanf("");
    return tentativePredictions_[static_cast<std::size_t>(row * slots + speaker)];
}

}  // namespace sonavera
