#pragma once

// Greedy token-and-duration decoding of one chunk's encoder output: the decoder model
// turns the last token into a decoder output, the joint model names a token and how
// many frames to advance; blanks move time on, tokens are emitted and fed back. Built
// for chunked and streaming use through the caller's decoder state.

#include "Host/ML/Model.hpp"
#include "Sonavera/ASR/Parakeet/ASRConfig.hpp"
#include "Sonavera/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderState.hpp"
#include "Sonavera/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtModelInference.hpp"
#include "Sonavera/Shared/AppLogger.hpp"
#include "Sonavera/Shared/TokenLanguageFilter.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <stop_token>
#include <string_view>
#include <vector>

namespace sonavera {

struct TdtDecodeOptions {
    std::int64_t contextFrameAdjustment = 0;  // start frame, or added to the carried time jump
    bool isLastChunk = false;                 // flush at the end; carry no time jump
    std::int64_t globalFrameOffset = 0;       // added to chunk frames for timestamps
    std::optional<Language> language;         // turns on the script filter and the blocklist
    const TokenVocabulary* vocabulary = nullptr;
    std::optional<std::int64_t> emitTokensAfterGlobalFrame;  // tokens before it are fed, not kept
    std::optional<std::int64_t> initialTimeIndexOverride;
};

class TdtDecoderV3 {
public:
    explicit TdtDecoderV3(ASRConfig config) : config_(std::move(config)) {}

    // Decodes with the caller's state, which it leaves continued from the last token fed
    // (with that token's decoder output cached, except after punctuation and at the last
    // chunk, so no token reaches the decoder model twice). Throws ASRError (also for a
    // joint token id outside 0 ... blankId or a decoder output holding NaN or infinity,
    // naming the bundle), host::ml::MLError and host::CancellationError; returns early
    // with an empty hypothesis, the state untouched, for fewer than 2 encoder frames or a
    // start at or past the usable frames.
    TdtHypothesis decodeWithTimings(const host::ml::MultiArrayPtr& encoderOutput, std::int64_t encoderSequenceLength,
                                    std::int64_t actualAudioFrames, const host::ml::Model& decoderModel,
                                    const host::ml::Model& jointModel, TdtDecoderState& decoderState,
                                    const TdtDecodeOptions& options, std::stop_token stopToken = {});

    const ASRConfig& config() const { return config_; }

    // Replaces a token not written in the language's script by the best top-K candidate
    // that is; changes label and score together or not at all.
    static void tokenLanguageFilter(std::int64_t& label, float& score,
                                    const std::optional<std::vector<std::int64_t>>& topKIds,
                                    const std::optional<std::vector<float>>& topKLogits,
                                    std::optional<Language> language, const TokenVocabulary* vocabulary,
                                    std::int64_t blankId);
    // Replaces one of 44 English tokens by the best Latin top-K candidate outside the list.
    static void applyEnglishBlocklist(std::int64_t& label, float& score, const std::vector<std::int64_t>& topKIds,
                                      const std::vector<float>& topKLogits, const TokenVocabulary& vocabulary,
                                      std::int64_t blankId);
    static const std::set<std::int64_t>& englishBlocklistIds();
    // The named output's array, else ASRError::processingFailed(errorMessage).
    static host::ml::MultiArrayPtr extractFeatureValue(const host::ml::FeatureProvider& provider, std::string_view key,
                                                       std::string_view errorMessage);

private:
    AppLogger logger_{"TDT"};
    ASRConfig config_;
    TdtModelInference modelInference_;
};

}  // namespace sonavera
