/*
 * Runs the whole diarization service against a real recording store in a temporary folder, using a
 * fake diarizer that returns canned results or throws per audio file name. Each test writes a
 * transcript, calls diarizeSession, and checks which channels were analysed, the events reported,
 * and the labels and diagnostics returned. Tests also check the bytes left on disk and the session
 * note. They confirm the session operation lock is released on success and on every failure path.
 * Hostile transcript files and unsafe audio paths are shown to be refused before any diarizer
 * call.
 */
#include "KestovySpeakerDiarization/RecordingDiarizationService.hpp"

#include "Host/Time/Date.hpp"
#include "KestovyCore/KestovyJSON.hpp"
#include "KestovyRecordingStore/RecordingStore.hpp"
#include "Support/HostileFiles.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <map>

namespace kestovy {
namespace {
namespace KESTOVY_UNITY_ID {

// Every test in the fixture works on this one session.
const std::string sessionID = "20250102-030405-1A2B3C4D";

// Answers per audio file name: a result, or an error text to throw.
class FakeDiarizer final : public SpeakerDiarizing {
public:
    // Results and failures are keyed by the audio file name alone, not the full path.
    std::map<std::string, SpeakerDiarizationResult> results;
    std::map<std::string, std::string> failures;
    // Points to the fixture's vector, so each copy the service factory makes logs into the same
    // list.
    std::vector<std::string>* calls = nullptr;
    std::function<void()> during;  // runs inside each call

    SpeakerDiarizationResult diarize(const std::filesystem::path& audioFile,
                                     const ProgressHandler& progressHandler) override {
        const auto name = audioFile.filename().string();
        if (calls) calls->push_back(name);
        if (during) during();
        // A configured failure is thrown before any progress is reported, so a failing channel
        // emits no analyzing events.
        if (auto failure = failures.find(name); failure != failures.end()) {
            throw SpeakerDiarizationError::processingFailed(failure->second);
        }
        if (progressHandler) {
            // Reports two progress steps, which the service forwards as analyzing events tagged
            // with the channel name.
            progressHandler(0.5);
            progressHandler(1.0);
        }
        // at() throws for a file with no canned result.
        return results.at(name);
    }
};

TranscriptSegment segment(std::string id, std::string channel, double start, double end,
                          std::optional<std::string> speaker = std::nullopt) {
    TranscriptSegment s;
    s.id = std::move(id);
    s.channelID = std::move(channel);
    s.speakerID = std::move(speaker);
    s.startTime = start;
    s.endTime = end;
    s.text = "text";
    return s;
}

class RecordingDiarizationServiceTests : public ::testing::Test {
protected:
    test::TempDirectory folder;
    // The store lives inside the temporary folder, so each test starts from an empty store.
    std::shared_ptr<RecordingStore> store = std::make_shared<RecordingStore>(folder / "Recordings");
    FakeDiarizer fake;
    std::vector<std::string> calls;
    std::vector<DiarizationEvent> events;

