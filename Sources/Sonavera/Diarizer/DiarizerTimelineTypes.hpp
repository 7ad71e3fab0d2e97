#pragma once

// Records of the streaming diarizers' shared timeline: its settings, segments, speakers,
// the per-step input and output records and the timeline's error.
//
// Frames are model output steps numbered from 0 at a session's start. Predictions of
// several frames travel frame-major: slot s of frame f (counted from the array's first
// frame) is element f * numSpeakers + s. A segment covers [startFrame, endFrame).

#include "Host/Crypto/UUID.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace sonavera {

// Frame indices and counts of the timeline (wide enough for padding arithmetic around
// the "unset" sentinel).
using FrameIndex = std::int64_t;

// Seconds to frames, halves away from zero. std::invalid_argument ("A duration of 1e+30 s
// is out of range for frames of 1e-08 s.") when the quotient is not finite or does not fit
// a frame index.
FrameIndex framesFromSeconds(float seconds, float frameDurationSeconds);

enum class DiarizerActivityType { sigmoids, logits };

// What a prediction contributes to a segment's averaged activity: the value itself, or
// its log-odds with the value clamped to [1e-6, 0.999999] (NaN stays NaN).
float evaluateActivity(DiarizerActivityType type, float value);

struct DiarizerTimelineConfig {
    int numSpeakers = 1;
    float frameDurationSeconds = 0.08f;
    float onsetThreshold = 0.5f;   // a silent slot starts in a frame strictly above
    float offsetThreshold = 0.5f;  // a speaking slot stops in a frame strictly below (or NaN)
    FrameIndex onsetPadFrames = 0;
    FrameIndex offsetPadFrames = 0;
    FrameIndex minFramesOn = 0;   // shortest speech run (before padding) that makes a segment
    FrameIndex minFramesOff = 0;  // padded gaps of at most this many frames are bridged
    std::optional<FrameIndex> maxStoredFrames;  // finalized rows kept; absent keeps all
    DiarizerActivityType activityType = DiarizerActivityType::sigmoids;
    bool storeSegments = true;  // false: segments only travel in updates

    // 4 slots of 0.08 s, thresholds 0.5.
    static DiarizerTimelineConfig sortformerDefault();
    static DiarizerTimelineConfig defaultConfig(int numSpeakers, float frameDurationSeconds);
    // The four durations in seconds, converted with framesFromSeconds (its errors). Absent
    // values give 1 slot and 0.08 s frames.
    static DiarizerTimelineConfig fromSeconds(std::optional<int> numSpeakers, std::optional<float> frameDurationSeconds,
                                              float onsetThreshold, float offsetThreshold, float onsetPadSeconds,
                                              float offsetPadSeconds, float minDurationOn, float minDurationOff,
                                              DiarizerActivityType activityType,
                                              std::optional<FrameIndex> maxStoredFrames, bool storeSegments);

    float onsetPadSeconds() const { return static_cast<float>(onsetPadFrames) * frameDurationSeconds; }
    float offsetPadSeconds() const { return static_cast<float>(offsetPadFrames) * frameDurationSeconds; }
    float minDurationOn() const { return static_cast<float>(minFramesOn) * frameDurationSeconds; }
    float minDurationOff() const { return static_cast<float>(minFramesOff) * frameDurationSeconds; }
    void setOnsetPadSeconds(float s) { onsetPadFrames = framesFromSeconds(s, frameDurationSeconds); }
    void setOffsetPadSeconds(float s) { offsetPadFrames = framesFromSeconds(s, frameDurationSeconds); }
    void setMinDurationOn(float s) { minFramesOn = framesFromSeconds(s, frameDurationSeconds); }
    void setMinDurationOff(float s) { minFramesOff = framesFromSeconds(s, frameDurationSeconds); }

    // std::invalid_argument for fewer than one slot, a negative pad, minimum or stored
    // frame count, or a frame duration that is not finite and positive.
    void validate() const;
};

struct DiarizerSegment {
    host::UUID id;  // fresh for every segment made
    int speakerIndex = 0;
    FrameIndex startFrame = 0;  // negative when onset padding reaches before frame 0
    FrameIndex endFrame = 0;
    bool isFinalized = false;  // as it was when the segment was made
    float frameDurationSeconds = 0.08f;
    float activity = 0;

    DiarizerSegment(int speakerIndex, FrameIndex startFrame, FrameIndex endFrame, bool finalized,
                    float frameDurationSeconds, float activity = 0);
    // Times converted with framesFromSeconds (its errors).
    static DiarizerSegment fromTimes(int speakerIndex, float startTime, float endTime, bool finalized,
                                     float frameDurationSeconds, float activity = 0);

    float startTime() const { return static_cast<float>(startFrame) * frameDurationSeconds; }
    float endTime() const { return static_cast<float>(endFrame) * frameDurationSeconds; }
    FrameIndex length() const { return endFrame - startFrame; }
    float duration() const { return static_cast<float>(length()) * frameDurationSeconds; }
    std::string speakerLabel() const { return "Speaker " + std::to_string(speakerIndex); }

    // Touching segments overlap.
    bool overlaps(const DiarizerSegment& other) const {
        return endFrame >= other.startFrame && other.endFrame >= startFrame;
    }
    // The union of both ranges, activity weighted by length; slot, id and flag stay.
    void absorb(const DiarizerSegment& other);
    void extendEnd(FrameIndex toFrame) { endFrame = std::max(endFrame, toFrame); }
    void extendStart(FrameIndex toFrame) { startFrame = std::min(startFrame, toFrame); }

