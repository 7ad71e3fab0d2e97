/*
 * Shows one recording diagnostic as a symbol beside wrapping text, both drawn in the colour the
 * state carries; apply keeps the last state and touches the child widgets only when a different
 * state arrives.
 */
#include "KestovyUI/Views/RecordingContentDiagnosticLabel.hpp"

#include "KestovyUI/Views/StyledLabel.hpp"
#include "KestovyUI/Views/SymbolView.hpp"

#include <QHBoxLayout>

namespace kestovy::ui {

RecordingContentDiagnosticLabel::RecordingContentDiagnosticLabel(TextStyle style, QWidget* parent)
    : QWidget(parent),
      symbol_(new SymbolView(14, 12, this)),
      text_(new StyledLabel(style, QFont::Normal, {ColorRole::secondary, 1.0}, this)) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    // Top-aligned so the symbol stays beside the first line when a long message wraps onto several
    // lines.
    layout->addWidget(symbol_, 0, Qt::AlignTop);
    layout->addWidget(text_, 1);
    text_->setSingleLine(false);
}

void RecordingContentDiagnosticLabel::apply(const RecordingContentDiagnosticLabelState& state) {
    if (state == state_) return;
    state_ = state;
    symbol_->setSymbol(state.symbol, state.color);
    text_->setColor(state.color);
    text_->setPlainText(state.text);
}

}  // namespace kestovy::ui
