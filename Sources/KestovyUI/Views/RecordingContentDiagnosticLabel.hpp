#pragma once

#include "KestovyUI/Model/RecordingContentDiagnosticLabelState.hpp"
#include "KestovyUI/Views/TextStyle.hpp"

#include <QWidget>

namespace kestovy::ui {

class StyledLabel;
class SymbolView;

// One content diagnostic of a recording: a symbol and its message in the severity's
// colour. The text style is the host's choice.
class RecordingContentDiagnosticLabel : public QWidget {
public:
    explicit RecordingContentDiagnosticLabel(TextStyle style = TextStyle::caption, QWidget* parent = nullptr);

    void apply(const RecordingContentDiagnosticLabelState& state);
    const RecordingContentDiagnosticLabelState& state() const { return state_; }

private:
    SymbolView* symbol_;
    StyledLabel* text_;
    RecordingContentDiagnosticLabelState state_{};
};

}  // namespace kestovy::ui
