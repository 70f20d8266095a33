// Renders the program's main window, as it looks right after start, into a
// PNG file: the screenshot of the AppStream metadata. Run on the offscreen
// platform by the build (target "screenshot").
#include "mainwindow.h"

#include <QApplication>
#include <QPixmap>
#include <QTimer>

#include <cstdio>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    if (argc != 2) {
        std::fputs("usage: rivu-window-shot FILE.png\n", stderr);
        return 1;
    }
    const QString path = QString::fromLocal8Bit(argv[1]);
    MainWindow window;
    window.show();
    int result = 1;
    // Once the event loop runs, the window is laid out and polished as a user
    // would first see it.
    QTimer::singleShot(0, &window, [&] {
        result = window.grab().save(path) ? 0 : 1;
        if (result != 0)
            std::fprintf(stderr, "rivu-window-shot: cannot write %s\n", argv[1]);
        app.quit();
    });
    app.exec();
    return result;
}
