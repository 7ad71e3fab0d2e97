/*
 * Transcribes one standalone WAV file that sits outside any recording store. The file is checked
 * by extension and probed, and a synthetic Recording and a single "audio" channel are built from
 * the probe. Both go to the shared transcriber, and the call is bracketed with progress events.
 * Nothing is stored, and the transcriber's document is returned as it is. syntheticSessionID gives
 * the in-memory recording an id made from the clock and the file's name.
 */
#include "KestovyRecordingTranscribe/EphemeralRecordingTranscriptionService.hpp"

#include "Host/Text/Text.hpp"
#include "KestovyAudioIO/RecordingAudioProbe.hpp"
#include "KestovyRecordingTranscribe/RecordingTranscribers.hpp"

#include <cmath>

namespace kestovy {

// A null transcriber is replaced by the factory's default, so transcriber_ is never null
// afterwards.
EphemeralRecordingTranscriptionService::EphemeralRecordingTranscriptionService(
    std::shared_ptr<RecordingTranscribing> transcriber)
    : transcriber_(transcriber ? std::move(transcriber) : DefaultRecordingTranscriberFactory::make()) {}

std::string EphemeralRecordingTranscriptionService::syntheticSessionID(const std::filesystem::path& sourceURL,
                                                                       host::Date now) {
    // Example: 1234.9 seconds truncates to 1234 and gives the prefix "ephemeral-1234-".
    double seconds = std::trunc(now.secondsSince1970);
    // Outside the 64-bit range (or NaN) the stamp has no meaning; 0 keeps the id well-formed.
    if (!(seconds >= -9.2e18 && seconds <= 9.2e18)) seconds = 0;
    std::string slug;
    // Each Unicode scalar of the stem that is not alphanumeric becomes one '-'. For example, the
    // stem "My Talk.v2" becomes "My-Talk-v2".
    for (const char32_t c : host::Text::scalars(sourceURL.stem().string())) {
        if (host::Text::isAlphanumeric(c)) {
            host::Text::appendUTF8(slug, c);
        } else {
            slug += '-';
        }
    }
    // Leading and trailing dashes are trimmed, so "__a__" becomes "--a--" and then "a". An
    // all-dash slug becomes empty.
    const std::size_t first = slug.find_first_not_of('-');
    slug = first == std::string::npos ? std::string() : slug.substr(first, slug.find_last_not_of('-') - first + 1);
    // The slug is shortened with graphemePrefix at 32, so it is cut on grapheme boundaries rather
    // than bytes.
    slug = host::Text::graphemePrefix(slug, 32);
    // Names with no alphanumerics, such as "___.wav", fall back to "audio".
    if (slug.empty()) slug = "audio";
    return "ephemeral-" + std::to_string(static_cast<std::int64_t>(seconds)) + "-" + slug;
}

TranscriptDocument EphemeralRecordingTranscriptionService::transcribeEphemeral(
    const std::filesystem::path& sourceURL, const std::optional<TranscribeLocale>& requestedLocale,
    std::optional<std::int64_t> transcriptionLimitSeconds, const TranscribeEventHandler& eventHandler,
    std::stop_token stop) {
    // lexically_normal turns "a/./b/../c.wav" into "a/c.wav" without touching the disk, so the id,
    // title and paths all come from the same form.
    const std::filesystem::path url = sourceURL.lexically_normal();
    std::string extension = url.extension().string();
    // extension() includes the dot, so ".WAV" becomes "WAV" here and "wav" after lowercasing.
    if (!extension.empty()) extension.erase(0, 1);
    extension = host::Text::lowercased(extension);
    // The format check runs before any event, so a rejected file sends nothing to the handler.
    if (extension != "wav") {
        throw RecordingTranscriptionError::unsupportedAudioFormat(extension.empty() ? "missing extension" : extension);
    }
    send(eventHandler, TranscribeEvent::preparing());
    RecordingAudioProbeDescriptor probe;
    // Probe failures are rewrapped as audioFileUnreadable, with "ephemeral" in place of a session
    // id.
    try {
        probe = RecordingAudioProbe::inspectDescriptor(url);
    } catch (const std::exception& error) {
        throw RecordingTranscriptionError::audioFileUnreadable("ephemeral", url.string(), error.what());
    }
    // One timestamp feeds the id, both record dates and the transcriber's creation time, so they
    // all agree.
    const host::Date now = host::Date::now();
    const std::string fileName = url.filename().string();

    Recording recording;
    recording.sessionID = syntheticSessionID(url, now);
    recording.status = RecordingStatus::ready;
    recording.title = url.stem().string();
    recording.createdAt = now;
    recording.updatedAt = now;
    recording.durationSeconds = probe.durationSeconds;
    recording.audio.relativePath = fileName;
    recording.audio.sampleRate = probe.sampleRate;
    recording.audio.channelCount = static_cast<int>(probe.channelCount);
    recording.audio.framesWritten = probe.frameCount;
    recording.audio.durationSeconds = probe.durationSeconds;

    TranscriptionAudioChannel channel;
    channel.id = "audio";
    channel.label = "Audio";
    channel.relativePath = fileName;
    channel.audioURL = url;
    channel.sampleRate = probe.sampleRate;
    channel.channelCount = static_cast<int>(probe.channelCount);
    channel.framesWritten = probe.frameCount;
    channel.durationSeconds = probe.durationSeconds;

    send(eventHandler, TranscribeEvent::selectingAudio());
    send(eventHandler, TranscribeEvent::preparingSpeechRecognition(std::nullopt));
    // The transcriber gets the same handler and stop token and sends its own events between these
    // sends. Its errors pass through uncaught.
    TranscriptDocument document = transcriber_->transcribe(recording, {channel}, requestedLocale,
                                                           transcriptionLimitSeconds, now, eventHandler, stop);
    // writingOutput is sent here even though this path writes nothing to disk.
    send(eventHandler, TranscribeEvent::writingOutput());
    send(eventHandler, TranscribeEvent::completed());
    return document;
}

}  // namespace kestovy
