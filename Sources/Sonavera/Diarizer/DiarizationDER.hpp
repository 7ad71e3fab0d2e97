#pragma once

// Diarization error rate: a hypothesis against a reference on a frame grid, with the
// speaker mapping that maximises agreement (Hungarian assignment on overlap counts)
// and an optional unscored collar around every reference boundary.

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace sonavera {

struct DERSpeakerSegment {
    std::string speaker;
    double start = 0;
    double end = 0;
    friend bool operator==(const DERSpeakerSegment&, const DERSpeakerSegment&) = default;
};

struct DERResult {
    double der = 0;  // a fraction; 0 without reference speech
    double confusion = 0;
    double falseAlarm = 0;
    double miss = 0;
    double totalRefSpeech = 0;
    std::map<std::string, std::string> mapping;  // hypothesis label -> reference label
};

namespace DiarizationDER {

// The speaker mapping is an n x n assignment (n^2 memory, n^3 steps), n being the
// larger side's count of labels: more labels than this on one side is a precondition
// violation, like the others below.
inline constexpr std::size_t maximumSpeakersPerSide = 2000;
// The activity tables hold frames x (reference + hypothesis labels) cells at most.
inline constexpr double maximumTableCells = 1e9;

// Preconditions (each broken one throws std::invalid_argument, the caller's error):
// frameStep positive and finite; collar non-negative and finite; every time finite
// and within the frame grid's reach; at most maximumTableCells cells; at most
// maximumSpeakersPerSide labels on each side.
DERResult compute(const std::vector<DERSpeakerSegment>& ref, const std::vector<DERSpeakerSegment>& hyp,
                  double frameStep, double collar);

}  // namespace DiarizationDER

}  // namespace sonavera
