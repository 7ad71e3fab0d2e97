#pragma once

// Gives a recording that the user has not named a title drawn from its transcript,
// stored as the record's generated title. Thread-safe: it holds only the store, and
// the check for an existing title runs inside the store's update of the record, so
// a title set meanwhile (by the user or a concurrent call) is never overwritten.

#include "Host/Time/Date.hpp"
#include "KestovyCore/TranscriptDocument.hpp"

#include <string>

namespace kestovy {

class RecordingStore;

class RecordingTitleService {
public:
    explicit RecordingTitleService(RecordingStore& store) : store_(store) {}

    // Reads the session's transcript itself. False (nothing changed) when the record
    // has a custom or generated title, no transcript, or anything fails.
    bool generateTitleIfNeeded(const std::string& sessionID, host::Date now);
    // True when the record ends with the transcript's title candidate as its
    // generated title; false when there is no candidate or the store fails. Never throws.
    bool generateTitleIfNeeded(const std::string& sessionID, const TranscriptDocument& transcript, host::Date now);

private:
    RecordingStore& store_;
};

}  // namespace kestovy
