/*
 * Builds the exporter's errors, each with a fixed description made once so what() can return it
 * without allocating. It also runs an export: the source is opened as a host::AudioDecoder, and
 * its rate and channel count are passed with the AAC codec to audioio_detail::exportM4A. That
 * function pulls samples from the decoder through a callback.
 */
#include "KestovyAudioIO/AudioFileExporter.hpp"

#include "KestovyAudioIO/M4AExport.hpp"

#include "Host/Media/AudioDecoder.hpp"

#include <optional>

namespace kestovy {

AudioFileExporterError::AudioFileExporterError(Case errorCase, std::string text)
    : case_(errorCase), text_(std::move(text)) {
    switch (case_) {
    case Case::missingAudioTrack: description_ = "Audio track is missing: " + text_; break;
    case Case::exportFailed: description_ = "Audio export failed: " + text_; break;
    case Case::exportSessionUnavailable: description_ = "Audio exporter is unavailable."; break;
    }
}

AudioFileExporterError AudioFileExporterError::missingAudioTrack(std::string sourcePath) {
    return AudioFileExporterError(Case::missingAudioTrack, std::move(sourcePath));
}

AudioFileExporterError AudioFileExporterError::exportFailed(std::string reason) {
    return AudioFileExporterError(Case::exportFailed, std::move(reason));
}

AudioFileExporterError AudioFileExporterError::exportSessionUnavailable() {
    return AudioFileExporterError(Case::exportSessionUnavailable, {});
}

AudioFileExporter::AudioFileExporter(AudioFileManager& fileManager, host::AudioEncoderFactory makeEncoder)
    : fileManager_(fileManager), makeEncoder_(std::move(makeEncoder)) {}

AudioFileExportResult AudioFileExporter::exportM4A(const std::filesystem::path& sourceURL,
                                                   const std::filesystem::path& outputURL,
                                                   std::stop_token stopToken) const {
    std::optional<host::AudioDecoder> source;
    try {
        source.emplace(sourceURL);
    } catch (const host::MediaError& error) {
        // Only a file with no audio stream becomes missingAudioTrack; every other MediaError is
        // rethrown unchanged.
        if (error.kind() == host::MediaError::Kind::noAudioStream) {
            throw AudioFileExporterError::missingAudioTrack(sourceURL.string());
        }
        throw;
    }
    const host::AudioStreamInfo& info = source->info();
    // Example: 480000 frames at 48000 Hz give 10 seconds.
    const double durationSeconds = static_cast<double>(info.frameCount) / info.sampleRate;

    // The callback reads straight from the decoder, which lives until this function returns.
    audioio_detail::exportM4A<AudioFileExporterError>(
        fileManager_, makeEncoder_, outputURL, {host::AudioCodec::aac, info.sampleRate, info.channelCount, 16, 0},
        stopToken,
        [&](std::span<float* const> channels, std::int64_t capacity) { return source->read(channels, capacity); });
    // Reached only when exportM4A returned without throwing.
    return {outputURL, durationSeconds};
}

}  // namespace kestovy
