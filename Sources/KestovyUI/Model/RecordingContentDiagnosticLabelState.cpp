/*
 * Maps a content diagnostic's severity to a symbol name and a colour role, and passes its message
 * through unchanged.
 */
#include "KestovyUI/Model/RecordingContentDiagnosticLabelState.hpp"

namespace kestovy {

RecordingContentDiagnosticLabelState recordingContentDiagnosticLabelState(const RecordingContentDiagnostic& diagnostic) {
    switch (diagnostic.severity) {
        case RecordingContentDiagnosticSeverity::warning:
            return {"exclamationmark.triangle", diagnostic.message, {ColorRole::orange, 1.0}};
        case RecordingContentDiagnosticSeverity::error:
            return {"xmark.octagon", diagnostic.message, {ColorRole::red, 1.0}};
        case RecordingContentDiagnosticSeverity::note:
            break;
    }
    // Notes, and any value outside the three cases, fall through to the info symbol in the
    // secondary role.
    return {"info.circle", diagnostic.message, {ColorRole::secondary, 1.0}};
}

}  // namespace kestovy
