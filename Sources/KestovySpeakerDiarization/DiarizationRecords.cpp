/*
 * Builds the error objects of speaker diarization. Each factory fills only the fields its case
 * uses, leaving the rest empty. The constructor derives the what() text once, from the kind and
 * the stored fields.
 */
#include "KestovySpeakerDiarization/DiarizationRecords.hpp"

#include <utility>

namespace kestovy {

namespace {

// English texts for diarizer errors. The path part is used only by modelsNotInstalled and
// audioUnreadable, and the reason part by the other three cases.
std::string speakerDiarizationDescription(SpeakerDiarizationError::Kind kind, const std::string& path,
                                          const std::string& reason) {
    switch (kind) {
    case SpeakerDiarizationError::Kind::modelsNotInstalled:
        return "Speaker diarization models are not installed at " + path + ".";
    case SpeakerDiarizationError::Kind::modelLoadFailed:
        return "Failed to load speaker diarization models: " + reason;
    case SpeakerDiarizationError::Kind::audioUnreadable:
        return "Audio file is unreadable at " + path + ": " + reason;
    case SpeakerDiarizationError::Kind::processingFailed:
        return "Speaker diarization processing failed: " + reason;
    }
    // Reached only for a value outside the enumerators, which gets an empty description.
    return {};
}

// Japanese user-facing texts. Each case names the session, and some add the single reason or the
// joined list of reasons.
std::string recordingDiarizationDescription(RecordingDiarizationError::Kind kind, const std::string& sessionID,
                                            const std::string& reason, const std::vector<std::string>& reasons) {
    using Kind = RecordingDiarizationError::Kind;
    switch (kind) {
    case Kind::transcriptMissing:
        return "話者分離には文字起こしが必要です（録音 " + sessionID + " には文字起こしがありません）。";
    case Kind::transcriptUnreadable:
        return "文字起こしデータを読み込めませんでした（録音 " + sessionID + "）: " + reason;
    case Kind::noDiarizableChannels:
        return "話者分離できる音声チャンネルが見つかりませんでした（録音 " + sessionID + "）。";
    case Kind::allChannelsFailed: {
        std::string text = "話者分離にすべてのチャンネルで失敗しました（録音 " + sessionID + "）: ";
        // Reasons are joined with " / ": ["a", "b"] ends the text in ": a / b". An empty list
        // leaves the text ending in ": ".
        for (std::size_t i = 0; i < reasons.size(); ++i) {
            if (i > 0) text += " / ";
            text += reasons[i];
        }
        return text;
    }
    case Kind::transcriptWriteFailed:
        return "話者分離の結果を保存できませんでした（録音 " + sessionID + "）: " + reason;
    }
    return {};
}

}  // namespace

// description_ is declared after kind_, path_ and reason_, so those are already initialised when
// the description reads them. Reordering the fields in the header would make it read moved-from or
// empty strings.
SpeakerDiarizationError::SpeakerDiarizationError(Kind kind, std::string path, std::string reason)
    : kind_(kind), path_(std::move(path)), reason_(std::move(reason)),
      description_(speakerDiarizationDescription(kind_, path_, reason_)) {}

// The directory is stored as the path, with an empty reason.
SpeakerDiarizationError SpeakerDiarizationError::modelsNotInstalled(std::string directory) {
    return {Kind::modelsNotInstalled, std::move(directory), {}};
}
// No path is known here, so only the reason is stored.
SpeakerDiarizationError SpeakerDiarizationError::modelLoadFailed(std::string reason) {
    return {Kind::modelLoadFailed, {}, std::move(reason)};
}
SpeakerDiarizationError SpeakerDiarizationError::audioUnreadable(std::string path, std::string reason) {
    return {Kind::audioUnreadable, std::move(path), std::move(reason)};
}
SpeakerDiarizationError SpeakerDiarizationError::processingFailed(std::string reason) {
    return {Kind::processingFailed, {}, std::move(reason)};
}

// Same rule as above: description_ comes last among the fields, so it is built from the already
// initialised members.
RecordingDiarizationError::RecordingDiarizationError(Kind kind, std::string sessionID, std::string reason,
                                                     std::vector<std::string> reasons)
    : kind_(kind), sessionID_(std::move(sessionID)), reason_(std::move(reason)), reasons_(std::move(reasons)),
      description_(recordingDiarizationDescription(kind_, sessionID_, reason_, reasons_)) {}

RecordingDiarizationError RecordingDiarizationError::transcriptMissing(std::string sessionID) {
    return {Kind::transcriptMissing, std::move(sessionID), {}, {}};
}
RecordingDiarizationError RecordingDiarizationError::transcriptUnreadable(std::string sessionID, std::string reason) {
    return {Kind::transcriptUnreadable, std::move(sessionID), std::move(reason), {}};
}
RecordingDiarizationError RecordingDiarizationError::noDiarizableChannels(std::string sessionID) {
    return {Kind::noDiarizableChannels, std::move(sessionID), {}, {}};
}
// The only case that fills reasons; the single reason field stays empty.
RecordingDiarizationError RecordingDiarizationError::allChannelsFailed(std::string sessionID,
                                                                       std::vector<std::string> reasons) {
    return {Kind::allChannelsFailed, std::move(sessionID), {}, std::move(reasons)};
}
RecordingDiarizationError RecordingDiarizationError::transcriptWriteFailed(std::string sessionID,
                                                                           std::string reason) {
    return {Kind::transcriptWriteFailed, std::move(sessionID), std::move(reason), {}};
}

}  // namespace kestovy
