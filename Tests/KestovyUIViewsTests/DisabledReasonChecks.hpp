#pragma once

#include "KestovyUI/Views/ReasonToolTip.hpp"

#include <QAccessible>
#include <QWidget>

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace kestovy::test {

// A control off for `reason`: grey, the reason its tooltip, and what assistive tools
// read as its description. An empty reason: enabled, with neither.
inline void expectDisabledFor(const QWidget& widget, std::string_view reason) {
    const std::string name = widget.accessibleName().toStdString();
    EXPECT_EQ(widget.isEnabled(), reason.empty()) << name;
    EXPECT_EQ(widget.toolTip(), ui::wrappedToolTip(reason)) << name;
    EXPECT_EQ(widget.accessibleDescription().toStdString(), reason) << name;
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(const_cast<QWidget*>(&widget));
    ASSERT_NE(accessible, nullptr) << name;
    EXPECT_EQ(accessible->text(QAccessible::Description).toStdString(), reason) << name;
}

}  // namespace kestovy::test
