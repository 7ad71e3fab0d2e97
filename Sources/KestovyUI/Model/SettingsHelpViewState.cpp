/*
 * Picks the banner symbol and tint for each notice kind, and builds the spoken name of a setting's
 * help button from the setting's title.
 */
#include "KestovyUI/Model/SettingsHelpViewState.hpp"

namespace kestovy {

NoticeBannerLook noticeBannerLook(ProofreadingSettingsNotice::Kind kind) {
    switch (kind) {
        case ProofreadingSettingsNotice::Kind::info: return {"info.circle.fill", ColorRole::blue};
        case ProofreadingSettingsNotice::Kind::success: return {"checkmark.seal.fill", ColorRole::green};
        case ProofreadingSettingsNotice::Kind::failure: return {"exclamationmark.triangle.fill", ColorRole::red};
    }
    // A kind outside the three is drawn like info.
    return {"info.circle.fill", ColorRole::blue};
}

std::string helpButtonAccessibleName(std::string_view title) {
    std::string name(title);
    // Example: the title "言語" gives "言語のヘルプ".
    name += "のヘルプ";
    return name;
}

}  // namespace kestovy
