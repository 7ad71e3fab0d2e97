#pragma once

// Finding repeats between an earlier (left) and a later (right) token sequence, with a
// predicate the caller supplies: the longest exact suffix/prefix overlap, the longest run
// near the left's end found again near the right's start, and a whole alignment.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace sonavera {

struct SequenceMatch {
    std::int64_t leftStartIndex = 0;
    std::int64_t rightStartIndex = 0;
    std::int64_t length = 0;
    friend bool operator==(const SequenceMatch&, const SequenceMatch&) = default;
};

namespace SequenceMatcher {

// Longest L in [2, min(P, C, maxOverlap)] where the last L of previous match the first L
// of current.
template <class L, class R, class Matcher>
std::optional<SequenceMatch> findSuffixPrefixMatch(std::span<const L> previous, std::span<const R> current,
                                                   std::int64_t maxOverlap, Matcher matcher) {
    const auto p = static_cast<std::int64_t>(previous.size());
    const auto c = static_cast<std::int64_t>(current.size());
    if (std::min(p, maxOverlap) < 2 || std::min(c, maxOverlap) < 2) return std::nullopt;
    for (std::int64_t length = std::min({p, c, maxOverlap}); length >= 2; --length) {
        bool all = true;
        for (std::int64_t k = 0; all && k < length; ++k) {
            all = matcher(previous[static_cast<std::size_t>(p - length + k)], current[static_cast<std::size_t>(k)]);
        }
        if (all) return SequenceMatch{p - length, 0, length};
    }
    return std::nullopt;
}

// Longest run (2 or more) inside the last maxSearchLength of previous that starts at one
// of the first boundarySearchFrames positions of current; earliest left, then right start.
template <class L, class R, class Matcher>
std::optional<SequenceMatch> findBoundedSubstringMatch(std::span<const L> previous, std::span<const R> current,
                                                       std::int64_t maxSearchLength, std::int64_t boundarySearchFrames,
                                                       Matcher matcher) {
    const auto p = static_cast<std::int64_t>(previous.size());
    const auto c = static_cast<std::int64_t>(current.size());
    if (p < 2 || c < 2) return std::nullopt;
    const std::int64_t window = std::max<std::int64_t>(0, p - maxSearchLength);
    for (std::int64_t length = std::min(c, maxSearchLength); length >= 2; --length) {
        for (std::int64_t j = window; j <= p - length; ++j) {
            const std::int64_t rightStarts = std::min(c - length + 1, boundarySearchFrames);
            for (std::int64_t k = 0; k < rightStarts; ++k) {
                bool all = true;
                for (std::int64_t t = 0; all && t < length; ++t) {
                    all = matcher(previous[static_cast<std::size_t>(j + t)], current[static_cast<std::size_t>(k + t)]);
                }
                if (all) return SequenceMatch{j, k, length};
            }
        }
    }
    return std::nullopt;
}

// Matches of length 1 in ascending order of both indices; empty when either side is empty.
template <class L, class R, class Matcher>
std::vector<SequenceMatch> findLongestCommonSubsequence(std::span<const L> left, std::span<const R> right,
                                                        Matcher matcher) {
    const std::size_t m = left.size();
    const std::size_t n = right.size();
    std::vector<SequenceMatch> matches;
    if (m == 0 || n == 0) return matches;
    std::vector<std::int64_t> table((m + 1) * (n + 1), 0);
    const auto cell = [&](std::size_t i, std::size_t j) -> std::int64_t& { return table[i * (n + 1) + j]; };
    for (std::size_t i = 1; i <= m; ++i) {
        for (std::size_t j = 1; j <= n; ++j) {
            cell(i, j) = matcher(left[i - 1], right[j - 1]) ? cell(i - 1, j - 1) + 1
                                                             : std::max(cell(i - 1, j), cell(i, j - 1));
        }
    }
    std::size_t i = m;
    std::size_t j = n;
    while (i > 0 && j > 0) {
        if (matcher(left[i - 1], right[j - 1])) {
            matches.push_back({static_cast<std::int64_t>(i - 1), static_cast<std::int64_t>(j - 1), 1});
            --i;
            --j;
        } else if (cell(i - 1, j) > cell(i, j - 1)) {
            --i;
        } else {
            --j;
        }
    }
    std::reverse(matches.begin(), matches.end());
    return matches;
}

}  // namespace SequenceMatcher
}  // namespace sonavera
