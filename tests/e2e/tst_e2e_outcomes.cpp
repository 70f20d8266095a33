// A job is judged by how its tools ended, not by what they wrote. ffmpeg
// repeats the input's name, the output's name and the stream's title in its
// header, and the RTMP tool names the file it saves, so a programme whose
// title, address or output folder holds "ERROR" must still be saved, repaired
// or not. A tool that really fails still tells why, and one that is ended by
// a signal is reported as crashed.
//
// The downloads run at the pace of real time (standins/paced), so that a
// tool can be caught in the middle of one.
#include "e2esupport.h"
#include "mainwindow.h"
#include "rtmpserver.h"
#include "ui_mainwindow.h"

#include <QCheckBox>
#include <QDir>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

using namespace Qt::Literals::StringLiterals;

class TestE2eOutcomes : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void errorInNamesSavesNormally_data();
    void errorInNamesSavesNormally();
    void toolKilledBySignal();
};

void TestE2eOutcomes::initTestCase()
{
    E2E_PREPARE_WORKING_DIRECTORY();
}

void TestE2eOutcomes::cleanup()
{
    E2E_PREPARE_WORKING_DIRECTORY();
}

void TestE2eOutcomes::errorInNamesSavesNormally_data()
{
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("folder"); // inside the test's output folder
    QTest::addColumn<bool>("repair");

    QTest::newRow("title holding ERROR, repaired")
        << u"ERRORI-raportti"_s << u"uutiset-1"_s << u"tallenteet"_s << true;
    QTest::newRow("address holding ERROR, repaired")
        << u"Uutiset"_s << u"TERRORI-123"_s << u"tallenteet"_s << true;
    QTest::newRow("output folder holding ERROR, repaired")
        << u"Uutiset"_s << u"uutiset-2"_s << u"ERROR-kansio"_s << true;
    QTest::newRow("all three holding ERROR, moved")
        << u"ERROR: ei virhe"_s << u"ERROR_3"_s << u"ERROR: kansio"_s << false;
}

void TestE2eOutcomes::errorInNamesSavesNormally()
{
    QFETCH(QString, title);
    QFETCH(QString, id);
    QFETCH(QString, folder);
    QFETCH(bool, repair);

    E2e::OwnContent content;
    const E2e::Programme p{id, u"video"_s, 2, title};
    QString why;
    QVERIFY2(content.add(p, &why), qPrintable(why));
    QTemporaryDir outRoot;
    const QString out = outRoot.filePath(folder);
    QVERIFY(outRoot.isValid() && QDir().mkpath(out));

    E2e::Session session(content.media(), content.html());
    QVERIFY2(session.start(), qPrintable(session.error()));
    MainWindow &window = session.window();
    QVERIFY(E2e::setChecked(window.ui->checkBox, repair));
    QVERIFY(session.enterBatch({session.pageAddress(p.kind, id)}, out));
    QVERIFY2(session.runBatch(60000), qPrintable(session.statusTexts.join(u" | "_s)));

    const QStringList expected = E2e::batchTexts(1, 1);
    QCOMPARE(session.statusTexts, expected);
    QCOMPARE(window.ui->progressBar->value(), 100);

    // The tool makes a title safe for a file name: the ":" goes.
    const QStringList saved = QDir(out).entryList(QDir::Files | QDir::Hidden);
    QCOMPARE(saved.size(), 1);
    QVERIFY2(saved.first().endsWith(u'-' + id + u".mp4"_s), qPrintable(saved.first()));
    const QString output = QDir(out).filePath(saved.first());
    const QString difference = E2e::frameDifference(output, content.file(p));
    QVERIFY2(difference.isEmpty(), qPrintable(difference));
    const E2e::Probe info = E2e::probe(output);
    QVERIFY2(info.format.startsWith(repair ? u"mov,mp4"_s : u"flv"_s), qPrintable(info.format));
    QCOMPARE(E2e::workingDirectoryEntries(), QStringList());
}

// The real tool, ended by a signal in the middle of its download: the job says
// that it crashed, the batch ends, and the part it saved stays.
void TestE2eOutcomes::toolKilledBySignal()
{
    E2e::OwnContent content;
    const E2e::Programme p{u"pitka-1"_s, u"video"_s, 8, u"Pitkä ohjelma"_s};
    QString why;
    QVERIFY2(content.add(p, &why), qPrintable(why));
    QTemporaryDir out;
    QVERIFY(out.isValid());

    E2e::Session session(content.media(), content.html());
    QVERIFY2(session.start(), qPrintable(session.error()));
    MainWindow &window = session.window();

    // Caught well into the programme, while it saves under a temporary name.
    QVERIFY(session.startPartWay(p, out.path(), 25));
    const QString part = E2e::partName(p);
    QCOMPARE(E2e::workingDirectoryEntries(), QStringList{part});
    const QList<qint64> tools = E2e::childProcessIds("rtmpdump-rivu");
    QCOMPARE(tools.size(), 1);
    // SIGKILL, so that no core file lands in the working directory, whatever
    // the machine's limits.
    QCOMPARE(::kill(pid_t(tools.first()), SIGKILL), 0);
    QTRY_VERIFY_WITH_TIMEOUT(!session.batchRunning(), 20000);

    const QString crashed = u"VIRHE: rtmpdump-rivu kaatui (signaali %1)"_s.arg(SIGKILL);
    const QStringList expected{u"Ladataan tiedostoja..1/1"_s, crashed,
                               u"Valmis, epäonnistui 1/1: "_s + crashed};
    QCOMPARE(session.statusTexts, expected);
    QVERIFY(window.ui->pushButton->isEnabled());
    QCOMPARE(QDir(out.path()).entryList(QDir::Files | QDir::Hidden), QStringList());
    QCOMPARE(E2e::workingDirectoryEntries(), QStringList{part});
}

QTEST_MAIN(TestE2eOutcomes)
#include "tst_e2e_outcomes.moc"
