#pragma once

#include "KestovyAudioIO/AudioFileManager.hpp"
#include "KestovyAudioIO/StreamingAudioWriting.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>

namespace kestovy {

namespace StreamingAudioFileWriter {

// The writer for the file's extension, compared in lower case: "caf" → 16-bit CAF,
// "m4a" → ALAC without recovery segments, "wav" → 16-bit WAV. Anything else throws
// AudioIOError::unsupportedFormat; otherwise the chosen writer's creation errors pass.
std::unique_ptr<StreamingAudioWriting> make(const std::filesystem::path& url, double sampleRate,
                                            std::int64_t channelCount,
                                            AudioFileManager& fileManager = AudioFileManager::standard());

}  // namespace StreamingAudioFileWriter

}  // namespace kestovy
