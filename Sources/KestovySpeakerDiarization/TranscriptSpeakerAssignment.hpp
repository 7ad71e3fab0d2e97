#pragma once

// Labels a transcript channel's segments with diarized speakers
// "spk:<channel>:<number>". The turns are smoothed once per call (short turns
// absorbed, near turns of one speaker fused) and the speakers numbered by their
// earliest smoothed turn. All operations are pure and never fail.

#include "KestovyCore/TranscriptDocument.hpp"
#include "KestovySpeakerDiarization/DiarizationRecords.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestovy::TranscriptSpeakerAssignment {

using Turns = std::vector<SpeakerDiarizationSegment>;
using SpeakerNumbers = std::map<std::string, std::int64_t>;

// --- whole segments ---------------------------------------------------------------

// Each segment, whole, gets the speaker that overlaps it most (at least
// minimumOverlapRatio of its span); otherwise it keeps its speakerID.
std::vector<TranscriptSegment> assign(const std::vector<TranscriptSegment>& segments, const Turns& diarization,
                                      const std::string& channelID, double minimumOverlapRatio);

// Splits a segment only for a short sentence-like interjection or a long complete
// sentence of another speaker, found from its timed tokens.
std::vector<TranscriptSegment> assignWithLimitedShortTurnSplits(const std::vector<TranscriptSegment>& segments,
                                                                const Turns& diarization,
                                                                const std::string& channelID,
                                                                double minimumOverlapRatio);

// Cuts segments at every turn boundary inside them.
std::vector<TranscriptSegment> splitAndAssign(const std::vector<TranscriptSegment>& segments,
                                              const Turns& diarization, const std::string& channelID,
                                              double minimumOverlapRatio);

// --- shared preparation -------------------------------------------------------------

Turns smoothedDiarization(const Turns& turns);
Turns mergeNearbySameSpeakerTurns(const Turns& sortedTurns);
SpeakerNumbers firstAppearanceNumbers(const Turns& smoothedTurns);

// The overlap vote over [start, end]: the speaker identifier of the key with the
// largest summed overlap (ties: smaller key text) when its share reaches the ratio.
std::optional<std::string> speakerID(double start, double end, const Turns& smoothedTurns,
                                     const std::string& channelID, const SpeakerNumbers& speakerNumberByKey,
                                     double minimumOverlapRatio);

// --- token runs -------------------------------------------------------------------------

struct TokenSpeakerRun {
    std::optional<std::string> speakerID{};
    std::vector<TranscriptTimedToken> tokens{};

    std::string text() const;
    friend bool operator==(const TokenSpeakerRun&, const TokenSpeakerRun&) = default;
};

struct TokenSliceSpeakerCandidate {
    std::size_t rangeStart = 0;  // half-open [rangeStart, rangeEnd) of prepared tokens
    std::size_t rangeEnd = 0;
    std::string speakerID{};
    friend bool operator==(const TokenSliceSpeakerCandidate&, const TokenSliceSpeakerCandidate&) = default;
};

// The segment's tokens with trimmed text and positive duration, by (start, end).
std::vector<TranscriptTimedToken> timedTokens(const TranscriptSegment& segment);

std::vector<TokenSpeakerRun> stableTokenSpeakerRuns(const std::vector<TranscriptTimedToken>& tokens,
                                                    const Turns& smoothedTurns, const std::string& channelID,
                                                    const SpeakerNumbers& speakerNumberByKey,
                                                    double minimumOverlapRatio);
std::vector<TokenSpeakerRun> fillUnassignedRuns(std::vector<TokenSpeakerRun> runs);
std::vector<TokenSpeakerRun> collapseShortTokenRuns(std::vector<TokenSpeakerRun> runs);
std::vector<TokenSpeakerRun> mergeAdjacentTokenRuns(std::vector<TokenSpeakerRun> runs);
std::vector<TokenSpeakerRun> attachLeadingBoundaryTokensToPreviousRun(std::vector<TokenSpeakerRun> runs);

std::string candidateText(const std::vector<TokenSpeakerRun>& runs, std::size_t index);
std::vector<std::size_t> limitedShortTurnCandidateIndices(const std::vector<TokenSpeakerRun>& runs,
                                                          const std::string& baseSpeakerID);
std::vector<std::size_t> stableAlternateTurnCandidateIndices(const std::vector<TokenSpeakerRun>& runs,
                                                             const std::string& baseSpeakerID);
std::optional<std::vector<TranscriptTimedToken>> leadInSuffixTokensToAttach(const TokenSpeakerRun& previous,
                                                                            const TokenSpeakerRun& candidate,
                                                                            const std::string& baseSpeakerID);
std::optional<std::vector<TranscriptTimedToken>> leadOutPrefixTokensToAttach(const TokenSpeakerRun& next,
                                                                             const TokenSpeakerRun& candidate,
                                                                             const std::string& baseSpeakerID);

// --- text ---------------------------------------------------------------------------------

// Two trimmed texts joined directly, or with one space between two ASCII letters or
// digits; the list form folds from the empty text and trims the result.
std::string joinedText(std::string_view first, std::string_view second);
std::string joinedText(const std::vector<std::string>& texts);
bool containsSentenceTerminator(std::string_view text);

}  // namespace kestovy::TranscriptSpeakerAssignment
