/*
 * Builds eight library recordings for UI tests covering summarized, transcribed, ready, failed,
 * processing, transcribing and recording states, with different titles, durations and artifacts.
 * make places each one a fixed number of hours before UILibrary::newestCreatedAt, so the list runs
 * newest first, the later entries 24 hours apart. write saves them all through a RecordingStore
 * under the given root.
 */
#include "UIFixture/UILibraryFixture.hpp"

#include "KestovyRecordingStore/RecordingStore.hpp"

#include <string>

namespace kestovy::fixture {
namespace {

Recording make(const char* id, RecordingStatus status, double hoursBeforeNewest) {
    Recording recording;
    recording.sessionID = id;
    recording.status = status;
    // Hours turn into seconds; 19 hours puts createdAt 68400 s before the newest.
    recording.createdAt = host::Date{UILibrary::newestCreatedAt.secondsSince1970 - hoursBeforeNewest * 3600};
    // Updated and started times equal creation, and every recording points its audio and mic
    // artifact at mic.caf.
    recording.updatedAt = recording.createdAt;
    recording.startedAt = recording.createdAt;
    recording.audio.relativePath = "mic.caf";
    recording.artifacts.micAudioPath = "mic.caf";
    return recording;
}

RecordingTranscriptArtifacts transcript(const Recording& recording) {
    // Artifact times equal the recording's creation time, as in summary below.
    return {"transcript.json", recording.createdAt};
}

RecordingSummaryArtifacts summary(const Recording& recording) { return {"summary.json", recording.createdAt}; }

}  // namespace

std::vector<Recording> UILibrary::recordings() {
    std::vector<Recording> list;

    auto summarized = make("20250309-090000-00000001", RecordingStatus::summarized, 0);
    summarized.generatedTitle = "週次定例ミーティング";
    summarized.durationSeconds = 1834.6;
    summarized.artifacts.speakerAudioPath = "speaker.caf";
    summarized.artifacts.transcript = transcript(summarized);
    summarized.artifacts.summary = summary(summarized);
    list.push_back(summarized);

    auto transcribed = make("20250308-140000-00000002", RecordingStatus::transcribed, 19);
    // The custom title carries markup-like text and an ampersand, beside a different generated
    // title.
    transcribed.customTitle = "<b>採用面談</b> & 振り返り";
    transcribed.generatedTitle = "採用面談の振り返り";  // renamed over the AI's title
    transcribed.durationSeconds = 61.4;
    transcribed.artifacts.transcript = transcript(transcribed);
    list.push_back(transcribed);

    auto ready = make("20250307-100000-00000003", RecordingStatus::ready, 47);
    // A title of a full-width space and a space.
    ready.customTitle = "　 ";  // blank: the default title shows
    ready.durationSeconds = 3600;
    list.push_back(ready);

    auto summaryOnly = make("20250306-100000-00000004", RecordingStatus::summarized, 71);
    // Title and custom title hold the same text.
    summaryOnly.title = "Imported call";  // an import names it after its file
    summaryOnly.customTitle = "Imported call";
    summaryOnly.durationSeconds = 59.5;
    // A summary with no transcript artifact.
    summaryOnly.artifacts.summary = summary(summaryOnly);
    list.push_back(summaryOnly);

    auto failed = make("20250305-100000-00000005", RecordingStatus::failed, 95);
    failed.captureDiagnostics.failureMessage = "マイクを開けませんでした";
    list.push_back(failed);  // no duration

    auto processing = make("20250304-100000-00000006", RecordingStatus::processing, 119);
    processing.durationSeconds = 12.0;
    list.push_back(processing);

    auto transcribing = make("20250303-100000-00000007", RecordingStatus::transcribing, 143);
    transcribing.durationSeconds = 4500;
    list.push_back(transcribing);

    // No duration and only the mic audio from make.
    auto recording = make("20250302-100000-00000008", RecordingStatus::recording, 167);
    list.push_back(recording);

    return list;
}

void UILibrary::write(const std::filesystem::path& root) {
    std::filesystem::create_directories(root);
    RecordingStore store(root);
    // Each recording is saved with its own updatedAt as the save time.
    for (const auto& recording : recordings()) store.save(recording, recording.updatedAt);
}

}  // namespace kestovy::fixture