    void SetUp() override {
        // This must be set before service() copies the fake, or the copies would log nowhere.
        fake.calls = &calls;
        store->create(sessionID, RecordingStatus::transcribed, RecordingStorageLocation::local,
                      host::Date::fromSecondsSince1970(1'700'000'000));
        store->update(sessionID, host::Date::fromSecondsSince1970(1'700'000'000), [](Recording& record) {
            // The record points at transcript.json. Without this entry diarization fails even when
            // the file exists.
            record.artifacts.transcript = RecordingTranscriptArtifacts{"transcript.json", {}};
        });
        // The audio files only need to exist; the fake never reads them.
        test::writeFile(store->artifactURL(sessionID, "mic.wav"), "audio");
        test::writeFile(store->artifactURL(sessionID, "speaker.wav"), "audio");
        // A (0-8), B (8-16) and a short edge speaker C (16-17) handed to B.
        fake.results["speaker.wav"] = {{{0, 8, "1"}, {8, 16, "2"}, {16, 17, "3"}}, 3, 12.345, "v"};
        // A single mic speaker over 30 s, used only when the microphone is not self-only.
        fake.results["mic.wav"] = {{{0, 30, "1"}}, 1, 0.2, "v"};
    }

    TranscriptDocument document() {
        TranscriptDocument doc;
        doc.sessionID = sessionID;
        doc.channels["mic"].audioPath = "mic.wav";
        doc.channels["speaker"].audioPath = "speaker.wav";
        // The mic segments carry stale diarized labels. s2 is split into two parts, one of them
        // with a stale label. s3 has zero length. Names exist for one mic label and one speaker
        // label.
        doc.segments = {segment("m1", "mic", 0, 2, "spk:mic:1"), segment("m2", "mic", 3, 4, "spk:mic:1"),
                        segment("m3", "mic", 5, 6, "spk:mic:2"), segment("s1", "speaker", 0, 7),
                        segment("s2-spk-1", "speaker", 9, 12, "spk:speaker:9"), segment("s2-spk-2", "speaker", 12, 15),
                        segment("s3", "speaker", 15.5, 15.5)};
        doc.speakerNames = std::map<std::string, std::string>{{"spk:mic:1", "Me"}, {"spk:speaker:1", "Bob"}};
        return doc;
    }

    void writeTranscript(const TranscriptDocument& doc) {
        test::writeFile(store->artifactURL(sessionID, "transcript.json"), KestovyJSON::makeEncoder(true).encode(doc));
    }
    std::string transcriptBytes() { return test::readFile(store->artifactURL(sessionID, "transcript.json")); }

    RecordingDiarizationService service() {
        // The factory ignores the models folder and version and hands out a copy of the fake as it
        // is at that moment. Any change made to fake before run() therefore takes effect.
        return RecordingDiarizationService(store, folder / "models", "v", [this](const auto&, const auto&) {
            return std::make_unique<FakeDiarizer>(fake);
        });
    }
    TranscriptDocument run(bool micIsSelfOnly = true) {
        // Events are appended to events in the order they are reported.
        return service().diarizeSession(sessionID, DiarizationOptions{micIsSelfOnly},
                                        [this](const DiarizationEvent& event) { events.push_back(event); });
    }

    template <class Error>
    std::string failure(bool micIsSelfOnly = true) {
        try {
            run(micIsSelfOnly);
        } catch (const Error& error) {
            return error.what();
        }
        ADD_FAILURE() << "no failure";
        return {};
    }

    void expectLockFree() {
        // Starting another operation succeeds only if diarization ended its own, so this shows the
        // lock was released.
        EXPECT_NO_THROW(store->beginSessionOperation(sessionID, RecordingStoreSessionOperation::summarizing));
        store->endSessionOperation(sessionID, RecordingStoreSessionOperation::summarizing);
    }
};

// A transcript that is a FIFO, or far larger than any the application writes, is
// refused without blocking and without being read, and the session is released.
TEST_F(RecordingDiarizationServiceTests, AHostileTranscriptIsRefusedUnread) {
    const std::filesystem::path transcript = store->artifactURL(sessionID, "transcript.json");
    for (const bool fifo : {true, false}) {
        std::filesystem::remove(transcript);
        // The sparse file is one byte over the store's document limit without taking that much
        // disk space.
        fifo ? test::makeFIFO(transcript)
             : test::makeSparseFile(transcript, RecordingStore::maximumDocumentByteCount + 1);
        const std::uint64_t before = test::bytesReadSoFar();
        const std::string text = failure<RecordingDiarizationError>();
        // Reading less than 1 MiB shows the content was not read.
        EXPECT_LT(test::bytesReadSoFar() - before, std::uint64_t{1} << 20);
        EXPECT_NE(text.find(fifo ? "not a regular file" : "larger than the limit"), std::string::npos) << text;
        expectLockFree();
    }
    // Refusal happens before any diarizer call.
    EXPECT_TRUE(calls.empty());
}

TEST_F(RecordingDiarizationServiceTests, LabelsSpeakerChannelAndSkipsSelfOnlyMicrophone) {
    writeTranscript(document());
    const auto result = run();
    expectLockFree();
    // With the microphone self-only, only the speaker channel is analysed.
    EXPECT_EQ(calls, std::vector<std::string>{"speaker.wav"});
    EXPECT_EQ(events, (std::vector<DiarizationEvent>{DiarizationEvent::preparing(),
                                                     DiarizationEvent::analyzing("speaker", 0.5),
                                                     DiarizationEvent::analyzing("speaker", 1.0),
                                                     DiarizationEvent::writingOutput(), DiarizationEvent::completed()}));

    std::map<std::string, std::optional<std::string>> speakers;
    for (const auto& s : result.segments) speakers[s.id] = s.speakerID;
    // s1 (0–7) falls in the first result turn and the rebuilt s2 (9–15) in the second. The short
    // third turn was handed to speaker 2, so only two labels appear. Zero-length s3 stays
    // unlabelled, and all mic labels are cleared.
    EXPECT_EQ(speakers, (std::map<std::string, std::optional<std::string>>{
                            {"m1", std::nullopt}, {"m2", std::nullopt}, {"m3", std::nullopt},
                            {"s1", "spk:speaker:1"}, {"s2", "spk:speaker:2"}, {"s3", std::nullopt}}));
    // The name for the cleared mic label is dropped, while Bob stays.
    EXPECT_EQ(result.speakerNames, (std::map<std::string, std::string>{{"spk:speaker:1", "Bob"}}));

    const auto& entries = result.diagnostics.entries;
    ASSERT_EQ(entries.size(), 2u);
    // The skipped mic reports the two distinct stale labels it cleared.
    EXPECT_EQ(entries[0], (TranscriptDiagnostic{"mic", TranscriptDiagnosticSeverity::info,
                                                "Speaker diarization: mic skipped (microphone marked self-only by user); "
                                                "cleared 2 stale label(s)"}));
    EXPECT_EQ(entries[1], (TranscriptDiagnostic{"speaker", TranscriptDiagnosticSeverity::info,
                                                "Speaker diarization: 2 speaker(s) on speaker (model v, 12.3s); raw 3; "
                                                "suppressed 1 short edge speaker(s)"}));

    // What was returned is what was written, privately.
    EXPECT_EQ(KestovyJSON::makeDecoder().decode<TranscriptDocument>(transcriptBytes()), result);
    struct stat status {};
    ASSERT_EQ(::stat(store->artifactURL(sessionID, "transcript.json").c_str(), &status), 0);
    // The mode is masked to the permission bits before comparing.
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    const auto second = run();
    // A second run appends its two diagnostics to the two already stored instead of replacing
    // them. The completion note in the record is not added twice.
    EXPECT_EQ(second.diagnostics.entries.size(), 4u);
    const auto notes = store->load(sessionID).captureDiagnostics.notes;
    EXPECT_EQ(std::count(notes.begin(), notes.end(), "Speaker diarization completed (1 speaker channel(s))."), 1);
}

TEST_F(RecordingDiarizationServiceTests, ASkippedMicrophoneIsCalledMicWhateverItsChannelName) {
    // Each of these ids is treated as a microphone channel, and the diagnostic keeps the channel's
    // own id.
    for (const std::string channel : {"mic-clean", "mic_clean", "microphone"}) {
        TranscriptDocument doc;
        doc.sessionID = sessionID;
        doc.channels[channel].audioPath = "mic.wav";
        doc.channels["speaker"].audioPath = "speaker.wav";
        doc.segments = {segment("m1", channel, 0, 2), segment("s1", "speaker", 0, 7)};
        writeTranscript(doc);
        const auto result = run();
        ASSERT_EQ(result.diagnostics.entries.size(), 2u) << channel;
        // There are no stale labels here, so the message has no cleared clause.
        EXPECT_EQ(result.diagnostics.entries[0],
                  (TranscriptDiagnostic{channel, TranscriptDiagnosticSeverity::info,
                                        "Speaker diarization: mic skipped (microphone marked self-only by user)"}));
    }
}

TEST_F(RecordingDiarizationServiceTests, OneFailingChannelLeavesItsSegmentsAndWarns) {
    writeTranscript(document());
    fake.failures["mic.wav"] = "boom";
    // With the microphone not self-only, both channels are diarized, mic first.
    const auto result = run(false);
    EXPECT_EQ(calls, (std::vector<std::string>{"mic.wav", "speaker.wav"}));
    // The failed channel keeps its old labels.
    EXPECT_EQ(result.segments.front().speakerID, "spk:mic:1");  // kept as it was
    ASSERT_EQ(result.diagnostics.entries.size(), 2u);
    EXPECT_EQ(result.diagnostics.entries[0].severity, TranscriptDiagnosticSeverity::warning);
    EXPECT_EQ(result.diagnostics.entries[0].message,
              "Speaker diarization failed on mic: Speaker diarization processing failed: boom");
    const auto notes = store->load(sessionID).captureDiagnostics.notes;
    // Only the speaker channel succeeded, so the note counts one channel.
    EXPECT_EQ(notes.back(), "Speaker diarization completed (1 speaker channel(s)).");
}

TEST_F(RecordingDiarizationServiceTests, AllChannelsFailingWritesNothing) {
    writeTranscript(document());
    const auto before = transcriptBytes();
    fake.failures = {{"mic.wav", "d1"}, {"speaker.wav", "d2"}};
    const auto text = failure<RecordingDiarizationError>(false);
    // Each per-channel reason is prefixed with its channel id, and they are joined in channel
    // order.
    EXPECT_EQ(text, "話者分離にすべてのチャンネルで失敗しました（録音 " + sessionID +
                        "）: mic: Speaker diarization processing failed: d1 / speaker: Speaker diarization "
                        "processing failed: d2");
    // The transcript is left byte for byte unchanged when every channel fails.
    EXPECT_EQ(transcriptBytes(), before);
    EXPECT_EQ(events.back(), DiarizationEvent::failed(text));
    EXPECT_EQ(events.front(), DiarizationEvent::preparing());
    expectLockFree();
}

TEST_F(RecordingDiarizationServiceTests, FailuresBeforeDiarizing) {
    // A held lock: the store's error, no event.
    store->beginSessionOperation(sessionID, RecordingStoreSessionOperation::transcribing);
    writeTranscript(document());
    // The store's error passes through and no event is reported, so the lock is taken before the
    // preparing event.
    EXPECT_EQ(failure<RecordingStoreError>(),
              "Recording session already has an active operation (transcribing): " + sessionID);
    EXPECT_TRUE(events.empty());
    store->endSessionOperation(sessionID, RecordingStoreSessionOperation::transcribing);

    // Only microphone channels left.
    auto onlyMic = document();
    onlyMic.channels.erase("speaker");
    // With the microphone self-only, neither mic nor mic-clean can be diarized, leaving no
    // channel.
    onlyMic.channels["mic-clean"].audioPath = "mic.wav";
    writeTranscript(onlyMic);
    const auto before = transcriptBytes();
    EXPECT_EQ(failure<RecordingDiarizationError>(),
              "話者分離できる音声チャンネルが見つかりませんでした（録音 " + sessionID + "）。");
    EXPECT_EQ(transcriptBytes(), before);
    expectLockFree();

    // Audio outside the session folder, behind a symlink, or missing is left out.
    auto unsafe = document();
    // mic escapes the session folder, speaker points through a symlink, and gone has no file. With
    // the microphone not self-only, all three are refused and no diarizer runs.
    unsafe.channels["mic"].audioPath = "../../outside.wav";
    unsafe.channels["speaker"].audioPath = "link.wav";
    unsafe.channels["gone"].audioPath = "gone.wav";
    test::writeFile(folder / "outside.wav", "audio");
    std::filesystem::create_symlink(store->artifactURL(sessionID, "speaker.wav"), store->artifactURL(sessionID, "link.wav"));
    writeTranscript(unsafe);
    EXPECT_EQ(failure<RecordingDiarizationError>(false),
              "話者分離できる音声チャンネルが見つかりませんでした（録音 " + sessionID + "）。");
    EXPECT_TRUE(calls.empty());

    // Unreadable transcript.
    events.clear();
    // The malformed JSON fails after preparing was reported, so two events arrive.
    test::writeFile(store->artifactURL(sessionID, "transcript.json"), "{");
    EXPECT_EQ(failure<RecordingDiarizationError>().rfind("文字起こしデータを読み込めませんでした（録音 " + sessionID + "）: ", 0), 0u);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].kind, DiarizationEvent::Kind::failed);

