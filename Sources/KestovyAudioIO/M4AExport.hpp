#pragma once

// Private to the M4A export and the playback mix: the procedure they share.

#include "KestovyAudioIO/AudioFileManager.hpp"
#include "KestovyAudioIO/ReplacementAudioFile.hpp"

#include "Host/Concurrency/Cancellation.hpp"
#include "Host/Media/AudioEncoder.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <stop_token>
#include <vector>

namespace kestovy::audioio_detail {

inline constexpr std::int64_t exportChunkFrames = 16384;

// Creates the output's folder, encodes everything `pull` delivers into a hidden
// temporary file beside the output and moves it into place when complete.
// pull(channels, capacity) fills up to `capacity` frames of settings.channelCount
// channels and returns how many, 0 at the end. Error supplies exportFailed(reason) and
// exportSessionUnavailable(); folder and placing failures pass unchanged.
template <class Error, class Pull>
void exportM4A(AudioFileManager& fileManager, const host::AudioEncoderFactory& makeEncoder,
               const std::filesystem::path& outputURL, const host::AudioEncoderSettings& settings,
               const std::stop_token& stopToken, Pull&& pull) {
    fileManager.createDirectories(outputURL.parent_path());
    ReplacementAudioFile temporary(outputURL);
    std::unique_ptr<host::AudioEncoder> encoder;
    try {
        encoder = makeEncoder(temporary.path(), settings);
    } catch (const host::MediaError& error) {
        if (error.kind() == host::MediaError::Kind::unsupportedCodec ||
            error.kind() == host::MediaError::Kind::libraryUnavailable) {
            throw Error::exportSessionUnavailable();
        }
        throw Error::exportFailed(error.what());
    }

    const auto channelCount = static_cast<std::size_t>(settings.channelCount);
    std::vector<float> buffer(channelCount * static_cast<std::size_t>(exportChunkFrames));
    std::vector<float*> channels(channelCount);
    for (std::size_t c = 0; c < channelCount; ++c) {
        channels[c] = buffer.data() + c * static_cast<std::size_t>(exportChunkFrames);
    }
    const std::vector<const float*> readOnly(channels.begin(), channels.end());
    try {
        for (;;) {
            host::throwIfStopRequested(stopToken);
            const std::int64_t frames = pull(std::span<float* const>(channels), exportChunkFrames);
            if (frames == 0) {
                break;
            }
            encoder->write(readOnly, frames);
        }
        encoder->finish();
    } catch (const host::MediaError& error) {
        throw Error::exportFailed(error.what());
    }
    temporary.place();
}

}  // namespace kestovy::audioio_detail
