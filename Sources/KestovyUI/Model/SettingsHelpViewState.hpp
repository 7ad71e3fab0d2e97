#pragma once

#include "KestovyProofreading/ProofreadingSettingsModel.hpp"
#include "KestovyUI/Model/ViewColor.hpp"

#include <string>
#include <string_view>

namespace kestovy {

// How the settings notice banner draws a notice of each kind: its symbol and the
// tint of the symbol, the fill (at fillOpacity) and the outline (at strokeOpacity).
struct NoticeBannerLook {
    std::string symbol;
    ColorRole tint = ColorRole::primary;
    static constexpr double fillOpacity = 0.08;
    static constexpr double strokeOpacity = 0.24;

    friend bool operator==(const NoticeBannerLook&, const NoticeBannerLook&) = default;
};

NoticeBannerLook noticeBannerLook(ProofreadingSettingsNotice::Kind kind);

// What assistive technology reads for the question-mark button of a setting.
std::string helpButtonAccessibleName(std::string_view title);

// Width of the help popover's text column, before its padding.
inline constexpr int helpPopoverWidth = 280;
inline constexpr int helpPopoverPadding = 14;

}  // namespace kestovy
