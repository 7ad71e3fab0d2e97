#pragma once

#include "KestovyAudioIO/WAVAudioInfo.hpp"

#include <cstdint>
#include <filesystem>

namespace kestovy {

// The fields of a WAV "fmt " chunk.
struct WAVFormatDescriptor {
    std::int64_t audioFormat = 0;
    std::int64_t channelCount = 0;
    std::int64_t sampleRate = 0;
    std::int64_t byteRate = 0;
    std::int64_t blockAlign = 0;
    std::int64_t bitsPerSample = 0;

    friend bool operator==(const WAVFormatDescriptor&, const WAVFormatDescriptor&) = default;
};

struct WAVRepairResult {
    std::filesystem::path url;
    WAVAudioInfo info;
    bool repaired = false;  // the file was cut or a size field rewritten
    std::int64_t truncatedTrailingByteCount = 0;

    friend bool operator==(const WAVRepairResult&, const WAVRepairResult&) = default;
};

namespace WAVFileRepairer {

// Makes a PCM16 WAV file left by an interrupted writer consistent, in place: the data
// size is derived from the file length when the stored one cannot be right, a
// trailing partial frame is cut off and both size fields rewritten. A consistent file
// is not touched. Throws AudioIOError, or host::FileSystemError for file access.
// The file must not be open in a writer.
WAVRepairResult repairIfNeeded(const std::filesystem::path& url);

}  // namespace WAVFileRepairer

}  // namespace kestovy
