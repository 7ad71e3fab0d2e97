#pragma once

// The interface every streaming diarizer offers. Results come as timeline updates and in
// the diarizer's DiarizerTimeline.
//
// Calling order: load the models (diarizer-specific), optionally enrollSpeaker() one or
// more times, then any sequence of addAudio() / process() / process(samples), then
// finalizeSession(). reset() starts a new session on the same models; cleanup() releases
// them. processComplete() is the batch alternative to the streaming sequence. Errors are
// each diarizer's own error type.
//
// The timeline is handed out with shared ownership: a diarizer may replace its timeline
// (LS-EEND does when a model is attached), and a holder of the earlier one keeps reading
// the earlier one.

#include "Sonavera/Diarizer/DiarizerTimeline.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace sonavera {

class Diarizer {
public:
    // (samples processed so far, total samples, chunks done), after each model chunk.
    using ProgressCallback = std::function<void(long long, long long, long long)>;

    virtual ~Diarizer() = default;

    virtual bool isAvailable() const = 0;
    virtual FrameIndex numFramesProcessed() const = 0;
    // Absent before a model is loaded.
    virtual std::optional<int> targetSampleRate() const = 0;
    virtual std::optional<double> modelFrameHz() const = 0;
    virtual std::optional<int> numSpeakers() const = 0;
    virtual std::shared_ptr<DiarizerTimeline> timeline() const = 0;

    // Buffers mono samples; a source rate other than the target's is converted first
    // (absent: already at the target rate).
    virtual void addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate = std::nullopt) = 0;
    // Runs the model over the buffered audio that forms complete chunks; absent when no
    // new frame was produced.
    virtual std::optional<DiarizerTimelineUpdate> process() = 0;
    virtual std::optional<DiarizerTimelineUpdate> process(std::span<const float> samples,
                                                          std::optional<double> sourceSampleRate) = 0;
    // A whole recording in a fresh session (keeping enrolled speakers when asked; absent
    // lets the diarizer decide), finalized when asked.
    virtual std::shared_ptr<DiarizerTimeline> processComplete(std::span<const float> samples,
                                                              std::optional<double> sourceSampleRate,
                                                              std::optional<bool> keepingEnrolledSpeakers,
                                                              bool finalizeOnCompletion,
                                                              const ProgressCallback& progress) = 0;
    virtual std::shared_ptr<DiarizerTimeline> processComplete(const std::filesystem::path& audioFile,
                                                              std::optional<bool> keepingEnrolledSpeakers,
                                                              bool finalizeOnCompletion,
                                                              const ProgressCallback& progress) = 0;
    virtual void reset() = 0;
    virtual void cleanup() = 0;
    // Names the timeline speaker of the slot a sample of one known voice activates; null
    // when no slot could be given the name (a named slot only when overwriting).
    virtual std::shared_ptr<DiarizerSpeaker> enrollSpeaker(std::span<const float> samples,
                                                           std::optional<double> sourceSampleRate,
                                                           std::optional<std::string> name,
                                                           bool overwritingAssignedSpeakerName) = 0;
    // Processes what is still buffered, finalizes the timeline and returns the last
    // update (absent when nothing was left).
    virtual std::optional<DiarizerTimelineUpdate> finalizeSession() = 0;
};

}  // namespace sonavera
