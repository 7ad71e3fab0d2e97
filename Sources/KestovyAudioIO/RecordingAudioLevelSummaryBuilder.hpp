#pragma once

#include "KestovyCore/RecordingAudioLevelSummary.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>

namespace kestovy {

// Measures a finished audio file the way the streaming writers measure what they
// write, reading it through AVAudioSampleReader one chunk at a time.
namespace RecordingAudioLevelSummaryBuilder {

inline constexpr std::int64_t defaultFramesPerChunk = 16384;

// `audioFileByteCount` is copied into the summary as given. Throws AudioIOError.
RecordingAudioLevelSummary makeSummary(const std::filesystem::path& url, std::optional<std::int64_t> audioFileByteCount,
                                       std::int64_t framesPerChunk = defaultFramesPerChunk);

}  // namespace RecordingAudioLevelSummaryBuilder

}  // namespace kestovy
