// What the user sees when a batch cannot do all it was asked: the service
// is down, or the address line holds something that is no programme page.
// A Finnish sentence and the tool's own "ERROR" text after it reach the
// status line, the batch ends and says that it failed, nothing that was there
// before is lost, and the other addresses of the batch are still saved.
#include "e2esupport.h"
#include "mainwindow.h"
#include "rtmpserver.h"
#include "searchwindow.h"
#include "ui_mainwindow.h"
#include "ui_searchwindow.h"

#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

using namespace Qt::Literals::StringLiterals;

class TestE2eFailures : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void serverStopped();
    void notAProgrammePage_data();
    void notAProgrammePage();

private:
    QHash<QString, E2e::Programme> catalogue;
};

void TestE2eFailures::initTestCase()
{
    E2E_PREPARE_WORKING_DIRECTORY();
    catalogue = E2e::demoCatalogue();
    QVERIFY2(!catalogue.isEmpty(), "the demo catalogue cannot be read");
}

void TestE2eFailures::cleanup()
{
    E2E_PREPARE_WORKING_DIRECTORY();
}

void TestE2eFailures::serverStopped()
{
    QTemporaryDir out;
    QVERIFY(out.isValid());
    E2e::Session session(E2e::demoMedia(), E2e::demoHtml());
    QVERIFY2(session.start(), qPrintable(session.error()));
    MainWindow &window = session.window();
    QVERIFY2(session.server().stop(), qPrintable(session.server().errorString()));

    // What an earlier run saved, under the very name this one would use, and
    // a programme the tool saved in the working directory before.
    const QString earlierOutput = out.filePath(E2e::savedName(catalogue.value(u"1001"_s)));
    const QString earlierSaved = QDir::current().filePath(u"Meren sää-saa-2003.flv"_s);
    QVERIFY(E2e::writeFile(earlierOutput, "an earlier download"));
    QVERIFY(E2e::writeFile(earlierSaved, "FLV saved earlier"));

    // A search finds no service either, and says so instead of "nothing found".
    searchWindow *dialog = session.search(u"sää"_s, u"video"_s);
    QVERIFY(dialog);
    QCOMPARE(dialog->ui->list->count(), 1);
    QCOMPARE(dialog->ui->list->item(0)->text(), u"Haku epäonnistui"_s);
    dialog->close();

    QVERIFY(session.enterBatch({session.pageAddress(u"video"_s, u"1001"_s)}, out.path()));
    QVERIFY2(session.runBatch(30000), qPrintable(session.statusTexts.join(u" | "_s)));

    const QStringList &texts = session.statusTexts;
    QCOMPARE(texts.size(), 3);
    QCOMPARE(texts.at(0), u"Ladataan tiedostoja..1/1"_s);
    QVERIFY2(
        texts.at(1).startsWith(u"Palvelin ei ota yhteyttä vastaan. ERROR: cannot connect to "_s +
                               session.server().rtmpHost()),
        qPrintable(texts.at(1)));
    QCOMPARE(texts.at(2), u"Valmis, epäonnistui 1/1: "_s + texts.at(1));
    QCOMPARE(window.ui->progressBar->value(), 100);
    QVERIFY(window.ui->pushButton->isEnabled());

    QCOMPARE(QDir(out.path()).entryList(QDir::Files | QDir::Hidden),
             QStringList{E2e::savedName(catalogue.value(u"1001"_s))});
    QCOMPARE(E2e::readFile(earlierOutput), QByteArray("an earlier download"));
    QCOMPARE(E2e::workingDirectoryEntries(), QStringList{u"Meren sää-saa-2003.flv"_s});
    QCOMPARE(E2e::readFile(earlierSaved), QByteArray("FLV saved earlier"));
}

void TestE2eFailures::notAProgrammePage_data()
{
    QTest::addColumn<QString>("address"); // "HOST" stands for the service's web host
    QTest::addColumn<QString>("reason");  // what the tool's error text says of it

    QTest::newRow("a search result page") << u"http://HOST/haku//uusimmat/hakusana/ja/media/video"_s
                                          << u"the kind is not video or audio"_s;
    QTest::newRow("an address without http://")
        << u"HOST/video/1001"_s << u"it does not begin with http://"_s;
}

// The bad address between two good ones, one download at a time, so that
// the texts come in a fixed order.
void TestE2eFailures::notAProgrammePage()
{
    QFETCH(QString, address);
    QFETCH(QString, reason);

    QTemporaryDir out;
    QVERIFY(out.isValid());
    E2e::Session session(E2e::demoMedia(), E2e::demoHtml());
    QVERIFY2(session.start(), qPrintable(session.error()));
    MainWindow &window = session.window();
    address.replace(u"HOST"_s, session.server().webHost());

    QVERIFY(session.enterBatch({session.pageAddress(u"video"_s, u"1001"_s), address,
                                session.pageAddress(u"audio"_s, u"2001"_s)},
                               out.path()));
    QVERIFY2(session.runBatch(60000), qPrintable(session.statusTexts.join(u" | "_s)));

    const QStringList &texts = session.statusTexts;
    const QString error = texts.value(2);
    QVERIFY2(error.startsWith(u"Osoite ei ole ohjelman sivun osoite. ERROR: a programme page "
                              "address must be "_s) &&
                 error.contains(u'(' + reason + u')') &&
                 error.contains(u"got \""_s + address + u'"'),
             qPrintable(error));
    const QStringList expected{u"Ladataan tiedostoja..1/3"_s, u"Valmiina 1/3"_s, error,
                               u"Valmiina 3/3"_s, u"Valmis, epäonnistui 1/3: "_s + error};
    QCOMPARE(texts, expected);
    QCOMPARE(window.ui->progressBar->value(), 100);

    const QString saved = E2e::savedAsServed(
        out.path(), {catalogue.value(u"1001"_s), catalogue.value(u"2001"_s)}, E2e::demoMedia());
    QVERIFY2(saved.isEmpty(), qPrintable(saved));
    QCOMPARE(E2e::workingDirectoryEntries(), QStringList());
}

QTEST_MAIN(TestE2eFailures)
#include "tst_e2e_failures.moc"
