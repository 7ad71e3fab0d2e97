#pragma once

// Divides a text over time when no word timings exist: the text is taken as spoken
// at an even pace over its span, and each cut moves to the nearest natural break
// (punctuation or white space) within a few characters.

#include <string>
#include <string_view>
#include <vector>

namespace kestovy::TranscriptTimedTextSplitter {

struct Interval {
    double start = 0;
    double end = 0;
};

// One piece of the trimmed text per interval, in interval order; only the end times
// of all but the last interval place the cuts.
std::vector<std::string> slices(std::string_view text, double sourceStart, double sourceEnd,
                                const std::vector<Interval>& intervals);

// The part of the trimmed text that falls into [sliceStart, sliceEnd].
std::string slice(std::string_view text, double sourceStart, double sourceEnd, double sliceStart, double sliceEnd);

}  // namespace kestovy::TranscriptTimedTextSplitter
