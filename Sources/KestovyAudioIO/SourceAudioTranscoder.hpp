#pragma once

#include "KestovyAudioIO/AudioFileManager.hpp"

#include "Host/Media/AudioEncoder.hpp"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <stop_token>
#include <string>

namespace kestovy {

struct SourceAudioTranscodeResult {
    std::filesystem::path outputURL;
    double sampleRate = 0;
    std::int64_t channelCount = 0;
    std::int64_t frameCount = 0;

    friend bool operator==(const SourceAudioTranscodeResult&, const SourceAudioTranscodeResult&) = default;
};

class SourceAudioTranscoderError : public std::exception {
public:
    enum class Case { unreadableSource, writeFailed };

    static SourceAudioTranscoderError unreadableSource(std::filesystem::path sourceURL);
    static SourceAudioTranscoderError writeFailed(std::string reason);

    Case errorCase() const noexcept { return case_; }
    const std::filesystem::path& sourceURL() const noexcept { return sourceURL_; }  // unreadableSource
    const std::string& reason() const noexcept { return reason_; }                  // writeFailed
    // "Could not read source audio: mic.wav" / "Audio transcode failed: ...".
    const char* what() const noexcept override { return description_.c_str(); }

    friend bool operator==(const SourceAudioTranscoderError& lhs, const SourceAudioTranscoderError& rhs) {
        return lhs.case_ == rhs.case_ && lhs.sourceURL_ == rhs.sourceURL_ && lhs.reason_ == rhs.reason_;
    }

private:
    SourceAudioTranscoderError(Case errorCase, std::filesystem::path sourceURL, std::string reason);

    Case case_;
    std::filesystem::path sourceURL_;
    std::string reason_;
    std::string description_;
};

// Converts any readable audio file into ALAC with the source's rate, channel count and
// stored bit depth (16 for compressed sources), without changing a sample that came
// from a 16- or 24-bit integer file. The result is written beside the destination under
// a hidden temporary name and moved into place only when complete.
namespace SourceAudioTranscoder {

inline constexpr std::int64_t chunkFrames = 16384;

// Synchronous, on the caller's thread. Throws SourceAudioTranscoderError, the
// file-system error of creating the destination's folder unwrapped, or
// AudioIOError::unreadable(destination) when the finished file cannot be read back
// (the new destination then stays). `makeEncoder` is how the ALAC file is written. A
// stop requested through `stop` ends the run between two chunks with
// host::CancellationError, the hidden file removed and the destination untouched.
SourceAudioTranscodeResult transcodeToALAC(const std::filesystem::path& sourceURL,
                                           const std::filesystem::path& destinationURL,
                                           AudioFileManager& fileManager = AudioFileManager::standard(),
                                           const host::AudioEncoderFactory& makeEncoder = host::makeM4AEncoder,
                                           const std::stop_token& stop = {});

}  // namespace SourceAudioTranscoder

}  // namespace kestovy
