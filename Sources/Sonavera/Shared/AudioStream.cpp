/*
 * Implements the chunker. Each write aligns a block to its timestamp and stores it through
 * prepareToAppend and forgetOldest, which keep bufferStartTime_ equal to the stream time of
 * buffer_[0]. takeChunkLocked then cuts chunks under the lock. writeIndex_ counts the stored
 * samples and can briefly go negative when more is dropped than was stored. temporaryChunkSize_ is
 * the size the next chunk needs; it starts according to the startup strategy and grows by one skip
 * per chunk up to chunkSize_.
 */
#include "Sonavera/Shared/AudioStream.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

namespace sonavera {

const char* AudioStreamError::what() const noexcept {
    switch (case_) {
        case Case::bufferTooSmall: return "The operation couldn't be completed. (AudioStreamError error 0.)";
        case Case::invalidChunkSkip: return "The operation couldn't be completed. (AudioStreamError error 1.)";
        case Case::invalidChunkDuration: return "The operation couldn't be completed. (AudioStreamError error 2.)";
    }
    return "AudioStreamError";
}

namespace {

// Half away from zero; values beyond the integer range are outside the contract and
// become 0 so that validation refuses them instead of overflowing.
std::int64_t roundedSamples(double value) {
    const double r = std::round(value);
    return std::isfinite(r) && std::abs(r) < 9.0e15 ? static_cast<std::int64_t>(r) : 0;
}

}  // namespace

// A missing skip equals the chunk duration, so chunks do not overlap. The converter falls back to
// 16000 Hz when the rate is not positive and finite.
AudioStream::AudioStream(double chunkDuration, std::optional<double> chunkSkip, double streamStartTime,
                         AudioStreamChunkingStrategy chunkingStrategy, AudioStreamStartupStrategy startupStrategy,
                         double sampleRate, std::optional<double> bufferCapacitySeconds)
    : sampleRate_(sampleRate),
      chunkDuration_(chunkDuration),
      chunkSkip_(chunkSkip.value_or(chunkDuration)),
      chunkSize_(roundedSamples(chunkDuration * sampleRate)),
      skipSize_(roundedSamples(chunkSkip_ * sampleRate)),
      strategy_(chunkingStrategy),
      converter_(AudioFormat::monoFloat(sampleRate > 0 && std::isfinite(sampleRate) ? sampleRate : 16000)) {
    if (chunkSize_ < 1) throw AudioStreamError(AudioStreamError::Case::invalidChunkDuration);
    if (skipSize_ < 1 || skipSize_ > chunkSize_) throw AudioStreamError(AudioStreamError::Case::invalidChunkSkip);
    const std::int64_t capacity =
        roundedSamples(sampleRate * bufferCapacitySeconds.value_or(chunkDuration_ + chunkSkip_));
    if (capacity < chunkSize_) throw AudioStreamError(AudioStreamError::Case::bufferTooSmall);
    buffer_.assign(static_cast<std::size_t>(capacity), 0.0f);
    // startSilent counts the overlap as already-recorded zeros. With 1 s chunks and a 0.25 s skip
    // at 16000 Hz, writeIndex_ starts at 12000 and the buffer starts 0.75 s early. The first chunk
    // then comes after 4000 samples.
    switch (startupStrategy) {
        case AudioStreamStartupStrategy::startSilent:
            writeIndex_ = chunkSize_ - skipSize_;
            temporaryChunkSize_ = chunkSize_;
            bufferStartTime_ = streamStartTime - (chunkDuration_ - chunkSkip_);
            break;
        case AudioStreamStartupStrategy::rampUpChunkSize:
            temporaryChunkSize_ = skipSize_;
            bufferStartTime_ = streamStartTime;
            break;
        case AudioStreamStartupStrategy::waitForFullChunk:
            temporaryChunkSize_ = chunkSize_;
            bufferStartTime_ = streamStartTime;
            break;
    }
}

void AudioStream::bind(Consumer consumer) {
    // Writers copy this shared pointer under the lock and call it after releasing the lock. An
    // unbind during a call therefore does not destroy the running function.
    auto shared = std::make_shared<const Consumer>(std::move(consumer));
    std::unique_lock lock(mutex_);
    callback_ = std::move(shared);
}

void AudioStream::unbind() {
    std::unique_lock lock(mutex_);
    callback_.reset();
}

bool AudioStream::hasNewChunk() const {
    std::shared_lock lock(mutex_);
    return writeIndex_ >= temporaryChunkSize_;
}

void AudioStream::write(std::span<const float> samples, std::optional<double> time) {
    writeContiguousSamples(samples, time);
}

void AudioStream::write(const AudioPCMBuffer& buffer, std::optional<double> time) {
    const std::vector<float> samples = converter_.resampleBuffer(buffer);
    writeContiguousSamples(samples, time);
}

void AudioStream::writeContiguousSamples(std::span<const float> samples, std::optional<double> time) {
    const auto n = static_cast<std::int64_t>(samples.size());
    // An empty block is ignored, and so is its timestamp.
    if (n == 0) return;
    {
        std::unique_lock lock(mutex_);
        if (time) {
            // end is where the block would finish if appended as is; stamp is where it should
            // finish. At 16000 Hz, with bufferStartTime_ 0 and writeIndex_ 8000, 1600 samples
            // stamped 0.55 s give end 9600, stamp 8800 and d -800. Writing resumes at 7200 and
            // overwrites the last 800 samples. A positive d inserts d zeros first.
            const std::int64_t end = roundedSamples(bufferStartTime_ * sampleRate_) + writeIndex_ + n;
            const std::int64_t stamp = roundedSamples(sampleRate_ * *time);
            const std::int64_t d = stamp - end;
            if (d > 0) {
                appendZeros(d, n);
            } else if (d < 0) {
                writeIndex_ += d;
                // The overlap reaches before buffer_[0], so the start time moves back to keep the
                // block's timestamp true.
                if (writeIndex_ < 0) {
                    bufferStartTime_ -= double(-writeIndex_) / sampleRate_;
                    writeIndex_ = 0;
                }
            }
        }
        append(samples.data(), n);
    }
    // Takes one chunk per pass and re-reads the consumer each time. After an unbind, the chunks
    // not yet taken stay for polling.
    while (true) {
        std::shared_ptr<const Consumer> consumer;
        std::optional<Chunk> chunk;
        {
            std::unique_lock lock(mutex_);
            consumer = callback_;
            if (!consumer) return;
            chunk = takeChunkLocked();
        }
        if (!chunk) return;
        (*consumer)(chunk->chunk, chunk->chunkStartTime);
    }
}

// When count samples would pass cap, drops the oldest samples so the write ends at shiftTo. If
// that drops past writeIndex_, only the last count + writeIndex_ new samples fit. Example:
// writeIndex_ 100, count 25000 and cap and shiftTo 20000 drop 5100, leaving -5000. The last 20000
// samples are then stored from index 0.
std::int64_t AudioStream::prepareToAppend(std::int64_t count, std::int64_t cap, std::int64_t shiftTo) {
    std::int64_t end = writeIndex_ + count;
    if (end > cap) {
        forgetOldest(end - shiftTo);
        end = shiftTo;
    }
    if (end <= 0) {
        writeIndex_ = end;
        return 0;
    }
    if (writeIndex_ >= 0) return count;
    const std::int64_t added = count + writeIndex_;
    writeIndex_ = 0;
    return added;
}

// When m reaches past writeIndex_, nothing is moved and the negative remainder counts the incoming
// samples to skip.
void AudioStream::forgetOldest(std::int64_t m) {
    if (m < writeIndex_) {
        std::memmove(buffer_.data(), buffer_.data() + m, static_cast<std::size_t>(writeIndex_ - m) * sizeof(float));
    }
    writeIndex_ -= m;
    bufferStartTime_ += double(m) / sampleRate_;
}

void AudioStream::append(const float* samples, std::int64_t n) {
    // useMostRecent trims overflow down to the next chunk's size, keeping only the newest audio.
    // useFixedSkip trims only to a full buffer.
    const std::int64_t target = strategy_ == AudioStreamChunkingStrategy::useMostRecent ? temporaryChunkSize_ : capacity();
    const std::int64_t added = prepareToAppend(n, capacity(), target);
    if (added > 0) {
        // Skips the front of a block that did not fit.
        std::memcpy(buffer_.data() + writeIndex_, samples + (n - added), static_cast<std::size_t>(added) * sizeof(float));
        writeIndex_ += added;
    }
}

void AudioStream::appendZeros(std::int64_t z, std::int64_t n) {
    const std::int64_t target = strategy_ == AudioStreamChunkingStrategy::useMostRecent ? temporaryChunkSize_ : capacity();
    // Keep room for the block that follows; a block longer than the target leaves no room.
    const std::int64_t added = prepareToAppend(z, capacity() - n, target - n);
    if (added > 0) {
        std::fill_n(buffer_.data() + writeIndex_, added, 0.0f);
        writeIndex_ += added;
    }
}

std::optional<AudioStream::Chunk> AudioStream::takeChunkLocked() {
    if (writeIndex_ < temporaryChunkSize_) return std::nullopt;
    Chunk result;
    // A full chunk drops skipSize_ samples, so the next chunk starts one skip later and shares
    // chunkSize_ - skipSize_ samples. During ramp-up nothing is dropped, so the growing chunks all
    // start at buffer_[0].
    if (strategy_ == AudioStreamChunkingStrategy::useFixedSkip) {
        result.chunk.assign(buffer_.begin(), buffer_.begin() + temporaryChunkSize_);
        result.chunkStartTime = bufferStartTime_;
        if (temporaryChunkSize_ == chunkSize_) {
            forgetOldest(skipSize_);
        } else {
            temporaryChunkSize_ = std::min(chunkSize_, temporaryChunkSize_ + skipSize_);
        }
    } else {
        // With chunk 16000, skip 4000 and writeIndex_ 19000, the chunk spans 3000 to 19000. Then
        // 7000 samples are dropped, leaving the 12000-sample overlap, so the next chunk needs 4000
        // more.
        const std::int64_t s = writeIndex_ - temporaryChunkSize_;
        result.chunk.assign(buffer_.begin() + s, buffer_.begin() + writeIndex_);
        result.chunkStartTime = bufferStartTime_ + double(s) / sampleRate_;
        if (temporaryChunkSize_ == chunkSize_) {
            forgetOldest(writeIndex_ - (chunkSize_ - skipSize_));
        } else {
            temporaryChunkSize_ = std::min(chunkSize_, temporaryChunkSize_ + skipSize_);
        }
    }
    return result;
}

std::optional<AudioStream::Chunk> AudioStream::readChunkIfAvailable() {
    // Uses a unique lock because taking a chunk changes the buffer.
    std::unique_lock lock(mutex_);
    return takeChunkLocked();
}

}  // namespace sonavera
