#pragma once

#include <QString>

#include <string_view>

class QWidget;

namespace kestovy::ui {

// A tooltip that wraps: Qt shows plain text on one line however long, pushed to the
// screen's edge when it does not fit beside the pointer; rich text it wraps near it.
// Empty for an empty text.
QString wrappedToolTip(std::string_view text);

// Why a control is off, as its tooltip and its accessible description; both cleared
// for an empty reason.
void setDisabledReason(QWidget& widget, std::string_view reason);

}  // namespace kestovy::ui
