#pragma once

// Turns one recognition result into transcript segments: one per timed run, untimed
// text borrowing its times from its timed neighbours, and one whole-text segment when
// the runs cannot be timed consistently. Pure.

#include "Host/Speech/SpeechEngine.hpp"
#include "KestovyCore/TranscriptDocument.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestovy {

struct SpeechAttributedTextSegmenter {
    SpeechAttributedTextSegmenter() = delete;

    struct RunFragment {
        std::string text;  // trimmed, never empty
        std::optional<host::SpeechTimeRange> audioRange;
    };

    // Identifiers are idPrefix + "-" + a number counted on from `nextIndex`, which is
    // advanced by the number of segments made (unchanged when none are).
    static std::vector<TranscriptSegment> segments(const std::vector<host::SpeechTimedRun>& text,
                                                   host::SpeechTimeRange fallbackRange,
                                                   double resultsFinalizationTime, const std::string& channelID,
                                                   const std::string& idPrefix,
                                                   std::optional<std::int64_t> transcriptionLimitSeconds,
                                                   std::int64_t& nextIndex);
    static std::vector<RunFragment> runFragments(const std::vector<host::SpeechTimedRun>& text);
};

}  // namespace kestovy
