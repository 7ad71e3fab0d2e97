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

std::string formatDescription(std::int64_t channels, double rate) {
    return "<" + std::to_string(channels) + " ch, " + host::Text::formatFixed(rate, 0) + " Hz, Float32, deinterleaved>";
}

}  // namespace

ChunkedAudioReader::ChunkedAudioReader(std::string path) : path_(std::move(path)) {
    auto unreadable = [this](const std::string& reason) {
        return SpeakerDiarizationError::audioUnreadable(path_, reason);
    };
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd_ < 0) throw unreadable("AVAudioFile open failed: " + std::string(std::strerror(errno)));
    struct stat status {};
    if (::fstat(fd_, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd_);
        fd_ = -1;
        throw unreadable("AVAudioFile open failed: Not a regular file");
    }
    const std::string pinned = "/proc/self/fd/" + std::to_string(fd_);
    try {
        // The descriptor pins the file that was checked; the decoder reads through it.
        decoder_ = std::make_unique<host::AudioDecoder>(pinned);
    } catch (const std::exception& error) {
        ::close(fd_);
        fd_ = -1;
        std::string reason = error.what();
        for (auto at = reason.find(pinned); at != std::string::npos; at = reason.find(pinned, at + path_.size())) {
            reason.replace(at, pinned.size(), path_);
        }
        throw unreadable("AVAudioFile open failed: " + reason);
    }
    const auto& info = decoder_->info();
    sourceSampleRate_ = info.sampleRate;
    channelCount_ = info.channelCount;
    if (!(sourceSampleRate_ > 0) || !std::isfinite(sourceSampleRate_) || channelCount_ < 1 || info.frameCount < 0) {
        decoder_.reset();
        ::close(fd_);
        fd_ = -1;
        throw unreadable("AVAudioFile open failed: unknown sample rate or length");
    }
    try {
        resampler_ = std::make_unique<host::AudioResampler>(sourceSampleRate_, channelCount_, targetSampleRate, 1);
    } catch (const std::exception&) {
        decoder_.reset();
        ::close(fd_);
        fd_ = -1;
        throw unreadable("Could not create AVAudioConverter from " + formatDescription(channelCount_, sourceSampleRate_) +
                         " to " + formatDescription(1, targetSampleRate));
    }
    const double frames = std::floor(targetSampleRate / sourceSampleRate_ * static_cast<double>(info.frameCount));
    totalTargetFrames_ = frames > 0 ? static_cast<std::int64_t>(frames) : 0;
}

ChunkedAudioReader::~ChunkedAudioReader() {
    decoder_.reset();
    if (fd_ >= 0) ::close(fd_);
}

ChunkedAudioReader::ChunkedAudioReader(ChunkedAudioReader&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)), decoder_(std::move(other.decoder_)),
      resampler_(std::move(other.resampler_)), sourceSampleRate_(other.sourceSampleRate_),
      channelCount_(other.channelCount_), totalTargetFrames_(other.totalTargetFrames_), finished_(other.finished_) {}

ChunkedAudioReader& ChunkedAudioReader::operator=(ChunkedAudioReader&& other) noexcept {
    if (this != &other) {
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
    }
    return *this;
}

std::int64_t ChunkedAudioReader::sourceFramesRead() const noexcept { return decoder_ ? decoder_->position() : 0; }

std::int64_t ChunkedAudioReader::sourceFrames(std::int64_t targetFrames) const noexcept {
    const double frames = std::ceil(sourceSampleRate_ / targetSampleRate * static_cast<double>(targetFrames));
    return frames > 0 ? static_cast<std::int64_t>(frames) : 0;
}

std::vector<float> ChunkedAudioReader::readChunk(std::int64_t targetFrameCount) {
    if (targetFrameCount < 1 || finished_) return {};
    const std::int64_t wanted = sourceFrames(targetFrameCount);

    std::vector<std::vector<float>> block;
    std::vector<float*> blockPointers;
    std::vector<float> out;
    try {
        block.assign(static_cast<std::size_t>(channelCount_), std::vector<float>(static_cast<std::size_t>(blockFrames)));
        for (auto& channel : block) blockPointers.push_back(channel.data());
    } catch (const std::bad_alloc&) {
        throw SpeakerDiarizationError::audioUnreadable(
            path_, "Could not allocate source buffer (" + std::to_string(blockFrames) + " frames)");
    }
    const std::int64_t capacity =
        static_cast<std::int64_t>(std::ceil(static_cast<double>(wanted) * targetSampleRate / sourceSampleRate_)) + 16 +
        resampler_->maxOutputFrames(blockFrames);  // room for the last block's slack: the chunk never reallocates
    try {
        out.reserve(static_cast<std::size_t>(capacity));
    } catch (const std::exception&) {
        throw SpeakerDiarizationError::audioUnreadable(
            path_, "Could not allocate target buffer (" + std::to_string(capacity) + " frames)");
    }

    auto convert = [&](std::int64_t frames) {
        const std::size_t before = out.size();
        try {
            out.resize(before + static_cast<std::size_t>(resampler_->maxOutputFrames(frames)));
            float* target = out.data() + before;
            std::vector<const float*> input(blockPointers.begin(), blockPointers.end());
            const std::int64_t produced = resampler_->convert(
                frames > 0 ? std::span<const float* const>(input) : std::span<const float* const>(), frames,
                std::span<float* const>(&target, 1));
            out.resize(before + static_cast<std::size_t>(produced));
        } catch (const std::bad_alloc&) {
            throw SpeakerDiarizationError::audioUnreadable(
                path_, "Could not allocate target buffer (" + std::to_string(capacity) + " frames)");
        } catch (const SpeakerDiarizationError&) {
            throw;
        } catch (const std::exception& error) {
            throw SpeakerDiarizationError::audioUnreadable(path_, std::string("AVAudioConverter failed: ") + error.what());
        }
    };

    std::int64_t read = 0;
    while (read < wanted) {
        const std::int64_t ask = std::min(blockFrames, wanted - read);
        std::int64_t got = 0;
        try {
            got = decoder_->read(blockPointers, ask);
        } catch (const std::exception& error) {
            throw SpeakerDiarizationError::audioUnreadable(path_, std::string("Source read failed: ") + error.what());
        }
        if (got > 0) convert(got);
        read += got;
        if (got < ask) {
            finished_ = true;
            break;
        }
    }
    if (read == 0) return {};
    if (decoder_->position() >= decoder_->info().frameCount) finished_ = true;
    if (finished_) convert(0);  // the file ended: let the resampler give back its delay
    return out;
}

}  // namespace kestovy
