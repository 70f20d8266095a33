#pragma once

class QCoreApplication;

// The program's own texts are Finnish, whatever the system's language; Qt's
// own (the dialogs' buttons, the folder chooser) are made so too, from Qt's
// Finnish translation (Debian's qt6-translations-l10n). False when that
// translation cannot be found, and Qt's texts stay English.
bool installFinnishQtTexts(QCoreApplication &app);
