// Qt's own texts in the program's windows are Finnish, as the program's own
// are: the search dialog's buttons and the folder chooser, once the program
// has loaded Qt's Finnish translation as it does at start.
#include "finnishqt.h"
#include "mainwindow.h"
#include "searchwindow.h"
#include "ui_mainwindow.h"
#include "ui_searchwindow.h"

#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QPushButton>
#include <QtTest>

using namespace Qt::Literals::StringLiterals;

class TestFinnishQt : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void searchDialogButtons();
    void folderChooser();
    void ownTextsStay();
};

void TestFinnishQt::initTestCase()
{
    // Whatever the system's language: the test runs under the C locale.
    QVERIFY2(installFinnishQtTexts(*qApp),
             "Qt's Finnish translation (qt6-translations-l10n) cannot be loaded");
}

// The dialog as the window makes it, without a search (which would reach
// for the real service).
void TestFinnishQt::searchDialogButtons()
{
    MainWindow window;
    searchWindow dialog(&window, u"sää"_s, window.ui->url, u"video"_s);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QDialogButtonBox *buttons = dialog.ui->buttonBox;
    QCOMPARE(buttons->button(QDialogButtonBox::Cancel)->text(), u"Peru"_s);
    QCOMPARE(buttons->button(QDialogButtonBox::Ok)->text(), u"OK"_s);
    QCOMPARE(dialog.windowTitle(), u"Haku tuvilasta"_s);
}

// The chooser that the window's "..." opens: its captions and buttons.
void TestFinnishQt::folderChooser()
{
    MainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QTest::mouseClick(window.ui->toolButton, Qt::LeftButton);
    auto *chooser = window.findChild<QFileDialog *>();
    QVERIFY(chooser);
    QVERIFY(QTest::qWaitForWindowExposed(chooser));
    QCOMPARE(chooser->windowTitle(), u"Tallenna kansioon.."_s);
    const auto label = [chooser](const char *name) {
        auto *l = chooser->findChild<QLabel *>(QLatin1StringView(name));
        return l ? l->text() : u"(none)"_s;
    };
    QCOMPARE(label("lookInLabel"), u"Lähde:"_s);
    QCOMPARE(label("fileNameLabel"), u"Kansio:"_s);
    QStringList buttons;
    for (const QPushButton *b : chooser->findChildren<QPushButton *>())
        buttons << b->text();
    buttons.sort();
    QCOMPARE(buttons, (QStringList{u"&Valitse"_s, u"Peru"_s}));
    chooser->reject();
}

// The translation is Qt's: the program's own texts are its own Finnish.
void TestFinnishQt::ownTextsStay()
{
    MainWindow window;
    QCOMPARE(window.windowTitle(), u"Rivu tuvila downloader v0.1.4"_s);
    QCOMPARE(window.ui->pushButton->text(), u"Tallenna"_s);
    QCOMPARE(window.ui->statusbar->text(), u"Valmiina lataamaan!"_s);
}

QTEST_MAIN(TestFinnishQt)
#include "tst_finnishqt.moc"
