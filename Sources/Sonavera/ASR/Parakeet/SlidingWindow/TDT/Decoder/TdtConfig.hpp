#pragma once

#include <cstdint>
#include <vector>

namespace sonavera {

// Settings of the greedy token-and-duration decoder.
struct TdtConfig {
    bool includeTokenDuration = true;     // kept for callers; the decoder does not read it
    std::int64_t maxSymbolsPerStep = 10;  // tokens at one frame before time is forced on; flush steps
    std::vector<std::int64_t> durationBins{0, 1, 2, 3, 4};  // frames per duration class
    std::int64_t blankId = 8192;
    std::int64_t boundarySearchFrames = 20;  // right-hand starts tried by the bounded seam match
    std::int64_t maxTokensPerChunk = 150;    // non-blank tokens the main loop of one call takes
    std::int64_t consecutiveBlankLimit = 5;  // blanks in a row that end the end-of-stream flush

    static const TdtConfig& defaultConfig();
    friend bool operator==(const TdtConfig&, const TdtConfig&) = default;
};

}  // namespace sonavera
