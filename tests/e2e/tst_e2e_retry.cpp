// A download cut for good ends incomplete and keeps its part; the user
// presses "Tallenna" again with the same address, and the tool continues that
// part instead of starting anew: the MP4 is complete, holds every frame of
// the programme once, and the server sends little more than what was
// missing.
//
// The cut comes from a seed that the test prints; RIVU_E2E_SEED=N replays
// it. The tool here gives up soon (standins/quick, the real tool given
// "--timeout 2 --autoResume 1" for the program's own values), so that the
// first batch ends within seconds.
#include "e2esupport.h"
#include "faultproxy.h"
#include "mainwindow.h"
#include "rtmpserver.h"
#include "settings_testing.h"
#include "ui_mainwindow.h"

#include <QDir>
#include <QFile>
#include <QProgressBar>
#include <QRandomGenerator64>
#include <QTemporaryDir>
#include <QtTest>

using namespace Qt::Literals::StringLiterals;

class TestE2eRetry : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void batchCutForGoodThenSavedAgain();
};

void TestE2eRetry::initTestCase()
{
    E2E_PREPARE_WORKING_DIRECTORY();
}

void TestE2eRetry::batchCutForGoodThenSavedAgain()
{
    bool ok = false;
    quint64 seed = qEnvironmentVariable("RIVU_E2E_SEED").toULongLong(&ok);
    if (!ok)
        seed = QRandomGenerator::system()->generate64();
    qInfo("seed %llu (RIVU_E2E_SEED=%llu replays the cut)", seed, seed);
    QRandomGenerator64 random(seed);

    E2e::OwnContent content;
    const E2e::Programme p{u"1902"_s, u"video"_s, 20, u"Katkennut ilta"_s};
    QString error;
    QVERIFY2(content.add(p, &error), qPrintable(error));
    const qint64 size = content.size(p);

    QTemporaryDir out;
    QVERIFY(out.isValid());
    E2e::Session session(content.media(), content.html());
    QVERIFY2(session.start(), qPrintable(session.error()));
    MainWindow &window = session.window();
    const QString webHost = session.server().webHost();

    // The first attempt: the connection is cut somewhere in the second half
    // of the programme, and the server is not reached again.
    const qint64 cut = size / 2 + qint64(random.bounded(quint64(size * 0.45)));
    qInfo("cut for good at byte %lld of %lld", cut, size);
    FaultProxy cutter;
    QVERIFY2(cutter.start(session.server().rtmpHost(), {u"cut@%1"_s.arg(cut)}, u"refuse"_s),
             qPrintable(cutter.errorString()));
    Settings::setHostsForTesting(webHost, cutter.host());
    QVERIFY(session.enterBatch({session.pageAddress(p.kind, p.id)}, out.path()));
    QVERIFY2(session.runBatch(60000), qPrintable(session.statusTexts.join(u" | "_s)));
    QVERIFY2(cutter.events(u"connection 1: cut after %1 bytes"_s.arg(cut)).size() == 1,
             qPrintable(cutter.log().join(u" | "_s)));
    QVERIFY2(session.statusTexts.last().startsWith(
                 u"Valmis, epäonnistui 1/1: Yhteys palvelimeen katkesi eikä palannut. Tähän "
                 "asti ladattu osa säilyy. ERROR: Download incomplete: "_s),
             qPrintable(session.statusTexts.join(u" | "_s)));
    const QString part = E2e::partName(p);
    QCOMPARE(E2e::workingDirectoryEntries(), QStringList{part});
    const qint64 kept = QFileInfo(part).size();
    QVERIFY2(kept > size / 3, qPrintable(QString::number(kept)));
    QVERIFY(QDir(out.path()).entryList(QDir::Files | QDir::Hidden).isEmpty());

    // "Tallenna" again, the address still on the line, the server back.
    FaultProxy link;
    QVERIFY2(link.start(session.server().rtmpHost()), qPrintable(link.errorString()));
    Settings::setHostsForTesting(webHost, link.host());
    session.statusTexts.clear();
    QVERIFY2(session.runBatch(60000), qPrintable(session.statusTexts.join(u" | "_s)));
    const QStringList expected = E2e::batchTexts(1, 1);
    QCOMPARE(session.statusTexts, expected);
    QCOMPARE(window.ui->progressBar->value(), 100);

    const QString saved = E2e::savedWholeMp4(out.path(), p, content.media());
    QVERIFY2(saved.isEmpty(), qPrintable(saved));
    QCOMPARE(E2e::workingDirectoryEntries(), QStringList());

    // Continued, not fetched anew: the server sent about what was missing
    // (and some overlap), far less than the whole programme.
    QVERIFY2(link.stop(), qPrintable(link.errorString()));
    const qint64 sent = link.bytesFromServer();
    qInfo("part of %lld bytes kept; the retry got %lld bytes from the server (the programme: "
          "%lld)",
          kept, sent, size);
    QVERIFY2(sent < size - kept / 2, qPrintable(link.log().join(u" | "_s)));
}

QTEST_MAIN(TestE2eRetry)
#include "tst_e2e_retry.moc"
