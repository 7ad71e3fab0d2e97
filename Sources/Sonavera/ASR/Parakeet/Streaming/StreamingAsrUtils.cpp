/*
 * Helpers the streaming recognisers share: buffering converted audio, clearing per-stream state,
 * decoding the last partial chunk and turning token ids into text.
 */
#include "Sonavera/ASR/Parakeet/Streaming/StreamingAsrUtils.hpp"

namespace sonavera {

void StreamingAsrUtils::appendAudio(const AudioPCMBuffer& buffer, const AudioConverter& converter,
                                    std::vector<float>& audioBuffer) {
    // Converting into a local vector first means a thrown conversion error leaves audioBuffer
    // untouched.
    const std::vector<float> samples = converter.resampleBuffer(buffer);
    audioBuffer.insert(audioBuffer.end(), samples.begin(), samples.end());
}

void StreamingAsrUtils::resetSharedState(std::vector<float>& audioBuffer,
                                         std::vector<std::int64_t>& accumulatedTokenIds,
                                         std::int64_t& processedChunks) {
    audioBuffer.clear();
    accumulatedTokenIds.clear();
    processedChunks = 0;
}

bool StreamingAsrUtils::processRemainingAudio(std::vector<float>& audioBuffer, std::size_t chunkSamples,
                                              const std::function<void(std::span<const float>)>& processChunk) {
    if (audioBuffer.empty()) return false;
    if (audioBuffer.size() < chunkSamples) audioBuffer.resize(chunkSamples, 0.0f);
    processChunk(std::span<const float>(audioBuffer.data(), chunkSamples));
    // The buffer is cleared only after processChunk returns, so the padded samples stay when it
    // throws. For example, 500 pending samples with chunkSamples 2560 become 2560 samples, all
    // passed in one call.
    audioBuffer.clear();
    return true;
}

std::string StreamingAsrUtils::decodeTokens(std::span<const std::int64_t> ids, const Tokenizer& tokenizer) {
    return tokenizer.decode(ids);
}

}  // namespace sonavera
