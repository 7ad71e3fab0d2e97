#pragma once

#include "KestovyCore/TranscriptDocument.hpp"
#include "KestovyRecordingTranscribe/TranscriptionDictionaryEntry.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestovy {

// One line of proofreading input: the text sent for a run of transcript segments.
struct ProofreadingUtterance {
    std::vector<TranscriptSegment> segments{};  // in time order
    std::string text{};                         // trimmed

    std::string id() const { return segments.empty() ? std::string() : segments.front().id; }
    std::string channelID() const { return segments.empty() ? std::string() : segments.front().channelID; }
    std::optional<std::string> speakerID() const {
        return segments.empty() ? std::nullopt : segments.front().speakerID;
    }
    double startTime() const { return segments.empty() ? 0 : segments.front().startTime; }
    double endTime() const { return segments.empty() ? 0 : segments.back().endTime; }
    std::vector<std::string> segmentIDs() const;

    friend bool operator==(const ProofreadingUtterance&, const ProofreadingUtterance&) = default;
};

struct ProofreadingShapedInput {
    std::vector<ProofreadingUtterance> utterances{};
    std::vector<TranscriptSegment> excludedFillerSegments{};

    friend bool operator==(const ProofreadingShapedInput&, const ProofreadingShapedInput&) = default;
};

// Turns a transcript into the lines proofreading sends: time order, short fragments of
// one speaker glued back, back-channel pieces left out, pieces merged until a sentence
// ends. Pure; never fails.
class ProofreadingInputShaper {
public:
    static const std::vector<std::string>& sentenceEndCharacters();
    static const std::vector<std::string>& fillerTokens();

    ProofreadingShapedInput shape(const TranscriptDocument& transcript,
                                  const std::vector<TranscriptionDictionaryEntry>& dictionaryEntries) const;

    // Texts whose presence keeps a piece from being taken for filler.
    static std::vector<std::string> dictionaryTriggers(const std::vector<TranscriptionDictionaryEntry>& entries);
    static bool isFillerSegment(std::string_view text, const std::vector<std::string>& dictionaryTriggers);
    static std::string strippingLeadingFillerRun(std::string_view text);

    // Trims both texts and puts one space between them only where an ASCII letter or
    // digit meets another.
    static std::string joinedText(std::string_view first, std::string_view second);
    static std::string joinedText(const std::vector<std::string>& texts);
    static bool canMergeTimestampFragment(const TranscriptSegment& previous, const TranscriptSegment& next);
    static bool isSentenceEnd(std::string_view character);
};

// Orders doubles totally (NaN after every number), so a hand-edited file never breaks a sort.
bool proofreadingTimeLess(double a, double b);

}  // namespace kestovy
