/*
 * Checks that recordingCommandsViewState picks the record command's title, enabled flag and stop
 * role from the capture flags, with stopping taking precedence over both running and starting.
 * canStart only matters when nothing is capturing. The library, settings and permission commands
 * keep fixed titles and stay enabled.
 */
#include "KestovyUI/Model/RecordingCommandsViewState.hpp"

#include <gtest/gtest.h>

namespace kestovy {
namespace {
namespace KESTOVY_UNITY_ID {

TEST(RecordingCommandsViewState, TheRecordingCommandFollowsTheCaptureAndTheOthersTheirFlags) {
    struct Case {
        RecordingCommandInputs in;  // starting, recording, stopping, canStart, requesting
        const char* title;
        bool enabled;
        bool stops;
    };
    // Row two differs from row one only in canStart, so a false canStart alone disables the idle
    // start command; rows five and six set stopping next to recording or starting to show that
    // stopping decides the title.
    const Case cases[] = {
        {{false, false, false, true, false}, "録音を開始", true, false},
        {{false, false, false, false, false}, "録音を開始", false, false},  // a permission blocks
        {{true, false, false, false, false}, "録音を準備中", true, true},    // stops what is starting
        {{false, true, false, false, false}, "録音を停止", true, true},     // runs: can stop whatever canStart says
        {{false, true, true, false, false}, "録音を保存中", false, true},   // stopping wins over running
        {{true, false, true, true, false}, "録音を保存中", false, true},    // stopping wins over starting
    };
    for (const Case& c : cases) {
        const RecordingCommandsViewState state = recordingCommandsViewState(c.in);
        EXPECT_EQ(state.recording, (RecordingCommandState{c.title, c.enabled})) << c.title;
        EXPECT_EQ(state.recordingStops, c.stops) << c.title;
        EXPECT_EQ(state.openLibrary, (RecordingCommandState{"録音一覧を開く", true}));
        EXPECT_EQ(state.openSettings, (RecordingCommandState{"設定...", true}));
        EXPECT_EQ(state.requestPermissions, (RecordingCommandState{"権限を確認", true}));
    }
    // All other flags keep their defaults, so only the requesting flag disables the permission
    // command; its title stays the same.
    RecordingCommandInputs requesting;
    requesting.isRequestingPermissions = true;
    EXPECT_EQ(recordingCommandsViewState(requesting).requestPermissions, (RecordingCommandState{"権限を確認", false}));
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy
