/*
 * Builds the preview of one recording's content: it reads the transcript, summary, latest
 * proofreading revision and waveform from the session folder, turning each read failure into a
 * diagnostic instead of an error. It then assembles sorted, labelled transcript segments with
 * dictionary suggestions. A transcript already decoded for the same session, path and file
 * identity is reused instead of read again, and the one in use is handed back through `shown` for
 * the next call. The stop token is checked between stages, and a requested stop returns nothing
 * rather than a partial preview.
 */
#include "KestovyUI/Model/ContentPreviewBuilder.hpp"

#include "Host/FileSystem/FileSystem.hpp"
#include "KestovyAudioIO/WaveformDisplayBuckets.hpp"
#include "KestovyCore/KestovyJSON.hpp"
#include "KestovyCore/RecordingSummaryDocument.hpp"
#include "KestovyCore/TranscriptSegmentCoalescer.hpp"
#include "KestovyCore/TranscriptSpeakerLabeler.hpp"
#include "KestovyProofreading/ProofreadingArtifactStore.hpp"
#include "KestovyRecordingStore/RecordingStore.hpp"
#include "KestovyRecordingTranscribe/TranscriptionDictionary.hpp"
#include "KestovyRecordingTranscribe/TranscriptionTypes.hpp"

#include <algorithm>
#include <set>

