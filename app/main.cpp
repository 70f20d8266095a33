#include "mainwindow.h"

#include <QApplication>
#include <QIcon>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    // The installed desktop entry and icon carry this name; without an
    // installation the theme has no such icon and the window keeps Qt's.
    QApplication::setDesktopFileName(QStringLiteral(RIVU_APP_ID));
    QApplication::setWindowIcon(QIcon::fromTheme(QStringLiteral(RIVU_APP_ID)));
    MainWindow window;
    window.show();
    return app.exec();
}
