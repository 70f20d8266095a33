// The main window as the user first sees it: the form's controls, their
// texts and settings, the window's slots and its start and end.
#include "mainwindow.h"
#include "settings.h"
#include "ui_mainwindow.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDir>
#include <QDropEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTimer>
#include <QToolButton>
#include <QtTest>

#include <memory>

using namespace Qt::Literals::StringLiterals;

// Compares a freshly built MainWindow with tables of expected values, then drives it with
// synthetic events. Qt Test calls init() and cleanup() around each test function and each data
// row, so every row gets its own window and no state passes between them. A row's tag is also its
// key: initialState() hands it to observe(), form() looks the control up by it. widgetText()
// supplies the text both for the form table and for the width check of the captions. Tests that
// need focus, popups or real painting show the window first and wait until it is exposed.
class TestMainWindow : public QObject
{
    Q_OBJECT

private slots:
    void init() { window = std::make_unique<MainWindow>(); }
    // Qt Test also calls this after a failed check, so the window is gone before the next one is
    // made and before the application object ends.
    void cleanup() { window.reset(); }

    void initialState_data();
    void initialState();
    void form_data();
    void form();
    void windowSettings();
    void metaObjectMethodOrder();
    void buttonsInvokeTheirSlotsOnce();
    void statusLineRefusesTypingAndDrops();
    void windowHasNoContextMenu();
    void captionsFitTheirWidgets();
    void closingEndsTheEventLoop();
    void screenshot();

private:
    std::unique_ptr<MainWindow> window;
};

// Entries come in index order, so comparing the result with a list checks their order and number
// as well as their texts. An empty box gives an empty list.
static QStringList comboItems(const QComboBox *box)
{
    QStringList items;
    for (int i = 0; i < box->count(); ++i)
        items << box->itemText(i);
    return items;
}

// Each row names one thing a user or the batch logic sees right after start.
static QVariant observe(const MainWindow &w, const QString &what)
{
    const Ui::MainWindow &ui = *w.ui;
    // Both ends go into one string, so one row can check them together: minimum 0 and maximum 100
    // read "0-100".
    if (what == u"progress range")
        return u"%1-%2"_s.arg(ui.progressBar->minimum()).arg(ui.progressBar->maximum());
    if (what == u"progress value")
        return ui.progressBar->value();
    if (what == u"status text")
        return ui.statusbar->text();
    if (what == u"threadcount items")
        return comboItems(ui.threadcount);
    if (what == u"threadcount current")
        return ui.threadcount->currentText();
    if (what == u"searchTarget items")
        return comboItems(ui.searchTarget);
    if (what == u"searchTarget current")
        return ui.searchTarget->currentText();
    // Compared with Qt::Checked itself, so a partially checked box would read as false.
    if (what == u"checkBox ticked")
        return ui.checkBox->checkState() == Qt::Checked;
    if (what == u"address line")
        return ui.url->text();
    if (what == u"output folder")
        return ui.outputfile->text();
    if (what == u"search word")
        return ui.searchword->text();
    if (what == u"counters")
        return u"%1/%2"_s.arg(w.doneCount).arg(w.fileCount);
    if (what == u"moreUrls")
        return w.moreUrls;
    // Each slot reads "busy:progress:job", and blanks join the groups; an idle one is "0:0:none".
    // The expected text holds five such groups, so this row also fails when SlotCount is no longer
    // 5.
    if (what == u"slots") {
        QStringList slotStates;
        for (int i = 0; i < MainWindow::SlotCount; ++i)
            slotStates << u"%1:%2:%3"_s.arg(w.jobSlots.busy[i])
                              .arg(w.jobSlots.progress[i])
                              .arg(w.jobSlots.job[i] ? u"job" : u"none");
        return slotStates.join(u' ');
    }
    // Only whether the pointer is null is reported: true means that no search dialog has been made
    // yet.
    if (what == u"searchDialog")
        return w.searchDialog == nullptr;
    // A tag without a branch above ends here. No row expects this text, so a misspelt tag fails
    // instead of passing unnoticed.
    return u"unknown row"_s;
}

// The tags must match the strings in observe() letter for letter, because they choose what is
// read.
void TestMainWindow::initialState_data()
{
    // QVariant lets one column hold strings, numbers, truth values and lists. Give a new row the
    // type that its branch in observe() returns, such as int for "progress value" and bool for
    // "checkBox ticked".
    QTest::addColumn<QVariant>("expected");
    const QStringList items = {u"1"_s, u"2"_s, u"3"_s, u"4"_s, u"5"_s};
    QTest::newRow("progress range") << QVariant(u"0-100"_s);
    QTest::newRow("progress value") << QVariant(0);
    QTest::newRow("status text") << QVariant(u"Valmiina lataamaan!"_s);
    QTest::newRow("threadcount items") << QVariant(items);
    QTest::newRow("threadcount current") << QVariant(u"1"_s);
    QTest::newRow("searchTarget items") << QVariant(QStringList{u"video"_s, u"audio"_s});
    QTest::newRow("searchTarget current") << QVariant(u"video"_s);
    QTest::newRow("checkBox ticked") << QVariant(true);
    // A null QString equals an empty one, so this row holds whichever of the two the field
    // returns.
    QTest::newRow("address line") << QVariant(QString());
    QTest::newRow("output folder") << QVariant(QString());
    QTest::newRow("search word") << QVariant(QString());
    QTest::newRow("counters") << QVariant(u"0/0"_s);
    QTest::newRow("moreUrls") << QVariant(0);
    QTest::newRow("slots") << QVariant(u"0:0:none 0:0:none 0:0:none 0:0:none 0:0:none"_s);
    QTest::newRow("searchDialog") << QVariant(true);
}

void TestMainWindow::initialState()
{
    QFETCH(QVariant, expected);
    QCOMPARE(observe(*window, QString::fromLatin1(QTest::currentDataTag())), expected);
}

void TestMainWindow::form_data()
{
    // Qt Test turns the plain literals of the rows into QString, reading them as UTF-8; the
    // umlauts in the captions depend on that.
    QTest::addColumn<QString>("className");
    // Rectangles are relative to the central widget, as QWidget::geometry() counts from the
    // parent.
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<QString>("text");

    // The host is taken from Settings, so the expected caption follows the configured host instead
    // of repeating it here.
    const QString caption = u"URL (http://"_s + Settings::webHost() +
                            u"/video/xx       ; erotettuna voi laittaa monta)"_s;
    // In creation order: the order of this table is checked too.
    QTest::newRow("url") << "QLineEdit" << QRect(10, 20, 331, 20) << QString();
    QTest::newRow("pushButton") << "QPushButton" << QRect(10, 150, 141, 51) << "Tallenna";
    QTest::newRow("progressBar") << "QProgressBar" << QRect(10, 90, 361, 23) << QString();
    QTest::newRow("label") << "QLabel" << QRect(10, 0, 351, 16) << caption;
    QTest::newRow("toolButton") << "QToolButton" << QRect(340, 60, 25, 20) << "...";
    QTest::newRow("outputfile") << "QLineEdit" << QRect(10, 60, 331, 20) << QString();
    QTest::newRow("label_2") << "QLabel" << QRect(10, 40, 141, 16) << "Tallenna kansioon";
    QTest::newRow("statusbar") << "QLineEdit" << QRect(0, 220, 381, 21) << "Valmiina lataamaan!";
    QTest::newRow("checkBox") << "QCheckBox" << QRect(10, 120, 271, 18)
                              << "Korjaa mp4 paketti jotta toimii muillakin kuin VLC:llä";
    QTest::newRow("searchword") << "QLineEdit" << QRect(280, 140, 91, 20) << QString();
    QTest::newRow("label_3") << "QLabel" << QRect(350, 120, 31, 16) << "Etsi";
    QTest::newRow("pushButton_2") << "QPushButton" << QRect(300, 190, 75, 23) << "Aloita haku";
    // For the two combo boxes the text is the current entry, as widgetText() returns it, not the
    // list of entries.
    QTest::newRow("threadcount") << "QComboBox" << QRect(160, 170, 41, 22) << "1";
    QTest::newRow("label_4") << "QLabel" << QRect(160, 150, 111, 16) << "Yhtäaikaiset lataukset";
    QTest::newRow("searchTarget") << "QComboBox" << QRect(300, 160, 69, 22) << "video";
}

// Tries the widget classes in turn and returns an empty string for one that fits none, which is
// why the progressBar row expects an empty text.
static QString widgetText(const QWidget *w)
{
    if (auto *l = qobject_cast<const QLabel *>(w))
        return l->text();
    // The common base class covers push buttons, the tool button and the check box in one step.
    if (auto *b = qobject_cast<const QAbstractButton *>(w))
        return b->text();
    if (auto *e = qobject_cast<const QLineEdit *>(w))
        return e->text();
    if (auto *c = qobject_cast<const QComboBox *>(w))
        return c->currentText();
    return QString();
}

// Runs once per row and looks up the control whose object name is the row's tag, so renaming a
// control means renaming its row and its entry in expectedOrder.
void TestMainWindow::form()
{
    QFETCH(QString, className);
    QFETCH(QRect, geometry);
    QFETCH(QString, text);
    const QString name = QString::fromLatin1(QTest::currentDataTag());

    QWidget *central = window->centralWidget();
    QVERIFY(central);
    QCOMPARE(central, window->ui->centralWidget);
    QCOMPARE(central->objectName(), u"centralWidget"_s);

    // Creation order shows in the order of the central widget's children.
    QStringList order;
    // children() may also hold objects that are not widgets, such as layouts, and they would shift
    // the positions. Raising or lowering a widget changes this order too.
    for (QObject *child : central->children())
        if (child->isWidgetType())
            order << child->objectName();
    // Direct children only: a widget of the same name deeper down, for instance inside a combo
    // box, must not be found in its place.
    QWidget *w = central->findChild<QWidget *>(name, Qt::FindDirectChildrenOnly);
    QVERIFY2(w, qPrintable(name));
    // The meta-object names the exact class, so a subclass with its own Q_OBJECT would fail here
    // although a cast to the base would succeed.
    QCOMPARE(QString::fromLatin1(w->metaObject()->className()), className);
    QCOMPARE(w->parentWidget(), central);
    QCOMPARE(w->geometry(), geometry);
    QCOMPARE(widgetText(w), text);

    static const QStringList expectedOrder = {
        u"url"_s,        u"pushButton"_s,   u"progressBar"_s, u"label"_s,    u"toolButton"_s,
        u"outputfile"_s, u"label_2"_s,      u"statusbar"_s,   u"checkBox"_s, u"searchword"_s,
        u"label_3"_s,    u"pushButton_2"_s, u"threadcount"_s, u"label_4"_s,  u"searchTarget"_s};
    // A row checks just its own position, for example index 3 for "label"; all rows together cover
    // the whole order. The size check after it catches a widget that has been added without a row.
    QCOMPARE(order.indexOf(name), expectedOrder.indexOf(name));
    QCOMPARE(order.size(), expectedOrder.size());
}

void TestMainWindow::windowSettings()
{
    const Ui::MainWindow &ui = *window->ui;
    QCOMPARE(window->objectName(), u"MainWindow"_s);
    QCOMPARE(window->windowTitle(), u"Rivu tuvila downloader v0.1.4"_s);
    // The status line in the form table ends at 220 + 21 = 241, exactly this height, so a lower
    // window would cut it off.
    QCOMPARE(window->size(), QSize(382, 241));
    QCOMPARE(window->windowModality(), Qt::NonModal);
    QCOMPARE(window->sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
    QCOMPARE(window->sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
    QCOMPARE(ui.centralWidget->sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
    QCOMPARE(ui.centralWidget->sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
    QCOMPARE(window->minimumSize(), QSize(0, 0));
    QCOMPARE(window->maximumSize(), QSize(9999, 9999));
    QCOMPARE(window->contextMenuPolicy(), Qt::NoContextMenu);
    // Searched for among the children on purpose: QMainWindow::menuBar() and statusBar() create
    // the bar when there is none, so calling them would produce what must not exist.
    QVERIFY(!window->findChild<QMenuBar *>());
    QVERIFY(!window->findChild<QStatusBar *>());

    QCOMPARE(ui.pushButton->font().pointSize(), 12);
    QVERIFY(ui.pushButton->font().bold());
    QVERIFY(ui.pushButton->autoDefault());
    QVERIFY(ui.pushButton->isDefault());
    QVERIFY(ui.statusbar->isReadOnly());
    QVERIFY(!ui.statusbar->acceptDrops());
    QVERIFY(ui.checkBox->isChecked());

    // Nothing lays the controls out: a larger window leaves them where they are.
    window->resize(800, 600);
    QCOMPARE(ui.url->geometry(), QRect(10, 20, 331, 20));
    QCOMPARE(ui.statusbar->geometry(), QRect(0, 220, 381, 21));
}

// Pins the slots' signatures and their order in the meta-object. The checks of the parameter names
// further down pick methods by position, so a reordered or added slot means changing the list and
// those positions together.
void TestMainWindow::metaObjectMethodOrder()
{
    const QMetaObject *mo = window->metaObject();
    QCOMPARE(mo->className(), "MainWindow");
    QCOMPARE(mo->superClass(), &QMainWindow::staticMetaObject);
    const QList<QByteArray> expected = {"DialogOpen()", "StartProcessing()",
                                        "fileSelected(QString)", "startSearch()",
                                        "valueChanged(int,int,int,int,QString)"};
    // methodCount() includes inherited methods and methodOffset() is the number of those, so the
    // difference is what the class adds itself. A signal of its own would count too.
    QCOMPARE(mo->methodCount() - mo->methodOffset(), int(expected.size()));
    for (int i = 0; i < expected.size(); ++i) {
        const QMetaMethod m = mo->method(mo->methodOffset() + i);
        QCOMPARE(m.methodSignature(), expected[i]);
        QCOMPARE(m.methodType(), QMetaMethod::Slot);
        QCOMPARE(m.access(), QMetaMethod::Public);
        QCOMPARE(m.returnType(), int(QMetaType::Void));
    }
    // Position 4 is valueChanged and position 2, below, is fileSelected, both counted from zero in
    // the expected list.
    const QMetaMethod report = mo->method(mo->methodOffset() + 4);
    QCOMPARE(report.parameterNames(),
             (QList<QByteArray>{"ID", "percent1", "percent2", "err", "errmsg"}));
    QCOMPARE(mo->method(mo->methodOffset() + 2).parameterNames(), QList<QByteArray>{"file"});
    // A count equal to its offset means that the class adds nothing of that kind to what it
    // inherits. Constructors are not inherited, so theirs is compared with 0.
    QCOMPARE(mo->propertyCount(), mo->propertyOffset());
    QCOMPARE(mo->enumeratorCount(), mo->enumeratorOffset());
    QCOMPARE(mo->classInfoCount(), mo->classInfoOffset());
    QCOMPARE(mo->constructorCount(), 0);
    QCOMPARE(window->qt_metacast("MainWindow"), static_cast<void *>(window.get()));
}

// Reads QObject's protected receiver count of any object.
struct ReceiverCount : QObject
{
    static int of(const QObject *sender, const char *signal)
    {
        // The member pointer is named through the derived class, which satisfies the access rule
        // for protected members, yet its type belongs to QObject. It can therefore be applied to
        // any sender without a cast. The signal must be written with SIGNAL().
        return (sender->*(&ReceiverCount::receivers))(signal);
    }
};

// Counts connections instead of clicking, so no slot runs and nothing is opened or started. A
// second connection to the same slot would run it twice per click, hence exactly 1.
void TestMainWindow::buttonsInvokeTheirSlotsOnce()
{
    // Each button reaches its slot through exactly one connection, and no
    // other control of the form is connected to anything.
    const Ui::MainWindow &ui = *window->ui;
    QCOMPARE(ReceiverCount::of(ui.toolButton, SIGNAL(clicked())), 1);
    QCOMPARE(ReceiverCount::of(ui.pushButton, SIGNAL(clicked())), 1);
    QCOMPARE(ReceiverCount::of(ui.pushButton_2, SIGNAL(clicked())), 1);
    QCOMPARE(ReceiverCount::of(ui.checkBox, SIGNAL(clicked())), 0);
    QCOMPARE(ReceiverCount::of(ui.url, SIGNAL(textChanged(QString))), 0);
}

void TestMainWindow::statusLineRefusesTypingAndDrops()
{
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    QLineEdit *status = window->ui->statusbar;
    status->setFocus();
    QTest::keyClicks(status, u"kirjoitettu"_s);
    QTest::keyClick(status, Qt::Key_Backspace);
    QCOMPARE(status->text(), u"Valmiina lataamaan!"_s);

    QMimeData mime;
    mime.setText(u"pudotettu"_s);
    // The data carries both text and an address, so the refusal is not merely due to a lack of
    // anything a line edit could insert.
    mime.setUrls({QUrl::fromLocalFile(QDir::tempPath())});
    const QPointF at(20, 10);
    QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    // sendEvent() delivers at once, so the event's accepted flag can be read on the next line.
    QApplication::sendEvent(status, &enter);
    QVERIFY(!enter.isAccepted());
    QDropEvent drop(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    // Sent although the enter event was refused, to show that even a drop that arrives leaves the
    // text alone.
    QApplication::sendEvent(status, &drop);
    QCOMPARE(status->text(), u"Valmiina lataamaan!"_s);
}

void TestMainWindow::windowHasNoContextMenu()
{
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    // A point of the background, away from every control.
    const QPoint background(230, 195);
    // Guards the choice of the point. By the form table it lies between threadcount, which ends at
    // x = 201, and pushButton_2, which starts at x = 300, and above the status line at y = 220.
    QVERIFY(!window->ui->centralWidget->childAt(background));
    QContextMenuEvent event(QContextMenuEvent::Mouse, background,
                            window->ui->centralWidget->mapToGlobal(background));
    QApplication::sendEvent(window->ui->centralWidget, &event);
    // Gives a menu opened through a posted event the chance to appear before the checks.
    QCoreApplication::processEvents();
    QVERIFY(!QApplication::activePopupWidget());
    for (QMenu *menu : window->findChildren<QMenu *>())
        QVERIFY(!menu->isVisible());
}

void TestMainWindow::captionsFitTheirWidgets()
{
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    const Ui::MainWindow &ui = *window->ui;
    const QWidget *captions[] = {ui.label,   ui.label_2,    ui.checkBox,     ui.label_3,
                                 ui.label_4, ui.pushButton, ui.pushButton_2, ui.toolButton};
    for (const QWidget *w : captions) {
        int room = w->contentsRect().width();
        // Part of a check box is taken by its indicator, so the style is asked for the rectangle
        // left for the caption.
        if (auto *box = qobject_cast<const QCheckBox *>(w)) {
            QStyleOptionButton option;
            option.initFrom(box);
            room = w->style()->subElementRect(QStyle::SE_CheckBoxContents, &option, box).width();
        }
        const int needed = w->fontMetrics().horizontalAdvance(widgetText(w));
        // The widths depend on the fonts installed, so the message names the family really used,
        // from QFontInfo, and not just the one requested.
        QVERIFY2(needed <= room,
                 qPrintable(u"%1 needs %2 px of %3 with %4 %5 pt"_s.arg(w->objectName())
                                .arg(needed)
                                .arg(room)
                                .arg(QFontInfo(w->font()).family())
                                .arg(w->font().pointSizeF())));
    }
}

void TestMainWindow::closingEndsTheEventLoop()
{
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    // A timer of 0 ms fires only once the loop below runs, so the window is closed from inside it.
    QTimer::singleShot(0, window.get(), &QWidget::close);
    // Bounded: should the close not end the loop, this ends it with another code.
    QTimer::singleShot(10000, qApp, [] { QCoreApplication::exit(99); });
    // Closing the last visible window makes QApplication quit with code 0, the value that exec()
    // then returns.
    QCOMPARE(QCoreApplication::exec(), 0);
}

void TestMainWindow::screenshot()
{
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    // The macro must expand to a string literal: the compiler joins it with its two neighbours,
    // whose prefix and suffix make the whole a QString.
    const QString dir = u"" RIVU_SCREENSHOT_DIR ""_s;
    QVERIFY(QDir().mkpath(dir));
    const QString path = dir + u"/mainwindow.png"_s;
    // grab() renders the widget itself, not the screen, so other windows cannot cover it. save()
    // picks the format from the suffix and returns false on failure.
    QVERIFY(window->grab().save(path));
    qInfo("main window rendered to %s", qPrintable(path));
}

// Supplies main() with a QApplication, which widgets need. The moc output is included after it
// because the Q_OBJECT class is defined in a source file and not in a header.
QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
