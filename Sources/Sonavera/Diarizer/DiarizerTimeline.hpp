#pragma once

// Turns a streaming diarizer's per-frame speaker probabilities into speaker segments.
// Each step hands over the frames that became final and the frames after them that may
// still change. Per slot, an onset/offset hysteresis with padding, a minimum run length
// and gap bridging runs over the new final frames from the state saved at the last final
// frame; the tentative frames are evaluated from that state on every step without
// changing it, so an update costs only the new frames. The timeline keeps the speakers
// (by slot) with their segment lists, snapshots, rollback, reset and rebuilding from
// whole arrays.
//
// Thread-safe: one lock guards the timeline; speakers lock themselves and are always
// locked after the timeline (a diarizer's own lock comes before both).

#include "Sonavera/Diarizer/DiarizerTimelineTypes.hpp"

#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace sonavera {

class DiarizerTimeline {
public:
    // Reset policies of the public vocabulary; the resets below take a flag or a predicate.
    enum class KeptOnReset { nothing, namedSpeakers, allSpeakers, speakersWithoutSegments, speakersWithSegments };

    // The hysteresis state of one slot after the last finalized frame.
    struct SegmentScratch {
        static constexpr FrameIndex unset = std::numeric_limits<FrameIndex>::min();
        bool speaking = false;
        bool hasSegment = false;  // a closed segment [startFrame, endFrame) waits for the merge horizon
        FrameIndex startFrame = unset;
        FrameIndex endFrame = unset;
        float activitySum = 0;
        FrameIndex activeFrameCount = 0;
        FrameIndex unmergedStartFrame = unset;
        float unmergedActivitySum = 0;
        FrameIndex unmergedActiveFrameCount = 0;
        friend bool operator==(const SegmentScratch&, const SegmentScratch&) = default;
    };

    struct Snapshot {
        std::map<int, DiarizerSpeaker::Snapshot> speakers;
        std::vector<float> finalizedPredictions;
        std::vector<float> tentativePredictions;
        FrameIndex numFinalizedFrames = 0;
        std::vector<SegmentScratch> scratches;
    };

    struct ConfiguredSnapshot {
        DiarizerTimelineConfig config;
        Snapshot snapshot;
    };

    using SpeakerPtr = std::shared_ptr<DiarizerSpeaker>;

    // Every constructor refuses settings that DiarizerTimelineConfig::validate() refuses
    // (std::invalid_argument).
    explicit DiarizerTimeline(const DiarizerTimelineConfig& config);
    // Restored from a snapshot of a timeline with the same slot count (else
    // std::invalid_argument); speakers only when the settings store segments, each with a
    // new id.
    DiarizerTimeline(const Snapshot& snapshot, const DiarizerTimelineConfig& config);
    explicit DiarizerTimeline(const ConfiguredSnapshot& configured);
    // Built from whole arrays as rebuild() would (DiarizerTimelineError for misaligned ones).
    DiarizerTimeline(std::span<const float> finalizedPredictions, std::span<const float> tentativePredictions,
                     const DiarizerTimelineConfig& config, bool isComplete);
    DiarizerTimeline(std::span<const float> allPredictions, const DiarizerTimelineConfig& config, bool isComplete);
    virtual ~DiarizerTimeline() = default;
    DiarizerTimeline(const DiarizerTimeline&) = delete;
    DiarizerTimeline& operator=(const DiarizerTimeline&) = delete;

    const DiarizerTimelineConfig& config() const { return config_; }
    int speakerCapacity() const { return config_.numSpeakers; }

    std::vector<float> finalizedPredictions() const;
    std::vector<float> tentativePredictions() const;
    FrameIndex numFinalizedFrames() const;
    FrameIndex numTentativeFrames() const;
    FrameIndex numFrames() const;
    // The speakers by slot (shared objects).
    std::map<int, SpeakerPtr> speakers() const;
    bool hasSegments() const;
    float finalizedDuration() const;
    float tentativeDuration() const;
    float duration() const;

    // One model step. Throws DiarizerTimelineError (finalized array checked first) and
    // then changes nothing.
    DiarizerTimelineUpdate addPredictions(std::span<const float> finalizedPredictions,
                                          std::span<const float> tentativePredictions);
    // The chunk's finalizedFrameCount must be its finalized rows; frames are numbered
    // from the timeline's own cursor.
    DiarizerTimelineUpdate addChunk(const DiarizerChunkResult& chunk);
    // End of session: tentative predictions and segments become final as they stand.
    void finalize();
    // Clears predictions, cursor and hysteresis; keeps the speakers the predicate selects
    // (run under the timeline's lock: it must not call back), with empty segment lists.
    void resetKeepingSpeakersWhere(const std::function<bool(const DiarizerSpeaker&)>& predicate);
    void reset(bool keepingSpeakers);
    // The session recomputed from whole arrays (DiarizerTimelineError first, changing nothing).
    DiarizerTimelineUpdate rebuild(std::span<const float> finalizedPredictions,
                                   std::span<const float> tentativePredictions, bool keepingSpeakers,
                                   bool isComplete);
    // Back to a snapshot of this timeline (std::invalid_argument for another slot count).
    void rollback(const Snapshot& snapshot, bool keepingSpeakers);
    Snapshot takeSnapshot() const;

    // With a slot, that slot; without, the lowest free one. Null when segments are not
    // stored, the slot is outside the range or no slot is free.
    SpeakerPtr upsertSpeaker(std::optional<std::string> name, std::optional<int> atIndex);
    // Places `speaker` in the slot (the occupant leaves). With transferCurrentSegment and
    // the slot speaking, the occupant's last segment of the current run moves with it;
    // without, the slot's hysteresis starts afresh.
    SpeakerPtr upsertSpeaker(const SpeakerPtr& speaker, std::optional<int> atIndex, bool transferCurrentSegment);
    SpeakerPtr removeSpeaker(int atIndex, bool clearCurrentSegment);

    // Stored finalized / tentative prediction of an absolute frame; NaN when not held.
    float probability(int speaker, FrameIndex frame) const;
    float tentativeProbability(int speaker, FrameIndex frame) const;

private:
    struct Emitted {
        std::vector<DiarizerSegment>* finalized;
        std::vector<DiarizerSegment>* tentative;
    };

    DiarizerTimelineUpdate addChunkUnlocked(DiarizerChunkResult chunk);
    void finalizeUnlocked();
    void resetUnlocked(bool keepingSpeakers);
    void resetSession();
    void restoreUnlocked(const Snapshot& snapshot);
    DiarizerTimelineUpdate rebuildUnlocked(std::span<const float> finalizedPredictions,
                                           std::span<const float> tentativePredictions, bool keepingSpeakers,
                                           bool isComplete);
    void updateSegments(std::span<const float> predictions, bool isFinalized, bool addTrailingTentative,
                        Emitted into);
    void emit(int slot, const SegmentScratch& scratch, FrameIndex endFrame, float activitySum,
              FrameIndex activeFrameCount, bool finalized, Emitted into);
    void trimPredictions();
    void verifyPredictionCounts(std::size_t finalized, std::size_t tentative) const;
    std::optional<int> resolveSlot(std::optional<int> atIndex) const;

    mutable std::mutex lock_;
    const DiarizerTimelineConfig config_;
    std::map<int, SpeakerPtr> speakers_;
    // In blocks: an hour of frames grows and trims at its ends without moving (or first
    // touching again) what is already stored.
    std::deque<float> finalizedPredictions_;
    std::vector<float> tentativePredictions_;
    FrameIndex finalizedCursorFrame_ = 0;
    std::vector<SegmentScratch> scratches_;
};

}  // namespace sonavera
