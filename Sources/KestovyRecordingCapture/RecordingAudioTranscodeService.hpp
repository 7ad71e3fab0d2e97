#pragma once

#include "Host/Media/AudioEncoder.hpp"
#include "Host/Time/Date.hpp"
#include "KestovyAudioIO/AudioFileManager.hpp"
#include "KestovyCore/Recording.hpp"

#include <string>

namespace kestovy {

class RecordingStore;

// Converts a session's uncompressed tracks (CAF and WAV, any letter case) to ALAC
// ".m4a" files of the same base name, re-points the record at them (track paths, the
// cleaning job's paths, the primary audio, level summaries moved and rewritten) and
// deletes the uncompressed files once the record is saved. In the same run:
//  - a record naming a file that is gone while its ".m4a" file exists and reads is
//    re-pointed without an encode ("Repaired audio metadata ..." note);
//  - a cleaned microphone track that is a pass-through of the raw microphone becomes a
//    copy of the microphone's ".m4a" file instead of a second encode.
// One failing track never stops the others: it keeps its file and its record entry and
// the record gains "Audio transcode to ALAC failed for <path>; kept the original audio
// file.". The record is written at most once.
//
// Blocking; run it from a worker when no capture writes the session. Takes no lock
// of its own and no session operation.
class RecordingAudioTranscodeService {
public:
    explicit RecordingAudioTranscodeService(RecordingStore& store,
                                            AudioFileManager& fileManager = AudioFileManager::standard(),
                                            host::AudioEncoderFactory makeEncoder = host::makeM4AEncoder)
        : store_(store), fileManager_(fileManager), makeEncoder_(std::move(makeEncoder)) {}

    // The record as saved, or as loaded when nothing changed. Throws only what the
    // store's load and update throw; an update failure leaves every uncompressed file
    // and the record as they were (the ".m4a" files written stay and are replaced by
    // the next run).
    Recording transcodeSessionAudioToALAC(const std::string& sessionID, host::Date now);

private:
    RecordingStore& store_;
    AudioFileManager& fileManager_;
    host::AudioEncoderFactory makeEncoder_;
};

}  // namespace kestovy
