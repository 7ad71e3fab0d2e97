#pragma once

#include "KestovyUI/Model/RecordingContentPreview.hpp"
#include "KestovyUI/Model/ViewColor.hpp"

#include <string>

namespace kestovy {

// What a content diagnostic's label shows: its message beside a symbol, both in the
// severity's colour.
struct RecordingContentDiagnosticLabelState {
    std::string symbol;
    std::string text;
    ColorSpec color;

    friend bool operator==(const RecordingContentDiagnosticLabelState&,
                           const RecordingContentDiagnosticLabelState&) = default;
};

RecordingContentDiagnosticLabelState recordingContentDiagnosticLabelState(const RecordingContentDiagnostic& diagnostic);

}  // namespace kestovy
