#pragma once

#include "KestovyRecordingTranscribe/TranscriptionTypes.hpp"

#include <memory>

namespace kestovy {

// Transcribes one loose WAV file through the transcriber without storing anything.
// Thread-safe and stateless beyond the transcriber; concurrent requests all run.
class EphemeralRecordingTranscriptionService final : public EphemeralRecordingTranscriptionServicing {
public:
    // No transcriber: DefaultRecordingTranscriberFactory::make().
    explicit EphemeralRecordingTranscriptionService(std::shared_ptr<RecordingTranscribing> transcriber = nullptr);

    // Fails with unsupportedAudioFormat (no event) for anything but ".wav" (any case),
    // audioFileUnreadable when the file cannot be probed, else the transcriber's errors.
    TranscriptDocument transcribeEphemeral(const std::filesystem::path& sourceURL,
                                           const std::optional<TranscribeLocale>& requestedLocale,
                                           std::optional<std::int64_t> transcriptionLimitSeconds,
                                           const TranscribeEventHandler& eventHandler, std::stop_token stop) override;

    // "ephemeral-" + whole seconds since 1970 + "-" + a slug of the file name.
    static std::string syntheticSessionID(const std::filesystem::path& sourceURL, host::Date now);

private:
    std::shared_ptr<RecordingTranscribing> transcriber_;
};

}  // namespace kestovy
