/*
 * Exercises the recording transcription services against a real RecordingStore in a temporary
 * directory. Audio comes from running sox and espeak-ng through the shell, and transcripts come
 * from the mock transcriber or from one that fails. Each fixture creates one session and runs the
 * service on it. The tests then read back the stored record, the transcript file and the events
 * each run reported. They cover channel choice by level, echo and clean-mic checks, rollback and
 * session release after failures, refusal of a second run, the mock's output, and the ephemeral
 * service's ID and format checks.
 */
#include "KestovyRecordingTranscribe/EphemeralRecordingTranscriptionService.hpp"
#include "KestovyRecordingTranscribe/RecordingTranscribers.hpp"
#include "KestovyRecordingTranscribe/RecordingTranscriptionService.hpp"

#include "KestovyCore/KestovyJSON.hpp"
#include "KestovyCore/RecordingMicCleanProcessing.hpp"
#include "KestovyRecordingStore/RecordingStoreError.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <cstdio>

namespace kestovy {
namespace {
namespace KESTOVY_UNITY_ID {

using test::readFile;
using test::TempDirectory;

// Turns seconds since 1970 into a host date, so expected timestamps are exact.
host::Date at(double seconds) { return host::Date::fromSecondsSince1970(seconds); }

// Merges stderr into stdout so a failing tool's output appears in the message. A failed assertion
// here records the failure and returns from run only, so the test goes on.
void run(const std::string& command) {
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    ASSERT_NE(pipe, nullptr) << command;
    char buffer[4096];
    std::string output;
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    // pclose returns the command's exit status, so any non-zero status fails.
    ASSERT_EQ(::pclose(pipe), 0) << command << "\n" << output;
}

// Single quotes stop spaces and parentheses in the paths from splitting the shell command.
std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

// Records every event; safe from any thread.
struct EventLog {
    // Guards events because the handler may be called from worker threads.
    std::mutex mutex;
    std::vector<TranscribeEvent> events;
    TranscribeEventHandler handler() {
        // Captures this, so the log must outlive every run it was handed to.
        return [this](const TranscribeEvent& event) {
            const std::lock_guard lock(mutex);
            events.push_back(event);
        };
    }
};

struct ServiceFixture : ::testing::Test {
    TempDirectory temp;
    // Each fixture gets its own store root inside its own temporary directory.
    RecordingStore store{temp / "Recordings"};
    // A virtual clock fixed at one instant keeps the times the service writes predictable.
    host::VirtualClock clock{at(1'750'000'000)};
    const std::string id = "20250102-030405-1A2B3C4D";

    std::filesystem::path session() { return store.sessionDirectory(id); }

    // Creates the session at time 100, then applies change at time 200, so each test starts from a
    // stored record that already has the artifacts it needs.
    void makeSession(RecordingStatus status, const std::function<void(Recording&)>& change) {
        store.create(id, status, RecordingStorageLocation::local, at(100));
        store.update(id, at(200), change);
    }

    RecordingTranscriptionService service(std::shared_ptr<RecordingTranscribing> transcriber) {
        return RecordingTranscriptionService(store, std::move(transcriber), clock);
    }
};

TEST_F(ServiceFixture, SilentSpeakerLeavesTheMicrophoneWithOneNote) {
    makeSession(RecordingStatus::summarized, [](Recording& r) {
        r.artifacts.micAudioPath = "mic.wav";
        r.artifacts.speakerAudioPath = "speaker.wav";
        r.artifacts.summary = RecordingSummaryArtifacts{"summary.json", at(150)};
    });
    // A 2-second 440 Hz sine at amplitude 0.3 has an RMS of 0.3/√2 ≈ 0.2121, the mic figure in the
    // note below.
    run("sox -n -r 16000 -c 1 -b 16 " + quoted(session() / "mic.wav") + " synth 2 sine 440 vol 0.3");
    // Trimming the null input to 2 seconds writes a silent speaker file, whose RMS is 0.0000.
    run("sox -n -r 16000 -c 1 -b 16 " + quoted(session() / "speaker.wav") + " trim 0 2");
    auto transcription = service(std::make_shared<MockRecordingTranscriber>("hello"));

    EventLog log;
    const TranscribeRunResult result = transcription.transcribeSession(id, std::nullopt, std::nullopt, log.handler(), {});
    // With no locale passed, the recognition event carries none. This is the event order a handler
    // sees on success.
    EXPECT_EQ(log.events, (std::vector<TranscribeEvent>{
                              TranscribeEvent::preparing(), TranscribeEvent::selectingAudio(),
                              TranscribeEvent::preparingSpeechRecognition(std::nullopt),
                              TranscribeEvent::writingOutput(), TranscribeEvent::completed()}));
    ASSERT_EQ(result.document.segments.size(), 1u);
    EXPECT_EQ(result.document.segments[0].channelID, "mic");
    EXPECT_EQ(result.jsonURL, session() / "transcript.json");
    EXPECT_EQ(KestovyJSON::makeDecoder().decode<TranscriptDocument>(readFile(result.jsonURL)), result.document);

    // A second run with an empty handler must not add the note again: the notes still hold a
    // single line afterwards.
    transcription.transcribeSession(id, std::nullopt, std::nullopt, {}, {});
    const Recording stored = store.load(id);
    EXPECT_EQ(stored.status, RecordingStatus::transcribed);
    // Transcribing a summarized session sets it back to transcribed and clears its summary
    // artifact.
    EXPECT_FALSE(stored.artifacts.summary);
    ASSERT_TRUE(stored.artifacts.transcript);
    EXPECT_EQ(stored.artifacts.transcript->jsonPath, "transcript.json");
    EXPECT_EQ(stored.captureDiagnostics.notes,
              (std::vector<std::string>{"文字起こし対象: マイクのみ。PC音声は無音に近いため除外しました（mic RMS "
                                        "0.2121, speaker RMS 0.0000）。"}));
}

TEST_F(ServiceFixture, MicrophoneThatOnlyEchoesTheSpeakerIsDropped) {
    makeSession(RecordingStatus::ready, [](Recording& r) {
        r.artifacts.micAudioPath = "mic.wav";
        r.artifacts.speakerAudioPath = "speaker.wav";
    });
    run("espeak-ng -w " + quoted(session() / "speaker.wav") +
        " 'We reviewed the quarterly numbers and agreed to ship the release next week.'");
    // The mic file is the speaker's speech at half volume, so it carries nothing of its own and is
    // judged an echo.
    run("sox " + quoted(session() / "speaker.wav") + " " + quoted(session() / "mic.wav") + " vol 0.5");
    const auto result = service(std::make_shared<MockRecordingTranscriber>("x"))
                            .transcribeSession(id, std::nullopt, std::nullopt, {}, {});
    ASSERT_EQ(result.document.segments.size(), 1u);
    EXPECT_EQ(result.document.segments[0].channelID, "speaker");
    const auto notes = store.load(id).captureDiagnostics.notes;
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_NE(notes[0].find("PC音声の回り込みと判定したため"), std::string::npos) << notes[0];
}

TEST_F(ServiceFixture, FailedRunsRollBackAndReleaseTheSession) {
    makeSession(RecordingStatus::transcribed, [](Recording& r) {
        r.artifacts.speakerAudioPath = "speaker.wav";
        r.artifacts.transcript = RecordingTranscriptArtifacts{"transcript.json", at(150)};
    });
    test::writeFile(session() / "transcript.json", "earlier");
    // A null factory argument yields a transcriber that reports speech recognition as unavailable
    // on each call.
    auto failing = service(DefaultRecordingTranscriberFactory::make(nullptr));
    // Two failing runs: each must add its own warning line and release the session for the next
    // run.
    for (int runIndex = 0; runIndex < 2; ++runIndex) {
        EventLog log;
        EXPECT_THROW(failing.transcribeSession(id, std::nullopt, std::nullopt, log.handler(), {}),
                     RecordingTranscriptionError);
        EXPECT_EQ(log.events.back(), TranscribeEvent::failed("Speech recognition is not available on this system."));
    }
    const Recording stored = store.load(id);
    EXPECT_EQ(stored.status, RecordingStatus::transcribed);
    EXPECT_EQ(stored.captureDiagnostics.warnings,
              (std::vector<std::string>(2, "Transcription failed: Speech recognition is not available on this system.")));
    // The earlier transcript artifact and file are left exactly as they were.
    EXPECT_EQ(stored.artifacts.transcript->createdAt, at(150));
    EXPECT_EQ(readFile(session() / "transcript.json"), "earlier");
    // This succeeds only if the failed runs released the session operation.
    EXPECT_NO_THROW(store.beginSessionOperation(id, RecordingStoreSessionOperation::transcribing));
}

TEST_F(ServiceFixture, ASuccessfulRunTakesAwayTheFailureLinesOfEarlierRunsOnly) {
    makeSession(RecordingStatus::ready, [](Recording& r) {
        r.artifacts.micAudioPath = "mic.wav";
        // A warning unrelated to transcription, which every run must keep.
        r.captureDiagnostics.warnings = {"Microphone stop failed; salvaged 10 frames."};
    });
    run("sox -n -r 16000 -c 1 -b 16 " + quoted(session() / "mic.wav") + " synth 2 sine 440 vol 0.3");
    const std::string failure = "Transcription failed: Speech recognition is not available on this system.";
    auto failing = service(DefaultRecordingTranscriberFactory::make(nullptr));
    EXPECT_THROW(failing.transcribeSession(id, std::nullopt, std::nullopt, {}, {}), RecordingTranscriptionError);
    EXPECT_EQ(store.load(id).captureDiagnostics.warnings,
              (std::vector<std::string>{"Microphone stop failed; salvaged 10 frames.", failure}));

    // A successful run removes the failure line but keeps the earlier unrelated warning.
    service(std::make_shared<MockRecordingTranscriber>("hello")).transcribeSession(id, std::nullopt, std::nullopt, {}, {});
    EXPECT_EQ(store.load(id).captureDiagnostics.warnings,
              (std::vector<std::string>{"Microphone stop failed; salvaged 10 frames."}));

    // A later failure adds its own line again, and only that one.
    EXPECT_THROW(failing.transcribeSession(id, std::nullopt, std::nullopt, {}, {}), RecordingTranscriptionError);
    EXPECT_EQ(store.load(id).captureDiagnostics.warnings,
              (std::vector<std::string>{"Microphone stop failed; salvaged 10 frames.", failure}));
}

// Asks the same service for the same session while the first run is inside it.
struct ReentrantTranscriber final : RecordingTranscribing {
    // Set after construction, because the service takes the transcriber first.
    RecordingTranscriptionService* service = nullptr;
    std::string secondError;
    TranscriptDocument transcribe(const Recording& recording, const std::vector<TranscriptionAudioChannel>& channels,
                                  const std::optional<TranscribeLocale>& locale, std::optional<std::int64_t> limit,
                                  host::Date now, const TranscribeEventHandler& handler, std::stop_token stop) override {
        try {
            // Re-enters for the same session while the outer run holds it, and keeps the refusal
            // message for the test.
            service->transcribeSession(recording.sessionID, std::nullopt, std::nullopt, {}, {});
        } catch (const std::exception& error) {
            secondError = error.what();
        }
        // Then finishes the outer run normally, so the session ends up transcribed.
        return MockRecordingTranscriber("x").transcribe(recording, channels, locale, limit, now, handler, stop);
    }
};

TEST_F(ServiceFixture, SecondRequestForARunningSessionIsRefusedAtOnce) {
    makeSession(RecordingStatus::ready, [](Recording& r) { r.artifacts.speakerAudioPath = "speaker.wav"; });
    auto transcriber = std::make_shared<ReentrantTranscriber>();
    RecordingTranscriptionService transcription(store, transcriber, clock);
    transcriber->service = &transcription;
    EXPECT_NO_THROW(transcription.transcribeSession(id, std::nullopt, std::nullopt, {}, {}));
    // The inner request fails at once with the session ID in its message, while the outer run
    // completes.
    EXPECT_EQ(transcriber->secondError, "Recording is already being transcribed: " + id);
    EXPECT_EQ(store.load(id).status, RecordingStatus::transcribed);
}

TEST_F(ServiceFixture, UnwritableTranscriptRollsBackWithWriteFailure) {
    makeSession(RecordingStatus::ready, [](Recording& r) { r.artifacts.speakerAudioPath = "speaker.wav"; });
    // A directory with a child where transcript.json belongs makes writing the transcript fail.
    std::filesystem::create_directories(session() / "transcript.json" / "blocker");
    EventLog log;
    try {
        service(std::make_shared<MockRecordingTranscriber>("x"))
            .transcribeSession(id, std::nullopt, std::nullopt, log.handler(), {});
        FAIL();
    } catch (const RecordingTranscriptionError& error) {
        EXPECT_EQ(error.kind(), RecordingTranscriptionError::Kind::transcriptWriteFailed);
        // rfind at 0 checks that the message starts with this prefix.
        EXPECT_EQ(std::string(error.what()).rfind("Transcript could not be written for " + id + ": ", 0), 0u);
    }
    ASSERT_GE(log.events.size(), 2u);
    // The failure comes after writing began, so writingOutput is the event just before failed.
    EXPECT_EQ(log.events[log.events.size() - 2], TranscribeEvent::writingOutput());
    EXPECT_EQ(log.events.back().kind, TranscribeEvent::Kind::failed);
    const Recording stored = store.load(id);
    // The session rolls back to ready, with no transcript artifact.
    EXPECT_EQ(stored.status, RecordingStatus::ready);
    EXPECT_FALSE(stored.artifacts.transcript);
}

TEST_F(ServiceFixture, RefusalsTouchNothing) {
    auto transcription = service(std::make_shared<MockRecordingTranscriber>("x"));
    EventLog log;
    // No record: the store's not-found error, lock released, no event.
    EXPECT_THROW(transcription.transcribeSession(id, std::nullopt, std::nullopt, log.handler(), {}),
                 RecordingStoreError);
    // Sessions in these states are refused by the service itself, with their metadata bytes
    // unchanged and no session operation left held.
    for (const RecordingStatus status : {RecordingStatus::failed, RecordingStatus::recording,
                                         RecordingStatus::processing, RecordingStatus::transcribing}) {
        // The status's numeric value keeps each session ID distinct.
        const std::string other = "20250102-030405-0000000" + std::to_string(static_cast<int>(status));
        store.create(other, status, RecordingStorageLocation::local, at(100));
        const std::string before = readFile(store.metadataURL(other));
        EXPECT_THROW(transcription.transcribeSession(other, std::nullopt, std::nullopt, log.handler(), {}),
                     RecordingTranscriptionError);
        EXPECT_EQ(readFile(store.metadataURL(other)), before);
        EXPECT_NO_THROW(store.beginSessionOperation(other, RecordingStoreSessionOperation::transcribing));
    }
    store.create(id, RecordingStatus::ready, RecordingStorageLocation::local, at(100));
    // The test holds the session's operation itself, so the service's own attempt fails in the
    // store.
    store.beginSessionOperation(id, RecordingStoreSessionOperation::transcribing);
    EXPECT_THROW(transcription.transcribeSession(id, std::nullopt, std::nullopt, log.handler(), {}),
                 RecordingStoreError);
    // None of the refusals emits an event.
    EXPECT_TRUE(log.events.empty());
    EXPECT_EQ(store.load(id).status, RecordingStatus::ready);
}

TEST_F(ServiceFixture, ChannelResolution) {
    run("sox -n -r 16000 -c 1 -b 16 " + quoted(temp / "tone.wav") + " synth 1 sine 440 vol 0.3");
    // Builds a level summary for a 16 kHz mono file; the cases vary its frame count and version to
    // show when it is attached.
    const auto probeSummary = [&](std::int64_t frames, std::int64_t version) {
        RecordingAudioLevelSummary s;
        s.version = version;
        s.sampleRate = 16000;
        s.channelCount = 1;
        s.frameCount = frames;
        s.durationSeconds = static_cast<double>(frames) / 16000;
        s.overallRMS = 0.2;
        s.peak = 0.3;
        return s;
    };
    // A completed clean-mic record for mic.wav and speaker.wav. twoIssues removes the backend and
    // the completion time, so validation reports two codes at once.
    const auto cleaning = [](std::optional<double> processed, bool twoIssues) {
        RecordingMicCleanProcessingMetadata m;
        m.status = RecordingMicCleanProcessingStatus::completed;
        m.backend = MicCleanProcessingBackend::webRTCAEC3;
        m.sourceMicAudioPath = "mic.wav";
        m.sourceSpeakerAudioPath = "speaker.wav";
        m.outputAudioPath = "clean.wav";
        m.completedAt = host::Date{};
        m.processedDurationSeconds = processed;
        if (twoIssues) {
            m.backend.reset();
            m.completedAt.reset();
        }
        return m;
    };
    struct Case {
        const char* name;
        std::function<void(Recording&)> change;
        std::vector<std::pair<std::string, std::string>> channels;  // id, label
        std::vector<std::string> noteStarts;
        bool levels = false;
    };
    // The start of the note left when the echo-cancelled mic is rejected; each case appends its
    // own reason.
    const std::string rejected = "エコー補正マイクは検証に失敗したため、文字起こしでは通常マイク音声を使用しました（";
    // Every file is the 1-second tone, so a processed duration of 0.95 s (0.05 s off) passes while
    // 1.2 s fails. A pass-through backend falls back to the raw mic, and a clean file with no
    // processing record is used as it is. A rejected clean mic with no raw mic leaves only the
    // speaker, with no note. Levels come only from a version-1 summary with exactly 16000 frames.
    const Case cases[] = {
        {"speaker only", [](Recording& r) { r.artifacts.speakerAudioPath = "speaker.wav"; }, {{"speaker", "Speaker"}}, {}},
        {"raw mic only", [](Recording& r) { r.artifacts.micAudioPath = "mic.wav"; }, {{"mic", "Microphone"}}, {}},
        {"clean without record",
         [](Recording& r) { r.artifacts.micCleanAudioPath = "missing.wav"; }, {{"mic", "Microphone Clean"}}, {}},
        {"pass-through",
         [&](Recording& r) {
             r.artifacts.micAudioPath = "mic.wav";
             r.artifacts.micCleanAudioPath = "clean.wav";
             r.artifacts.micCleanProcessing = cleaning(1.05, false);
             r.artifacts.micCleanProcessing->backend = MicCleanProcessingBackend::passThrough;
         },
         {{"mic", "Microphone"}}, {}},
        {"0.05 s off",
         [&](Recording& r) {
             r.artifacts.micAudioPath = "mic.wav";
             r.artifacts.micCleanAudioPath = "clean.wav";
             r.artifacts.micCleanProcessing = cleaning(0.95, false);
         },
         {{"mic", "Microphone Clean"}}, {}},
        {"0.2 s off",
         [&](Recording& r) {
             r.artifacts.micAudioPath = "mic.wav";
             r.artifacts.micCleanAudioPath = "clean.wav";
             r.artifacts.micCleanProcessing = cleaning(1.2, false);
         },
         {{"mic", "Microphone"}}, {rejected + "duration mismatch 1.000s != 1.200s）。"}},
        {"two codes",
         [&](Recording& r) {
             r.artifacts.micAudioPath = "mic.wav";
             r.artifacts.micCleanAudioPath = "clean.wav";
             r.artifacts.micCleanProcessing = cleaning(1.0, true);
         },
         {{"mic", "Microphone"}}, {rejected + "metadata invalid (backend_missing, completed_at_missing)）。"}},
        {"rejected clean, no raw",
         [&](Recording& r) {
             r.artifacts.speakerAudioPath = "speaker.wav";
             r.artifacts.micCleanAudioPath = "clean.wav";
             r.artifacts.micCleanProcessing = cleaning(3.0, false);
         },
         {{"speaker", "Speaker"}}, {}},
        {"primary audio", [](Recording& r) { r.audio.relativePath = "mixed.wav"; }, {{"mixed", "Mixed"}}, {}},
        {"matching summary",
         [&](Recording& r) {
             r.artifacts.micAudioPath = "mic.wav";
             r.artifacts.audioLevelSummaries["mic.wav"] = probeSummary(16000, 1);
         },
         {{"mic", "Microphone"}}, {}, true},
        {"version 2 summary",
         [&](Recording& r) {
             r.artifacts.micAudioPath = "mic.wav";
             r.artifacts.audioLevelSummaries["mic.wav"] = probeSummary(16000, 2);
         },
         {{"mic", "Microphone"}}, {}},
        {"one frame off",
         [&](Recording& r) {
             r.artifacts.micAudioPath = "mic.wav";
             r.artifacts.audioLevelSummaries["mic.wav"] = probeSummary(15999, 1);
         },
         {{"mic", "Microphone"}}, {}},
    };
    const auto transcription = service(std::make_shared<MockRecordingTranscriber>("x"));
    for (const Case& c : cases) {
        Recording recording;
        recording.sessionID = id;
        c.change(recording);
        // Each case copies the tone over every file again, so the measured duration is always
        // 1.000 s.
        std::filesystem::create_directories(session());
        for (const char* name : {"mic.wav", "speaker.wav", "clean.wav", "mixed.wav"}) {
            std::filesystem::copy_file(temp / "tone.wav", session() / name,
                                       std::filesystem::copy_options::overwrite_existing);
        }
        const TranscriptionChannelSelection selection = transcription.resolveAudioChannels(recording);
        std::vector<std::pair<std::string, std::string>> channels;
        for (const auto& channel : selection.channels) channels.emplace_back(channel.id, channel.label);
        EXPECT_EQ(channels, c.channels) << c.name;
        EXPECT_EQ(selection.notes, c.noteStarts) << c.name;
        // The first channel carries levels only when its stored summary was accepted.
        EXPECT_EQ(selection.channels[0].levelSummary.has_value(), c.levels) << c.name;
        EXPECT_EQ(selection.channels[0].rms.has_value(), c.levels) << c.name;
    }
    // A record that names no audio at all has no channel to pick.
    Recording empty;
    empty.sessionID = id;
    try {
        transcription.resolveAudioChannels(empty);
        FAIL();
    } catch (const RecordingTranscriptionError& error) {
        EXPECT_STREQ(error.what(), ("Recording audio is unavailable for transcription: " + id).c_str());
    }
}

TEST(MockRecordingTranscriberTests, SegmentsTimesAndLabels) {
    MockRecordingTranscriber mock("hi");
    Recording recording;
    recording.sessionID = "S";
    recording.durationSeconds = 90;
    const std::vector<TranscriptionAudioChannel> channels = {{.id = "speaker", .label = "Speaker"},
                                                             {.id = "mic", .label = "Microphone"}};
    // The mock puts mic before speaker whatever order the channels arrive in, numbers segments
    // across channels, and tags each text with its channel.
    auto document = mock.transcribe(recording, channels, TranscribeLocale::english(), std::nullopt, at(5), {}, {});
    ASSERT_EQ(document.segments.size(), 2u);
    EXPECT_EQ(document.segments[0].id, "mic-mock-1");
    EXPECT_EQ(document.segments[1].id, "speaker-mock-2");
    EXPECT_EQ(document.segments[0].text, "hi [mic]");
    EXPECT_EQ(document.segments[0].endTime, 8.0);
    EXPECT_TRUE(document.hasFullTimeline);
    // A given locale is appended to each channel label and stored as the channel's locale.
    EXPECT_EQ(document.channels["mic"].label, "Microphone (en-US)");
    EXPECT_EQ(document.channels["mic"].locale, "en-US");

    // A limit of 30 marks the timeline as partial, while the duration still comes from the
    // recording.
    document = mock.transcribe(recording, channels, std::nullopt, 30, at(5), {}, {});
    EXPECT_FALSE(document.hasFullTimeline);
    EXPECT_EQ(document.durationSeconds, 90);
    EXPECT_EQ(document.channels["mic"].label, "Microphone");
    recording.durationSeconds = 0.05;
    // With 0.05 s recorded the segment ends at 0.1; with no duration known it ends at 1.0.
    EXPECT_EQ(mock.transcribe(recording, channels, std::nullopt, std::nullopt, at(5), {}, {}).segments[0].endTime, 0.1);
    recording.durationSeconds.reset();
    EXPECT_EQ(mock.transcribe(recording, channels, std::nullopt, std::nullopt, at(5), {}, {}).segments[0].endTime, 1.0);
    // An empty channel list is an error.
    EXPECT_THROW(mock.transcribe(recording, {}, std::nullopt, std::nullopt, at(5), {}, {}), RecordingTranscriptionError);
}

TEST(EphemeralRecordingTranscriptionServiceTests, RequestsAndIdentifiers) {
    TempDirectory temp;
    // The time is cut to whole seconds and the file's stem is made safe for an ID: "Team Sync (1)"
    // becomes Team-Sync--1.
    EXPECT_EQ(EphemeralRecordingTranscriptionService::syntheticSessionID("/x/Team Sync (1).wav", at(1700000000.9)),
              "ephemeral-1700000000-Team-Sync--1");
    // A stem with nothing usable falls back to "audio"; Japanese letters are kept and spaces
    // become hyphens.
    EXPECT_EQ(EphemeralRecordingTranscriptionService::syntheticSessionID("/x/!!.wav", at(1)), "ephemeral-1-audio");
    EXPECT_EQ(EphemeralRecordingTranscriptionService::syntheticSessionID("/x/会議 メモ.wav", at(1)),
              "ephemeral-1-会議-メモ");

    EphemeralRecordingTranscriptionService service(std::make_shared<MockRecordingTranscriber>("hi"));
    EventLog log;
    // The extension is checked before any event: .txt and a missing extension are both refused,
    // and the message names the problem.
    for (const auto& [name, payload] : {std::pair{"notes.txt", "txt"}, std::pair{"noext", "missing extension"}}) {
        try {
            service.transcribeEphemeral(temp / name, std::nullopt, std::nullopt, log.handler(), {});
            FAIL();
        } catch (const RecordingTranscriptionError& error) {
            EXPECT_EQ(error.what(), "Unsupported audio format for transcription: " + std::string(payload));
        }
    }
    EXPECT_TRUE(log.events.empty());
    // A missing .wav passes the format check, reports preparing, then fails.
    EXPECT_THROW(service.transcribeEphemeral(temp / "missing.wav", std::nullopt, std::nullopt, log.handler(), {}),
                 RecordingTranscriptionError);
    EXPECT_EQ(log.events, (std::vector<TranscribeEvent>{TranscribeEvent::preparing()}));

    // An upper-case .WAV extension and a "." path component are both accepted, and the channel
    // records just the file name.
    run("sox -n -r 16000 -c 1 -b 16 " + quoted(temp / "Team Sync (1).WAV") + " synth 1 sine 440");
    log.events.clear();
    const auto document = service.transcribeEphemeral(temp / "." / "Team Sync (1).WAV", std::nullopt, std::nullopt,
                                                      log.handler(), {});
    EXPECT_EQ(document.segments[0].text, "hi [audio]");
    EXPECT_EQ(document.channels.at("audio").audioPath, "Team Sync (1).WAV");
    EXPECT_EQ(document.sessionID.rfind("ephemeral-", 0), 0u);
    // The successful ephemeral run reports five events.
    EXPECT_EQ(log.events.size(), 5u);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy
