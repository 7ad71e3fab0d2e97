/*
 * Chooses the audio files of a stored session that will be transcribed. resolveMicrophoneAudio
 * picks between the clean and the raw microphone file and accepts the clean one only when its
 * processing metadata validates and its probed length matches. makeChannel describes each chosen
 * file from a probe, falling back to the recording's audio metadata. It attaches the stored level
 * summary only when that summary agrees with the file. resolveAudioChannels combines the
 * microphone, speaker and mixed files and asks TranscriptionChannelSelector whether to keep both
 * when microphone and speaker are present. It also gathers notes on every substitution or dropped
 * channel.
 */
#include "Host/Text/NumberText.hpp"
#include "KestovyAudioIO/RecordingAudioProbe.hpp"
#include "KestovyCore/RecordingMicCleanProcessingValidator.hpp"
#include "KestovyRecordingTranscribe/RecordingTranscriptionService.hpp"

#include <cmath>
#include <system_error>

namespace kestovy {
namespace {

// Any filesystem error gives nullopt rather than a throw, and an unknown size never rejects a
// level summary.
std::optional<std::int64_t> audioFileByteCount(const std::filesystem::path& url) {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(url, error);
    if (error) return std::nullopt;
    return static_cast<std::int64_t>(size);
}

}  // namespace

const TranscriptionChannelSelectionPolicy& RecordingTranscriptionService::selectionPolicy() {
    // A function-local static is built once, thread-safely, and shared by every call.
    static const TranscriptionChannelSelectionPolicy policy{};
    return policy;
}

std::optional<RecordingTranscriptionService::MicrophoneAudioResolution>
RecordingTranscriptionService::resolveMicrophoneAudio(const Recording& recording) const {
    const RecordingArtifacts& artifacts = recording.artifacts;
    // Without a clean file, the raw microphone file is used under the label "Microphone". With
    // neither file, there is no microphone channel.
    if (!artifacts.micCleanAudioPath) {
        if (artifacts.micAudioPath) return MicrophoneAudioResolution{*artifacts.micAudioPath, "Microphone", {}};
        return std::nullopt;
    }
    const std::string& cleanPath = *artifacts.micCleanAudioPath;
    // A clean path that has no processing metadata is used as is, with no validation.
    if (!artifacts.micCleanProcessing) return MicrophoneAudioResolution{cleanPath, "Microphone Clean", {}};

    // rejection stays empty only while the clean file passes every check below.
    std::optional<std::string> rejection;
    const RecordingMicCleanProcessingValidation validation =
        RecordingMicCleanProcessingValidator::validateCompletedOutput(artifacts);
    if (!validation.isValidCompletedOutput()) {
        // Issue codes are joined with ", ", so two issues a and b give "metadata invalid (a, b)".
        std::string codes;
        for (const auto issue : validation.issues) {
            if (!codes.empty()) codes += ", ";
            codes += enumRawValue(issue);
        }
        rejection = "metadata invalid (" + codes + ")";
    } else {
        // The file is probed only after its metadata validates.
        const std::filesystem::path url = store_.artifactURL(recording.sessionID, cleanPath);
        try {
            const double probed = RecordingAudioProbe::inspectDescriptor(url).durationSeconds;
            const std::optional<double> processed = artifacts.micCleanProcessing->processedDurationSeconds;
            // The check passes when no processed duration is recorded. Otherwise both values must
            // be finite and non-negative and within 0.1 s of each other. For example, probed 12.04
            // against 12.0 matches, while 12.2 against 12.0 is rejected as "duration mismatch
            // 12.200s != 12.000s".
            const bool matches = !processed || (std::isfinite(probed) && std::isfinite(*processed) && probed >= 0 &&
                                                *processed >= 0 && std::fabs(probed - *processed) <= 0.1);
            if (!matches) {
                rejection = "duration mismatch " + host::Text::formatFixed(probed, 3) + "s != " +
                            host::Text::formatFixed(*processed, 3) + "s";
            }
        } catch (const std::exception& error) {
            // A probe that throws also rejects the clean file, with the probe's message kept.
            rejection = std::string("file probe failed: ") + error.what();
        }
    }
    if (!rejection) {
        // A pass-through backend leaves the audio unchanged, so it gets the plain "Microphone"
        // label.
        const bool passThrough = artifacts.micCleanProcessing->backend == MicCleanProcessingBackend::passThrough;
        return MicrophoneAudioResolution{cleanPath, passThrough ? "Microphone" : "Microphone Clean", {}};
    }
    // If the clean file is rejected and there is no raw file, no microphone channel is made and
    // the rejection note is not kept.
    if (!artifacts.micAudioPath) return std::nullopt;
    // The code falls back to the raw microphone with one note that embeds the rejection text.
    return MicrophoneAudioResolution{
        *artifacts.micAudioPath,
        "Microphone",
        {"エコー補正マイクは検証に失敗したため、文字起こしでは通常マイク音声を使用しました（" + *rejection + "）。"}};
}

TranscriptionAudioChannel RecordingTranscriptionService::makeChannel(const Recording& recording, std::string id,
                                                                     std::string label,
                                                                     const std::string& relativePath) const {
    TranscriptionAudioChannel channel;
    channel.id = std::move(id);
    channel.label = std::move(label);
    channel.relativePath = relativePath;
    channel.audioURL = store_.artifactURL(recording.sessionID, relativePath);
    // Probe values are preferred over the recording-wide audio block because each artifact file
    // may differ from that block.
    try {
        const RecordingAudioProbeDescriptor probe = RecordingAudioProbe::inspectDescriptor(channel.audioURL);
        channel.sampleRate = probe.sampleRate;
        channel.channelCount = static_cast<int>(probe.channelCount);
        channel.framesWritten = probe.frameCount;
        channel.durationSeconds = probe.durationSeconds;
    } catch (const std::exception&) {
        // If the probe fails, the session's own audio metadata is used instead. For duration, the
        // audio block's value is preferred over the recording's.
        channel.sampleRate = recording.audio.sampleRate;
        channel.channelCount = recording.audio.channelCount;
        channel.framesWritten = recording.audio.framesWritten;
        channel.durationSeconds =
            recording.audio.durationSeconds ? recording.audio.durationSeconds : recording.durationSeconds;
    }
    // Level summaries are looked up by the same relative path. If none is stored, rms, peak and
    // levelSummary stay unset.
    const auto found = recording.artifacts.audioLevelSummaries.find(relativePath);
    if (found == recording.artifacts.audioLevelSummaries.end()) return channel;
    const RecordingAudioLevelSummary& summary = found->second;
    // A summary is accepted only if it is version 1 and agrees with every field the channel knows:
    // sample rate within 0.5, channel count and frame count exactly, and duration within 0.1 s.
    // Fields the channel lacks are skipped.
    bool accepted = summary.version == 1;
    if (channel.sampleRate) accepted = accepted && std::fabs(summary.sampleRate - *channel.sampleRate) <= 0.5;
    if (channel.channelCount) accepted = accepted && summary.channelCount == *channel.channelCount;
    if (channel.framesWritten) accepted = accepted && summary.frameCount == *channel.framesWritten;
    if (channel.durationSeconds) {
        accepted = accepted && std::fabs(summary.durationSeconds - *channel.durationSeconds) <= 0.1;
    }
    // The byte count is compared only when both the summary and the file system supply it.
    if (accepted && summary.audioFileByteCount) {
        const std::optional<std::int64_t> size = audioFileByteCount(channel.audioURL);
        accepted = !size || *size == *summary.audioFileByteCount;
    }
    if (accepted) {
        channel.rms = summary.overallRMS;
        channel.peak = summary.peak;
        channel.levelSummary = summary;
    }
    return channel;
}

TranscriptionChannelSelection RecordingTranscriptionService::resolveAudioChannels(const Recording& recording) const {
    const std::optional<MicrophoneAudioResolution> microphoneChoice = resolveMicrophoneAudio(recording);
    std::optional<TranscriptionAudioChannel> microphone;
    std::optional<TranscriptionAudioChannel> speaker;
    std::optional<TranscriptionAudioChannel> mixed;
    if (microphoneChoice) {
        microphone = makeChannel(recording, "mic", microphoneChoice->label, microphoneChoice->relativePath);
    }
    if (recording.artifacts.speakerAudioPath) {
        speaker = makeChannel(recording, "speaker", "Speaker", *recording.artifacts.speakerAudioPath);
    }
    // The mixed file is used only when neither a microphone nor a speaker channel exists.
    if (!microphone && !speaker && recording.audio.relativePath) {
        mixed = makeChannel(recording, "mixed", "Mixed", *recording.audio.relativePath);
    }

    TranscriptionChannelSelection selection;
    // Microphone notes, such as a clean-file rejection, are carried over whichever branch follows.
    if (microphoneChoice) selection.notes = microphoneChoice->notes;
    if (!microphone && !speaker) {
        if (mixed) selection.channels.push_back(*mixed);
    } else if (!speaker) {
        selection.channels.push_back(*microphone);
    } else if (!microphone) {
        selection.channels.push_back(*speaker);
    } else {
        const MicrophoneSpeechDecision decision =
            TranscriptionChannelSelector::microphoneSpeechDecision(*microphone, *speaker, recording, selectionPolicy());
        // When the speaker is nearly silent, only the microphone is kept, and a note explains that
        // the speaker was skipped.
        if (decision.reason == MicrophoneSpeechDecisionReason::speakerNearlySilent) {
            selection.channels.push_back(*microphone);
            selection.notes.push_back(TranscriptionChannelSelector::skipSpeakerNote(*microphone, *speaker, decision));
        } else if (decision.keepsMicrophone) {
            selection.channels = {*speaker, *microphone};
        } else {
            selection.channels.push_back(*speaker);
            selection.notes.push_back(
                TranscriptionChannelSelector::skipMicrophoneNote(*microphone, *speaker, decision, recording));
        }
    }
    // This is reached only when no channel could be formed, for example with no microphone, no
    // speaker and no mixed path.
    if (selection.channels.empty()) throw RecordingTranscriptionError::audioUnavailable(recording.sessionID);
    return selection;
}

}  // namespace kestovy
