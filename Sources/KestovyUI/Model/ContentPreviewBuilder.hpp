#pragma once

#include "Host/FileSystem/FileSystem.hpp"
#include "KestovyAudioIO/WaveformBuckets.hpp"
#include "KestovyCore/Recording.hpp"
#include "KestovyCore/TranscriptDocument.hpp"
#include "KestovyRecordingTranscribe/TranscriptionDictionaryEntry.hpp"
#include "KestovyUI/Model/RecordingContentPreview.hpp"

#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace kestovy {

class RecordingStore;

inline constexpr std::int64_t contentPreviewWaveformBarCount = 96;

// A session's transcript as decoded, with the identity its file had: taken before the
// file was read, or right after this process wrote it while holding "editing". It
// stands in for the file only while the file still has that identity.
struct DecodedTranscript {
    std::string sessionID;
    std::string jsonPath;
    host::FileIdentity identity;
    // Read only while shared: only a sole holder may change it or take it over.
    std::shared_ptr<TranscriptDocument> document;
};

// The document `decoded` holds when it is the transcript of this session at this path
// and the file beneath `folder` still has the identity it had; else none.
const TranscriptDocument* unchangedDecodedTranscript(const DecodedTranscript* decoded, const std::string& sessionID,
                                                     const std::string& jsonPath, const host::FolderReader& folder);

// Whether the record names any file of its session: without one there is nothing to load.
bool recordingNamesAnyFile(const Recording& recording);

// The suggestions per transcript segment identifier: each channel locale (or "ja-JP")
// searched for at most 10, a suggestion found under two locales kept once.
std::map<std::string, std::vector<RecordingTranscriptDictionarySuggestion>> dictionarySuggestions(
    const TranscriptDocument* transcript, const std::vector<TranscriptionDictionaryEntry>& dictionaryEntries);

// The record's waveform document, none without a waveform entry; throws when it cannot
// be read. Read beneath the session folder without following a link.
std::optional<WaveformBucketsDocument> loadWaveformIfAvailable(const Recording& recording, const RecordingStore& store);

// The preview of one recording, read from its files; a file that cannot be read becomes
// a diagnostic. Returns none when `stop` was requested between two steps. A `decoded`
// transcript stands in for reading the file while unchangedDecodedTranscript finds it
// current; otherwise the file is read. `shown`, when given, receives the transcript the
// preview shows with its identity (none without one, or when the identity could not be
// taken), for a later build or edit to stand in the same way.
std::optional<RecordingContentPreview> makeContentPreview(const Recording& recording, RecordingStore& store,
                                                          const std::vector<TranscriptionDictionaryEntry>& dictionaryEntries,
                                                          std::stop_token stop = {},
                                                          const std::shared_ptr<const DecodedTranscript>& decoded = nullptr,
                                                          std::shared_ptr<const DecodedTranscript>* shown = nullptr);

}  // namespace kestovy
