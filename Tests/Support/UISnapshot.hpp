#pragma once

#include <string>

class QWidget;

namespace kestovy::test {

// What a widget test checks of a rendered view:
//  - a PNG of the widget, grabbed to build/ui-snapshots/<name>.png, to look at;
//  - its structure (widget kind, accessible name, text, enabled, accessible description,
//    checked, Tab order), in reading order, compared with Tests/Fixtures/ui/<name>.json.
//    A mismatch writes the actual dump beside the PNG and fails.
//    KESTOVY_UPDATE_UI_GOLDENS=1 rewrites the golden instead.
// The widget is laid out and polished first; decorative pieces (symbols, spinners,
// plain containers) are left out of the dump.
std::string structureDump(QWidget& widget);
void expectSnapshot(QWidget& widget, const std::string& name);
// The PNG's path for a test.
std::string snapshotPath(const std::string& name);

}  // namespace kestovy::test
