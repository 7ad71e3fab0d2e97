/*
 * Mixes two audio files into one encoded file in a streaming pass. write opens a decoder for each
 * file and wraps it in a MixSource that converts it to the shared rate and channel count. It then
 * hands exportM4A a callback that fills each output chunk: the speaker is pulled straight into the
 * encoder's buffers, the microphone into a side buffer, and the two are scaled, summed and clamped
 * in place. MixSource keeps a per-channel queue of converted frames that it compacts and refills
 * on demand, so callers can ask for any frame count whatever the decoder's read size.
 */
#include "KestovyAudioIO/PlaybackMixWriter.hpp"

#include "KestovyAudioIO/M4AExport.hpp"

#include "Host/Media/AudioDecoder.hpp"
#include "Host/Media/AudioResampler.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

namespace kestovy {

// The message is built once here, so what() only returns a stored string; exportSessionUnavailable
// ignores the text.
PlaybackMixWriterError::PlaybackMixWriterError(Case errorCase, std::string text)
    : case_(errorCase), text_(std::move(text)) {
    switch (case_) {
    case Case::missingAudioTrack: description_ = "Audio track is missing: " + text_; break;
    case Case::exportFailed: description_ = "Playback mix export failed: " + text_; break;
    case Case::exportSessionUnavailable: description_ = "Playback mix exporter is unavailable."; break;
    }
}

PlaybackMixWriterError PlaybackMixWriterError::missingAudioTrack(std::string sourcePath) {
    return PlaybackMixWriterError(Case::missingAudioTrack, std::move(sourcePath));
}

PlaybackMixWriterError PlaybackMixWriterError::exportFailed(std::string reason) {
    return PlaybackMixWriterError(Case::exportFailed, std::move(reason));
}

PlaybackMixWriterError PlaybackMixWriterError::exportSessionUnavailable() {
    return PlaybackMixWriterError(Case::exportSessionUnavailable, {});
}

namespace {

constexpr std::int64_t decodeFrames = 4096;

// One track brought to the mix's rate and channel count, handed out in any amounts.
class MixSource {
public:
    // Resampling is set up only when the source's rate or channel count differs from the mix.
    // decodedPointers_ and decodedInput_ point into the same decoded_ buffers: the first is for
    // the decoder's writes, the second for the resampler's reads.
    MixSource(host::AudioDecoder& decoder, double sampleRate, std::int64_t channelCount) : decoder_(decoder) {
        const host::AudioStreamInfo& info = decoder.info();
        std::int64_t margin = decodeFrames;
        if (info.sampleRate != sampleRate || info.channelCount != channelCount) {
            resampler_.emplace(info.sampleRate, info.channelCount, sampleRate, channelCount);
            margin += 2 * resampler_->maxOutputFrames(decodeFrames);
            decoded_.assign(static_cast<std::size_t>(info.channelCount), std::vector<float>(decodeFrames));
            for (auto& channel : decoded_) {
                decodedPointers_.push_back(channel.data());
                decodedInput_.push_back(channel.data());
            }
        }
        // The queue holds an export chunk plus the margin, which leaves room beyond the pending
        // frames for one refill's output.
        capacity_ = audioio_detail::exportChunkFrames + margin;
        pending_.assign(static_cast<std::size_t>(channelCount), std::vector<float>(static_cast<std::size_t>(capacity_)));
        pendingPointers_.resize(pending_.size());
    }

    // Up to `frames` frames into out; fewer only at the end of the track.
    std::int64_t pull(const std::vector<float*>& out, std::int64_t frames) {
        while (count_ < frames && !exhausted_) refill();
        const std::int64_t n = std::min(frames, count_);
        for (std::size_t c = 0; c < pending_.size(); ++c) {
            std::memcpy(out[c], pending_[c].data() + start_, sizeof(float) * static_cast<std::size_t>(n));
        }
        start_ += n;
        count_ -= n;
        return n;
    }

private:
    // Unread frames slide to the front first. With start_ 1000 and count_ 500, frames 1000 to 1499
    // move to 0 to 499, and new output is written from index 500.
    void refill() {
        for (std::size_t c = 0; c < pending_.size(); ++c) {
            if (start_ > 0 && count_ > 0) {
                std::memmove(pending_[c].data(), pending_[c].data() + start_, sizeof(float) * static_cast<std::size_t>(count_));
            }
            pendingPointers_[c] = pending_[c].data() + count_;
        }
        start_ = 0;
        if (!resampler_) {
            // Without a resampler the read is also capped by the free space, and a zero-frame read
            // marks the track spent.
            const std::int64_t got = decoder_.read(pendingPointers_, std::min(decodeFrames, capacity_ - count_));
            count_ += got;
            exhausted_ = got == 0;
            return;
        }
        // After the decoder ends, an empty convert drains what the resampler still holds. Only
        // then is the source spent, so a resampled track keeps its tail.
        if (decoderEnded_) {
            count_ += resampler_->convert({}, 0, pendingPointers_);
            exhausted_ = true;
            return;
        }
        const std::int64_t got = decoder_.read(decodedPointers_, decodeFrames);
        // The decoder's end is only recorded here; the next refill performs the drain.
        if (got == 0) {
            decoderEnded_ = true;
            return;
        }
        count_ += resampler_->convert(decodedInput_, got, pendingPointers_);
    }

