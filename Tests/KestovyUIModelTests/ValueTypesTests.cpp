/*
 * Checks the small value types behind the UI model. These include recording sources and what each
 * one needs, speech engine availability, operation kinds, the menu bar state, the resting waveform
 * and permission-blocked messages. Each test is table driven, pairing an enum value with its raw
 * identifier, title, symbol name or message, so a new enumerator needs a new row here. Nothing
 * here touches a store or a window; the only dependency is FakeSpeechEngine.
 */
#include "KestovyUI/Model/AppPermissionMessages.hpp"
#include "KestovyUI/Model/LiveWaveformSnapshot.hpp"
#include "KestovyUI/Model/MenuBarStatus.hpp"
#include "KestovyUI/Model/RecordingOperationStatus.hpp"
#include "KestovyUI/Model/RecordingSource.hpp"
#include "KestovyUI/Model/SpeechTranscriptionAvailability.hpp"

#include "Host/Speech/FakeSpeechEngine.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestovy {
namespace {
namespace KESTOVY_UNITY_ID {

// allRecordingSources lists exactly these three sources in this order, and each identifier parses
// back to its source.
TEST(RecordingSourceTest, IdentifiersRoundTripAndNothingElseParses) {
    const auto sources = allRecordingSources();
    const std::vector<RecordingSource> all(sources.begin(), sources.end());
    EXPECT_EQ(all, (std::vector{RecordingSource::microphone, RecordingSource::systemAudioOnly,
                                RecordingSource::systemAudio}));
    for (const auto source : all) {
        EXPECT_EQ(recordingSourceFromRawValue(id(source)), source);
    }
    // Near misses do not parse: the status name with a space, a different case, a joined spelling,
    // an empty string or an unknown word.
    for (const std::string bad : {"system audio", "both", "", "Microphone", "systemaudio"}) {
        EXPECT_EQ(recordingSourceFromRawValue(bad), std::nullopt) << bad;
    }
}

TEST(RecordingSourceTest, TextsAndRequirementsPerSource) {
    struct Case {
        RecordingSource source;
        const char* title;
        const char* statusName;
        AppPermissionRequirements requirements;
        bool systemAudio;
    };
    // Requirements are three positional flags: the microphone source drops the third,
    // system-audio-only drops the first, and the mixed source needs all three. Both system-audio
    // sources use system capture.
    const Case cases[] = {
        {RecordingSource::microphone, "マイク", "microphone", {true, true, false}, false},
        {RecordingSource::systemAudioOnly, "PC音声", "system audio", {false, true, true}, true},
        {RecordingSource::systemAudio, "PC音声 + マイク", "system audio + microphone", {true, true, true}, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(title(c.source), c.title);
        EXPECT_EQ(statusName(c.source), c.statusName);
        EXPECT_EQ(permissionRequirements(c.source), c.requirements) << c.statusName;
        EXPECT_EQ(usesSystemAudioCapture(c.source), c.systemAudio);
    }
}

TEST(SpeechTranscriptionAvailabilityTest, FollowsTheEngineAndComparesBothFields) {
    host::FakeSpeechEngine available;  // English only
    SpeechTranscriptionAvailability englishOnly = SpeechTranscriptionAvailability::supported();
    englishOnly.transcribableLocaleIdentifiers = std::vector<std::string>{"en-US"};
    // An available engine yields the supported value, with the engine's transcribable locales
    // filled in.
    EXPECT_EQ(SpeechTranscriptionAvailability::current(available), englishOnly);
    host::FakeSpeechEngine missing;
    missing.available = false;
    const auto unavailable = SpeechTranscriptionAvailability::current(missing);
    // An unavailable engine yields the requiresSpeechEngine value, which carries a message. The
    // last check shows that equality looks past isSupported at the other fields.
    EXPECT_EQ(unavailable, SpeechTranscriptionAvailability::requiresSpeechEngine());
    EXPECT_FALSE(unavailable.isSupported);
    EXPECT_EQ(unavailable.unavailableMessage, "文字起こしには音声認識エンジンが必要です");
    EXPECT_NE(unavailable, (SpeechTranscriptionAvailability{false, std::nullopt, std::nullopt}));
}

TEST(RecordingOperationKindTest, RawValuesTitlesAndSymbols) {
    struct Case {
        RecordingOperationKind kind;
        const char* raw;
        const char* title;
        const char* image;
    };
    // Raw values equal the enumerator names and round-trip through enumFromRawValue; each kind
    // also has its own title and symbol.
    const Case cases[] = {
        {RecordingOperationKind::saving, "saving", "保存中", "externaldrive"},
        {RecordingOperationKind::transcribing, "transcribing", "文字起こし中", "text.bubble"},
        {RecordingOperationKind::summarizing, "summarizing", "要約中", "text.badge.checkmark"},
        {RecordingOperationKind::proofreading, "proofreading", "AI校正中", "wand.and.sparkles"},
        {RecordingOperationKind::diarizing, "diarizing", "話者分離中", "person.2.wave.2"},
        {RecordingOperationKind::exporting, "exporting", "書き出し中", "square.and.arrow.up"},
        {RecordingOperationKind::preparingPlaybackMix, "preparingPlaybackMix", "全体音声を準備中", "waveform"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(enumRawValue(c.kind), c.raw);
        EXPECT_EQ(enumFromRawValue<RecordingOperationKind>(c.raw), c.kind);
        EXPECT_EQ(title(c.kind), c.title);
        EXPECT_EQ(systemImage(c.kind), c.image);
    }
}

TEST(RecordingOperationStatusTest, StartTimeTakesPartInEquality) {
    // Two statuses that differ only in startedAt, 10 against 11, compare unequal.
    const RecordingOperationStatus a{"s", RecordingOperationKind::saving, "d", 0.5, "1/5", host::Date{10}};
    auto b = a;
    EXPECT_EQ(a, b);
    b.startedAt = host::Date{11};
    EXPECT_NE(a, b);
}

TEST(MenuBarStatusTest, ResolutionOrderAndCaseTexts) {
    struct Case {
        bool attention, starting, recording, stopping;
        MenuBarStatus expected;
    };
    // The rows show the precedence: stopping gives saving over both recording and starting.
    // Starting beats attention, recording beats attention, and attention shows only when nothing
    // else is set.
    const Case cases[] = {
        {false, false, false, false, MenuBarStatus::idle},
        {true, false, false, false, MenuBarStatus::attention},
        {true, false, true, false, MenuBarStatus::recording},
        {false, false, true, true, MenuBarStatus::saving},
        {false, true, false, true, MenuBarStatus::saving},
        {true, true, false, false, MenuBarStatus::starting},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resolveMenuBarStatus(c.attention, c.starting, c.recording, c.stopping), c.expected);
    }
    struct Texts {
        MenuBarStatus status;
        const char* image;
        const char* label;
    };
    const Texts texts[] = {
        {MenuBarStatus::idle, "waveform.circle", "Kestovy 待機中"},
        {MenuBarStatus::starting, "dot.radiowaves.left.and.right", "Kestovy 録音準備中"},
        {MenuBarStatus::recording, "record.circle.fill", "Kestovy 録音中"},
        {MenuBarStatus::saving, "hourglass", "Kestovy 保存中"},
        {MenuBarStatus::attention, "exclamationmark.triangle.fill", "Kestovy 確認が必要"},
    };
    for (const auto& t : texts) {
        EXPECT_EQ(systemImage(t.status), t.image);
        EXPECT_EQ(accessibilityLabel(t.status), t.label);
        // Only the recording status shows the recording indicator.
        EXPECT_EQ(showsRecordingIndicator(t.status), t.status == MenuBarStatus::recording);
    }
}

TEST(LiveWaveformSnapshotTest, RestingAndTolerance) {
    // The resting snapshot is flat at 0.04 in every slot, with no peak.
    const auto resting = LiveWaveformSnapshot::resting();
    for (const float value : resting.values) {
        EXPECT_FLOAT_EQ(value, 0.04F);
    }
    EXPECT_EQ(resting.peak, 0.0F);
    auto near = resting;
    // matches allows each value to differ by up to the tolerance. With a tolerance of 0.004, a
    // value 0.003 off still matches, 0.005 off does not, and a peak 0.005 off fails too.
    near.values[7] += 0.003F;
    EXPECT_TRUE(near.matches(resting, 0.004F));
    near.values[7] = resting.values[7] + 0.005F;
    EXPECT_FALSE(near.matches(resting, 0.004F));
    auto peaked = resting;
    peaked.peak = 0.005F;
    EXPECT_FALSE(peaked.matches(resting, 0.004F));
}

TEST(PermissionBlockedMessageTest, FirstApplicableReasonPerSource) {
    using Mic = MicrophonePermissionStatus;
    using Sys = SystemAudioCapturePermissionStatus;
    // Speech permission is fixed at authorized, so only the microphone and system audio statuses
    // decide the message.
    const auto snapshot = [](Mic mic, Sys sys) {
        return AppPermissionSnapshot{mic, SpeechRecognitionPermissionStatus::authorized, sys};
    };
    struct Case {
        RecordingSource source;
        AppPermissionSnapshot snapshot;
        const char* expected;
    };
    // The rows show the order of checks. For the mixed source, a missing usage description beats a
    // denied microphone, and an undetermined microphone is reported before denied system audio.
    // System-audio-only ignores the microphone. A microphone source with a granted microphone
    // falls through to the general message.
    const Case cases[] = {
        {RecordingSource::systemAudio, snapshot(Mic::denied, Sys::missingUsageDescriptionKey),
         "Info.plistにPC音声録音の説明がありません"},
        {RecordingSource::systemAudioOnly, snapshot(Mic::denied, Sys::unsupported),
         "PC音声録音にはサウンドサーバーの出力モニターが必要です"},
        {RecordingSource::microphone, snapshot(Mic::denied, Sys::unsupported), "マイク録音にはマイク権限が必要です"},
        {RecordingSource::systemAudio, snapshot(Mic::undetermined, Sys::denied), "マイク録音にはマイク権限が必要です"},
        {RecordingSource::systemAudioOnly, snapshot(Mic::denied, Sys::denied), "PC音声録音にはPC音声の権限が必要です"},
        {RecordingSource::systemAudio, snapshot(Mic::granted, Sys::undetermined),
         "PC音声録音にはPC音声の権限が必要です"},
        {RecordingSource::microphone, snapshot(Mic::granted, Sys::denied), "録音と文字起こしには権限が必要です"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(permissionBlockedMessage(c.source, c.snapshot), c.expected) << c.expected;
    }
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy
