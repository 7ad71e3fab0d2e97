#pragma once

#include "KestovyUI/Model/MenuBarStatus.hpp"

#include <string_view>

namespace kestovy {

// The tray icon of one status: a drawn image or a symbol of the icon table, whether it
// is a template (drawn in the panel's text colour, as Linux trays do not tint), and the
// status text its tooltip carries.
struct KestovyStatusItemImage {
    enum class Kind { idleIcon, recordingDot, symbol };

    Kind kind = Kind::idleIcon;
    std::string_view symbol;  // for Kind::symbol
    bool isTemplate = true;
    std::string_view statusText;

    static constexpr int pointSize = 22;        // the drawn images and the symbol's canvas
    static constexpr int symbolPointSize = 16;  // a symbol inside that canvas

    friend bool operator==(const KestovyStatusItemImage&, const KestovyStatusItemImage&) = default;
};

// idle: the drawn idle icon, "Kestovy 待機中"; starting: "dot.radiowaves.left.and.right",
// "Kestovy 録音準備中"; recording: the red dot (not a template), "Kestovy 録音中"; saving:
// "hourglass", "Kestovy 保存中"; attention: "exclamationmark.triangle.fill", "Kestovy 確認が必要".
KestovyStatusItemImage statusItemImage(MenuBarStatus status);

}  // namespace kestovy
