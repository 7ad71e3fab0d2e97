#include "KestovyUI/Views/InterfaceTranslations.hpp"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

namespace kestovy::ui {

bool installInterfaceTranslations(QCoreApplication& application) {
    auto* translator = new QTranslator(&application);
    // qtbase covers the widgets' dialogs; the Debian package installs it beside Qt.
    if (!translator->load(QStringLiteral("qtbase_ja"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        delete translator;
        return false;
    }
    return QCoreApplication::installTranslator(translator);
}

}  // namespace kestovy::ui
