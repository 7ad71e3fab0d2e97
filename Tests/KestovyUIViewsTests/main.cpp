// The widget tests run in one QApplication, on the offscreen platform unless the
// environment names another (the run under a virtual X display sets xcb).
#include "KestovyUI/Views/InterfaceTranslations.hpp"

#include <QApplication>
#include <QIcon>

#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    // No icon theme: every symbol must resolve through our own table.
    QIcon::setThemeName(QString());
    // Qt's own texts in Japanese, as the application loads them.
    kestovy::ui::installInterfaceTranslations(app);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
