/*
 * Builds minimal transcripts, segments, utterances and a proofreading profile for proofreading
 * tests. segment and transcript default to a single "mic" channel so the two match, and profile
 * carries the same values the settings tests expect from the built-in document.
 */
#pragma once

#include "KestovyCore/TranscriptDocument.hpp"
#include "KestovyProofreading/ProofreadingInputShaper.hpp"
#include "KestovyProofreading/ProofreadingModels.hpp"

#include <optional>
#include <string>
#include <vector>

namespace kestovy::testing {

// The channel defaults to "mic", the only channel transcript registers, so segments built with
// defaults always refer to a known channel.
inline TranscriptSegment segment(std::string id, double start, double end, std::string text,
                                 std::string channel = "mic", std::optional<std::string> speaker = std::nullopt) {
    TranscriptSegment s;
    s.id = std::move(id);
    s.channelID = std::move(channel);
    s.speakerID = std::move(speaker);
    s.startTime = start;
    s.endTime = end;
    s.text = std::move(text);
    return s;
}

// Only the "mic" channel exists; a locale is set on it only when one is passed.
inline TranscriptDocument transcript(std::vector<TranscriptSegment> segments,
                                     std::optional<std::string> locale = std::nullopt) {
    TranscriptDocument document;
    document.sessionID = "S";
    document.channels["mic"].label = "mic";
    document.channels["mic"].locale = std::move(locale);
    document.segments = std::move(segments);
    return document;
}

// One utterance per segment, its text as given.
inline ProofreadingUtterance utterance(TranscriptSegment s) {
    // The text is copied before s is moved into the utterance, since reading s.text after the move
    // would be unsafe.
    std::string text = s.text;
    return ProofreadingUtterance{{std::move(s)}, std::move(text)};
}

// Model, chunk size, segment count, timeout and output tokens equal the values the settings tests
// expect after repair.
inline ProofreadingProfile profile() {
    ProofreadingProfile p;
    p.id = "default";
    p.name = "AI校正";
    p.model = "gpt-5.5";
    p.enabled = true;
    p.temperature = 0.1;
    p.maxOutputTokens = 32768;
    p.useDictionary = true;
    p.maxInputCharactersPerJob = 200000;
    p.maxInputCharactersPerChunk = 1200;
    p.maxTargetSegmentsPerChunk = 10;
    p.requestTimeoutSeconds = 180;
    p.maxRetryCount = 2;
    return p;
}

}  // namespace kestovy::testing
