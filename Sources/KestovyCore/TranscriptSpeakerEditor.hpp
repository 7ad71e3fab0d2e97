#pragma once

// The user's speaker edits on a transcript: naming a speaker and merging one
// diarized speaker into another of the same channel. Every operation returns a new
// document; nothing is stored.

#include "KestovyCore/TranscriptDocument.hpp"

#include <string>

namespace kestovy::TranscriptSpeakerEditor {

struct MergeResult {
    TranscriptDocument document;
    bool merged = false;
};

// Stores the trimmed name under `speakerID` (used as given), or removes the entry
// when the trimmed name is empty; an emptied map becomes absent. Segments are not
// touched.
TranscriptDocument renamingSpeaker(TranscriptDocument document, const std::string& speakerID, const std::string& name);

// Moves every segment of `source` to `target` when both are diarized speakers of the
// same channel and differ; drops the source's name and records the merge in the
// diagnostics. Otherwise the document comes back unchanged with `merged` false.
MergeResult mergingSpeaker(TranscriptDocument document, const std::string& source, const std::string& target);

}  // namespace kestovy::TranscriptSpeakerEditor
