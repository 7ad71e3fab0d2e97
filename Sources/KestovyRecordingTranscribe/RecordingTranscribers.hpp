#pragma once

// The transcriber the services get by default, and the stand-ins for it.

#include "Host/Speech/SpeechEngine.hpp"
#include "KestovyRecordingTranscribe/TranscriptionTypes.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace kestovy {

// A channel's entry in a transcript: its label with " (locale)" when there is a
// locale, its path and levels.
TranscriptChannelMetadata transcriptChannelMetadata(const TranscriptionAudioChannel& channel,
                                                    const std::optional<std::string>& locale);

// Fails every request with one error, before reading or sending anything.
class UnavailableRecordingTranscriber final : public RecordingTranscribing {
public:
    explicit UnavailableRecordingTranscriber(RecordingTranscriptionError error) : error_(std::move(error)) {}
    TranscriptDocument transcribe(const Recording&, const std::vector<TranscriptionAudioChannel>&,
                                  const std::optional<TranscribeLocale>&, std::optional<std::int64_t>, host::Date,
                                  const TranscribeEventHandler&, std::stop_token) override {
        throw error_;
    }

private:
    RecordingTranscriptionError error_;
};

// Fixed output without speech recognition: one segment per channel, sorted by id,
// text `segmentText` + " [" + id + "]". Sends no events.
class MockRecordingTranscriber final : public RecordingTranscribing {
public:
    explicit MockRecordingTranscriber(std::string segmentText, std::uint64_t delayNanoseconds = 0)
        : segmentText_(std::move(segmentText)), delayNanoseconds_(delayNanoseconds) {}

    // Throws host::CancellationError when stopped during the delay, audioUnavailable
    // for no channels.
    TranscriptDocument transcribe(const Recording& recording, const std::vector<TranscriptionAudioChannel>& channels,
                                  const std::optional<TranscribeLocale>& requestedLocale,
                                  std::optional<std::int64_t> transcriptionLimitSeconds, host::Date now,
                                  const TranscribeEventHandler& eventHandler, std::stop_token stop) override;

private:
    std::string segmentText_;
    std::uint64_t delayNanoseconds_;
};

struct DefaultRecordingTranscriberFactory {
    DefaultRecordingTranscriberFactory() = delete;
    // The speech-analyzer transcriber over this system's speech backend, or, when no
    // backend can serve, one that fails every request with speechBackendUnavailable.
    static std::shared_ptr<RecordingTranscribing> make();
    // The same over a given engine (nullptr: no backend).
    static std::shared_ptr<RecordingTranscribing> make(std::shared_ptr<host::SpeechEngine> engine);
};

}  // namespace kestovy
