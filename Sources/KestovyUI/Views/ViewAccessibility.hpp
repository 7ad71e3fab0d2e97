#pragma once

namespace kestovy::ui {

// What assistive technologies read of our custom views, where Qt's defaults say less
// than the views mean:
//  - the library list: one button per recording, named by its title, selectable and
//    marked selected while it is the library's selection; pressing it selects it. Day
//    headings read as headings.
//  - the settings window: a window (Qt reads a plain top-level widget as a filler).
// Installed once per process; the views call it from their constructors.
void installViewAccessibility();

}  // namespace kestovy::ui
