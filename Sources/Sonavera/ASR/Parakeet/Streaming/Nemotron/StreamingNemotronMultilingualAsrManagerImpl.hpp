#pragma once

// Private to the recogniser's sources: the working values of one chunk, the prefetch's
// result and the helpers the stage files share.

#include "Host/Concurrency/Task.hpp"
#include "Host/Concurrency/ThreadPool.hpp"
#include "Sonavera/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.hpp"

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace sonavera {

// The value as a signed 32-bit integer, else ASRError::processingFailed naming it.
std::int32_t nemotronInt32(std::int64_t value, std::string_view what);
std::string errorText(const std::exception_ptr& error);
// Refuses metadata the recogniser cannot stream with (ASRError::processingFailed).
void validateNemotronMultilingualConfig(const NemotronMultilingualStreamingConfig& config);
// Whether SONAVERA_ENABLE_SMART_SPECULATIVE switches the speculative path off.
bool smartSpeculativeDisabled();

struct StreamingNemotronMultilingualAsrManager::PrefetchResult {
    ArrayPtr encoded, encoderProj, cacheChannel, cacheTime, cacheLen, newMelCache;
};

struct StreamingNemotronMultilingualAsrManager::ChunkState {
    std::int32_t currentToken = 0;
    ArrayPtr currentH, currentC;
    std::vector<std::int64_t> newTokens;
    ArrayPtr encoded, encoderProj;
    std::int64_t numEncoderFrames = 0;
    std::uint64_t decodeStart = 0;
    // Where the stream's tokens and language stood when the chunk began, restored when
    // it fails so that a retry does not repeat them.
    std::size_t tokensAtStart = 0;
    std::optional<std::string> languageAtStart;
    host::Task<std::optional<PrefetchResult>> prefetch;
    // Reused by every model call of the chunk.
    host::ml::OutputFeatures outputs;
    host::ml::OutputFeatures jointOutputs;
};

struct StreamingNemotronMultilingualAsrManager::Impl {
    // Runs the next chunk's preprocessor and encoder beside the current chunk's decoding.
    host::ThreadPool prefetchPool{1};

    static std::unique_lock<std::mutex> streamingCall(std::mutex& operation);
};

// Uptime nanoseconds.
std::uint64_t nemotronNowNanos();

}  // namespace sonavera

namespace sonavera {
// Whether the file system reports an item (file or folder) at the path.
bool entryExists(const std::filesystem::path& path);
}  // namespace sonavera