namespace kestovy {

namespace {

// No document of a session comes near this; a larger file is refused unread.
constexpr std::uintmax_t maximumWaveformByteCount = std::uintmax_t{256} << 20;

// Reads a JSON document by its path relative to the session's folder and decodes it; read and
// decode errors propagate to the caller.
template <class Document>
Document readSessionDocument(const RecordingStore& store, const Recording& recording, const std::string& relativePath,
                             std::uintmax_t maximumSize = host::unlimitedFileSize) {
    std::string text = host::readFileBeneath(store.sessionDirectory(recording.sessionID), relativePath, maximumSize);
    return KestovyJSON::makeDecoder().decode<Document>(std::move(text));
}

}  // namespace

// True when any artifact or the recording's audio names a file; it says nothing of whether that
// file exists.
bool recordingNamesAnyFile(const Recording& recording) {
    const RecordingArtifacts& a = recording.artifacts;
    return a.transcript || a.summary || a.waveform || a.speakerAudioPath || a.micAudioPath || a.micCleanAudioPath ||
           a.playbackMixAudioPath || recording.audio.relativePath;
}

std::map<std::string, std::vector<RecordingTranscriptDictionarySuggestion>> dictionarySuggestions(
    const TranscriptDocument* transcript, const std::vector<TranscriptionDictionaryEntry>& dictionaryEntries) {
    std::map<std::string, std::vector<RecordingTranscriptDictionarySuggestion>> result;
    if (transcript == nullptr) {
        return result;
    }
    std::vector<std::string> locales;  // in channel order, each once
    for (const auto& [channelID, channel] : transcript->channels) {
        if (channel.locale && std::find(locales.begin(), locales.end(), *channel.locale) == locales.end()) {
            locales.push_back(*channel.locale);
        }
    }
    // A transcript whose channels carry no locale is matched against the Japanese dictionary
    // terms.
    if (locales.empty()) {
        locales.push_back(TranscribeLocale::japanese().rawValue);
    }
    const TranscriptionDictionaryContextBuilder builder{TranscriptionDictionaryContextPolicy{100, 64}};
    const TranscriptionDictionaryReviewSuggester suggester{10};
    // Suggestions are deduplicated across locales by id, so a term found for two locales is kept
    // once, from the first locale that found it.
    std::set<std::string> taken;
    for (const std::string& locale : locales) {
        const auto selection = builder.selectContextTerms(dictionaryEntries, locale);
        for (const auto& found : suggester.suggestions(transcript->segments, selection)) {
            RecordingTranscriptDictionarySuggestion suggestion(found.segmentID, found.matchedText, found.surface);
            if (taken.insert(suggestion.id).second) {
                result[suggestion.segmentID].push_back(std::move(suggestion));
            }
        }
    }
    return result;
}

// Returns the cached document only when it was decoded for this session and path and the file's
// identity still matches; otherwise null, so the caller reads again.
const TranscriptDocument* unchangedDecodedTranscript(const DecodedTranscript* decoded, const std::string& sessionID,
                                                     const std::string& jsonPath, const host::FolderReader& folder) {
    if (decoded == nullptr || !decoded->document || decoded->sessionID != sessionID || decoded->jsonPath != jsonPath) {
        return nullptr;
    }
    return folder.identity(jsonPath) == decoded->identity ? decoded->document.get() : nullptr;
}

// No waveform entry yields nothing; errors of the read or decode propagate to the caller.
std::optional<WaveformBucketsDocument> loadWaveformIfAvailable(const Recording& recording, const RecordingStore& store) {
    if (!recording.artifacts.waveform) {
        return std::nullopt;
    }
    return readSessionDocument<WaveformBucketsDocument>(store, recording, recording.artifacts.waveform->jsonPath,
                                                        maximumWaveformByteCount);
}

namespace {

// The transcript read with the identity its file had just before: a file replaced
// between the two is never taken for the one read.
std::shared_ptr<const DecodedTranscript> readTranscript(const std::string& sessionID, const std::string& jsonPath,
                                                        const host::FolderReader& folder) {
    // Identity is taken before the read, so if the file is replaced in between, the old identity
    // is stored and the next call sees a mismatch and reads again.
    const std::optional<host::FileIdentity> identity = folder.identity(jsonPath);
    auto document = std::make_shared<TranscriptDocument>(
        KestovyJSON::makeDecoder().decode<TranscriptDocument>(
            folder.readFile(jsonPath, RecordingStore::maximumDocumentByteCount)));
    auto decoded = std::make_shared<DecodedTranscript>();
    decoded->sessionID = sessionID;
    decoded->jsonPath = jsonPath;
    // A missing identity leaves the default value, and such a transcript is not handed back
    // through `shown`.
    if (identity) decoded->identity = *identity;
    decoded->document = std::move(document);
    return decoded;
}

}  // namespace

std::optional<RecordingContentPreview> makeContentPreview(const Recording& recording, RecordingStore& store,
                                                          const std::vector<TranscriptionDictionaryEntry>& dictionaryEntries,
                                                          std::stop_token stop,
                                                          const std::shared_ptr<const DecodedTranscript>& decoded,
                                                          std::shared_ptr<const DecodedTranscript>* shown) {
    using Severity = RecordingContentDiagnosticSeverity;
    const std::string& sid = recording.sessionID;
    std::vector<RecordingContentDiagnostic> loadDiagnostics;

    std::shared_ptr<const DecodedTranscript> current;
    if (const auto& entry = recording.artifacts.transcript) {
        try {
            const host::FolderReader folder(store.sessionDirectory(sid));
            current = unchangedDecodedTranscript(decoded.get(), sid, entry->jsonPath, folder) != nullptr
                          ? decoded
                          : readTranscript(sid, entry->jsonPath, folder);
        } catch (...) {
            // A failure to open the folder, read or decode leaves no transcript, and the preview
            // continues without it.
            loadDiagnostics.emplace_back("文字起こしを読み込めませんでした。", Severity::error, "transcript-load-" + sid);
        }
    }
    const TranscriptDocument* transcript = current ? current->document.get() : nullptr;
    // Only a transcript with a known file identity is handed back, so one read without an identity
    // is never reused; a failed read sets `shown` to null.
    if (shown != nullptr) {
        *shown = current && current->identity != host::FileIdentity{} ? current : nullptr;
    }
    if (stop.stop_requested()) return std::nullopt;

    std::optional<RecordingSummaryDocument> summary;
    if (const auto& entry = recording.artifacts.summary) {
        try {
            summary = readSessionDocument<RecordingSummaryDocument>(store, recording, entry->jsonPath,
                                                                    RecordingStore::maximumDocumentByteCount);
        } catch (...) {
            loadDiagnostics.emplace_back("要約を読み込めませんでした。", Severity::error, "summary-load-" + sid);
        }
    }

    std::optional<ProofreadingRevisionDocument> revision;
    try {
        // Read for every recording, even one without a transcript entry; errors become a
        // diagnostic.
        revision = ProofreadingArtifactStore::latestRevision(sid, store);
    } catch (...) {
        loadDiagnostics.emplace_back("AI校正結果を読み込めませんでした。", Severity::error, "proofreading-load-" + sid);
    }
    if (stop.stop_requested()) return std::nullopt;

    RecordingContentPreview preview;
    preview.sessionID = sid;
    try {
        if (const auto waveform = loadWaveformIfAvailable(recording, store)) {
            // Without a stored duration, the waveform's own span is used: 600 buckets of 0.5 s
            // give 300 s, and that value picks the display profile.
            const double duration =
                recording.durationSeconds.value_or(waveform->bucketDurationSeconds * static_cast<double>(waveform->buckets.size()));
            const auto profile = duration >= WaveformBucketBuilder::longSessionThresholdSeconds
                                     ? WaveformDisplayBucketProfile::longSession
                                     : WaveformDisplayBucketProfile::standard;
            preview.waveformBuckets =
                WaveformBucketBuilder::displayBuckets(waveform->buckets, waveform->sampleRate, waveform->bucketDurationSeconds,
                                                      duration, contentPreviewWaveformBarCount, profile);
        }
    } catch (...) {
        // A waveform failure is only a warning, where the other load failures are errors.
        loadDiagnostics.emplace_back("波形を読み込めませんでした。", Severity::warning, "waveform-load-" + sid);
    }

    if (transcript) {
        auto suggestions = dictionarySuggestions(transcript, dictionaryEntries);
        // Read in place: copying the segments would copy their timed tokens, which a
        // long transcript has by the hundred thousand and the preview never shows.
        const TranscriptSegmentList coalesced =
            TranscriptSegmentCoalescer::coalescedList(transcript->segments, TranscriptSegmentCoalescingPolicy::display);
        // Pointers into `coalesced`, which outlives this vector; sorting them moves no segment.
        std::vector<const TranscriptSegment*> segments;
        segments.reserve(coalesced.size());
        for (const TranscriptSegment& segment : coalesced) segments.push_back(&segment);
        // Sorts by start time, then channel id; being stable, segments equal in both keep their
        // coalesced order.
        std::stable_sort(segments.begin(), segments.end(), [](const TranscriptSegment* a, const TranscriptSegment* b) {
            if (a->startTime != b->startTime) return a->startTime < b->startTime;
            return a->channelID < b->channelID;
        });
        if (stop.stop_requested()) return std::nullopt;
        preview.transcriptSegments.reserve(segments.size());
        const TranscriptSpeakerLabeler::DocumentLabels labels(*transcript);
        for (const TranscriptSegment* shownSegment : segments) {
            const TranscriptSegment& segment = *shownSegment;
            RecordingTranscriptPreviewSegment shown;
            shown.timeRange = previewTimeRange(segment.startTime, segment.endTime);
            // Only diarized speaker ids are copied, and they mark the preview as having diarized
            // speakers; the badge label below is set either way.
            if (TranscriptSpeakerLabeler::isDiarizedSpeakerID(segment.speakerID)) {
                shown.speakerID = segment.speakerID;
                preview.hasDiarizedSpeakers = true;
            }
            shown.speakerLabel = labels.badgeLabel(segment).value_or("");
            // The suggestions are moved out of the map, which is not used after this loop.
            if (const auto found = suggestions.find(segment.id); found != suggestions.end()) {
                shown.dictionarySuggestions = std::move(found->second);
            }
            shown.id = segment.id;
            shown.channelID = segment.channelID;
            shown.text = segment.text;
            preview.transcriptSegments.push_back(std::move(shown));
        }
        preview.transcriptSegmentCount = preview.transcriptSegments.size();
    }
    if (stop.stop_requested()) return std::nullopt;

    // Applied after the segments exist, as it works on the built preview; null is passed when no
    // revision was read.
    applyProofreadLayer(preview, revision ? &*revision : nullptr, transcript);

    if (summary) {
        preview.summaryTitle = summary->title;
        preview.summarySections = summary->sections;
        preview.summaryMarkdown = summary->final.markdown;
    }
    // Diagnostics come last, so they see the loaded transcript and summary along with every load
    // failure gathered above.
    preview.diagnostics =
        contentDiagnostics(recording, transcript, summary ? &*summary : nullptr, std::move(loadDiagnostics));
    return preview;
}

}  // namespace kestovy
