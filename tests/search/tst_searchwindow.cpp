// The search dialog: its form, what OK, Cancel and closing do to the address
// line, the fetch command it runs, the states of a search, and a search with
// the real wget against a local web server.
#include "fakewget.h"
#include "fetchcommand.h"
#include "searchwindow.h"
#include "settings.h"
#include "ui_searchwindow.h"

#include <QAbstractItemView>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QtTest>

#include "searchfixtures.h"
#include "searchlist.h"

#include <cerrno>
#include <memory>
#include <signal.h>

using namespace Qt::Literals::StringLiterals;

namespace {

// The timer is found by its type alone among the dialog's own children, so the test needs no
// access to a private member; the result is null when there is none. The search tests take an
// inactive timer as the sign that a search has ended.
QTimer *pollTimer(const searchWindow *dialog)
{
    return dialog->findChild<QTimer *>(QString(), Qt::FindDirectChildrenOnly);
}

// The blanks belong to a single argument, which fetchCommand compares whole. realWget cuts off the
// option's name and expects the rest as the User-Agent header.
const QString userAgentArgument =
    u"--user-agent=Mozilla/5.0 (Windows; U; Windows NT 6.1; en-US) AppleWebKit/530.5 (KHTML, "
    "like Gecko) Chrome/2.0.172.39 Safari/530.5"_s;

// A web server on 127.0.0.1 that answers every request with one page and
// keeps what it was asked.
class PageServer : public QObject
{
public:
    // Port 0 lets the system pick a free port, so host() can only name the address after listen
    // has run. A failed listen shows in isListening.
    explicit PageServer(int status, const QByteArray &body) : status(status), body(body)
    {
        connect(&server, &QTcpServer::newConnection, this, &PageServer::answer);
        server.listen(QHostAddress::LocalHost, 0);
    }
    bool isListening() const { return server.isListening(); }
    QString host() const { return u"127.0.0.1:%1"_s.arg(server.serverPort()); }
    void stop() { server.close(); }

    QByteArray requestLine;
    QByteArray userAgent;

private:
    void answer()
    {
        // One newConnection signal may stand for several waiting connections, so the loop takes
        // them until none is left.
        while (QTcpSocket *socket = server.nextPendingConnection()) {
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
                // A request may arrive in pieces, each with its own readyRead. The pieces are
                // gathered, and nothing is parsed or answered before the blank line that ends the
                // header.
                request += socket->readAll();
                if (!request.contains("\r\n\r\n"))
                    return;
                // Splitting at the line feed leaves a carriage return at the end of each line;
                // trimmed() takes it off before the values are compared.
                const QList<QByteArray> lines = request.split('\n');
                requestLine = lines.value(0).trimmed();
                for (const QByteArray &line : lines)
                    if (line.toLower().startsWith("user-agent:"))
                        userAgent = line.mid(11).trimmed();
                const QByteArray reason = status == 200 ? "OK" : "Not Found";
                // The blank line after Content-Length ends the header. The same body goes out for
                // 404 as for 200, so a dialog that ignored wget's failure would show results.
                socket->write("HTTP/1.0 " + QByteArray::number(status) + ' ' + reason +
                              "\r\nContent-Type: text/html; charset=iso-8859-1\r\n"
                              "Content-Length: " +
                              QByteArray::number(body.size()) + "\r\n\r\n" + body);
                // The socket closes only once the bytes still waiting have been written, so the
                // page isn't cut short. The disconnected signal then disposes of the socket.
                socket->disconnectFromHost();
            });
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    }

    QTcpServer server;
    int status;
    QByteArray body;
    QByteArray request;
};

} // namespace

// Qt Test runs the private slots as tests, calling init and cleanup around each of them and around
// each row of its data. A slot ending in _data fills the rows for the test whose name it extends,
// and QFETCH reads them by column name.
class TestSearchWindow : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void form();
    void metaObject();
    void languageChangeRestoresTexts();
    void accept_data();
    void accept();
    void dismiss_data();
    void dismiss();
    void fetchCommand_data();
    void fetchCommand();
    void searchStates_data();
    void searchStates();
    void searchOutcome_data();
    void searchOutcome();
    void realWget_data();
    void realWget();
    void foreignIdentifiersAddNothing();
    void destroyingTheDialogEndsTheFetch();
    void screenshot();
    void wholeCapitals_data();
    void wholeCapitals();

private:
    // The host owns the dialog as its parent, so a test needs to delete it only when the deletion
    // itself matters. init must have run, since both host and url are passed on.
    searchWindow *makeDialog(const QString &word = QString(), const QString &target = u"video"_s)
    {
        return new searchWindow(host.get(), word, url, target);
    }

    // Stands for the main window: the dialogs' parent, holding the address line.
    std::unique_ptr<QWidget> host;
    // A child of host, which dies with it; init makes a new one before the next test uses the
    // pointer.
    QLineEdit *url = nullptr;
    std::unique_ptr<FakeWget> fake;
};

void TestSearchWindow::init()
{
    fake = std::make_unique<FakeWget>();
    QVERIFY(fake->isValid());
    host = std::make_unique<QWidget>();
    url = new QLineEdit(host.get());
}

void TestSearchWindow::cleanup()
{
    // realWget has already given up its fake by now; resetting an empty pointer does nothing.
    host.reset(); // and with it every dialog, which ends their fetches
    fake.reset();
}

void TestSearchWindow::form()
{
    searchWindow *dialog = makeDialog();
    const Ui::searchWindow &ui = *dialog->ui;

    QCOMPARE(dialog->objectName(), u"searchWindow"_s);
    QCOMPARE(dialog->parentWidget(), host.get());
    QCOMPARE(dialog->size(), QSize(541, 405));
    QCOMPARE(dialog->windowTitle(), u"Haku tuvilasta"_s);
    QVERIFY(!dialog->isModal());
    QVERIFY(!dialog->isVisible());

    // Creation order shows in the order of the dialog's children.
    QList<QWidget *> widgets;
    // The children include the poll timer too, which is passed over because it is no widget.
    // Asking isWidgetType first is what permits the static_cast.
    for (QObject *child : dialog->children())
        if (child->isWidgetType())
            widgets << static_cast<QWidget *>(child);
    QCOMPARE(widgets, (QList<QWidget *>{ui.buttonBox, ui.list, ui.label}));

    QCOMPARE(ui.buttonBox->objectName(), u"buttonBox"_s);
    QCOMPARE(ui.buttonBox->geometry(), QRect(190, 370, 341, 32));
    QCOMPARE(ui.buttonBox->orientation(), Qt::Horizontal);
    QCOMPARE(ui.buttonBox->standardButtons(), QDialogButtonBox::Ok | QDialogButtonBox::Cancel);

    QCOMPARE(ui.list->objectName(), u"list"_s);
    QCOMPARE(ui.list->geometry(), QRect(20, 30, 501, 331));
    QVERIFY(ui.list->alternatingRowColors());
    QCOMPARE(ui.list->selectionMode(), QAbstractItemView::MultiSelection);
    QCOMPARE(ui.list->selectionBehavior(), QAbstractItemView::SelectRows);
    QCOMPARE(ui.list->verticalScrollMode(), QAbstractItemView::ScrollPerItem);
    QCOMPARE(ui.list->count(), 0);

    QCOMPARE(ui.label->objectName(), u"label"_s);
    QCOMPARE(ui.label->geometry(), QRect(20, 10, 381, 16));
    QCOMPARE(ui.label->text(), u"Löytyi seuraavat tiedot"_s);

    // Nothing runs before the search begins.
    QTimer *timer = pollTimer(dialog);
    QVERIFY(timer);
    QVERIFY(!timer->isActive());
    QVERIFY(fake->calls().isEmpty());

    // No layout: a larger dialog leaves the controls where they are.
    dialog->resize(900, 700);
    QCOMPARE(ui.list->geometry(), QRect(20, 30, 501, 331));
    QCOMPARE(ui.buttonBox->geometry(), QRect(190, 370, 341, 32));
}

void TestSearchWindow::metaObject()
{
    const QMetaObject *mo = &searchWindow::staticMetaObject;
    QCOMPARE(mo->className(), "searchWindow");
    QCOMPARE(mo->superClass(), &QDialog::staticMetaObject);
    // Subtracting the offset leaves out what QDialog and its bases declare. A further signal, slot
    // or invokable method in the dialog would change this number, and perhaps the indexes used
    // below.
    QCOMPARE(mo->methodCount() - mo->methodOffset(), 2);
    const QMetaMethod poll = mo->method(mo->methodOffset());
    QCOMPARE(poll.methodSignature(), QByteArray("pollProcess()"));
    QCOMPARE(poll.access(), QMetaMethod::Public);
    QCOMPARE(poll.methodType(), QMetaMethod::Slot);
    // Private access doesn't keep OK from reaching this slot: the call goes through QDialog's
    // virtual accept().
    const QMetaMethod accept = mo->method(mo->methodOffset() + 1);
    QCOMPARE(accept.methodSignature(), QByteArray("accept()"));
    QCOMPARE(accept.access(), QMetaMethod::Private);
    QCOMPARE(accept.methodType(), QMetaMethod::Slot);
    // A count equal to the offset means that the class adds nothing of that kind to what it
    // inherits. Constructors are not inherited, so their count is compared with zero.
    QCOMPARE(mo->propertyCount(), mo->propertyOffset());
    QCOMPARE(mo->enumeratorCount(), mo->enumeratorOffset());
    QCOMPARE(mo->classInfoCount(), mo->classInfoOffset());
    QCOMPARE(mo->constructorCount(), 0);

    searchWindow *dialog = makeDialog();
    QCOMPARE(dialog->qt_metacast("searchWindow"), static_cast<void *>(dialog));
    QCOMPARE(dialog->qt_metacast("QDialog"), static_cast<void *>(static_cast<QDialog *>(dialog)));
}

void TestSearchWindow::languageChangeRestoresTexts()
{
    searchWindow *dialog = makeDialog();
    dialog->setWindowTitle(u"muu"_s);
    dialog->ui->label->setText(u"muu"_s);
    // An unrelated change event comes first: the foreign title must survive it, which shows that
    // the texts are not set again on just any event. sendEvent delivers at once, so the result can
    // be compared on the next line.
    QEvent other(QEvent::FontChange);
    QCoreApplication::sendEvent(dialog, &other);
    QCOMPARE(dialog->windowTitle(), u"muu"_s);

    QEvent change(QEvent::LanguageChange);
    QCoreApplication::sendEvent(dialog, &change);
    QCOMPARE(dialog->windowTitle(), u"Haku tuvilasta"_s);
    QCOMPARE(dialog->ui->label->text(), u"Löytyi seuraavat tiedot"_s);
}

void TestSearchWindow::accept_data()
{
    // "line" is the address line before the dialog is used and "expected" the same line after OK.
    QTest::addColumn<QString>("line");
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<QList<int>>("clicks"); // rows clicked, in this order
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("expected");

    const QString a1 = u"http://haku.test.invalid:8080/video/1001"_s;
    const QString a2 = u"http://haku.test.invalid:8080/video/1002"_s;
    const QString earlier = u"http://haku.test.invalid:8080/video/77"_s;
    const QStringList results = workedExampleEntries();
    const QString video = u"video"_s;

    QTest::newRow("empty line, two results")
        << QString() << results << QList<int>{0, 1} << video << a1 + u';' + a2;
    // The addresses follow the order of the clicks, not that of the rows: clicking row 1 and then
    // row 0 gives 1002 before 1001.
    QTest::newRow("empty line, two results picked last first")
        << QString() << results << QList<int>{1, 0} << video << a2 + u';' + a1;
    // New addresses go after what the line already holds, joined by a semicolon: 77 and a picked
    // 1002 become "…/77;…/1002". With an empty line there is no leading semicolon, as the rows
    // above show.
    QTest::newRow("line with an address, one result")
        << earlier << results << QList<int>{1} << video << earlier + u';' + a2;
    QTest::newRow("nothing selected") << earlier << results << QList<int>{} << video << earlier;
    QTest::newRow("nothing selected, empty line")
        << QString() << results << QList<int>{} << video << QString();
    // In this selection mode a click toggles its row, so a second click on row 0 leaves nothing
    // selected and the line unchanged.
    QTest::newRow("result picked and unpicked")
        << earlier << results << QList<int>{0, 0} << video << earlier;
    QTest::newRow("status entry") << earlier << strings({"Haku käynnissä.."}) << QList<int>{0}
                                  << video << earlier;
    // A selected entry without an identifier is skipped and leaves no empty address or stray
    // semicolon behind; only 1001 reaches the line.
    QTest::newRow("status entry and a result")
        << QString() << QStringList{u"Haku käynnissä.."_s, results[0]} << QList<int>{0, 1} << video
        << a1;
    QTest::newRow("failure entry")
        << earlier << strings({"Haku epäonnistui"}) << QList<int>{0} << video << earlier;
    // The dialog's target becomes the folder in the address: the same entry 1001 gives /audio/1001
    // here and /video/1001 in a video dialog.
    QTest::newRow("audio dialog") << QString() << results << QList<int>{0} << u"audio"_s
                                  << u"http://haku.test.invalid:8080/audio/1001"_s;
    // This row and the next two fix the shape of an identifier: it starts with "<" as the entry's
    // first character, ends at a ">", and has at least one character between them.
    QTest::newRow("entry without its bracket")
        << earlier << strings({"<1003 Kesken"}) << QList<int>{0} << video << earlier;
    QTest::newRow("entry not starting with a bracket")
        << earlier << strings({"1003> Kesken"}) << QList<int>{0} << video << earlier;
    QTest::newRow("empty identifier")
        << earlier << strings({"<> Nimetön: kuvaus"}) << QList<int>{0} << video << earlier;
    QTest::newRow("identifier of letters, digits, - and _")
        << QString() << strings({"<Metsa-03_b> Metsä: ääniä"}) << QList<int>{0} << video
        << u"http://haku.test.invalid:8080/video/Metsa-03_b"_s;
    // The semicolon separates addresses in the line, so this identifier would bring in a second,
    // broken one. The entry is dropped whole, neither escaped nor cut at the semicolon.
    QTest::newRow("identifier holding a separator")
        << earlier << strings({"<1001;2002> Kaksi: yhdessä"}) << QList<int>{0} << video << earlier;
    QTest::newRow("identifier holding a line break")
        << earlier << QStringList{u"<1\n2> Rivit: kaksi"_s} << QList<int>{0} << video << earlier;
    QTest::newRow("identifier holding a path")
        << earlier << strings({"<../1001> Polku: ylös"}) << QList<int>{0} << video << earlier;
    // The letter test is limited to ASCII: "ä" is a letter to Unicode, but the entry is still
    // refused.
    QTest::newRow("identifier holding a letter beyond ASCII")
        << earlier << strings({"<sää-1> Sää: huomenna"}) << QList<int>{0} << video << earlier;
    QTest::newRow("identifier holding a blank")
        << earlier << strings({"<10 01> Väli: kuvaus"}) << QList<int>{0} << video << earlier;
}

// The user's way: clicks on the list's rows, then on OK.
void TestSearchWindow::accept()
{
    QFETCH(QString, line);
    QFETCH(QStringList, entries);
    QFETCH(QList<int>, clicks);
    QFETCH(QString, target);
    QFETCH(QString, expected);

    url->setText(line);
    searchWindow *dialog = makeDialog(u"sana"_s, target);
    // The entries are put straight into the list without any search, so a row can hold texts that
    // no page would produce.
    dialog->ui->list->addItems(entries);
    dialog->show();
    // Until the window is shown and laid out, the rows have no dependable rectangles to click on.
    QVERIFY(QTest::qWaitForWindowExposed(dialog));
    QListWidget *list = dialog->ui->list;
    // visualItemRect counts in the viewport's coordinates, so the clicks go to the viewport and
    // not to the list itself.
    for (int row : clicks)
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                          list->visualItemRect(list->item(row)).center());
    QTest::mouseClick(dialog->ui->buttonBox->button(QDialogButtonBox::Ok), Qt::LeftButton);

    QCOMPARE(url->text(), expected);
    QVERIFY(dialog->isHidden());
    // OK hides the dialog but leaves its entries in place.
    QCOMPARE(listTexts(dialog), entries);
}

void TestSearchWindow::dismiss_data()
{
    QTest::addColumn<int>("way");
    QTest::newRow("Cancel") << 0;
    QTest::newRow("Escape") << 1;
    QTest::newRow("close button") << 2;
}

void TestSearchWindow::dismiss()
{
    QFETCH(int, way);
    const QString earlier = u"http://haku.test.invalid:8080/video/77"_s;
    url->setText(earlier);
    // A QPointer turns null when its object is deleted, which is how the check below tells a
    // hidden dialog from a destroyed one.
    QPointer<searchWindow> dialog = makeDialog();
    dialog->ui->list->addItems(workedExampleEntries());
    // A result is selected so that a way out which did the work of OK would be noticed: it would
    // add 1001 to the line.
    dialog->ui->list->item(0)->setSelected(true);
    dialog->show();
    QVERIFY(QTest::qWaitForWindowExposed(dialog));

    // Escape is sent to the list, which lets it pass up to the dialog; Cancel and close() act on
    // the dialog directly.
    if (way == 0)
        QTest::mouseClick(dialog->ui->buttonBox->button(QDialogButtonBox::Cancel), Qt::LeftButton);
    else if (way == 1)
        QTest::keyClick(dialog->ui->list, Qt::Key_Escape);
    else
        QVERIFY(dialog->close());
    // A deletion asked for with deleteLater would otherwise wait for the event loop. Carrying it
    // out now keeps the check on the pointer from passing too early.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    QVERIFY(dialog); // only hidden
    QVERIFY(dialog->isHidden());
    QCOMPARE(url->text(), earlier);
}

void TestSearchWindow::fetchCommand_data()
{
    QTest::addColumn<QString>("word");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("segment"); // the word as it appears in the address

    QTest::newRow("plain word") << u"uutiset"_s << u"video"_s << u"uutiset"_s;
    QTest::newRow("empty word") << u""_s << u"video"_s << u""_s;
    QTest::newRow("audio") << u"aamu"_s << u"audio"_s << u"aamu"_s;
    // The word is encoded as UTF-8, byte by byte, so "ä" becomes %C3%A4. The slash becomes %2F,
    // which keeps the word a single segment of the path.
    QTest::newRow("blanks, slash and umlauts")
        << u"sää / yö"_s << u"video"_s << u"s%C3%A4%C3%A4%20%2F%20y%C3%B6"_s;
    // A percent sign in the word is encoded as well: "%d" becomes "%25d", so that decoding it once
    // gives the word back.
    QTest::newRow("query, fragment and percent")
        << u"a?b#c%d"_s << u"video"_s << u"a%3Fb%23c%25d"_s;
    // As whole segments ".." and "." are steps in a path, and a client may resolve them away
    // before sending. Their dots are encoded only when they make up the whole word; "a..b ..."
    // keeps its dots.
    QTest::newRow("parent folder") << u".."_s << u"video"_s << u"%2E%2E"_s;
    QTest::newRow("this folder") << u"."_s << u"video"_s << u"%2E"_s;
    QTest::newRow("dots inside words") << u"a..b ..."_s << u"video"_s << u"a..b%20..."_s;
    QTest::newRow("unreserved punctuation") << u"A-z_0.9~"_s << u"video"_s << u"A-z_0.9~"_s;
    QTest::newRow("reserved punctuation")
        << u"+&=;:@!$'()*,[]"_s << u"video"_s << u"%2B%26%3D%3B%3A%40%21%24%27%28%29%2A%2C%5B%5D"_s;
    QTest::newRow("line break and tab") << u"a\nb\tc"_s << u"video"_s << u"a%0Ab%09c"_s;
}

// What reaches wget: the stand-in records its arguments.
void TestSearchWindow::fetchCommand()
{
    QFETCH(QString, word);
    QFETCH(QString, target);
    QFETCH(QString, segment);

    QVERIFY(fake->setPage(fixture(u"page-worked-example.html"_s)));
    searchWindow *dialog = makeDialog(word, target);
    dialog->show();
    dialog->beginSearch();
    // The process starts and writes its record in its own time, so the test waits for the call
    // instead of counting at once.
    QTRY_COMPARE(fake->calls().size(), 1);

    // The whole address is one argument, and "-O -" sends the page to standard output, where the
    // dialog can read it. The double slash after "haku" is part of the expected address.
    const QStringList expected = {userAgentArgument, u"--quiet"_s, u"-O"_s, u"-"_s,
                                  u"http://haku.test.invalid:8080/haku//uusimmat/"
                                  "hakusana/"_s +
                                      segment + u"/media/"_s + target};
    QCOMPARE(fake->calls().constFirst().arguments, expected);
    // and the page it printed is what the dialog lists.
    QTRY_VERIFY_WITH_TIMEOUT(!pollTimer(dialog)->isActive(), 10000);
    QCOMPARE(listTexts(dialog), target == u"video" ? workedExampleEntries() : QStringList());
}

void TestSearchWindow::searchStates_data()
{
    QTest::addColumn<bool>("hideFirst");
    QTest::newRow("dialog open") << false;
    QTest::newRow("dialog hidden before the end") << true;
}

void TestSearchWindow::searchStates()
{
    QFETCH(bool, hideFirst);

    fake->holdAnswers();
    QVERIFY(fake->setPage(fixture(u"page-worked-example.html"_s)));
    searchWindow *dialog = makeDialog(u"sää"_s);
    dialog->show();
    QVERIFY(QTest::qWaitForWindowExposed(dialog));
    dialog->beginSearch();

    QTimer *timer = pollTimer(dialog);
    // The status entry stands in the list as soon as beginSearch returns, before the event loop
    // has had a turn.
    QCOMPARE(listTexts(dialog), strings({"Haku käynnissä.."}));
    QVERIFY(timer->isActive());
    QCOMPARE(timer->interval(), 500);
    QTRY_COMPARE(fake->calls().size(), 1);

    // While wget runs, a poll only starts the timer again.
    QTRY_VERIFY(timer->remainingTime() < 300);
    dialog->pollProcess();
    QVERIFY(timer->isActive());
    QVERIFY(timer->remainingTime() > 300);
    QCOMPARE(listTexts(dialog), strings({"Haku käynnissä.."}));

    // Cancel only hides the dialog. The search goes on, and the results must still reach the list
    // without bringing the window back.
    if (hideFirst)
        QTest::mouseClick(dialog->ui->buttonBox->button(QDialogButtonBox::Cancel), Qt::LeftButton);
    QVERIFY(fake->releaseAnswers());
    QTRY_COMPARE_WITH_TIMEOUT(listTexts(dialog), workedExampleEntries(), 10000);
    QVERIFY(!timer->isActive());
    QCOMPARE(dialog->isVisible(), !hideFirst);
    QCOMPARE(url->text(), QString());
    // However many polls went by, wget was started once.
    QCOMPARE(fake->calls().size(), 1);
}

void TestSearchWindow::searchOutcome_data()
{
    QTest::addColumn<QByteArray>("page");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<bool>("wgetFound");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QStringList>("expected");

    const QByteArray worked = fixture(u"page-worked-example.html"_s);
    QByteArray zeroAfterFirst = worked;
    // The search for "<li>" starts at byte 10 so as to pass the page's beginning. The zero byte
    // has to land behind the first result, since the row expects that one entry and nothing from
    // the rest.
    zeroAfterFirst.insert(zeroAfterFirst.indexOf("<li>", 10), '\0');

    QTest::newRow("results") << worked << 0 << true << u"video"_s << workedExampleEntries();
    QTest::newRow("audio results") << fixture(u"page-audio-results.html"_s) << 0 << true
                                   << u"audio"_s << audioResultsEntries();
    QTest::newRow("page without results")
        << fixture(u"page-no-results.html"_s) << 0 << true << u"video"_s << QStringList();
    // An empty answer with exit code 0 counts as a search without results, not as a failed one.
    QTest::newRow("empty answer") << QByteArray() << 0 << true << u"video"_s << QStringList();
    QTest::newRow("zero byte ends the page") << zeroAfterFirst << 0 << true << u"video"_s
                                             << QStringList{workedExampleEntries().constFirst()};
    // The page is complete here, yet the exit code decides: none of its results may be listed.
    QTest::newRow("wget reports an error")
        << worked << 8 << true << u"video"_s << strings({"Haku epäonnistui"});
    QTest::newRow("wget missing") << QByteArray() << 0 << false << u"video"_s
                                  << strings({"Haku epäonnistui"});
}

void TestSearchWindow::searchOutcome()
{
    QFETCH(QByteArray, page);
    QFETCH(int, exitCode);
    QFETCH(bool, wgetFound);
    QFETCH(QString, target);
    QFETCH(QStringList, expected);

    QVERIFY(fake->setPage(page));
    fake->setExitCode(exitCode);
    if (!wgetFound)
        fake->removeFromPath();
    searchWindow *dialog = makeDialog(u"sana"_s, target);
    dialog->show();
    dialog->beginSearch();
    QTimer *timer = pollTimer(dialog);
    QTRY_VERIFY_WITH_TIMEOUT(!timer->isActive(), 10000);
    QCOMPARE(listTexts(dialog), expected);
    QCOMPARE(fake->calls().size(), wgetFound ? 1 : 0);

    // A finished search stays as it is.
    dialog->pollProcess();
    QCOMPARE(listTexts(dialog), expected);
    QVERIFY(!timer->isActive());
}

void TestSearchWindow::realWget_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("listening");
    QTest::addColumn<QString>("word");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("result page") << 200 << true << u"sää"_s
                                 << QByteArray("/haku//uusimmat/hakusana/s%C3%A4%C3%A4/media/video")
                                 << workedExampleEntries();
    // The slash is encoded, so "../sää" stays one segment and its dots can remain as they are. The
    // "?", "#" and "%" are encoded too, or the path would end early.
    QTest::newRow("word stays one segment")
        << 200 << true << u"../sää?a#b c%"_s
        << QByteArray("/haku//uusimmat/hakusana/..%2Fs%C3%A4%C3%A4%3Fa%23b%20c%25/media/video")
        << workedExampleEntries();
    QTest::newRow("parent folder word")
        << 200 << true << u".."_s << QByteArray("/haku//uusimmat/hakusana/%2E%2E/media/video")
        << workedExampleEntries();
    // The server sends the full result page along with the 404. wget reports the status through
    // its exit code, and the dialog shows the failure.
    QTest::newRow("missing page") << 404 << true << u"sää"_s
                                  << QByteArray(
                                         "/haku//uusimmat/hakusana/s%C3%A4%C3%A4/media/video")
                                  << strings({"Haku epäonnistui"});
    // The path is empty because no request arrives; the test compares it only when the server
    // listens.
    QTest::newRow("nobody listening")
        << 200 << false << u"sää"_s << QByteArray() << strings({"Haku epäonnistui"});
}

// The whole way through the real wget, to a page served from this process.
void TestSearchWindow::realWget()
{
    QFETCH(int, status);
    QFETCH(bool, listening);
    QFETCH(QString, word);
    QFETCH(QByteArray, path);
    QFETCH(QStringList, expected);

    fake.reset(); // the real wget, from the usual PATH
    if (QStandardPaths::findExecutable(u"wget"_s).isEmpty())
        QFAIL("wget is not installed (it is listed in scripts/packages.txt)");
    // wget obeys proxy settings in the environment, and a proxy could not reach this process's
    // local server. The guard puts the value back even when a failed check leaves the function
    // early.
    const QByteArray savedNoProxy = qgetenv("no_proxy");
    qputenv("no_proxy", "127.0.0.1");
    const auto restore = qScopeGuard([&] { qputenv("no_proxy", savedNoProxy); });

    PageServer server(status, fixture(u"page-worked-example.html"_s));
    QVERIFY(server.isListening());
    // The address must be built before the server stops, because a closed server no longer knows
    // its port. The stopped server leaves a port where the connection is refused.
    const QString address = Search::searchPageAddress(server.host(), word, u"video"_s);
    if (!listening)
        server.stop();

    searchWindow *dialog = makeDialog(word);
    dialog->show();
    dialog->beginSearchAt(address);
    // The server lives in this thread and answers only while the event loop turns, which the
    // waiting here takes care of.
    QTRY_VERIFY_WITH_TIMEOUT(!pollTimer(dialog)->isActive(), 20000);
    QCOMPARE(listTexts(dialog), expected);
    if (listening) {
        QCOMPARE(server.requestLine, "GET " + path + " HTTP/1.1");
        QCOMPARE(server.userAgent, userAgentArgument.mid(u"--user-agent="_s.size()).toLatin1());
    }
}

// A page whose identifiers hold a ";" and a line break: picking all its
// results adds only the programme whose identifier is one, and the line's
// count of addresses grows by one.
void TestSearchWindow::foreignIdentifiersAddNothing()
{
    // Makes one result with its four links to the same programme: picture, "Katso", "Tiedot" and
    // title. The written return type joins the pieces into a QByteArray before "link" goes out of
    // scope.
    const auto record = [](const QByteArray &id, const QByteArray &title) -> QByteArray {
        const QByteArray link = "<a href=\"/video/" + id + "\">";
        return "<li>" + link + "<img></a>\n" + link + "Katso</a> " + link + "Tiedot</a>\n<h3>" +
               link + title + "</a></h3>\n<p>Kuvaus</p></li>\n";
    };
    QVERIFY(fake->setPage(record("1001;2002", "Kaksi") + record("1\n2", "Rivit") +
                          record("1003", "Oikea")));
    url->setText(u"http://haku.test.invalid:8080/video/77"_s);
    searchWindow *dialog = makeDialog(u"sana"_s);
    dialog->show();
    QVERIFY(QTest::qWaitForWindowExposed(dialog));
    dialog->beginSearch();
    QTRY_VERIFY_WITH_TIMEOUT(!pollTimer(dialog)->isActive(), 10000);
    QListWidget *list = dialog->ui->list;
    // All three results are listed, odd identifiers included; they are sorted out only when OK is
    // pressed.
    QCOMPARE(list->count(), 3);
    for (int row = 0; row < list->count(); ++row)
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                          list->visualItemRect(list->item(row)).center());
    // Without this check, clicks that missed their rows would look the same as identifiers that
    // were refused.
    QCOMPARE(list->selectedItems().size(), 3);
    QTest::mouseClick(dialog->ui->buttonBox->button(QDialogButtonBox::Ok), Qt::LeftButton);
    QCOMPARE(url->text(), u"http://haku.test.invalid:8080/video/77;"
                          "http://haku.test.invalid:8080/video/1003"_s);
}

void TestSearchWindow::destroyingTheDialogEndsTheFetch()
{
    // The held answer keeps the process alive, so the dialog is destroyed in the middle of a
    // fetch. The dialog is never shown, as a search doesn't need a visible window.
    fake->holdAnswers();
    searchWindow *dialog = makeDialog(u"sana"_s);
    dialog->beginSearch();
    QTRY_COMPARE(fake->calls().size(), 1);
    const pid_t pid = pid_t(fake->calls().constFirst().pid);
    // Signal 0 sends nothing and only asks whether the process exists.
    QCOMPARE(::kill(pid, 0), 0);

    // QProcess gives this warning when it is destroyed with its program still running. The test
    // expects it, and fails if it doesn't come.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(u"Destroyed while process"_s));
    delete dialog;
    // ESRCH means that the process has not only ended but also been collected by its parent; one
    // merely ended would still answer to signal 0.
    QCOMPARE(::kill(pid, 0), -1);
    QCOMPARE(errno, ESRCH);
}

void TestSearchWindow::screenshot()
{
    QVERIFY(fake->setPage(fixture(u"page-worked-example.html"_s)));
    searchWindow *dialog = makeDialog(u"sää"_s);
    dialog->show();
    QVERIFY(QTest::qWaitForWindowExposed(dialog));
    dialog->beginSearch();
    // The status entry is a single row, so a count of 2 can only mean that the results have
    // replaced it.
    QTRY_COMPARE_WITH_TIMEOUT(dialog->ui->list->count(), 2, 10000);
    dialog->ui->list->item(1)->setSelected(true);

    // The macro holds a plain string literal; the empty literals on both sides join with it and
    // make the whole a QString.
    const QString dir = u"" RIVU_SCREENSHOT_DIR ""_s;
    QVERIFY(QDir().mkpath(dir));
    const QString path = dir + u"/searchwindow.png"_s;
    QVERIFY(dialog->grab().save(path));
    qInfo("search dialog rendered to %s", qPrintable(path));
}

namespace {

// How much darker than the row's own background the text in `area` is, summed
// over its pixels: the ink of what is drawn there.
qint64 ink(const QImage &image, const QRect &area)
{
    // The row's background, at its right end, past any text.
    const int background = qGray(image.pixel(area.right() - 2, area.center().y()));
    // The area must lie within the image. Each row is measured against its own background, so the
    // alternating row colours do not tilt the comparison of two rows.
    qint64 sum = 0;
    // bottom() and right() are the last pixels inside the rectangle, hence "<=". On a background
    // of 255 a pixel of grey 55 adds 200 and a paler edge pixel of 205 adds 50; pixels lighter
    // than the background add nothing.
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x)
            sum += std::max(0, background - qGray(image.pixel(x, y)));
    }
    return sum;
}

// For each marked capital, the ink that a row of three of them has beyond a
// row of the same capitals without marks, as the dialog's list draws them.
// `roomy` rows are made far taller than any font needs, so that nothing can
// cut them.
QList<qint64> marksInk(searchWindow *dialog, const QString &marked, const QString &plain,
                       bool roomy)
{
    QListWidget *list = dialog->ui->list;
    QList<qint64> marks;
    // An empty or short result stands for failure; the caller notices it by comparing the number
    // of values with the number of capitals.
    if (!QTest::qWaitForWindowExposed(dialog))
        return marks;
    const int tall = list->fontMetrics().height() * 4;
    for (qsizetype i = 0; i < marked.size(); ++i) {
        // The marked row first, at the list's top edge, where a cut shows
        // first.
        list->clear();
        // Row 0 gets three marked capitals and row 1 three plain ones. Each item joins the list,
        // which owns it, as it is created.
        for (const QChar c : {marked[i], plain[i]}) {
            auto *item = new QListWidgetItem(QString(3, c), list);
            if (roomy)
                item->setSizeHint(QSize(list->viewport()->width(), tall));
        }
        // Laid out now rather than at the next turn of the event loop.
        list->doItemsLayout();
        // The second row must start below the first. A top of 0 or less means that the rows are
        // not laid out as expected, and measuring them would give meaningless numbers.
        if (list->visualItemRect(list->item(1)).top() <= 0)
            return {};
        // On a screen with a scale factor the image has more pixels than the viewport has units,
        // and the row rectangles would then point at the wrong places.
        const QImage shown = list->viewport()->grab().toImage();
        if (shown.size() != list->viewport()->size()) // one pixel a pixel
            return {};
        // The letters' own ink is in both rows and cancels out: 5000 for three Ä less 4200 for
        // three A leaves 800 for the dots. A row that cuts the dots off gives less.
        marks << ink(shown, list->visualItemRect(list->item(0))) -
                     ink(shown, list->visualItemRect(list->item(1)));
    }
    // The last pair stays in the list, and wholeCapitals reads the row height from it.
    return marks;
}

} // namespace

// The marks of Finnish capitals (the dots of Ä and Ö, the ring of Å, the
// carons of Š and Ž) are drawn whole in the list's rows: a row of marked
// capitals has as much ink beyond a row of the same capitals without marks as
// it has in a row far taller than needed. Rendered at the font the dialog has
// in the program, at the one the main window falls back to, and larger.
void TestSearchWindow::wholeCapitals_data()
{
    QTest::addColumn<QString>("family"); // empty: the dialog's own font
    QTest::addColumn<int>("points");
    QTest::newRow("the dialog's own font") << QString() << 0;
    QTest::newRow("Liberation Sans 8") << u"Liberation Sans"_s << 8;
    QTest::newRow("DejaVu Sans 9") << u"DejaVu Sans"_s << 9;
    QTest::newRow("Liberation Sans 12") << u"Liberation Sans"_s << 12;
}

void TestSearchWindow::wholeCapitals()
{
    QFETCH(QString, family);
    QFETCH(int, points);

    // The strings are paired by position, Å with A through Ž with Z, so they must be equally long.
    const QString marked = u"ÅÄÖŠŽ"_s, plain = u"AAOSZ"_s;
    // Indexed by "roomy": marks[false] holds the values of ordinary rows, marks[true] those of the
    // tall ones.
    QList<qint64> marks[2];
    QString rowHeight;
    for (const bool roomy : {false, true}) {
        // Each round has its own dialog, so no size hint or font is carried over. The font is set
        // on the dialog before it is shown, and the list inherits it.
        searchWindow *dialog = makeDialog();
        if (!family.isEmpty()) {
            QFont font(family);
            font.setPointSize(points);
            dialog->setFont(font);
        }
        dialog->show();
        marks[roomy] = marksInk(dialog, marked, plain, roomy);
        QCOMPARE(marks[roomy].size(), marked.size());
        if (!roomy)
            rowHeight =
                u"%1, rows %2 px high"_s.arg(QFontInfo(dialog->ui->list->font()).family())
                    .arg(dialog->ui->list->visualItemRect(dialog->ui->list->item(0)).height());
        delete dialog;
    }
    for (qsizetype i = 0; i < marked.size(); ++i) {
        // A font without visible marks would give 0 in both rounds and pass the comparison below,
        // so the tall rows must show some ink first.
        QVERIFY2(marks[true][i] > 0, qPrintable(u"%1 shows no marks"_s.arg(marked[i])));
        // Antialiasing may differ by a few pixels' worth between the two.
        QVERIFY2(marks[false][i] * 100 >= marks[true][i] * 97,
                 qPrintable(u"%1: a row shows %2 of the marks' ink of %3 (%4)"_s.arg(marked[i])
                                .arg(marks[false][i])
                                .arg(marks[true][i])
                                .arg(rowHeight)));
    }
}

// Supplies a main() with the application object that widgets need. The generated .moc file is
// included because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TestSearchWindow)
#include "tst_searchwindow.moc"