    host::AudioDecoder& decoder_;
    std::optional<host::AudioResampler> resampler_;
    std::vector<std::vector<float>> decoded_;
    std::vector<float*> decodedPointers_;
    std::vector<const float*> decodedInput_;
    std::vector<std::vector<float>> pending_;
    std::vector<float*> pendingPointers_;
    std::int64_t capacity_ = 0;
    std::int64_t start_ = 0;
    std::int64_t count_ = 0;
    bool decoderEnded_ = false;
    bool exhausted_ = false;
};

// The track's decoder, or nothing when the file holds no audio; other failures pass.
std::optional<host::AudioDecoder> openTrack(const std::filesystem::path& url) {
    // Only a file with no audio stream becomes nullopt; any other MediaError is rethrown
    // unchanged.
    try {
        return host::AudioDecoder(url);
    } catch (const host::MediaError& error) {
        if (error.kind() == host::MediaError::Kind::noAudioStream) {
            return std::nullopt;
        }
        throw;
    }
}

}  // namespace

PlaybackMixWriter::PlaybackMixWriter(float speakerVolume, float microphoneVolume, AudioFileManager& fileManager,
                                     host::AudioEncoderFactory makeEncoder)
    : speakerVolume_(speakerVolume),
      microphoneVolume_(microphoneVolume),
      fileManager_(fileManager),
      makeEncoder_(std::move(makeEncoder)) {}

PlaybackMixWriterResult PlaybackMixWriter::write(const std::filesystem::path& speakerURL,
                                                 const std::filesystem::path& microphoneURL,
                                                 const std::filesystem::path& outputURL,
                                                 std::stop_token stopToken) const {
    // Both files are opened before either is checked, so a load failure in either is thrown before
    // any missingAudioTrack.
    std::optional<host::AudioDecoder> speaker = openTrack(speakerURL);
    std::optional<host::AudioDecoder> microphone = openTrack(microphoneURL);
    if (!speaker) {
        throw PlaybackMixWriterError::missingAudioTrack(speakerURL.string());
    }
    if (!microphone) {
        throw PlaybackMixWriterError::missingAudioTrack(microphoneURL.string());
    }
    const host::AudioStreamInfo& speakerInfo = speaker->info();
    const host::AudioStreamInfo& microphoneInfo = microphone->info();
    const double speakerDuration = static_cast<double>(speakerInfo.frameCount) / speakerInfo.sampleRate;
    const double microphoneDuration = static_cast<double>(microphoneInfo.frameCount) / microphoneInfo.sampleRate;

    // For example, a mono 44100 Hz speaker and a stereo 48000 Hz microphone mix at 48000 Hz in
    // stereo; sources with more than two channels still give a stereo mix.
    const double sampleRate = std::max(speakerInfo.sampleRate, microphoneInfo.sampleRate);
    const std::int64_t channelCount =
        std::min<std::int64_t>(2, std::max(speakerInfo.channelCount, microphoneInfo.channelCount));
    MixSource speakerSource(*speaker, sampleRate, channelCount);
    MixSource microphoneSource(*microphone, sampleRate, channelCount);
    const auto channels = static_cast<std::size_t>(channelCount);
    // The microphone needs its own buffer because the speaker's frames sit in the output buffers
    // until the two are summed.
    std::vector<std::vector<float>> microphoneBuffer(
        channels, std::vector<float>(static_cast<std::size_t>(audioio_detail::exportChunkFrames)));
    std::vector<float*> microphonePointers;
    for (auto& channel : microphoneBuffer) microphonePointers.push_back(channel.data());
    std::vector<float*> outputPointers(channels);

    audioio_detail::exportM4A<PlaybackMixWriterError>(
        fileManager_, makeEncoder_, outputURL, {host::AudioCodec::aac, sampleRate, channelCount, 16, 0}, stopToken,
        [&](std::span<float* const> out, std::int64_t capacity) {
            // The speaker goes straight into the output, the microphone is added to it.
            std::copy(out.begin(), out.end(), outputPointers.begin());
            // pull takes a vector of pointers, so the encoder's pointers are copied into
            // outputPointers first.
            const std::int64_t speakerFrames = speakerSource.pull(outputPointers, capacity);
            const std::int64_t microphoneFrames = microphoneSource.pull(microphonePointers, capacity);
            // The chunk lasts as long as the longer source delivers. Past a source's end its term
            // is 0, so leftover output samples beyond speakerFrames are overwritten, not mixed in.
            // When both sources are spent, frames is 0.
            const std::int64_t frames = std::max(speakerFrames, microphoneFrames);
            for (std::size_t c = 0; c < channels; ++c) {
                float* mix = out[c];
                const float* mic = microphonePointers[c];
                for (std::int64_t i = 0; i < frames; ++i) {
                    const float s = i < speakerFrames ? mix[i] * speakerVolume_ : 0.0f;
                    const float m = i < microphoneFrames ? mic[i] * microphoneVolume_ : 0.0f;
                    // Only the sum is limited: 0.8 · 1.0 + 0.5 · 0.6 = 1.1 becomes 1.0.
                    mix[i] = std::clamp(s + m, -1.0f, 1.0f);
                }
            }
            return frames;
        });

    return {outputURL, speakerDuration <= microphoneDuration ? microphoneDuration : speakerDuration};
}

}  // namespace kestovy
