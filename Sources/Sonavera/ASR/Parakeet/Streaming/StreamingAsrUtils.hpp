#pragma once

// The steps the streaming recognisers share. Stateless; usable from any thread.

#include "Sonavera/ASR/Parakeet/Streaming/Tokenizer.hpp"
#include "Sonavera/Shared/AudioConverter.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace sonavera {

struct StreamingAsrUtils {
    // Converts the buffer and appends its samples; on a conversion error (thrown as it is)
    // `audioBuffer` is unchanged.
    static void appendAudio(const AudioPCMBuffer& buffer, const AudioConverter& converter,
                            std::vector<float>& audioBuffer);

    static void resetSharedState(std::vector<float>& audioBuffer, std::vector<std::int64_t>& accumulatedTokenIds,
                                 std::int64_t& processedChunks);

    // Nothing to do for an empty buffer (false, `processChunk` not called). Otherwise the
    // buffer is filled with zeros to `chunkSamples` when shorter, its first `chunkSamples`
    // samples are decoded, and on success the whole buffer is emptied (true). An error of
    // `processChunk` passes on and the buffer keeps its samples, zeros included.
    static bool processRemainingAudio(std::vector<float>& audioBuffer, std::size_t chunkSamples,
                                      const std::function<void(std::span<const float>)>& processChunk);

    // Tokenizer::decode.
    static std::string decodeTokens(std::span<const std::int64_t> ids, const Tokenizer& tokenizer);
};

}  // namespace sonavera
