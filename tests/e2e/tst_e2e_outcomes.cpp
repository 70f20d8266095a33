// A job is judged by how its tools ended, not by what they wrote. ffmpeg
// repeats the input's name, the output's name and the stream's title in its
// header, and the RTMP tool names the file it saves, so a programme whose
// title, address or output folder holds "ERROR" must still be saved, repaired
// or not. A tool that really fails still tells why, and one that is ended by
// a signal is reported as crashed.
//
// The downloads run at the pace of real time (the paced rtmpdump-rivu comes
// first on PATH), so that a tool can be caught in the middle of one.
#include "e2esupport.h"
#include "mainwindow.h"
#include "rtmpserver.h"
#include "testmedia.h"
#include "ui_mainwindow.h"

#include <QCheckBox>
#include <QDir>
#include <QLineEdit>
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

private:
    // A service of the test's own with one programme.
    bool makeService(QTemporaryDir &root, const E2e::Programme &p, QString *why);
};

void TestE2eOutcomes::initTestCase()
{
    QString why;
    QVERIFY2(E2e::prepareWorkingDirectory(QStringLiteral(RIVU_E2E_WORKDIR), &why), qPrintable(why));
}

void TestE2eOutcomes::cleanup()
{
    QString why;
    QVERIFY2(E2e::prepareWorkingDirectory(QStringLiteral(RIVU_E2E_WORKDIR), &why), qPrintable(why));
}

bool TestE2eOutcomes::makeService(QTemporaryDir &root, const E2e::Programme &p, QString *why)
{
    const QString media = root.filePath(u"media"_s);
    if (!QDir().mkpath(media + u'/' + p.kind) || !QDir().mkpath(root.filePath(u"html"_s))) {
        *why = u"cannot make the service's folders"_s;
        return false;
    }
    return TestMedia::makeFlv(E2e::servedFile(media, p.kind, p.id),
                              {p.title, double(p.seconds), p.kind == u"video"_s}, why);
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

    QTemporaryDir root;
    QVERIFY(root.isValid());
    const E2e::Programme p{id, u"video"_s, 2, title};
    QString why;
    QVERIFY2(makeService(root, p, &why), qPrintable(why));
    const QString out = root.filePath(u"out/"_s + folder);
    QVERIFY(QDir().mkpath(out));

    E2e::Session session(root.filePath(u"media"_s), root.filePath(u"html"_s));
    QVERIFY2(session.start(), qPrintable(session.error()));
    MainWindow &window = session.window();
    E2e::typeText(window.ui->url, session.pageAddress(p.kind, id));
    E2e::typeText(window.ui->outputfile, out);
    QVERIFY(E2e::setChecked(window.ui->checkBox, repair));
    session.statusTexts.clear();
    QVERIFY2(session.runBatch(60000), qPrintable(session.statusTexts.join(u" | "_s)));

    const QStringList expected = E2e::batchTexts(1, 1);
    QCOMPARE(session.statusTexts, expected);
    QCOMPARE(window.ui->progressBar->value(), 100);

    // The tool makes a title safe for a file name: the ":" goes.
    const QStringList saved = QDir(out).entryList(QDir::Files | QDir::Hidden);
    QCOMPARE(saved.size(), 1);
    QVERIFY2(saved.first().endsWith(u'-' + id + u".mp4"_s), qPrintable(saved.first()));
    const QString output = QDir(out).filePath(saved.first());
    const QString difference =
        E2e::frameDifference(output, E2e::servedFile(root.filePath(u"media"_s), p.kind, id));
    QVERIFY2(difference.isEmpty(), qPrintable(difference));
    const E2e::Probe info = E2e::probe(output);
    QVERIFY2(info.format.startsWith(repair ? u"mov,mp4"_s : u"flv"_s), qPrintable(info.format));
    QCOMPARE(E2e::workingDirectoryEntries(), QStringList());
}

// The real tool, ended by a signal in the middle of its download: the job says
// that it crashed, the batch ends, and the part it saved stays.
void TestE2eOutcomes::toolKilledBySignal()
{
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const E2e::Programme p{u"pitka-1"_s, u"video"_s, 8, u"Pitkä ohjelma"_s};
    QString why;
    QVERIFY2(makeService(root, p, &why), qPrintable(why));
    QTemporaryDir out;
    QVERIFY(out.isValid());

    E2e::Session session(root.filePath(u"media"_s), root.filePath(u"html"_s));
    QVERIFY2(session.start(), qPrintable(session.error()));
    MainWindow &window = session.window();
    E2e::typeText(window.ui->url, session.pageAddress(p.kind, p.id));
    E2e::typeText(window.ui->outputfile, out.path());
    session.statusTexts.clear();
    QVERIFY(session.startBatch());

    // Caught well into the programme, while it saves under a temporary name.
    const QString part = E2e::savedName(p).chopped(4) + u".flv.part"_s;
    QTRY_VERIFY_WITH_TIMEOUT(window.ui->progressBar->value() >= 25, 20000);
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
