#include "finnishqt.h"
#include "mainwindow.h"

#include <QApplication>
#include <QIcon>

using namespace Qt::Literals::StringLiterals;

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    installFinnishQtTexts(app);
    // The installed desktop entry and icon carry this name; without an
    // installation the theme has no such icon and the window keeps Qt's.
    QApplication::setDesktopFileName(u"" RIVU_APP_ID ""_s);
    QApplication::setWindowIcon(QIcon::fromTheme(u"" RIVU_APP_ID ""_s));
    MainWindow window;
    window.show();
    return app.exec();
}