    // Equal by frames and slot only; ordered by start, end, slot.
    friend bool operator==(const DiarizerSegment& a, const DiarizerSegment& b) {
        return a.startFrame == b.startFrame && a.endFrame == b.endFrame && a.speakerIndex == b.speakerIndex;
    }
    friend bool operator<(const DiarizerSegment& a, const DiarizerSegment& b) {
        if (a.startFrame != b.startFrame) return a.startFrame < b.startFrame;
        if (a.endFrame != b.endFrame) return a.endFrame < b.endFrame;
        return a.speakerIndex < b.speakerIndex;
    }
};

// One speaker of a timeline, bound to a slot. Every member takes the speaker's own lock,
// so it can be read while the timeline updates it; a timeline takes its own lock before
// any speaker's.
class DiarizerSpeaker {
public:
    struct Snapshot {
        std::optional<std::string> name;
        int index = 0;
        std::vector<DiarizerSegment> finalizedSegments;
        std::vector<DiarizerSegment> tentativeSegments;
    };

    DiarizerSpeaker(host::UUID id, int index, std::optional<std::string> name = std::nullopt);
    explicit DiarizerSpeaker(const Snapshot& snapshot);  // with a new id
    virtual ~DiarizerSpeaker() = default;
    DiarizerSpeaker(const DiarizerSpeaker&) = delete;
    DiarizerSpeaker& operator=(const DiarizerSpeaker&) = delete;

    const host::UUID& id() const { return id_; }
    std::optional<std::string> name() const;
    int index() const;
    void rename(std::optional<std::string> name);
    // Renames only when `accept`, given the current name under the lock, answers true; so
    // a name given meanwhile by another thread is seen, not overwritten unasked.
    bool renameIf(std::optional<std::string> name,
                  const std::function<bool(const std::optional<std::string>&)>& accept);
    void reassign(int toSlot);

    std::vector<DiarizerSegment> finalizedSegments() const;
    std::vector<DiarizerSegment> tentativeSegments() const;
    void setFinalizedSegments(std::vector<DiarizerSegment> segments);
    void setTentativeSegments(std::vector<DiarizerSegment> segments);
    // Changes a list in place under one hold of the lock: a change another thread makes
    // meanwhile is not lost, as it would be between reading a copy and writing it back.
    // `change` must not call back into this speaker; its exception passes on, and the
    // list keeps what it did before throwing.
    void modifyFinalizedSegments(const std::function<void(std::vector<DiarizerSegment>&)>& change);
    void modifyTentativeSegments(const std::function<void(std::vector<DiarizerSegment>&)>& change);

    // The name, or "Speaker <slot>".
    std::string description() const;
    bool hasSegments() const;
    std::size_t segmentCount() const;
    std::size_t finalizedSegmentCount() const;
    std::size_t tentativeSegmentCount() const;
    // The last tentative segment, else the last finalized one.
    std::optional<DiarizerSegment> lastSegment() const;
    float speechDuration() const;
    float finalizedSpeechDuration() const;
    float tentativeSpeechDuration() const;
    FrameIndex numSpeechFrames() const;
    FrameIndex numFinalizedSpeechFrames() const;
    FrameIndex numTentativeSpeechFrames() const;

    // Moves the tentative segments to the end of the finalized ones as they stand.
    void finalize();
    void reset();
    void rollback(const Snapshot& snapshot, bool keepingName);
    Snapshot takeSnapshot() const;
    void clearTentative(bool keepingCapacity);
    void appendTentative(const DiarizerSegment& segment);
    void appendFinalized(const DiarizerSegment& segment);
    // To the list the segment's flag names.
    void append(const DiarizerSegment& segment);
    std::optional<DiarizerSegment> popLastTentative();
    std::optional<DiarizerSegment> popLastFinalized();
    std::optional<DiarizerSegment> popLast(bool fromFinalized);
    // The last tentative segment, else the last finalized one.
    std::optional<DiarizerSegment> popLast();
    // The same candidate, removed only when the predicate (run under the speaker's lock;
    // it must not call back into this speaker) answers true. Its exception passes on
    // and nothing is removed.
    std::optional<DiarizerSegment> popLastIf(const std::function<bool(const DiarizerSegment&)>& predicate);

private:
    mutable std::mutex lock_;
    const host::UUID id_;
    std::optional<std::string> name_;
    int index_;
    std::vector<DiarizerSegment> finalized_;
    std::vector<DiarizerSegment> tentative_;
};

// One model step: frames that became final and the frames after them that may change.
struct DiarizerChunkResult {
    FrameIndex startFrame = 0;  // absolute index of the first finalized frame
    std::vector<float> finalizedPredictions;
    FrameIndex finalizedFrameCount = 0;
    std::vector<float> tentativePredictions;
    FrameIndex tentativeFrameCount = 0;

    FrameIndex tentativeStartFrame() const { return startFrame + finalizedFrameCount; }
    // Frames count from startFrame (tentativeStartFrame); 0 outside the part.
    float probability(int speaker, FrameIndex frame, int numSpeakers) const;
    float tentativeProbability(int speaker, FrameIndex frame, int numSpeakers) const;
};

struct DiarizerTimelineUpdate {
    std::vector<DiarizerSegment> finalizedSegments;  // became final in this step
    std::vector<DiarizerSegment> tentativeSegments;  // the whole current tentative picture
    DiarizerChunkResult chunkResult;
};

class DiarizerTimelineError : public std::exception {
public:
    enum class Case { misalignedFinalizedPredictions, misalignedTentativePredictions };
    DiarizerTimelineError(Case c, std::size_t count, int speakerCount);
    Case errorCase() const noexcept { return case_; }
    std::size_t count() const noexcept { return count_; }
    int speakerCount() const noexcept { return speakerCount_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    Case case_;
    std::size_t count_;
    int speakerCount_;
    std::string description_;
};

}  // namespace sonavera
