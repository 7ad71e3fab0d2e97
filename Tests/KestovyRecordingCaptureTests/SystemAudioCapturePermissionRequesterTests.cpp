/*
 * Tests the permission requester, which checks readiness, then runs a throwaway system audio
 * capture in a scratch folder and reports the outcome as a permission status. The fixture's
 * factory records each session configuration it is asked for. It hands every session the shared
 * `start` action, so a test sets `start` before building a requester to choose how that capture
 * start behaves. After each request the tests check that the scratch folder is left empty and what
 * the requester asked the factory for.
 */
#include "SystemAudioCaptureTestSupport.hpp"

#include "KestovyRecordingCapture/CaptureControllerError.hpp"
#include "KestovyRecordingCapture/SystemAudioCapturePermissionRequester.hpp"
#include "Support/FakePermissionProviders.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace kestovy {
namespace {
namespace KESTOVY_UNITY_ID {

using Status = SystemAudioCapturePermissionStatus;

class PermissionRequesterTest : public testing::Test {
protected:
    test::TempDirectory folder;
    std::filesystem::path temporary = folder / "tmp";
    std::vector<SystemAudioCaptureSessionConfiguration> configurations;
    // Reassigned per failure case before a requester is built; each scripted session gets the
    // value current at the factory call.
    std::function<void()> start;

    // The readiness provider is a fake fixed to `readiness`; the temporary-directory provider
    // always returns `temporary`.
    CoreAudioSystemAudioCapturePermissionRequester requester(
        SystemAudioCaptureReadiness readiness = SystemAudioCaptureReadiness::ready) {
        return CoreAudioSystemAudioCapturePermissionRequester(
            std::make_shared<test::FakeSystemAudioCaptureReadinessProvider>(readiness),
            [this](const SystemAudioCaptureSessionConfiguration& configuration) {
                configurations.push_back(configuration);
                return std::make_unique<test::ScriptedSystemAudioSession>(
                    configuration, start, [](const SystemAudioCaptureSessionConfiguration& c) {
                        return test::writeSpeakerTrack(c.url, c.relativePath, 0);
                    });
            },
            [this] { return temporary; });
    }
};

TEST_F(PermissionRequesterTest, AGrantedCaptureLeavesOnlyTheChecksFolder) {
    // The requester only makes its checks folder beneath `temporary`, so this parent must exist
    // for the granted path.
    std::filesystem::create_directories(temporary);
    auto subject = requester();
    EXPECT_EQ(subject.requestSystemAudioCapturePermission(), Status::ready);
    EXPECT_EQ(subject.requestSystemAudioCapturePermission(), Status::ready);
    ASSERT_EQ(configurations.size(), 2u);
    // Each request gets its own per-check folder, so a second check cannot collide with the
    // first's file.
    EXPECT_NE(configurations[0].url, configurations[1].url);
    EXPECT_EQ(configurations[0].name, "Kestovy System Audio Permission");
    EXPECT_EQ(configurations[0].watchdogSeconds, 0);
    EXPECT_FALSE(configurations[0].levelHandler);
    EXPECT_EQ(configurations[0].url.filename(), "system-audio-permission.wav");
    // Expected layout is temporary/KestovyPermissionChecks/<per-check
    // folder>/system-audio-permission.wav; the emptiness check shows the per-check folder is
    // removed afterwards.
    EXPECT_EQ(configurations[0].url.parent_path().parent_path(), temporary / "KestovyPermissionChecks");
    EXPECT_TRUE(std::filesystem::is_empty(temporary / "KestovyPermissionChecks"));
}

TEST_F(PermissionRequesterTest, FailuresMapToStatuses) {
    struct Case {
        std::function<void()> start;
        Status expected;
    };
    // Only unsupported and missing-usage-description errors keep their own status; any other
    // error, even a plain std::runtime_error, reads as denied.
    const std::vector<Case> cases{
        {[] { throw CaptureControllerError::systemAudioPermissionDenied(); }, Status::denied},
        {[] { throw CaptureControllerError::captureStartFailed("bad format"); }, Status::denied},
        {[] { throw CaptureControllerError::systemAudioCaptureUnsupported(); }, Status::unsupported},
        {[] { throw CaptureControllerError::systemAudioUsageDescriptionMissing(); }, Status::missingUsageDescriptionKey},
        {[] { throw std::runtime_error("writer"); }, Status::denied},
    };
    for (const Case& c : cases) {
        start = c.start;
        EXPECT_EQ(requester().requestSystemAudioCapturePermission(), c.expected);
        EXPECT_TRUE(std::filesystem::is_empty(temporary / "KestovyPermissionChecks"));
    }

    // No usage description: nothing is made at all.
    configurations.clear();
    // With `temporary` gone, its absence afterwards and the empty configuration list show a
    // missing usage description returns before any folder or session is made.
    std::filesystem::remove_all(temporary);
    EXPECT_EQ(requester(SystemAudioCaptureReadiness::missingUsageDescriptionKey).requestSystemAudioCapturePermission(),
              Status::missingUsageDescriptionKey);
    EXPECT_FALSE(std::filesystem::exists(temporary));
    EXPECT_TRUE(configurations.empty());

    // A scratch folder that cannot be made.
    std::ofstream(temporary) << "a file in the way";
    // A plain file where the scratch parent should be makes folder creation fail, and that failure
    // is reported as denied.
    EXPECT_EQ(requester().requestSystemAudioCapturePermission(), Status::denied);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy
