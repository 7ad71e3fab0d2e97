/*
 * Checks that recordingContentDiagnosticLabelState maps each diagnostic severity to its own symbol
 * name and colour role. Opacity stays at 1.0 and the message text passes through unchanged.
 */
#include "KestovyUI/Model/RecordingContentDiagnosticLabelState.hpp"

#include <gtest/gtest.h>

namespace kestovy {
namespace {
namespace KESTOVY_UNITY_ID {

TEST(RecordingContentDiagnosticLabelState, SymbolAndColourFollowTheSeverity) {
    struct Case {
        RecordingContentDiagnosticSeverity severity;
        const char* symbol;
        ColorRole role;
    };
    for (const Case& c : {Case{RecordingContentDiagnosticSeverity::note, "info.circle", ColorRole::secondary},
                          Case{RecordingContentDiagnosticSeverity::warning, "exclamationmark.triangle", ColorRole::orange},
                          Case{RecordingContentDiagnosticSeverity::error, "xmark.octagon", ColorRole::red}}) {
        // The same message is used for every severity, so any difference in the result can only
        // come from the severity.
        const auto state = recordingContentDiagnosticLabelState({"録音中にWAVサイズ上限へ到達しました。", c.severity});
        EXPECT_EQ(state.symbol, c.symbol);
        EXPECT_EQ(state.color.role, c.role);
        EXPECT_EQ(state.color.opacity, 1.0);
        EXPECT_EQ(state.text, "録音中にWAVサイズ上限へ到達しました。");
    }
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy
