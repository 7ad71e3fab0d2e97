#pragma once

// Diarization error rate: a hypothesis against a reference on a frame grid, with the
// speaker mapping that maximises agreement (Hungarian assignment on overlap counts)
// and an optional unscored collar around every reference boundary.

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

// Throws std::invalid_argument when frameStep is not positive and finite, collar is
// negative or not finite, a time is not finite or past the frame grid's reach, or the
// tables would exceed 10^9 frame x speaker cells.
DERResult compute(const std::vector<DERSpeakerSegment>& ref, const std::vector<DERSpeakerSegment>& hyp,
                  double frameStep, double collar);

}  // namespace DiarizationDER

}  // namespace sonavera
