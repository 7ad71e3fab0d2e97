#pragma once

#include "KestovySpeakerDiarization/DiarizationRecords.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace kestovy {

// One speaker turn as the online diarizer reported it, on the file's time line.
struct RawDiarizationSegment {
    double startSeconds = 0;
    double endSeconds = 0;
    std::string rawSpeakerId{};

    friend bool operator==(const RawDiarizationSegment&, const RawDiarizationSegment&) = default;
};

// Renames raw speaker identifiers "1", "2", ... by first appearance (start, then
// end, then identifier text), sorts the turns and fuses touching or overlapping
// neighbours of one speaker. Turns are never clipped or filtered.
namespace SpeakerKeyRemapper {

struct Normalized {
    std::vector<SpeakerDiarizationSegment> segments;
    std::int64_t speakerCount = 0;  // distinct raw identifiers
};

Normalized normalize(const std::vector<RawDiarizationSegment>& raw);

// Fuses a segment into the one just before it when both have the same key and it
// starts at or before that one's end; expects time order.
std::vector<SpeakerDiarizationSegment> mergeOverlappingSameSpeaker(std::vector<SpeakerDiarizationSegment> sorted);

}  // namespace SpeakerKeyRemapper
}  // namespace kestovy
