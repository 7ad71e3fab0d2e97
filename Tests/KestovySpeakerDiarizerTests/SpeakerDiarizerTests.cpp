/*
 * Exercises SpeakerDiarizer and RecordingDiarizationService on audio written by the tests
 * themselves. The tests cover the order of failures (models folder, then audio, then model
 * loading) and progress over a 30-minute file run in 900 s pieces. Another test checks that
 * streaming gives the same turns as a DiarizerManager fed whole pieces by hand. The rest cover
 * end-to-end labels for a synthetic two-timbre conversation stored in a RecordingStore, and a
 * service failure on every channel that leaves transcript.json as it was.
 */
#include "KestovySpeakerDiarization/RecordingDiarizationService.hpp"
#include "KestovySpeakerDiarization/SpeakerDiarizer.hpp"

#include "KestovySpeakerDiarization/ChunkedAudioReader.hpp"
#include "KestovySpeakerDiarization/DiarizationChunkPlanner.hpp"
#include "KestovySpeakerDiarization/SpeakerKeyRemapper.hpp"
#include "Sonavera/Diarizer/Core/DiarizerManager.hpp"

#include "Host/Time/Date.hpp"
#include "HostMediaTests/MediaTestSupport.hpp"
#include "KestovyCore/KestovyJSON.hpp"
#include "KestovyRecordingStore/RecordingStore.hpp"
#include "Support/DiarizerReferenceModels.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace kestovy {
namespace {
namespace KESTOVY_UNITY_ID {

// Returns the message of the SpeakerDiarizationError that diarize throws. If nothing is thrown,
// the test is marked failed and an empty string comes back, so the caller's comparison fails too.
// Other exception types propagate.
std::string diarizeFailure(SpeakerDiarizer& diarizer, const std::filesystem::path& audio) {
    try {
        diarizer.diarize(audio, {});
    } catch (const SpeakerDiarizationError& error) {
        return error.what();
    }
    ADD_FAILURE() << "no failure";
    return {};
}

void writeFloatWAV(const std::filesystem::path& path, const std::vector<float>& samples) {
    std::vector<std::int16_t> pcm(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Clamping first keeps the product within int16. For example 0.5 gives 16383.5, which
        // lround turns into 16384.
        pcm[i] = static_cast<std::int16_t>(std::lround(std::clamp(samples[i], -1.0f, 1.0f) * 32767));
    }
    test::writePCM16WAV(path, 16000, 1, pcm);
}

TEST(SpeakerDiarizerTests, ChecksModelsThenAudioThenLoading) {
    test::TempDirectory folder;
    const auto models = folder / "models";
    // Only one bundle folder exists, so the model check fails before the missing audio file is
    // touched.
    std::filesystem::create_directories(models / "pyannote_segmentation.mlmodelc");
    SpeakerDiarizer diarizer(models, "v");
    EXPECT_EQ(diarizeFailure(diarizer, folder / "missing.wav"),
              "Speaker diarization models are not installed at " + models.string() + ".");

    // With both folders present the check moves on to the audio, and an empty WAV has no frames.
    std::filesystem::create_directories(models / "wespeaker_v2.mlmodelc");
    const auto empty = folder / "empty.wav";
    test::writePCM16WAV(empty, 16000, 1, {});
    EXPECT_EQ(diarizeFailure(diarizer, empty),
              "Audio file is unreadable at " + empty.string() + ": Audio file contains no decodable frames");

    // Folders that hold no runnable bundle fail at loading, with the loader's reason.
    const auto audio = folder / "audio.wav";
    // One second of sine makes the audio readable, so only loading can fail. The reason text may
    // vary, so only the prefix and a non-empty tail are checked.
    test::writePCM16WAV(audio, 16000, 1, test::sineInt16(16000, 1, 16000));
    const auto loadFailure = diarizeFailure(diarizer, audio);
    const std::string prefix = "Failed to load speaker diarization models: ";
    EXPECT_EQ(loadFailure.rfind(prefix, 0), 0u);
    EXPECT_GT(loadFailure.size(), prefix.size());
}

TEST(SpeakerDiarizerTests, ThirtyMinutesRunInTwoPiecesWithProgress) {
    test::TempDirectory folder;
    test::DiarizerReferenceModels models(folder.path(), /*noOp=*/true);
    const auto audio = folder / "long.wav";
    // 30 × 60 × 16000 = 28,800,000 frames, twice 14,400,000, so there are two 900 s pieces. The
    // expected progress is 0.5 and 1.0 per piece, then a final exact 1.0.
    test::writePCM16WAV(audio, 16000, 1, test::sineInt16(16000, 1, 30 * 60 * 16000));
    SpeakerDiarizer diarizer(folder.path(), "ref");
    std::vector<double> progress;
    const auto result = diarizer.diarize(audio, [&](double value) { progress.push_back(value); });
    ASSERT_EQ(progress.size(), 3u);
    EXPECT_NEAR(progress[0], 0.5, 0.001);
    EXPECT_NEAR(progress[1], 1.0, 0.001);
    EXPECT_EQ(progress[2], 1.0);
    EXPECT_EQ(result.modelVersion, "ref");
    EXPECT_GE(result.processingSeconds, 0);
}

// The diarizer holds no 900 s piece, yet its turns must be those of reading each piece
// whole into one manager. A 44.1 kHz source makes the resampled pieces end off the
// manager's 10 s windows, and speech crosses the piece boundary.
TEST(SpeakerDiarizerTests, StreamedPiecesGiveTheTurnsOfWholePieces) {
    test::TempDirectory folder;
    test::DiarizerReferenceModels models(folder / "models");
    const auto conversation = test::generateConversation({test::Timbre::buzz120Hz, test::Timbre::bandNoise2to4kHz}, 60, 7);
    // 870 s of silence ahead of the 60 s conversation places its speech across the 900 s boundary.
    std::vector<float> samples(static_cast<std::size_t>(870 * 16000), 0.0f);
    samples.insert(samples.end(), conversation.samples.begin(), conversation.samples.end());
    writeFloatWAV(folder / "in.wav", samples);
    const auto audio = folder / "in.flac";
    // The source is resampled to 44.1 kHz FLAC, and the WAV is removed so that only the FLAC can
    // be read.
    test::runCommand("ffmpeg -nostdin -v error -i '" + (folder / "in.wav").string() + "' -ar 44100 -c:a flac '" +
                     audio.string() + "'");
    std::filesystem::remove(folder / "in.wav");

    ChunkedAudioReader reader(audio.string());
    sonavera::DiarizerManager manager(sonavera::DiarizerConfig::defaultConfig());
    manager.initialize(models.load());
    std::vector<RawDiarizationSegment> raw;
    // The reader is read in planned order, one piece's frame count at a time, and each piece is
    // fed whole into a single manager.
    for (const auto& piece : DiarizationChunkPlanner::plan(reader.totalTargetFrames(), 16000, 900)) {
        const auto chunk = reader.readChunk(piece.frameCount);
        if (chunk.empty()) continue;
        if (piece.startFrame == 0) {
            // The planned 14,400,000 frames are a whole number of 160,000-frame (10 s) windows.
            // The chunk read back from the 44.1 kHz source is expected not to be, which guards the
            // premise of the test.
            EXPECT_NE(chunk.size() % 160000, 0u);
        }
        // Each piece's start time is passed in, so the segment times are absolute in the file.
        for (const auto& s : manager.performCompleteDiarization(chunk, 16000, piece.startTimeSeconds).segments) {
            raw.push_back({s.startTimeSeconds, s.endTimeSeconds, s.speakerId});
        }
    }
    // The same normalisation turns the hand-collected turns into the expected result. The
    // assertions confirm two speakers and turns on both sides of 900 s.
    const auto expected = SpeakerKeyRemapper::normalize(raw);
    ASSERT_EQ(expected.speakerCount, 2);
    ASSERT_LT(expected.segments.front().startSeconds, 900);
    ASSERT_GT(expected.segments.back().endSeconds, 900);

    // The streaming diarizer on the same FLAC must match this exactly.
    const auto result = SpeakerDiarizer(folder / "models", "ref").diarize(audio, {});
    EXPECT_EQ(result.segments, expected.segments);
    EXPECT_EQ(result.speakerCount, expected.speakerCount);
}

TEST(SpeakerDiarizerTests, LabelsTwoTimbresEndToEnd) {
    test::TempDirectory folder;
    test::DiarizerReferenceModels models(folder / "models");
    const auto conversation = test::generateConversation({test::Timbre::buzz120Hz, test::Timbre::bandNoise2to4kHz}, 60, 7);

    auto store = std::make_shared<RecordingStore>(folder / "Recordings");
    const std::string id = "20250102-030405-1A2B3C4D";
    const auto at = host::Date::fromSecondsSince1970(1'700'000'000);
    // The record is set as transcribed, with a transcript artifact named transcript.json that the
    // service reads.
    store->create(id, RecordingStatus::transcribed, RecordingStorageLocation::local, at);
    store->update(id, at, [](Recording& r) { r.artifacts.transcript = RecordingTranscriptArtifacts{"transcript.json", {}}; });
    // The audio lies at the artifact path that the channel's audioPath names below.
    writeFloatWAV(store->artifactURL(id, "speaker.wav"), conversation.samples);

    SpeakerDiarizer diarizer(folder / "models", "ref");
    const auto direct = diarizer.diarize(store->artifactURL(id, "speaker.wav"), {});
    EXPECT_EQ(direct.speakerCount, 2);
    std::set<std::string> keys;
    for (const auto& s : direct.segments) keys.insert(s.speakerKey);
    EXPECT_EQ(keys, (std::set<std::string>{"1", "2"}));

    TranscriptDocument document;
    document.sessionID = id;
    document.channels["speaker"].audioPath = "speaker.wav";
    for (std::size_t i = 0; i < conversation.reference.size(); ++i) {
        const auto& turn = conversation.reference[i];
        TranscriptSegment s;
        s.id = "t" + std::to_string(i);
        s.channelID = "speaker";
        // Each segment is trimmed 0.3 s inside its reference turn, so the overlap vote sees one
        // speaker.
        s.startTime = turn.start + 0.3;
        s.endTime = turn.end - 0.3;
        s.text = "text";
        document.segments.push_back(s);
    }
    test::writeFile(store->artifactURL(id, "transcript.json"), KestovyJSON::makeEncoder(true).encode(document));

    const auto result = RecordingDiarizationService(store, folder / "models", "ref").diarizeSession(id, {false}, {});
    // Segments of one reference speaker share one label, and the two labels differ.
    std::map<std::string, std::set<std::string>> labels;
    for (std::size_t i = 0; i < result.segments.size(); ++i) {
        // Segment i is matched to reference turn i. A missing ID becomes "none", which breaks the
        // single-label sets checked below.
        labels[conversation.reference[i].speaker].insert(result.segments[i].speakerID.value_or("none"));
    }
    ASSERT_EQ(labels.size(), 2u);
    const auto& first = labels[conversation.reference[0].speaker];
    // The first reference speaker talks first, so that speaker gets number 1.
    EXPECT_EQ(first, std::set<std::string>{"spk:speaker:1"});
    for (const auto& [speaker, set] : labels) {
        if (speaker != conversation.reference[0].speaker) {
            EXPECT_EQ(set, std::set<std::string>{"spk:speaker:2"});
        }
    }
}

TEST(SpeakerDiarizerTests, DefaultDiarizerWithoutModelsFailsEveryChannel) {
    test::TempDirectory folder;
    auto store = std::make_shared<RecordingStore>(folder / "Recordings");
    const std::string id = "20250102-030405-1A2B3C4D";
    const auto at = host::Date::fromSecondsSince1970(1'700'000'000);
    store->create(id, RecordingStatus::transcribed, RecordingStorageLocation::local, at);
    store->update(id, at, [](Recording& r) { r.artifacts.transcript = RecordingTranscriptArtifacts{"transcript.json", {}}; });
    test::writePCM16WAV(store->artifactURL(id, "speaker.wav"), 16000, 1, test::sineInt16(16000, 1, 16000));
    TranscriptDocument document;
    document.sessionID = id;
    document.channels["speaker"].audioPath = "speaker.wav";
    test::writeFile(store->artifactURL(id, "transcript.json"), KestovyJSON::makeEncoder(true).encode(document));
    // The file is snapshotted to show that a failed run leaves it byte for byte unchanged.
    const auto before = test::readFile(store->artifactURL(id, "transcript.json"));

    const auto models = folder / "models";
    // Only one bundle folder exists, so the first failure is the model check.
    std::filesystem::create_directories(models / "pyannote_segmentation.mlmodelc");
    auto failure = [&] {
        try {
            RecordingDiarizationService(store, models, "v").diarizeSession(id, {false}, {});
        } catch (const RecordingDiarizationError& error) {
            return std::string(error.what());
        }
        ADD_FAILURE() << "no failure";
        return std::string();
    };
    // The service wraps each channel's diarizer message in its own prefix, which names the
    // recording ID and then the channel.
    const std::string prefix = "話者分離にすべてのチャンネルで失敗しました（録音 " + id + "）: speaker: ";
    EXPECT_EQ(failure(), prefix + "Speaker diarization models are not installed at " + models.string() + ".");
    // With both folders present, the failure moves on to model loading.
    std::filesystem::create_directories(models / "wespeaker_v2.mlmodelc");
    EXPECT_EQ(failure().rfind(prefix + "Failed to load speaker diarization models: ", 0), 0u);
    EXPECT_EQ(test::readFile(store->artifactURL(id, "transcript.json")), before);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy
