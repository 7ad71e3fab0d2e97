/*
 * Checks how the channel selector decides whether to transcribe the microphone, the system-audio
 * ("PC音声") channel, or both, and the Japanese notes it writes to explain a skipped channel.
 * Decisions come from stored level summaries, from plain RMS and peak values when the audio path
 * cannot be read, or from activity measured in real files. Helper functions build channels with
 * unreadable default paths, and 16 kHz tone files made of timed runs.
 */
#include "KestovyRecordingTranscribe/TranscriptionChannelSelector.hpp"

#include "KestovyAudioIO/Float32CAFFileWriter.hpp"
#include "KestovyCore/RecordingMicCleanProcessing.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

namespace kestovy {
namespace {
namespace KESTOVY_UNITY_ID {

using Reason = MicrophoneSpeechDecisionReason;
// One default policy is shared by every test, so all expectations follow its default thresholds.
const TranscriptionChannelSelectionPolicy policy{};

RecordingAudioLevelSummary summary(double rms, double peak, double activeSeconds, double activeRMS = 0) {
    RecordingAudioLevelSummary s;
    s.overallRMS = rms;
    s.peak = peak;
    s.activeDurationSeconds = activeSeconds;
    // activeRMS defaults to 0, so only callers that pass it get a nonzero active level.
    s.activeRMS = activeRMS;
    return s;
}

// The default path does not exist, which forces decisions to rely on the stored or plain levels.
TranscriptionAudioChannel channel(std::string id, std::filesystem::path url = "/nonexistent/audio.caf") {
    TranscriptionAudioChannel c;
    c.id = std::move(id);
    c.audioURL = std::move(url);
    return c;
}

// 16 kHz mono: each (seconds, amplitude) run is a 440 Hz tone of that amplitude.
std::filesystem::path writeRuns(const std::filesystem::path& url, const std::vector<std::pair<double, double>>& runs,
                                double scale = 1.0) {
    Float32CAFFileWriter writer(url, 16000, 1);
    std::vector<float> samples;
    for (const auto& [seconds, amplitude] : runs) {
        for (int i = 0; i < static_cast<int>(seconds * 16000); ++i) {
            // t counts from the start of the whole file rather than from each run, so the phase
            // stays continuous across runs.
            const double t = static_cast<double>(samples.size()) / 16000;
            // scale multiplies every run; 0.5 makes a half-level copy of the same speech, standing
            // for bleed into the microphone.
            samples.push_back(static_cast<float>(scale * amplitude * std::sin(2 * std::numbers::pi * 440 * t)));
        }
    }
    const float* views[] = {samples.data()};
    writer.append(views, static_cast<std::int64_t>(samples.size()));
    writer.finish();
    return url;
}

TEST(TranscriptionChannelSelectorTests, StoredSummariesSettleClearCases) {
    TranscriptionAudioChannel mic = channel("mic");
    TranscriptionAudioChannel speaker = channel("speaker");
    mic.levelSummary = summary(0.05, 0.3, 5);
    // Speaker overall RMS 0.011 with only 0.2 s of activity is expected to count as nearly silent,
    // so the microphone is kept.
    speaker.levelSummary = summary(0.011, 0.035, 0.2, 0.02);
    auto decision = TranscriptionChannelSelector::microphoneSpeechDecision(mic, speaker, {}, policy);
    EXPECT_EQ(decision.reason, Reason::speakerNearlySilent);
    EXPECT_TRUE(decision.keepsMicrophone);
    EXPECT_EQ(TranscriptionChannelSelector::skipSpeakerNote(mic, speaker, decision),
              "文字起こし対象: マイクのみ。PC音声は無音に近いため除外しました（mic RMS 0.0500, speaker RMS 0.0110）。");

    // 0.29 s of microphone activity is reported in the note as 0.3 s, rounded to one decimal, and
    // is too little to keep the microphone.
    mic.levelSummary = summary(0.009, 0.02, 0.29);
    speaker.levelSummary = summary(0.05, 0.4, 10);
    decision = TranscriptionChannelSelector::microphoneSpeechDecision(mic, speaker, {}, policy);
    EXPECT_FALSE(decision.keepsMicrophone);
    EXPECT_EQ(decision.reason, Reason::microphoneLacksIndependentSpeech);
    EXPECT_EQ(TranscriptionChannelSelector::skipMicrophoneNote(mic, speaker, decision, {}),
              "文字起こし対象: PC音声のみ。マイク側は独立した発話が少ないため除外しました、独立発話 0.3 秒（mic RMS "
              "0.0090, speaker RMS 0.0500）。");
}

TEST(TranscriptionChannelSelectorTests, LevelFallbackWhenAudioCannotBeRead) {
    struct Case {
        std::optional<double> micRMS;
        std::optional<double> speakerRMS;
        std::optional<double> speakerPeak;
        bool copiedFromRaw;
        Reason reason;
    };
    const Case cases[] = {
        {0.015, 0.06, std::nullopt, false, Reason::microphoneLacksIndependentSpeech},
        {0.02, 0.06, std::nullopt, false, Reason::microphoneLevelSufficient},
        {0.05, 0.005, std::nullopt, false, Reason::speakerNearlySilent},
        {0.05, 0.005, 0.1, false, Reason::microphoneLevelSufficient},  // a loud peak: not silent
        {std::nullopt, 0.06, std::nullopt, false, Reason::levelsUnavailable},
        {0.05, 0.06, std::nullopt, true, Reason::microphoneLacksIndependentSpeech},
    };
    for (const Case& c : cases) {
        TranscriptionAudioChannel mic = channel("mic");
        TranscriptionAudioChannel speaker = channel("speaker");
        mic.rms = c.micRMS;
        speaker.rms = c.speakerRMS;
        speaker.peak = c.speakerPeak;
        Recording recording;
        // A diagnostics note containing this phrase marks the cleaned microphone as a raw copy, so
        // even a 0.05 microphone is dropped.
        if (c.copiedFromRaw) recording.captureDiagnostics.notes = {"x Mic-clean WAV copied from raw microphone y"};
        const auto decision = TranscriptionChannelSelector::microphoneSpeechDecision(mic, speaker, recording, policy);
        EXPECT_EQ(decision.reason, c.reason) << c.micRMS.value_or(-1) << " " << c.speakerRMS.value_or(-1);
        // No audio is read in these cases, so no independent-speech duration is reported.
        EXPECT_FALSE(decision.independentSpeechSeconds);
    }
    TranscriptionAudioChannel mic = channel("mic");
    // A NaN RMS, and a speaker with no RMS at all, both print as "-" in the note.
    mic.rms = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(TranscriptionChannelSelector::skipSpeakerNote(mic, channel("speaker"), {}),
              "文字起こし対象: マイクのみ。PC音声は無音に近いため除外しました（mic RMS -, speaker RMS -）。");
}

TEST(TranscriptionChannelSelectorTests, ActivityProfilesTellBleedFromOwnSpeech) {
    test::TempDirectory temp;
    // Runs are {seconds, amplitude}: four speech bursts separated by silences, 7 s in all.
    const std::vector<std::pair<double, double>> speech = {{1, 0.3}, {0.6, 0}, {1, 0.1}, {0.6, 0}, {1.4, 0.2},
                                                           {0.6, 0}, {1, 0.25}, {0.8, 0}};
    TranscriptionAudioChannel speaker = channel("speaker", writeRuns(temp / "speaker.caf", speech));
    TranscriptionAudioChannel bleed = channel("mic", writeRuns(temp / "bleed.caf", speech, 0.5));
    auto decision = TranscriptionChannelSelector::microphoneSpeechDecision(bleed, speaker, {}, policy);
    // The half-level copy follows the speaker exactly, so the note reports 0.0 s of independent
    // speech, 100% overlap and similarity 1.00.
    EXPECT_EQ(decision.reason, Reason::mirroredSpeakerBleed);
    EXPECT_FALSE(decision.keepsMicrophone);
    const std::string note = TranscriptionChannelSelector::skipMicrophoneNote(bleed, speaker, decision, {});
    EXPECT_NE(note.find("マイク側はPC音声の回り込みと判定したため除外しました、独立発話 0.0 秒、重なり 100%、類似度 1.00"),
              std::string::npos)
        << note;

    // The user talks while the system audio is silent.
    const std::vector<std::pair<double, double>> own = {{1, 0}, {0.6, 0.2}, {1, 0}, {0.6, 0.15}, {4.8, 0}};
    TranscriptionAudioChannel talker = channel("mic", writeRuns(temp / "own.caf", own));
    decision = TranscriptionChannelSelector::microphoneSpeechDecision(talker, speaker, {}, policy);
    EXPECT_EQ(decision.reason, Reason::microphoneHasIndependentSpeech);
    EXPECT_TRUE(decision.keepsMicrophone);
    EXPECT_GE(*decision.independentSpeechSeconds, 1.0);

    Recording copied;
    copied.artifacts.micCleanProcessing = RecordingMicCleanProcessingMetadata{};
    // A completed mic-clean run with the pass-through backend also counts as copied from raw, and
    // adds the parenthetical to the note.
    copied.artifacts.micCleanProcessing->status = RecordingMicCleanProcessingStatus::completed;
    copied.artifacts.micCleanProcessing->backend = MicCleanProcessingBackend::passThrough;
    EXPECT_TRUE(TranscriptionChannelSelector::micCleanWasCopiedFromRaw(copied));
    EXPECT_NE(TranscriptionChannelSelector::skipMicrophoneNote(bleed, speaker, decision, copied)
                  .find("除外しました（エコー補正マイクは未加工マイク相当）"),
              std::string::npos);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy
