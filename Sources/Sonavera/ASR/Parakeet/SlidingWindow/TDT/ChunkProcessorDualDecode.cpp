// Dual-decode arbitration: probe up to three chunks under three layouts (pause-aligned,
// pause-aligned with warm-up, regular), pick one by fixed rules, decode the rest with it.

#include "Host/Concurrency/Cancellation.hpp"
#include "Host/Text/NumberText.hpp"
#include "Sonavera/ASR/Parakeet/SlidingWindow/TDT/AsrManager.hpp"
#include "Sonavera/ASR/Parakeet/SlidingWindow/TDT/ChunkDecoding.hpp"
#include "Sonavera/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace sonavera {

namespace {

// Samples per encoder frame: a warm-up chunk's first own frame is its start divided by this, and
// no chunk is shorter than one frame.
constexpr std::int64_t frameSamples = 1280;
// The chunk length of all three layouts and of every chunk decoded here, probes and the rest
// alike; a warm-up prefix comes out of this length rather than being added to it.
constexpr std::int64_t probeChunkSamples = 239360;
// Upper bound on a warm-up prefix; a start nearer to zero gets a prefix as long as the start
// itself, so the read never reaches before sample 0.
constexpr std::int64_t maxWarmupSamples = 8960;

// One layout's probe results: the token lists in probe order, so list j of every tally belongs to
// probe j, plus the token count and confidence sum that the arbitration averages.
struct Tally {
    std::vector<std::vector<TokenRecord>> lists;
    std::int64_t count = 0;
    float confidenceSum = 0;
    void add(const std::vector<TokenRecord>& list) {
        lists.push_back(list);
        count += static_cast<std::int64_t>(list.size());
        for (const auto& t : list) confidenceSum += t.confidence;
    }
};

// Mean confidence; an empty layout gets minus infinity, so it loses the plain confidence
// comparison against any non-empty one.
float meanOf(float sum, std::int64_t count) {
    return count >= 1 ? sum / static_cast<float>(count) : -std::numeric_limits<float>::infinity();
}

}  // namespace

// Rules in order, first match wins. C needs at least 15% more tokens than A, at least three
// quarters of A's tokens matched in C, and a mean confidence within 0.03 of A's. A wins when B has
// under 60% or over 90% of A's tokens. Between these, B wins only if its mean beats A's by more
// than 0.001. With no A tokens the ratios stay 1, so A wins. Example: A 20 tokens, B 15 (0.75), C
// 21 (1.05, too few for C): B wins if its mean is higher by more than 0.001.
DualDecodeDecision arbitrateDualDecode(const DualDecodeProbe& p) {
    const float confA = meanOf(p.sumA, p.countA);
    const float confB = meanOf(p.sumB, p.countB);
    const float confC = meanOf(p.sumC, p.countC);
    float ratioB = 1;
    float ratioC = 1;
    float agreement = 1;
    if (p.countA >= 1) {
        ratioB = static_cast<float>(p.countB) / static_cast<float>(p.countA);
        ratioC = static_cast<float>(p.countC) / static_cast<float>(p.countA);
        agreement = static_cast<float>(p.agreedA) / static_cast<float>(p.countA);
    }
    DualDecodeDecision decision;
    if (p.countA >= 1 && ratioC >= 1.15f && agreement >= 0.75f && confA - 0.03f <= confC && confC <= confA + 0.03f) {
        decision.winner = 'C';
    } else if (p.countA >= 1 && ratioB < 0.6f) {
        decision.winner = 'A';
    } else if (ratioB > 0.9f) {
        decision.winner = 'A';
    } else if (confB > confA + 0.001f) {
        decision.winner = 'B';
    }
    using host::Text::swiftDescription;
    decision.logLine = "[dual-decode probe] A=(n=" + std::to_string(p.countA) + ", conf=" + swiftDescription(confA) +
                       ") B=(n=" + std::to_string(p.countB) + ", conf=" + swiftDescription(confB) + ") C=(n=" +
                       std::to_string(p.countC) + ", conf=" + swiftDescription(confC) +
                       ") B/A=" + swiftDescription(ratioB) + " C/A=" + swiftDescription(ratioC) +
                       " C-agree=" + swiftDescription(agreement) + " -> " + decision.winner;
    return decision;
}

std::vector<TokenRecord> ChunkProcessor::decodeOneChunk(std::int64_t chunkStart, std::int64_t chunkSamples,
                                                        std::int64_t warmupSamples, AsrManager& decoder,
                                                        ChunkWindow& window, std::int64_t decoderLayers,
                                                        std::int64_t maxModelSamples, std::optional<Language> language,
                                                        const std::stop_token& stopToken) const {
    // The chunk with its prefix still spans chunkSamples, and at least one frame is kept. Example:
    // a start of 500000 with a warm-up of 8960 gives a length of 230400, reading from 491040 up to
    // 730400, or to the end of the audio if that comes first.
    const std::int64_t length = std::max(chunkSamples - warmupSamples, frameSamples);
    const std::int64_t end = chunkStart + length;
    const std::int64_t clampedEnd = std::min(end, totalSamples_);
    // A start at or past the end of the audio gives an empty list and no job.
    if (chunkStart >= clampedEnd) return {};
    ChunkJob job;
    job.readOffset = chunkStart - warmupSamples;
    job.readCount = clampedEnd - job.readOffset;
    job.globalStart = job.readOffset;
    job.isLastChunk = end >= totalSamples_;
    // Only with a prefix is the chunk's own first frame set as the emission start; without one the
    // field keeps its default.
    if (warmupSamples >= 1) job.emissionStart = chunkStart / frameSamples;
    return decodeChunk(*sampleSource_, decoder, window, job, maxModelSamples, decoderLayers, language, stopToken);
}

ASRResult ChunkProcessor::processWithDualDecodeArbitration(AsrManager& manager, std::span<AsrManager* const> workers,
                                                           std::int64_t decoderLayers, std::int64_t maxModelSamples,
                                                           std::optional<AsrModelVersion>, Clock::time_point startTime,
                                                           const ProgressHandler& progress,
                                                           std::optional<Language> language,
                                                           std::stop_token stopToken) {
    // One stride from the probe chunk length serves all three layouts; A and B come from the same
    // pause-aligned search and differ only in asking for warm-up flags.
    const std::int64_t stride = strideSamples(probeChunkSamples);
    const auto layoutA = silenceAlignedChunkStarts(probeChunkSamples, stride, false);
    const auto layoutB = silenceAlignedChunkStarts(probeChunkSamples, stride, true);
    const auto layoutC = regularChunkStarts(stride);
    // Every decode here runs in turn on this one recogniser (the first worker, or the manager when
    // there are none) and shares one window.
    AsrManager& decoder = workers.empty() ? manager : *workers.front();
    ChunkWindow window;
    const auto decode = [&](std::int64_t start, std::int64_t warmup) {
        return decodeOneChunk(start, probeChunkSamples, warmup, decoder, window, decoderLayers, maxModelSamples,
                              language, stopToken);
    };
    const auto na = static_cast<std::int64_t>(layoutA.size());
    const auto report = [&](std::int64_t done) {
        // Progress counts against A's number of chunks and is capped at 1, since the winning
        // layout may have more chunks than A.
        if (progress) progress(std::min(static_cast<double>(done) / static_cast<double>(na), 1.0));
    };

    std::vector<std::optional<std::vector<TokenRecord>>> output;
    output.reserve(layoutA.size());
    // The first chunk always comes from A without warm-up and is kept whichever layout wins.
    output.emplace_back(decode(layoutA.front().start, 0));
    report(1);

    // At most three probes, fewer when A has under four chunks; with a single chunk there are
    // none, every tally is empty, and A wins.
    const std::int64_t probes = na > 3 ? 3 : na - 1;
    Tally a;
    Tally b;
    Tally c;
    // Each probe adds exactly one list to every tally. A layout whose start here equals A's, or
    // that has no chunk at this index, reuses A's tokens instead of decoding again.
    for (std::int64_t i = 1; i <= probes; ++i) {
        host::throwIfStopRequested(stopToken);
        const auto index = static_cast<std::size_t>(i);
        const auto listA = decode(layoutA[index].start, 0);
        a.add(listA);
        if (index >= layoutB.size()) {
            b.add(listA);
        } else {
            const auto [s, flagged] = layoutB[index];
            if (flagged) {
                // A flagged start decodes with a warm-up of up to maxWarmupSamples, shortened near
                // the start of the audio; only a start of 0 that A shares reuses A's list.
                b.add(s == 0 && layoutA[index].start == 0 ? listA : decode(s, std::min(s, maxWarmupSamples)));
            } else {
                b.add(s == layoutA[index].start ? listA : decode(s, 0));
            }
        }
        c.add(index >= layoutC.size() || layoutC[index].start == layoutA[index].start ? listA
                                                                                      : decode(layoutC[index].start, 0));
    }

    // Half the overlap measured in 0.08 s encoder frames: an overlap of 2 s gives 25 frames and a
    // tolerance of 12.
    const std::int64_t tolerance = static_cast<std::int64_t>(overlapSeconds_ / 0.08) / 2;
    std::int64_t agreed = 0;
    // Counts A's probe tokens that have a token with the same id within the tolerance in C's list
    // for the same probe. Several A tokens may match one C token, and each of them counts.
    for (std::size_t j = 0; j < a.lists.size(); ++j) {
        for (const auto& token : a.lists[j]) {
            const auto& other = c.lists[j];
            if (std::any_of(other.begin(), other.end(), [&](const TokenRecord& t) {
                    return t.token == token.token && std::llabs(t.timestamp - token.timestamp) <= tolerance;
                })) {
                ++agreed;
            }
        }
    }
    const DualDecodeDecision decision =
        arbitrateDualDecode({a.count, b.count, c.count, a.confidenceSum, b.confidenceSum, c.confidenceSum, agreed});
    const char winner = decision.winner;
    logger_.debug(decision.logLine);

    // Any winner other than 'A' or 'B' takes C's tally here and C's layout below.
    const Tally& chosen = winner == 'A' ? a : (winner == 'B' ? b : c);
    // The winner's probe lists fill output slots 1 up to probes, right after the shared first
    // chunk.
    for (const auto& list : chosen.lists) output.emplace_back(list);
    if (probes >= 1) report(probes + 1);

    const auto& starts = winner == 'A' ? layoutA : (winner == 'B' ? layoutB : layoutC);
    // The winner's layout continues from the index after the last probe; only B's flagged starts
    // get a warm-up.
    for (auto i = static_cast<std::size_t>(probes + 1); i < starts.size(); ++i) {
        host::throwIfStopRequested(stopToken);
        const auto [s, flagged] = starts[i];
        const std::int64_t warmup = winner == 'B' && flagged ? std::min(s, maxWarmupSamples) : 0;
        output.emplace_back(decode(s, warmup));
        report(static_cast<std::int64_t>(i) + 1);
    }
    // output holds one list per chunk in start order, the order the merge needs.
    return buildResult(manager, mergeRun(output), startTime);
}

}  // namespace sonavera
