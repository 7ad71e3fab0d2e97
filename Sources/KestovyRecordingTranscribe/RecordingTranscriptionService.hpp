#pragma once

// Transcribes one stored session: takes the session's store operation, marks the record
// transcribing, chooses the channels, runs the transcriber, filters and merges the
// result, writes transcript.json atomically and records it; any failure after the mark
// puts the prior status back with a warning line.

#include "Host/Time/Clock.hpp"
#include "KestovyRecordingStore/RecordingStore.hpp"
#include "KestovyRecordingTranscribe/TranscriptionChannelSelector.hpp"
#include "KestovyRecordingTranscribe/TranscriptionTypes.hpp"

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace kestovy {

struct TranscriptionChannelSelection {
    std::vector<TranscriptionAudioChannel> channels{};
    std::vector<std::string> notes{};
};

// Appends each text the list does not hold yet (texts appended earlier count).
void appendUnique(std::vector<std::string>& list, const std::vector<std::string>& texts);

// Thread-safe. The set of sessions in progress is guarded by a mutex that is never
// held across the store, the transcriber or the event handler.
class RecordingTranscriptionService final : public RecordingTranscriptionServicing {
public:
    // No transcriber: DefaultRecordingTranscriberFactory::make().
    RecordingTranscriptionService(RecordingStore& store, std::shared_ptr<RecordingTranscribing> transcriber = nullptr,
                                  const host::Clock& clock = host::SystemClock::shared());

    // Errors reach the caller unchanged: alreadyTranscribing, the store's refusal or
    // errors, recordingNotTranscribable, audioUnavailable, the transcriber's errors,
    // transcriptWriteFailed.
    TranscribeRunResult transcribeSession(const std::string& sessionID,
                                          const std::optional<TranscribeLocale>& requestedLocale,
                                          std::optional<std::int64_t> transcriptionLimitSeconds,
                                          const TranscribeEventHandler& eventHandler, std::stop_token stop) override;

    // The channels to transcribe, in order, with notes on what was substituted or
    // dropped. Throws the store's lookup errors and audioUnavailable.
    TranscriptionChannelSelection resolveAudioChannels(const Recording& recording) const;

    static const TranscriptionChannelSelectionPolicy& selectionPolicy();

private:
    struct MicrophoneAudioResolution {
        std::string relativePath;
        std::string label;
        std::vector<std::string> notes;
    };

    TranscribeRunResult transcribeSessionUnlocked(const std::string& sessionID,
                                                  const std::optional<TranscribeLocale>& requestedLocale,
                                                  std::optional<std::int64_t> transcriptionLimitSeconds,
                                                  const TranscribeEventHandler& eventHandler, std::stop_token stop);
    void endTranscribingOperationLoggingFailure(const std::string& sessionID) noexcept;
    void rollBack(const std::string& sessionID, RecordingStatus priorStatus, const std::exception& error,
                  const TranscribeEventHandler& eventHandler) noexcept;
    void removeActive(const std::string& sessionID);

    std::optional<MicrophoneAudioResolution> resolveMicrophoneAudio(const Recording& recording) const;
    TranscriptionAudioChannel makeChannel(const Recording& recording, std::string id, std::string label,
                                          const std::string& relativePath) const;

    RecordingStore& store_;
    std::shared_ptr<RecordingTranscribing> transcriber_;
    const host::Clock& clock_;
    std::mutex mutex_;
    std::set<std::string> activeSessionIDs_;
};

}  // namespace kestovy