    // No transcript entry, even with the file present.
    events.clear();
    writeTranscript(document());
    store->update(sessionID, host::Date::fromSecondsSince1970(1'700'000'000),
                  [](Recording& record) { record.artifacts.transcript.reset(); });
    const std::string missing = "話者分離には文字起こしが必要です（録音 " + sessionID + " には文字起こしがありません）。";
    EXPECT_EQ(failure<RecordingDiarizationError>(), missing);
    // The failed event carries the same message as the thrown error.
    EXPECT_EQ(events, (std::vector<DiarizationEvent>{DiarizationEvent::preparing(), DiarizationEvent::failed(missing)}));
    expectLockFree();
}

TEST_F(RecordingDiarizationServiceTests, RecordUpdateFailureKeepsTheWrittenTranscript) {
    writeTranscript(document());
    const auto metadata = store->metadataURL(sessionID);
    // Corrupting the metadata while the fake runs makes the later note update fail after the
    // transcript was written.
    fake.during = [&] { test::writeFile(metadata, "{"); };
    const auto text = failure<RecordingDiarizationError>();
    const std::string prefix = "話者分離の結果を保存できませんでした（録音 " + sessionID + "）: metadata note update failed: ";
    EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
    EXPECT_GT(text.size(), prefix.size());
    ASSERT_GE(events.size(), 2u);
    // The failure is reported right after writingOutput.
    EXPECT_EQ(events[events.size() - 2], DiarizationEvent::writingOutput());
    EXPECT_EQ(events.back(), DiarizationEvent::failed(text));
    const auto written = KestovyJSON::makeDecoder().decode<TranscriptDocument>(transcriptBytes());
    // The transcript on disk keeps the new diagnostics; the failed record update does not roll it
    // back.
    EXPECT_EQ(written.diagnostics.entries.size(), 2u);
    expectLockFree();
}

TEST_F(RecordingDiarizationServiceTests, EmptyResultUnlabelsTheChannel) {
    auto doc = document();
    doc.segments.push_back(segment("s9", "speaker", 20, 21, "spk:speaker:1"));
    writeTranscript(doc);
    // No result segments but a raw count of 2, so the reliable count is 0.
    fake.results["speaker.wav"] = {{}, 2, 1.0, "v"};
    const auto result = run();
    // Every speaker-channel label is removed, including the stale one on s9, which lies outside
    // any result turn.
    for (const auto& s : result.segments) {
        if (s.channelID == "speaker") {
            EXPECT_FALSE(s.speakerID) << s.id;
        }
    }
    EXPECT_EQ(result.diagnostics.entries.back().message,
              "Speaker diarization: 0 speaker(s) on speaker (model v, 1.0s); raw 2; labels not applied (no reliable "
              "speaker)");
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy
