/*
 * Checks the rules that turn an app permission snapshot (microphone, speech recognition and system
 * audio capture statuses plus an optional sound-system problem) into decisions to block, to ask
 * in-app or to open a settings pane, counting only the permissions a caller requires. It also
 * checks the snapshot's JSON form and DefaultAppPermissionProvider, which reads fake providers
 * without prompting, requests only undetermined required permissions, withholds the microphone
 * request while the sound system is unavailable and routes settings opening through an optional
 * callback. The last test covers the system providers: a microphone check with a reused status, a
 * speech provider that authorizes, and audio capture readiness read from a bundle key.
 */
#include "KestovyPlatform/AppPermissionProvider.hpp"

#include "Host/Bundle/Bundle.hpp"
#include "KestovyCore/JSON.hpp"
#include "KestovyCore/JSONError.hpp"
#include "Support/FakePermissionProviders.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace {
namespace KESTOVY_UNITY_ID {

using namespace kestovy;
using kestovy::test::FakeMicrophonePermissionProvider;
using kestovy::test::FakeSpeechRecognitionPermissionProvider;
using kestovy::test::FakeSystemAudioCaptureReadinessProvider;

using Mic = MicrophonePermissionStatus;
using Speech = SpeechRecognitionPermissionStatus;
using System = SystemAudioCapturePermissionStatus;

// Requirement flags are in the order microphone, speech recognition, system audio capture, which
// the cases below rely on.
constexpr AppPermissionRequirements all = AppPermissionRequirements::all();
constexpr AppPermissionRequirements noMicrophone{false, true, true};
constexpr AppPermissionRequirements microphoneOnly{true, false, false};
// A sound-system problem message; a snapshot carrying such text is treated as having no sound
// system.
const std::string noSoundLibrary = "libpulse could not be loaded: /x/libpulse.so.0 is cut short";

// One row of the rule table: a snapshot and its requirements, with the expected answer of each of
// the three rules and the expected settings pane.
struct RuleCase {
    const char* name;
    AppPermissionSnapshot snapshot;
    AppPermissionRequirements requirements;
    bool blocking;
    bool canRequest;
    bool openSettings;
    PermissionSettingsPane pane;
};

TEST(AppPermissionSnapshot, RulesAndSettingsPaneFollowTheRequiredPermissionsOnly) {
    // An undetermined required permission can be asked for in-app but still blocks; a missing
    // usage description or unsupported capture blocks with no remedy; the pane goes to the first
    // denied or restricted required permission in the order microphone, speech, screen capture,
    // and falls back to the general privacy pane when none applies.
    const RuleCase cases[] = {
        {"allClearButSystemAudioUnverified", {Mic::granted, Speech::authorized, System::undetermined}, all, true,
         true, false, PermissionSettingsPane::privacy},
        {"allClear", {Mic::granted, Speech::authorized, System::ready}, all, false, false, false,
         PermissionSettingsPane::privacy},
        {"missingUsageDescription", {Mic::granted, Speech::authorized, System::missingUsageDescriptionKey}, all,
         true, false, false, PermissionSettingsPane::privacy},
        {"unsupported", {Mic::granted, Speech::authorized, System::unsupported}, all, true, false, false,
         PermissionSettingsPane::privacy},
        {"speechRestricted", {Mic::granted, Speech::restricted, System::ready}, all, true, false, true,
         PermissionSettingsPane::speechRecognition},
        {"deniedMicrophoneWinsOverSpeech", {Mic::denied, Speech::restricted, System::ready}, all, true, false, true,
         PermissionSettingsPane::microphone},
        {"systemAudioDenied", {Mic::granted, Speech::authorized, System::denied}, all, true, false, true,
         PermissionSettingsPane::screenCapture},
        {"deniedMicrophoneNotRequired", {Mic::denied, Speech::authorized, System::ready}, noMicrophone, false, false,
         false, PermissionSettingsPane::privacy},
        {"linkSkipsUnrequiredMicrophone", {Mic::denied, Speech::denied, System::ready}, noMicrophone, true, false,
         true, PermissionSettingsPane::speechRecognition},
        {"undeterminedMicrophoneOnly", {Mic::undetermined, Speech::denied, System::denied}, microphoneOnly, true,
         true, false, PermissionSettingsPane::privacy},
        // Without a sound system no capture permission can be asked for or lifted in a
        // settings pane; a required capture is blocked whatever its state says.
        {"noSoundSystem", {Mic::denied, Speech::authorized, System::ready, noSoundLibrary}, all, true, false, false,
         PermissionSettingsPane::privacy},
        {"noSoundSystemWithCapturesUndetermined",
         {Mic::undetermined, Speech::authorized, System::undetermined, noSoundLibrary}, all, true, false, false,
         PermissionSettingsPane::privacy},
        {"noSoundSystemSpeechStillCounts", {Mic::denied, Speech::undetermined, System::denied, noSoundLibrary}, all,
         true, true, false, PermissionSettingsPane::privacy},
        {"noSoundSystemNoCaptureRequired", {Mic::denied, Speech::authorized, System::denied, noSoundLibrary},
         {false, true, false}, false, false, false, PermissionSettingsPane::privacy},
    };
    for (const RuleCase& c : cases) {
        // SCOPED_TRACE adds the case name to any failure in this loop body.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.snapshot.hasBlockingIssue(c.requirements), c.blocking);
        EXPECT_EQ(c.snapshot.canRequestInApp(c.requirements), c.canRequest);
        EXPECT_EQ(c.snapshot.shouldOpenSystemSettings(c.requirements), c.openSettings);
        EXPECT_EQ(SystemPermissionSettingsOpener::settingsPane(c.snapshot, c.requirements), c.pane);
    }
    // Each pane maps to its settings anchor string; the general pane's anchor is the bare prefix
    // shared by the others.
    EXPECT_EQ(SystemPermissionSettingsOpener::anchor(PermissionSettingsPane::microphone), "Privacy_Microphone");
    EXPECT_EQ(SystemPermissionSettingsOpener::anchor(PermissionSettingsPane::speechRecognition),
              "Privacy_SpeechRecognition");
    EXPECT_EQ(SystemPermissionSettingsOpener::anchor(PermissionSettingsPane::screenCapture), "Privacy_ScreenCapture");
    EXPECT_EQ(SystemPermissionSettingsOpener::anchor(PermissionSettingsPane::privacy), "Privacy");
}

TEST(AppPermissionSnapshot, CodesAsCaseNamesAndRejectsUnknownOrMissingStatuses) {
    const AppPermissionSnapshot clear{Mic::granted, Speech::authorized, System::ready};
    // Encodes as an object keyed by field name, with each status's case name as its string value.
    const JSON encoded = toJSON(clear);
    EXPECT_EQ(encoded, parseJSON(R"({"microphone":"granted","speechRecognition":"authorized","systemAudioCapture":"ready"})"));
    EXPECT_EQ(fromJSON<AppPermissionSnapshot>(encoded), clear);

    const AppPermissionSnapshot odd{Mic::denied, Speech::restricted, System::missingUsageDescriptionKey};
    EXPECT_EQ(fromJSON<AppPermissionSnapshot>(toJSON(odd)), odd);

    // Case names must match exactly, so a capitalised value throws, and so does a missing field.
    EXPECT_THROW(fromJSON<AppPermissionSnapshot>(parseJSON(
                     R"({"microphone":"Granted","speechRecognition":"authorized","systemAudioCapture":"ready"})")),
                 JSONDecodingError);
    EXPECT_THROW(fromJSON<AppPermissionSnapshot>(parseJSON(R"({"microphone":"granted","speechRecognition":"authorized"})")),
                 JSONDecodingError);
}

// Keeps the fakes so tests can read their request counts, and records each pane the provider asks
// to open.
struct ProviderFixture {
    std::shared_ptr<FakeMicrophonePermissionProvider> microphone;
    std::shared_ptr<FakeSpeechRecognitionPermissionProvider> speech;
    std::vector<PermissionSettingsPane> opened;
    // Declared after the fakes and the vector, so those are built first; the opener lambda
    // captures this and appends to opened.
    DefaultAppPermissionProvider provider;

