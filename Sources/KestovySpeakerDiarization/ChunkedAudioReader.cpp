/*
 * Opens one audio file through a pinned descriptor, checks its format, and then decodes and
 * resamples it to 16 kHz mono in chunks of the size the caller asks for. The constructor sets up
 * the descriptor, a decoder that reads through it and one resampler kept for the whole file. Any
 * failure on the way closes what was already opened and throws audioUnreadable. Both readChunk
 * forms share the per-channel block buffers, which are allocated on first use, and the converted_
 * scratch buffer; the vector form is built on the consumer form. Once finished_ is set, every
 * later read returns nothing.
 */
#include "KestovySpeakerDiarization/ChunkedAudioReader.hpp"

#include "Host/Media/AudioDecoder.hpp"
#include "Host/Media/AudioResampler.hpp"
#include "Host/Text/NumberText.hpp"
#include "KestovySpeakerDiarization/DiarizationRecords.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <new>
#include <utility>

namespace kestovy {

namespace {

// Source frames decoded per step: small enough that the source side never holds more
// than a fraction of a second, large enough to keep FFmpeg's per-call cost low.
constexpr std::int64_t blockFrames = 8192;

// Writes a format into error texts as channel count, whole-hertz rate and sample layout: 2
// channels at 44100 Hz give "<2 ch, 44100 Hz, Float32, deinterleaved>".
std::string formatDescription(std::int64_t channels, double rate) {
    return "<" + std::to_string(channels) + " ch, " + host::Text::formatFixed(rate, 0) + " Hz, Float32, deinterleaved>";
}

}  // namespace

ChunkedAudioReader::ChunkedAudioReader(std::string path) : path_(std::move(path)) {
    // Every constructor failure goes through this, so each message carries the path exactly as the
    // caller gave it.
    auto unreadable = [this](const std::string& reason) {
        return SpeakerDiarizationError::audioUnreadable(path_, reason);
    };
    // O_NOFOLLOW refuses a symlink at the last path component. O_NONBLOCK keeps an open of a FIFO
    // from waiting for a writer; the regular-file check below then refuses such a file.
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd_ < 0) throw unreadable("AVAudioFile open failed: " + std::string(std::strerror(errno)));
    struct stat status {};
    // The type is checked on the open descriptor rather than on the path, so the file that was
    // tested is the file that gets read.
    if (::fstat(fd_, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd_);
        fd_ = -1;
        throw unreadable("AVAudioFile open failed: Not a regular file");
    }
    // The decoder gets this /proc path instead of path_, so it opens the descriptor's file even if
    // the name is replaced after the check.
    const std::string pinned = "/proc/self/fd/" + std::to_string(fd_);
    try {
        // The descriptor pins the file that was checked; the decoder reads through it.
        decoder_ = std::make_unique<host::AudioDecoder>(pinned);
    } catch (const std::exception& error) {
        ::close(fd_);
        fd_ = -1;
        std::string reason = error.what();
        // Decoder error texts name the /proc path; each occurrence is swapped back for the
        // caller's path.
        for (auto at = reason.find(pinned); at != std::string::npos; at = reason.find(pinned, at + path_.size())) {
            reason.replace(at, pinned.size(), path_);
        }
        throw unreadable("AVAudioFile open failed: " + reason);
    }
    const auto& info = decoder_->info();
    sourceSampleRate_ = info.sampleRate;
    channelCount_ = info.channelCount;
    // The negated comparison also rejects a NaN rate. A negative frame count is refused as an
    // unknown length.
    if (!(sourceSampleRate_ > 0) || !std::isfinite(sourceSampleRate_) || channelCount_ < 1 || info.frameCount < 0) {
        // The decoder is dropped before the descriptor it reads through is closed.
        decoder_.reset();
        ::close(fd_);
        fd_ = -1;
        throw unreadable("AVAudioFile open failed: unknown sample rate or length");
    }
    try {
        // A single resampler serves the whole file, converting from the source rate and channels
        // to one channel at 16 kHz, so its filter state carries across chunks.
        resampler_ = std::make_unique<host::AudioResampler>(sourceSampleRate_, channelCount_, targetSampleRate, 1);
    } catch (const std::exception&) {
        decoder_.reset();
        ::close(fd_);
        fd_ = -1;
        throw unreadable("Could not create AVAudioConverter from " + formatDescription(channelCount_, sourceSampleRate_) +
                         " to " + formatDescription(1, targetSampleRate));
    }
    // Example: a 48000 Hz file of 480001 frames gives floor(16000 / 48000 * 480001) =
    // floor(160000.33) = 160000 target frames.
    const double frames = std::floor(targetSampleRate / sourceSampleRate_ * static_cast<double>(info.frameCount));
    totalTargetFrames_ = frames > 0 ? static_cast<std::int64_t>(frames) : 0;
}

// Same order as on failure: the decoder goes first, then the descriptor it reads through.
ChunkedAudioReader::~ChunkedAudioReader() {
    decoder_.reset();
    if (fd_ >= 0) ::close(fd_);
}

// The source gives up its descriptor, which becomes -1, so only this reader will close it.
ChunkedAudioReader::ChunkedAudioReader(ChunkedAudioReader&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)), decoder_(std::move(other.decoder_)),
      resampler_(std::move(other.resampler_)), sourceSampleRate_(other.sourceSampleRate_),
      channelCount_(other.channelCount_), totalTargetFrames_(other.totalTargetFrames_), finished_(other.finished_),
      block_(std::move(other.block_)), blockPointers_(std::move(other.blockPointers_)),
      blockInputs_(std::move(other.blockInputs_)), converted_(std::move(other.converted_)) {}

ChunkedAudioReader& ChunkedAudioReader::operator=(ChunkedAudioReader&& other) noexcept {
    if (this != &other) {
        // Releases this reader's own decoder and descriptor before taking over the other's.
        decoder_.reset();
        if (fd_ >= 0) ::close(fd_);
        path_ = std::move(other.path_);
        fd_ = std::exchange(other.fd_, -1);
        decoder_ = std::move(other.decoder_);
        resampler_ = std::move(other.resampler_);
        sourceSampleRate_ = other.sourceSampleRate_;
        channelCount_ = other.channelCount_;
        totalTargetFrames_ = other.totalTargetFrames_;
        finished_ = other.finished_;
        // Moving the outer vectors keeps each channel's storage, so the pointers stay valid.
        block_ = std::move(other.block_);
        blockPointers_ = std::move(other.blockPointers_);
        blockInputs_ = std::move(other.blockInputs_);
        converted_ = std::move(other.converted_);
    }
    return *this;
}

// Zero for a moved-from reader, which holds no decoder.
std::int64_t ChunkedAudioReader::sourceFramesRead() const noexcept { return decoder_ ? decoder_->position() : 0; }

// Rounds up so a chunk never decodes less than the asked target length. Example: 1000 target
// frames at 44100 Hz need ceil(2.75625 * 1000) = 2757 source frames.
std::int64_t ChunkedAudioReader::sourceFrames(std::int64_t targetFrames) const noexcept {
    const double frames = std::ceil(sourceSampleRate_ / targetSampleRate * static_cast<double>(targetFrames));
    return frames > 0 ? static_cast<std::int64_t>(frames) : 0;
}

void ChunkedAudioReader::allocateBlocks() {
    // Allocated on the first read and reused by every later one.
    if (!block_.empty()) return;
    try {
        // blockPointers_ and blockInputs_ point into these inner vectors: the decoder writes
        // through the first and the resampler reads through the second.
        block_.assign(static_cast<std::size_t>(channelCount_), std::vector<float>(static_cast<std::size_t>(blockFrames)));
        for (auto& channel : block_) {
            blockPointers_.push_back(channel.data());
            blockInputs_.push_back(channel.data());
        }
    } catch (const std::bad_alloc&) {
        // All three are emptied together, so a later call starts again from nothing instead of
        // finding pointers without buffers.
        block_.clear();
        blockPointers_.clear();
        blockInputs_.clear();
        throw SpeakerDiarizationError::audioUnreadable(
            path_, "Could not allocate source buffer (" + std::to_string(blockFrames) + " frames)");
    }
}

std::vector<float> ChunkedAudioReader::readChunk(std::int64_t targetFrameCount) {
    if (targetFrameCount < 1 || finished_) return {};
    allocateBlocks();
    const std::int64_t wanted = sourceFrames(targetFrameCount);
    // Example at 48000 Hz with 16000 target frames: wanted is 48000, so capacity is 16000 + 16 +
    // the resampler's output bound for one full block.
    const std::int64_t capacity =
        static_cast<std::int64_t>(std::ceil(static_cast<double>(wanted) * targetSampleRate / sourceSampleRate_)) + 16 +
        resampler_->maxOutputFrames(blockFrames);  // room for the last block's slack: the chunk never reallocates
    auto targetFailure = [&] {
        return SpeakerDiarizationError::audioUnreadable(
            path_, "Could not allocate target buffer (" + std::to_string(capacity) + " frames)");
    };
    std::vector<float> out;
    try {
        out.reserve(static_cast<std::size_t>(capacity));
    } catch (const std::exception&) {
        throw targetFailure();
    }
    // Appends each block as it arrives. An allocation failure becomes audioUnreadable with the
    // reserved capacity in the message; other errors from the read pass through unchanged.
    readChunk(targetFrameCount, [&](std::span<const float> samples) {
        try {
            out.insert(out.end(), samples.begin(), samples.end());
        } catch (const std::bad_alloc&) {
            throw targetFailure();
        }
    });
    return out;
}

std::int64_t ChunkedAudioReader::readChunk(std::int64_t targetFrameCount, const SampleConsumer& consume) {
    if (targetFrameCount < 1 || finished_) return 0;
    allocateBlocks();
    const std::int64_t wanted = sourceFrames(targetFrameCount);

    std::int64_t delivered = 0;
    // Runs one block through the resampler into converted_, or, with 0 frames, a flush with no
    // input. converted_ only ever grows. Any samples produced are handed on.
    auto convert = [&](std::int64_t frames) {
        std::int64_t produced = 0;
        std::int64_t room = 0;
        try {
            room = resampler_->maxOutputFrames(frames);
            if (static_cast<std::int64_t>(converted_.size()) < room) converted_.resize(static_cast<std::size_t>(room));
            float* target = converted_.data();
            produced = resampler_->convert(
                frames > 0 ? std::span<const float* const>(blockInputs_) : std::span<const float* const>(), frames,
                std::span<float* const>(&target, 1));
        } catch (const std::bad_alloc&) {
            // Allocation failures and all other resampler errors both become audioUnreadable; only
            // the message differs.
            throw SpeakerDiarizationError::audioUnreadable(
                path_, "Could not allocate target buffer (" + std::to_string(room) + " frames)");
        } catch (const std::exception& error) {
            throw SpeakerDiarizationError::audioUnreadable(path_, std::string("AVAudioConverter failed: ") + error.what());
        }
        // Empty outputs are never passed on, which keeps the consumer contract of no empty blocks.
        if (produced > 0) {
            consume(std::span<const float>(converted_.data(), static_cast<std::size_t>(produced)));
            delivered += produced;
        }
    };

    std::int64_t read = 0;
    // Decodes in blocks of at most 8192 frames until the wanted count is reached. Example: 20000
    // wanted frames are read as 8192, 8192 and 3616.
    while (read < wanted) {
        const std::int64_t ask = std::min(blockFrames, wanted - read);
        std::int64_t got = 0;
        try {
            got = decoder_->read(blockPointers_, ask);
        } catch (const std::exception& error) {
            throw SpeakerDiarizationError::audioUnreadable(path_, std::string("Source read failed: ") + error.what());
        }
        if (got > 0) convert(got);
        read += got;
        // A short block means the decoder has nothing more, so the file counts as finished.
        if (got < ask) {
            finished_ = true;
            break;
        }
    }
    // A call that decoded nothing hands over nothing.
    if (read == 0) return 0;
    // Reaching the known frame count also ends the file. The flush then lands in this chunk rather
    // than in a further, otherwise empty call.
    if (decoder_->position() >= decoder_->info().frameCount) finished_ = true;
    if (finished_) convert(0);  // the file ended: let the resampler give back its delay
    return delivered;
}

}  // namespace kestovy
