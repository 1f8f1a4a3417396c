// Qt's own texts (standard buttons, the dialogs Qt draws) in Italian, like
// the rest of the program, whatever the desktop's language.
#pragma once

class QCoreApplication;
class QTranslator;

// Installs Qt's Italian translation from the system's Qt translations
// (Debian: qt6-translations-l10n). The translator belongs to `application`;
// null when the translation is not installed, and the texts stay English.
QTranslator* InstallQtItalian(QCoreApplication& application);
