#pragma once

#include <array>
#include <string_view>

namespace kestovy {

// The settings window's tabs, in their order on screen.
enum class SettingsTab { general, recording, dictionary, proofreading, updater };

struct SettingsTabItem {
    SettingsTab tab;
    std::string_view label;
    std::string_view symbol;
    bool padded;  // the pane sits 20 px inside the tab; the dictionary fills it
};

inline constexpr std::array<SettingsTabItem, 5> settingsTabItems{{
    {SettingsTab::general, "一般", "gearshape", true},
    {SettingsTab::recording, "録音", "waveform", true},
    {SettingsTab::dictionary, "辞書", "book.closed", false},
    {SettingsTab::proofreading, "AI校正", "wand.and.sparkles", true},
    {SettingsTab::updater, "アップデート", "arrow.triangle.2.circlepath", true},
}};

// The window's fixed figures: its content size when first made, the smallest the
// user may make it, the tab view's width and least height, and where its frame is kept.
struct SettingsWindowMetrics {
    static constexpr int contentWidth = 820;
    static constexpr int contentHeight = 620;
    static constexpr int minimumWidth = 760;
    static constexpr int minimumHeight = 520;
    static constexpr int tabViewWidth = 780;
    static constexpr int tabViewMinimumHeight = 560;
    static constexpr int panePadding = 20;
    static constexpr std::string_view title = "設定";
    static constexpr std::string_view frameKey = "KestovySettingsWindow";
};

}  // namespace kestovy
