#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <type_traits>
#include <vector>

namespace sonavera::StringUtils {

namespace detail {

template <class Sequence>
std::size_t editDistance(const Sequence& a, const Sequence& b) {
    const std::size_t m = std::size(a);
    const std::size_t n = std::size(b);
    if (m == 0) return n;
    if (n == 0) return m;
    constexpr std::size_t inlineCapacity = 64;
    std::size_t inlineRow[inlineCapacity + 1];
    std::vector<std::size_t> heapRow;
    std::size_t* row = inlineRow;
    if (n > inlineCapacity) {
        heapRow.resize(n + 1);
        row = heapRow.data();
    }
    for (std::size_t j = 0; j <= n; ++j) row[j] = j;
    auto first = std::begin(a);
    for (std::size_t i = 1; i <= m; ++i, ++first) {
        std::size_t diagonal = row[0];  // cell (i - 1, j - 1)
        row[0] = i;
        auto second = std::begin(b);
        for (std::size_t j = 1; j <= n; ++j, ++second) {
            const std::size_t above = row[j];
            const std::size_t cost = *first == *second ? 0 : 1;
            row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + cost});
            diagonal = above;
        }
    }
    return row[n];
}

}  // namespace detail

// The edit distance between two sequences: insertions, deletions and substitutions
// cost 1 each, no transpositions. O(m x n) time, one row of memory (no allocation
// for a second sequence of up to 64 elements).
template <class Sequence>
    requires(!std::is_convertible_v<const Sequence&, std::string_view>)
std::size_t levenshteinDistance(const Sequence& a, const Sequence& b) {
    return detail::editDistance(a, b);
}

// The distance counted in user-perceived characters; canonically equivalent
// characters are equal ("é" precomposed and "e" + U+0301 are one same character).
std::size_t levenshteinDistance(std::string_view a, std::string_view b);

}  // namespace sonavera::StringUtils