    // Each fake takes its current status and the answer it gives when requested; system audio
    // readiness defaults to ready.
    ProviderFixture(Mic micNow, Mic micAnswer, Speech speechNow, Speech speechAnswer,
                    SystemAudioCaptureReadiness readiness = SystemAudioCaptureReadiness::ready)
        : microphone(std::make_shared<FakeMicrophonePermissionProvider>(micNow, micAnswer)),
          speech(std::make_shared<FakeSpeechRecognitionPermissionProvider>(speechNow, speechAnswer)),
          provider(microphone, speech, std::make_shared<FakeSystemAudioCaptureReadinessProvider>(readiness),
                   [this](PermissionSettingsPane pane) { opened.push_back(pane); }) {}
};

TEST(DefaultAppPermissionProvider, SnapshotReadsWithoutPromptingAndAppliesTheSystemAudioRule) {
    ProviderFixture fixture(Mic::undetermined, Mic::granted, Speech::undetermined, Speech::authorized);
    // With readiness ready, snapshot(false) reports system audio as undetermined and
    // snapshot(true) reports it denied; neither call makes a request.
    EXPECT_EQ(fixture.provider.snapshot(false), (AppPermissionSnapshot{Mic::undetermined, Speech::undetermined,
                                                                       System::undetermined}));
    EXPECT_EQ(fixture.provider.snapshot(true).systemAudioCapture, System::denied);
    EXPECT_EQ(fixture.microphone->requestCount() + fixture.speech->requestCount(), 0);

    ProviderFixture noDescription(Mic::granted, Mic::granted, Speech::authorized, Speech::authorized,
                                  SystemAudioCaptureReadiness::missingUsageDescriptionKey);
    EXPECT_EQ(noDescription.provider.snapshot(false).systemAudioCapture, System::missingUsageDescriptionKey);
    // The caller's refusal outranks the missing description.
    EXPECT_EQ(noDescription.provider.snapshot(true).systemAudioCapture, System::denied);
}

TEST(DefaultAppPermissionProvider, RequestsOnlyRequiredUndeterminedPermissions) {
    // Both are undetermined, so each is requested once and the snapshot carries the fakes'
    // answers, granted and denied.
    ProviderFixture both(Mic::undetermined, Mic::granted, Speech::undetermined, Speech::denied);
    EXPECT_EQ(both.provider.requestPermissions(false),
              (AppPermissionSnapshot{Mic::granted, Speech::denied, System::undetermined}));
    EXPECT_EQ(both.microphone->requestCount(), 1);
    EXPECT_EQ(both.speech->requestCount(), 1);

    // An already denied microphone is not asked again and keeps its denied status.
    ProviderFixture alreadyDenied(Mic::denied, Mic::granted, Speech::authorized, Speech::authorized);
    EXPECT_EQ(alreadyDenied.provider.requestPermissions(false).microphone, Mic::denied);
    EXPECT_EQ(alreadyDenied.microphone->requestCount(), 0);

    ProviderFixture notRequired(Mic::undetermined, Mic::granted, Speech::undetermined, Speech::authorized);
    // The requirements leave out the microphone, so it stays undetermined and unasked while speech
    // is requested and authorized.
    const AppPermissionSnapshot result = notRequired.provider.requestPermissions(false, {false, true, false});
    EXPECT_EQ(result.microphone, Mic::undetermined);
    EXPECT_EQ(result.speechRecognition, Speech::authorized);
    EXPECT_EQ(notRequired.microphone->requestCount(), 0);
}

// The sound system's state comes with every snapshot; while it is unavailable the
// microphone is not asked for, as no answer could let a capture run.
TEST(DefaultAppPermissionProvider, CarriesTheSoundSystemsStateAndAsksNoCapturePermissionWithoutIt) {
    const auto microphone = std::make_shared<FakeMicrophonePermissionProvider>(Mic::undetermined, Mic::granted);
    const auto speech =
        std::make_shared<FakeSpeechRecognitionPermissionProvider>(Speech::undetermined, Speech::authorized);
    // The problem is read through the callback on each call, so resetting it below changes later
    // snapshots without rebuilding the provider.
    std::optional<std::string> problem = noSoundLibrary;
    // The fourth argument is an empty settings opener, and the fifth reports the sound-system
    // problem.
    DefaultAppPermissionProvider provider(
        microphone, speech, std::make_shared<FakeSystemAudioCaptureReadinessProvider>(SystemAudioCaptureReadiness::ready),
        {}, [&] { return problem; });
    EXPECT_EQ(provider.snapshot(false).soundSystemUnavailable, noSoundLibrary);
    const AppPermissionSnapshot requested = provider.requestPermissions(false);
    EXPECT_EQ(requested.soundSystemUnavailable, noSoundLibrary);
    EXPECT_EQ(microphone->requestCount(), 0);
    // Speech is still requested, since it does not depend on the sound system.
    EXPECT_EQ(speech->requestCount(), 1);

    problem.reset();
    EXPECT_EQ(provider.snapshot(false).soundSystemUnavailable, std::nullopt);
    // Once the problem clears, the microphone is requested and the fake's granted answer comes
    // back.
    EXPECT_EQ(provider.requestPermissions(false).microphone, Mic::granted);
    EXPECT_EQ(microphone->requestCount(), 1);
}

TEST(DefaultAppPermissionProvider, OpensTheSettingsPaneOfTheSnapshot) {
    ProviderFixture fixture(Mic::granted, Mic::granted, Speech::authorized, Speech::authorized);
    // With all requirements the denied microphone picks the pane; without the microphone
    // requirement the restricted speech picks its pane instead.
    fixture.provider.openPermissionSettings({Mic::denied, Speech::restricted, System::ready});
    fixture.provider.openPermissionSettings({Mic::denied, Speech::restricted, System::ready}, noMicrophone);
    EXPECT_EQ(fixture.opened, (std::vector{PermissionSettingsPane::microphone, PermissionSettingsPane::speechRecognition}));

    // Without an opener nothing happens and nothing fails.
    DefaultAppPermissionProvider silent(fixture.microphone, fixture.speech,
                                        std::make_shared<FakeSystemAudioCaptureReadinessProvider>(
                                            SystemAudioCaptureReadiness::ready));
    silent.openPermissionSettings({Mic::denied, Speech::denied, System::denied});
}

TEST(SystemPermissionProviders, ReportWhatLinuxHas) {
    bool sourceExists = true;
    // Status is granted or denied purely from the callback's answer, and request() checks the same
    // way without any prompt.
    SystemMicrophonePermissionProvider microphone([&] { return sourceExists; });
    EXPECT_EQ(microphone.status(), Mic::granted);
    sourceExists = false;
    EXPECT_EQ(microphone.status(), Mic::denied);
    EXPECT_EQ(microphone.request(), Mic::denied);

    // An answer is reused for a while by status(), never by request().
    int asked = 0;
    // A controllable clock that starts at its epoch; the provider below reuses an answer for 1000
    // ms.
    std::chrono::steady_clock::time_point now{};
    SystemMicrophonePermissionProvider reusing(
        [&] {
            ++asked;
            return sourceExists;
        },
        std::chrono::milliseconds(1000), [&] { return now; });
    EXPECT_EQ(reusing.status(), Mic::denied);
    sourceExists = true;
    now += std::chrono::milliseconds(999);
    // At 999 ms the cached denied answer is still within the window, so the callback is not run
    // again.
    EXPECT_EQ(reusing.status(), Mic::denied);
    EXPECT_EQ(asked, 1);
    now += std::chrono::milliseconds(1);
    // At exactly 1000 ms the cached answer has expired, so the callback runs and the new granted
    // answer is read.
    EXPECT_EQ(reusing.status(), Mic::granted);
    sourceExists = false;
    // request() runs the callback for the third time and its answer refreshes the cache, so the
    // next status() reports denied without a fourth call.
    EXPECT_EQ(reusing.request(), Mic::denied);
    EXPECT_EQ(reusing.status(), Mic::denied);
    EXPECT_EQ(asked, 3);

    SystemSpeechRecognitionPermissionProvider speech;
    // On this platform speech recognition is reported authorized by both status and request.
    EXPECT_EQ(speech.status(), Speech::authorized);
    EXPECT_EQ(speech.request(), Speech::authorized);

    struct ReadinessCase {
        host::Bundle::Dictionary entries;
        SystemAudioCaptureReadiness expected;
    };
    // Any non-empty usage description, even whitespace only, counts as ready; an empty value or an
    // absent key counts as missing.
    const ReadinessCase cases[] = {
        {{{"NSAudioCaptureUsageDescription", "Records meetings."}}, SystemAudioCaptureReadiness::ready},
        {{{"NSAudioCaptureUsageDescription", "   "}}, SystemAudioCaptureReadiness::ready},
        {{{"NSAudioCaptureUsageDescription", ""}}, SystemAudioCaptureReadiness::missingUsageDescriptionKey},
        {{}, SystemAudioCaptureReadiness::missingUsageDescriptionKey},
    };
    for (const ReadinessCase& c : cases) {
        const host::Bundle bundle(c.entries);
        EXPECT_EQ(BundleSystemAudioCaptureReadinessProvider(bundle).readiness(), c.expected);
    }
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
