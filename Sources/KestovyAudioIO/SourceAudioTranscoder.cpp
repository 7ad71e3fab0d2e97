/*
 * Opens a source with AudioReadSource and writes its frames in chunks to an ALAC encoder aimed at
 * a hidden sibling of the destination. It then renames that sibling into place and reads the
 * finished file's format back as the result. A source that cannot be opened becomes
 * unreadableSource. Encoder, buffer and rename failures become writeFailed, while cancellation
 * passes through unchanged. The inner scope removes an unplaced sibling before the read-back.
 */
#include "KestovyAudioIO/SourceAudioTranscoder.hpp"

#include "KestovyAudioIO/AVAudioSampleReader.hpp"
#include "KestovyAudioIO/AudioIOError.hpp"
#include "KestovyAudioIO/AudioReadSource.hpp"
#include "KestovyAudioIO/ReplacementAudioFile.hpp"

#include "Host/Concurrency/Cancellation.hpp"

#include <memory>
#include <new>
#include <vector>

namespace kestovy {

SourceAudioTranscoderError::SourceAudioTranscoderError(Case errorCase, std::filesystem::path sourceURL,
                                                       std::string reason)
    : case_(errorCase), sourceURL_(std::move(sourceURL)), reason_(std::move(reason)) {
    // The description is built once here, so what() returns a pointer that lives as long as the
    // error.
    description_ = case_ == Case::unreadableSource ? "Could not read source audio: " + sourceURL_.filename().string()
                                                   : "Audio transcode failed: " + reason_;
}

SourceAudioTranscoderError SourceAudioTranscoderError::unreadableSource(std::filesystem::path sourceURL) {
    return SourceAudioTranscoderError(Case::unreadableSource, std::move(sourceURL), {});
}

SourceAudioTranscoderError SourceAudioTranscoderError::writeFailed(std::string reason) {
    return SourceAudioTranscoderError(Case::writeFailed, {}, std::move(reason));
}

namespace {

// Runs `step`, turning any failure other than our own error into writeFailed.
template <class Step>
auto asWriteFailure(Step&& step) -> decltype(step()) {
    try {
        return step();
    } catch (const SourceAudioTranscoderError&) {
        // Errors that are already specific, and cancellation, are rethrown as they are. Only other
        // std::exception types are rewrapped, and a non-std exception passes untouched.
        throw;
    } catch (const host::CancellationError&) {
        throw;
    } catch (const std::exception& error) {
        throw SourceAudioTranscoderError::writeFailed(error.what());
    }
}

}  // namespace

SourceAudioTranscodeResult SourceAudioTranscoder::transcodeToALAC(const std::filesystem::path& sourceURL,
                                                                  const std::filesystem::path& destinationURL,
                                                                  AudioFileManager& fileManager,
                                                                  const host::AudioEncoderFactory& makeEncoder,
                                                                  const std::stop_token& stop) {
    std::unique_ptr<AudioReadSource> source;
    try {
        source = AudioReadSource::open(sourceURL);
    } catch (const AudioIOError&) {
        throw SourceAudioTranscoderError::unreadableSource(sourceURL);
    }
    const AudioReadSource::Format& format = source->format();
    // A format reporting 0 bits per channel gets 16-bit output.
    const host::AudioEncoderSettings settings{
        .codec = host::AudioCodec::alac,
        .sampleRate = format.sampleRate,
        .channelCount = format.channelCount,
        .bitsPerSample = format.bitsPerChannel == 0 ? 16 : format.bitsPerChannel,
        .bitRate = 0,
    };

    // Called outside asWriteFailure, so a failure here surfaces as the file manager's own error.
    fileManager.createDirectories(destinationURL.parent_path());

    {
        audioio_detail::ReplacementAudioFile temporary(destinationURL);
        std::unique_ptr<host::AudioEncoder> writer = asWriteFailure([&] { return makeEncoder(temporary.path(), settings); });

        const auto channelCount = static_cast<std::size_t>(format.channelCount);
        std::unique_ptr<float[]> buffer;
        try {
            // One block of channelCount × chunkFrames floats, for example 2 × 16384 = 32768.
            // channels[c] points at slice c of the block.
            buffer.reset(new float[channelCount * static_cast<std::size_t>(chunkFrames)]);
        } catch (const std::bad_alloc&) {
            throw SourceAudioTranscoderError::writeFailed("Could not allocate a transcode buffer.");
        }
        std::vector<float*> channels(channelCount);
        for (std::size_t c = 0; c < channelCount; ++c) {
            channels[c] = buffer.get() + c * static_cast<std::size_t>(chunkFrames);
        }
        const std::vector<const float*> readOnly(channels.begin(), channels.end());

        asWriteFailure([&] {
            // Stops at the format's frame count or when read returns 0, whichever comes first, so
            // a source shorter than reported still finishes.
            while (source->framePosition() < format.frameCount) {
                host::throwIfStopRequested(stop);
                const std::int64_t frames = source->read(channels, chunkFrames);
                if (frames == 0) {
                    break;
                }
                writer->write(readOnly, frames);
            }
            // finish comes before place, so only a completed encoder file is renamed over the
            // destination.
            writer->finish();
            temporary.place();
        });
    }

    // Reads the format back from the placed file, so the result reflects what was actually
    // written. If this throws, the new destination stays.
    const AVAudioSampleReader::Descriptor written = AVAudioSampleReader::descriptor(destinationURL);
    return {destinationURL, written.sampleRate, written.channelCount, written.frameCount};
}

}  // namespace kestovy
