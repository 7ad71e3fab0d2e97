#pragma once

class QCoreApplication;

namespace kestovy::ui {

// The interface's language is Japanese whatever the user's locale: Qt's own texts
// (the file dialogs' "ファイル名", "キャンセル", column headings and messages) are loaded
// in Japanese from the system's Qt translations, so no dialog reads half in English.
// Returns false when the translations are not installed; the texts then stay English.
bool installInterfaceTranslations(QCoreApplication& application);

}  // namespace kestovy::ui
