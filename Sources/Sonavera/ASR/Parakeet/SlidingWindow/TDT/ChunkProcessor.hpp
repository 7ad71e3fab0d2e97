#pragma once

// Long input in overlapping chunks: the layout of chunk starts (a regular grid, or moved
// into nearby pauses), the parallel run over a bounded pool of recognisers sharing the
// models, the merge of the chunks' tokens and dual-decode arbitration between layouts.

#include "Sonavera/ASR/Parakeet/SlidingWindow/TDT/AsrModels.hpp"
#include "Sonavera/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderState.hpp"
#include "Sonavera/Shared/ASRResult.hpp"
#include "Sonavera/Shared/AppLogger.hpp"
#include "Sonavera/Shared/AudioSampleSource.hpp"
#include "Sonavera/Shared/TokenLanguageFilter.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <stop_token>
#include <vector>

namespace sonavera {

class AsrManager;
class ChunkWindow;

// One decoded token on the run's time axis (global encoder frames).
struct TokenRecord {
    std::int64_t token = 0;
    std::int64_t timestamp = 0;
    float confidence = 0;
    std::int64_t duration = 0;
    friend bool operator==(const TokenRecord&, const TokenRecord&) = default;
};

struct ChunkStartDecision {
    std::int64_t start = 0;
    bool useWarmupPrefix = false;
    friend bool operator==(const ChunkStartDecision&, const ChunkStartDecision&) = default;
};

struct ChunkLayout {
    std::int64_t chunkSamples = 0;
    std::int64_t strideSamples = 0;
    std::int64_t melContextSamples = 0;
    std::int64_t warmupPrefixSamples = 0;
    friend bool operator==(const ChunkLayout&, const ChunkLayout&) = default;
};

class ChunkProcessor {
public:
    using Clock = std::chrono::steady_clock;
    // Called on the run's thread with fractions in [0, 1].
    using ProgressHandler = std::function<void(double)>;

    ChunkProcessor(std::shared_ptr<const AudioSampleSource> sampleSource, std::int64_t totalSamples,
                   double overlapSeconds = 2.0, std::int64_t melContextSamples = 1280,
                   std::int64_t noMelWarmupPrefixFrames = 0);

    // Decodes every chunk with a fresh decoder state on up to parallelChunkConcurrency
    // recognisers at once and merges the tokens. Every chunk task has ended before it
    // returns or throws (the first failure, or host::CancellationError).
    ASRResult process(AsrManager& manager, Clock::time_point startTime, const ProgressHandler& progress,
                      std::optional<Language> language, std::stop_token stopToken = {});
    ASRResult processWithDualDecodeArbitration(AsrManager& manager, std::span<AsrManager* const> workers,
                                               std::int64_t decoderLayers, std::int64_t maxModelSamples,
                                               std::optional<AsrModelVersion> modelVersion,
                                               Clock::time_point startTime, const ProgressHandler& progress,
                                               std::optional<Language> language, std::stop_token stopToken = {});

    ChunkLayout chunkLayout(bool melChunkContext, std::optional<AsrModelVersion> modelVersion) const;
    std::vector<ChunkStartDecision> regularChunkStarts(std::int64_t strideSamples) const;
    std::vector<ChunkStartDecision> silenceAlignedChunkStarts(std::int64_t chunkSamples, std::int64_t strideSamples,
                                                              bool canUseWarmupPrefix) const;
    std::int64_t strideSamples(std::int64_t chunkSamples) const;
    bool shouldUseWarmupPrefix(std::int64_t start) const;
    float boundaryEnergyScore(std::int64_t center, std::int64_t halfWindowSamples) const;

    std::vector<TokenRecord> mergeChunks(const std::vector<TokenRecord>& left,
                                         const std::vector<TokenRecord>& right) const;
    // Folds the present lists in order, then sorts stably by timestamp.
    std::vector<TokenRecord> mergeRun(const std::vector<std::optional<std::vector<TokenRecord>>>& lists) const;

    std::int64_t totalSamples() const { return totalSamples_; }
    double overlapSeconds() const { return overlapSeconds_; }

private:
    float meanEnergy(std::int64_t begin, std::int64_t end) const;
    ASRResult buildResult(AsrManager& manager, const std::vector<TokenRecord>& merged,
                          Clock::time_point startTime) const;
    std::vector<TokenRecord> decodeOneChunk(std::int64_t chunkStart, std::int64_t chunkSamples,
                                            std::int64_t warmupSamples, AsrManager& decoder, ChunkWindow& window,
                                            std::int64_t decoderLayers, std::int64_t maxModelSamples,
                                            std::optional<Language> language, const std::stop_token& stopToken) const;

    std::shared_ptr<const AudioSampleSource> sampleSource_;
    std::int64_t totalSamples_;
    AppLogger logger_{"ChunkProcessor"};
    double overlapSeconds_;
    std::int64_t melContextSamples_;
    std::int64_t noMelWarmupPrefixFrames_;
};

// The probe figures of dual-decode arbitration and the layout they pick ('A', 'B' or
// 'C'), with the debug line that records them. Ratios, means and the agreement are
// 32-bit; a comparison with a value that is not a number does not hold.
struct DualDecodeProbe {
    std::int64_t countA = 0, countB = 0, countC = 0;
    float sumA = 0, sumB = 0, sumC = 0;
    std::int64_t agreedA = 0;  // layout A's tokens that layout C reproduces
};
struct DualDecodeDecision {
    char winner = 'A';
    std::string logLine;
};
DualDecodeDecision arbitrateDualDecode(const DualDecodeProbe& probe);

// Token records from a hypothesis: empty without ids or encoder frames; misaligned
// timestamps or confidences are ASRError::processingFailed, misaligned durations zeros.
std::vector<TokenRecord> tokenRecords(const TdtHypothesis& hypothesis, std::int64_t encoderSequenceLength);

}  // namespace sonavera
