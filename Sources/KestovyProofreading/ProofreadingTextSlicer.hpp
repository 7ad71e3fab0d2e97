#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestovy {

// Cuts a text back into consecutive pieces, one per target part: in proportion to
// weights with each cut moved to where it reads best as a break, or where each later
// part's known beginning is found. Positions count characters (grapheme clusters).
struct ProofreadingTextSlicer {
    // One trimmed piece per weight (weights below 1 count as 1).
    static std::vector<std::string> slices(std::string_view text, const std::vector<std::int64_t>& weights);
    // The boundary list (0, ..., character count) that puts each later part where its
    // text begins, ignoring blanks and punctuation; nullopt when a part cannot be found.
    static std::optional<std::vector<std::int64_t>> matchedBoundaries(std::string_view text,
                                                                      const std::vector<std::string>& runTexts,
                                                                      const std::vector<std::int64_t>& fallbackWeights);
    static std::vector<std::string> slicesAtBoundaries(std::string_view text,
                                                       const std::vector<std::int64_t>& boundaries);
};

}  // namespace kestovy
