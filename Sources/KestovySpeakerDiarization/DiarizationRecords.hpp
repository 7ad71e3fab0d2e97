#pragma once

// The shared records of speaker diarization: run options, the diarizer interface
// with its result and error, the progress events and the service's own errors.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace kestovy {

struct DiarizationOptions {
    bool micIsSelfOnly;  // the microphone side is only the user: skip and clear it

    friend bool operator==(const DiarizationOptions&, const DiarizationOptions&) = default;
};

// One speaker turn, in seconds from the start of the diarized file.
struct SpeakerDiarizationSegment {
    double startSeconds = 0;
    double endSeconds = 0;
    std::string speakerKey{};  // unique within one result only

    friend bool operator==(const SpeakerDiarizationSegment&, const SpeakerDiarizationSegment&) = default;
};

struct SpeakerDiarizationResult {
    std::vector<SpeakerDiarizationSegment> segments{};
    std::int64_t speakerCount = 0;
    double processingSeconds = 0;  // wall clock, model loading included
    std::string modelVersion{};
};

// The errors of a diarizer; what() is the English description.
class SpeakerDiarizationError : public std::exception {
public:
    enum class Kind { modelsNotInstalled, modelLoadFailed, audioUnreadable, processingFailed };

    static SpeakerDiarizationError modelsNotInstalled(std::string directory);
    static SpeakerDiarizationError modelLoadFailed(std::string reason);
    static SpeakerDiarizationError audioUnreadable(std::string path, std::string reason);
    static SpeakerDiarizationError processingFailed(std::string reason);

    Kind kind() const noexcept { return kind_; }
    const std::string& path() const noexcept { return path_; }      // directory or audio path
    const std::string& reason() const noexcept { return reason_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    SpeakerDiarizationError(Kind kind, std::string path, std::string reason);

    Kind kind_;
    std::string path_;
    std::string reason_;
    std::string description_;
};

// Progress of one diarization run, in the order the run sends them.
struct DiarizationEvent {
    enum class Kind { preparing, analyzing, writingOutput, completed, failed };

    Kind kind = Kind::preparing;
    std::string channelID{};  // analyzing only
    double progress = 0;      // analyzing only: the diarizer's value, unchanged
    std::string message{};    // failed only: the failure's description

    static DiarizationEvent preparing() { return {Kind::preparing, {}, 0, {}}; }
    static DiarizationEvent analyzing(std::string channelID, double progress) {
        return {Kind::analyzing, std::move(channelID), progress, {}};
    }
    static DiarizationEvent writingOutput() { return {Kind::writingOutput, {}, 0, {}}; }
    static DiarizationEvent completed() { return {Kind::completed, {}, 0, {}}; }
    static DiarizationEvent failed(std::string message) { return {Kind::failed, {}, 0, std::move(message)}; }

    friend bool operator==(const DiarizationEvent&, const DiarizationEvent&) = default;
};

// The errors the diarization service raises itself; what() is the Japanese text
// shown to the user.
class RecordingDiarizationError : public std::exception {
public:
    enum class Kind { transcriptMissing, transcriptUnreadable, noDiarizableChannels, allChannelsFailed,
                      transcriptWriteFailed };

    static RecordingDiarizationError transcriptMissing(std::string sessionID);
    static RecordingDiarizationError transcriptUnreadable(std::string sessionID, std::string reason);
    static RecordingDiarizationError noDiarizableChannels(std::string sessionID);
    static RecordingDiarizationError allChannelsFailed(std::string sessionID, std::vector<std::string> reasons);
    static RecordingDiarizationError transcriptWriteFailed(std::string sessionID, std::string reason);

    Kind kind() const noexcept { return kind_; }
    const std::string& sessionID() const noexcept { return sessionID_; }
    const std::string& reason() const noexcept { return reason_; }
    const std::vector<std::string>& reasons() const noexcept { return reasons_; }
    const char* what() const noexcept override { return description_.c_str(); }

    friend bool operator==(const RecordingDiarizationError& a, const RecordingDiarizationError& b) {
        return a.kind_ == b.kind_ && a.sessionID_ == b.sessionID_ && a.reason_ == b.reason_ &&
               a.reasons_ == b.reasons_;
    }

private:
    RecordingDiarizationError(Kind kind, std::string sessionID, std::string reason,
                              std::vector<std::string> reasons);

    Kind kind_;
    std::string sessionID_;
    std::string reason_;
    std::vector<std::string> reasons_;
    std::string description_;
};

// A diarizer for whole audio files. One instance serves one caller at a time.
class SpeakerDiarizing {
public:
    // Called with a share of the file processed; an empty function reports nothing.
    // The diarizer waits for each call to return before it goes on.
    using ProgressHandler = std::function<void(double)>;

    virtual ~SpeakerDiarizing() = default;

    // The speaker turns of the whole file, times relative to its start. Throws on
    // failure (the default diarizer: SpeakerDiarizationError).
    virtual SpeakerDiarizationResult diarize(const std::filesystem::path& audioFile,
                                             const ProgressHandler& progressHandler) = 0;
};

}  // namespace kestovy
