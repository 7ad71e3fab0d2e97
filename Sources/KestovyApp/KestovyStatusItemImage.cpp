/*
 * Maps each menu-bar status to its image kind, symbol name, template flag and tooltip text; only
 * recording gives a non-template image.
 */
#include "KestovyApp/KestovyStatusItemImage.hpp"

namespace kestovy {

KestovyStatusItemImage statusItemImage(MenuBarStatus status) {
    using Kind = KestovyStatusItemImage::Kind;
    const std::string_view text = accessibilityLabel(status);
    switch (status) {
        case MenuBarStatus::idle: return {Kind::idleIcon, {}, true, text};
        case MenuBarStatus::starting: return {Kind::symbol, "dot.radiowaves.left.and.right", true, text};
        case MenuBarStatus::recording: return {Kind::recordingDot, {}, false, text};
        case MenuBarStatus::saving: return {Kind::symbol, "hourglass", true, text};
        case MenuBarStatus::attention: return {Kind::symbol, "exclamationmark.triangle.fill", true, text};
    }
    // Reached only for a value outside the five listed cases, which falls back to the idle image.
    return {Kind::idleIcon, {}, true, text};
}

}  // namespace kestovy
