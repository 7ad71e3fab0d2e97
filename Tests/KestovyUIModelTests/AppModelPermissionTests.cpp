/*
 * Checks how AppModel asks for and reports the permissions a recording source needs. Requests run
 * on the workers, and only one runs at a time; after the prompts a system audio trial runs, but
 * only when that status is still undetermined. Its outcome is remembered as a verification flag in
 * the user defaults. The tests also cover a denial kept until the application becomes active, a
 * missing sound library that blames no permission, and how a kept verification turns a fresh
 * undetermined system audio status into ready.
 */
#include "AppModelFixture.hpp"

#include <gtest/gtest.h>

namespace kestovy {
namespace {
namespace KESTOVY_UNITY_ID {

using test::AppModelFixture;
using Mic = MicrophonePermissionStatus;
using Speech = SpeechRecognitionPermissionStatus;
using Sys = SystemAudioCapturePermissionStatus;

// What a request's completion handler received; `snapshot` stays empty until the handler has run.
struct RequestResult {
    std::optional<AppPermissionSnapshot> snapshot;
    bool opened = false;
};

TEST(AppModelPermissionTest, RequestAsksForEverythingThenTriesSystemAudio) {
    // One row per source: the statuses after the prompts, the trial's answer, whether an opener is
    // supplied, and the status message, opened flag, settings-open count and verification
    // expected.
    struct Case {
        const char* source;
        AppPermissionSnapshot afterPrompts;
        Sys trial;
        bool openerSupplied;
        const char* expectedStatus;
        bool expectedOpened;
        int expectedOpens;
        bool expectedVerified;
    };
    const AppPermissionSnapshot granted{Mic::granted, Speech::authorized, Sys::undetermined};
    const AppPermissionSnapshot micDenied{Mic::denied, Speech::authorized, Sys::undetermined};
    const AppPermissionSnapshot unsupported{Mic::granted, Speech::authorized, Sys::unsupported};
    const Case cases[] = {
        {"systemAudio", granted, Sys::ready, false, "Ready", false, 0, true},
        // A failed trial does not block a microphone recording.
        {"microphone", granted, Sys::denied, false, "Ready", false, 0, false},
        {"microphone", micDenied, Sys::ready, false, "マイク録音にはマイク権限が必要です", false, 1, true},
        {"microphone", micDenied, Sys::ready, true, "マイク録音にはマイク権限が必要です", true, 1, true},
        {"systemAudioOnly", granted, Sys::denied, true, "PC音声録音にはPC音声の権限が必要です", true, 1, false},
        // No monitor source: reported, and no settings to open for it.
        {"systemAudio", unsupported, Sys::ready, true, "PC音声録音にはサウンドサーバーの出力モニターが必要です", false, 0,
         false},
    };
    for (const auto& c : cases) {
        AppModelFixture fixture;
        fixture.defaults->setString("settings.defaultRecordingSource", c.source);
        // Everything starts undetermined, so the model's start-up sees no granted permission.
        fixture.permissions->current = {Mic::undetermined, Speech::undetermined, Sys::undetermined};
        fixture.permissions->afterRequest = c.afterPrompts;
        fixture.requester->answer = c.trial;
        fixture.openerSupplied = c.openerSupplied;
        const auto gate = fixture.gate();
        // The gate holds requestPermissions on its worker so the test can look at the model while
        // the request is still running.
        fixture.permissions->requestGate = gate;
        auto& model = fixture.make();
        std::vector<std::string> statuses;
        auto subscription = model.subscribe([&] {
            // Only changes are kept: a notification that leaves the message as it was adds
            // nothing.
            if (statuses.empty() || statuses.back() != model.statusMessage()) {
                statuses.push_back(model.statusMessage());
            }
        });

        RequestResult first;
        model.requestRequiredPermissions([&](const AppPermissionSnapshot& snapshot, bool opened) {
            first = {snapshot, opened};
        });
        // The checking message and busy state are set at once, before the worker answers.
        EXPECT_EQ(model.statusMessage(), "権限を確認しています");
        EXPECT_TRUE(model.isRequestingPermissions());
        EXPECT_FALSE(model.canStartRecording());
        // A second request while the first runs: the current snapshot and false, at once.
        RequestResult second;
        model.requestRequiredPermissions([&](const AppPermissionSnapshot& snapshot, bool opened) {
            second = {snapshot, opened};
        });
        EXPECT_EQ(second.snapshot, model.permissionSnapshot());
        EXPECT_FALSE(second.opened);
        EXPECT_EQ(model.statusMessage(), "権限を確認しています");

        gate->release();
        fixture.settle([&] { return first.snapshot.has_value(); });
        // The completion handler can run before the last posted updates; running until idle lets
        // the final status settle.
        fixture.executor.runUntilIdle();
        EXPECT_EQ(model.statusMessage(), c.expectedStatus) << c.source;
        EXPECT_EQ(first.opened, c.expectedOpened) << c.expectedStatus;
        EXPECT_EQ(fixture.permissions->opens, c.expectedOpens) << c.expectedStatus;
        EXPECT_FALSE(model.isRequestingPermissions());
        ASSERT_EQ(fixture.permissions->requested.size(), 1u);
        // Exactly one request for every requirement, whatever the source: the second call above
        // asked nothing of the provider.
        EXPECT_EQ(fixture.permissions->requested[0], AppPermissionRequirements::all());
        // An unsupported system audio status skips the trial, so its row expects no trial and no
        // verification check.
        const bool trialRan = c.afterPrompts.systemAudioCapture == Sys::undetermined;
        EXPECT_EQ(fixture.requester->trials, trialRan ? 1 : 0);
        if (trialRan) {
            EXPECT_EQ(first.snapshot->systemAudioCapture, c.trial);
            EXPECT_NE(std::find(statuses.begin(), statuses.end(), "PC音声の権限を確認しています"), statuses.end());
            EXPECT_EQ(fixture.defaults->boolValue("permissions.systemAudioCaptureVerified").value_or(false),
                      c.expectedVerified);
        }
        EXPECT_EQ(model.permissionSnapshot(), *first.snapshot);
    }
}

// A sound library that cannot load fails every trial capture: no trial runs, the kept
// confirmation stays for the next start, nothing is granted or opened, and the model
// names the sound system, not a permission.
TEST(AppModelPermissionTest, WithoutASoundSystemTheKeptConfirmationStaysAndNoPermissionIsBlamed) {
    // The fourth snapshot field carries the loader's reason; its presence marks the sound system
    // as unavailable.
    const std::string reason = "libpulse could not be loaded: /x/libpulse.so.0 is cut short";
    AppModelFixture fixture;
    fixture.defaults->setBool("permissions.systemAudioCaptureVerified", true);
    fixture.defaults->setString("settings.defaultRecordingSource", "systemAudio");
    // The microphone is denied as well, yet the expected message names only the sound system.
    fixture.permissions->current = {Mic::denied, Speech::authorized, Sys::undetermined, reason};
    fixture.permissions->afterRequest = fixture.permissions->current;
    fixture.requester->answer = Sys::denied;
    fixture.openerSupplied = true;
    auto& model = fixture.make();
    EXPECT_TRUE(model.hasBlockingPermissionIssue());
    EXPECT_FALSE(model.canStartRecording());
    EXPECT_FALSE(model.permissionSnapshot().canRequestInApp());

    std::optional<RequestResult> result;
    model.requestRequiredPermissions([&](const AppPermissionSnapshot& snapshot, bool opened) {
        result = RequestResult{snapshot, opened};
    });
    fixture.settle([&] { return result.has_value(); });
    EXPECT_EQ(fixture.requester->trials, 0);
    EXPECT_FALSE(result->opened);
    EXPECT_EQ(fixture.permissions->opens, 0);
    EXPECT_EQ(model.statusMessage(), "サウンドシステム（PulseAudioのライブラリ libpulse）を利用できません");
    EXPECT_EQ(model.permissionSnapshot().soundSystemUnavailable, reason);
    // The kept confirmation is neither cleared nor rewritten by a request that could not run a
    // trial.
    EXPECT_EQ(fixture.defaults->boolValue("permissions.systemAudioCaptureVerified"), true);

    // The next start, with the library whole again, needs no new confirmation.
    AppModelFixture next;
    // Shared before make(), because the settings model is built from `defaults` there; the new
    // provider reports undetermined system audio and granted microphone.
    next.defaults = fixture.defaults;
    auto& restarted = next.make();
    // The confirmation kept from the first run promotes undetermined to ready.
    EXPECT_EQ(restarted.permissionSnapshot().systemAudioCapture, Sys::ready);
    EXPECT_TRUE(restarted.canStartRecording());
}

TEST(AppModelPermissionTest, DeniedTrialStaysUntilTheApplicationBecomesActive) {
    AppModelFixture fixture;
    fixture.defaults->setString("settings.defaultRecordingSource", "systemAudioOnly");
    // The trial answers denied; the provider itself keeps reporting undetermined, since
    // `afterRequest` defaults to `current`.
    fixture.requester->answer = Sys::denied;
    auto& model = fixture.make();
    bool finished = false;
    model.requestRequiredPermissions([&](const AppPermissionSnapshot&, bool) { finished = true; });
    fixture.settle([&] { return finished; });
    EXPECT_EQ(model.permissionSnapshot().systemAudioCapture, Sys::denied);
    // A denied source leaves the menu bar asking for attention.
    EXPECT_EQ(model.menuBarStatus(), MenuBarStatus::attention);

    model.refreshPermissions(false);
    EXPECT_EQ(model.permissionSnapshot().systemAudioCapture, Sys::denied) << "a plain refresh keeps the denial";

    model.applicationDidBecomeActive();
    // The refresh on activation is posted, so the denial still shows until the executor runs.
    EXPECT_EQ(model.permissionSnapshot().systemAudioCapture, Sys::denied) << "applied on the executor";
    fixture.executor.runUntilIdle();
    EXPECT_EQ(model.permissionSnapshot().systemAudioCapture, Sys::undetermined);
}

TEST(AppModelPermissionTest, AVerifiedCaptureMakesAFreshSnapshotReady) {
    struct Case {
        bool verified;
        Sys reported;
        Sys expected;
    };
    // Only undetermined is promoted by a kept verification; missing usage key and unsupported pass
    // through as reported.
    const Case cases[] = {
        {true, Sys::undetermined, Sys::ready},
        {false, Sys::undetermined, Sys::undetermined},
        {true, Sys::missingUsageDescriptionKey, Sys::missingUsageDescriptionKey},
        {true, Sys::unsupported, Sys::unsupported},
    };
    for (const auto& c : cases) {
        AppModelFixture fixture;
        fixture.defaults->setBool("permissions.systemAudioCaptureVerified", c.verified);
        fixture.defaults->setString("settings.defaultRecordingSource", "systemAudio");
        fixture.permissions->current.systemAudioCapture = c.reported;
        auto& model = fixture.make();
        EXPECT_EQ(model.permissionSnapshot().systemAudioCapture, c.expected);
        // Microphone and speech are granted by default, so the system audio status alone decides
        // whether recording can start.
        EXPECT_EQ(model.canStartRecording(), c.expected == Sys::ready);
    }
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy
