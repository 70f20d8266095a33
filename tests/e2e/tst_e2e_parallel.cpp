// Seven addresses with five downloads at a time: the batch never runs more
// than five tools at once, starts the next address as soon as one ends, and
// saves all seven programmes complete.
//
// The service holds still until the first five tools run, so that five at
// once is certain however slow the machine; after that the downloads run at
// the pace of real time (standins/paced), so that the last two overlap the
// first ones too. The programmes are made short for it here, instead of the
// demo's long ones.
#include "e2esupport.h"
#include "mainwindow.h"
#include "rtmpserver.h"
#include "ui_mainwindow.h"

#include <QProgressBar>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

using namespace Qt::Literals::StringLiterals;

class TestE2eParallel : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void fiveAtOnceOfSeven();
};

void TestE2eParallel::initTestCase()
{
    E2E_PREPARE_WORKING_DIRECTORY();
}

void TestE2eParallel::fiveAtOnceOfSeven()
{
    E2e::OwnContent content;
    for (int n = 1; n <= 7; ++n) {
        const QString kind = n % 2 ? u"video"_s : u"audio"_s;
        QString error;
        QVERIFY2(content.add({u"jakso-%1"_s.arg(n), kind, 3, u"Yöjakso %1"_s.arg(n)}, &error),
                 qPrintable(error));
    }
    const QList<E2e::Programme> &programmes = content.programmes;

    QTemporaryDir out;
    QVERIFY(out.isValid());
    E2e::Session session(content.media(), content.html());
    QVERIFY2(session.start(), qPrintable(session.error()));
    MainWindow &window = session.window();
    QVERIFY(session.enterBatch(session.pageAddresses(programmes), out.path(), 5));

    // The kernel accepts the tools' connections while nginx, stopped, answers
    // none: every tool the batch starts stays running until it goes on.
    RtmpServer &server = session.server();
    QVERIFY2(server.signalWorkers(SIGSTOP), qPrintable(server.errorLog()));
    auto goOn = qScopeGuard([&server] { server.signalWorkers(SIGCONT); });
    E2e::ChildSampler tools("rtmpdump-rivu");
    QVERIFY(session.startBatch());
    QTRY_VERIFY2_WITH_TIMEOUT(
        E2e::childProcessCount("rtmpdump-rivu") == 5,
        qPrintable(u"%1 tools; %2"_s.arg(E2e::childProcessCount("rtmpdump-rivu"))
                       .arg(session.statusTexts.join(u" | "_s))),
        20000);
    QVERIFY(server.signalWorkers(SIGCONT));
    goOn.dismiss();
    const bool ended = QTest::qWaitFor([&session] { return !session.batchRunning(); }, 120000);
    tools.stop();
    QVERIFY2(ended, qPrintable(session.statusTexts.join(u" | "_s)));
    // Never a sixth, neither while the five waited nor when the next ones
    // started.
    QVERIFY2(
        tools.maximum() == 5,
        qPrintable(
            u"at most %1 tools at once in %2 samples"_s.arg(tools.maximum()).arg(tools.samples())));

    QCOMPARE(session.statusTexts, E2e::batchTexts(7, 5));
    QCOMPARE(window.ui->progressBar->value(), 100);

    const QString saved = E2e::savedAsServed(out.path(), programmes, content.media());
    QVERIFY2(saved.isEmpty(), qPrintable(saved));
    for (const E2e::Programme &p : programmes) {
        const QString output = out.filePath(E2e::savedName(p));
        const E2e::Probe info = E2e::probe(output);
        QVERIFY2(qAbs(info.duration - p.seconds) < 0.15, qPrintable(output));
    }
    QCOMPARE(E2e::workingDirectoryEntries(), QStringList());
}

QTEST_MAIN(TestE2eParallel)
#include "tst_e2e_parallel.moc"
