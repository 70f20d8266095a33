// The service goes away in the middle of a download and comes back well
// within the tool's timeout (the program gives it 60 s): the tool connects
// again and resumes, and the repaired MP4 holds every frame of the programme
// once, as long as the programme lasts, as if nothing had happened.
//
// The download runs at the pace of real time (the paced rtmpdump-rivu comes
// first on PATH), so that there is a middle to break it in.
#include "e2esupport.h"
#include "mainwindow.h"
#include "rtmpserver.h"
#include "testmedia.h"
#include "ui_mainwindow.h"

#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QProgressBar>
#include <QTemporaryDir>
#include <QtTest>

using namespace Qt::Literals::StringLiterals;

class TestE2eResume : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void serverRestartedMidDownload();
};

void TestE2eResume::initTestCase()
{
    QString why;
    QVERIFY2(E2e::prepareWorkingDirectory(QStringLiteral(RIVU_E2E_WORKDIR), &why), qPrintable(why));
}

void TestE2eResume::serverRestartedMidDownload()
{
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString media = root.filePath(u"media"_s);
    const QString html = root.filePath(u"html"_s);
    QVERIFY(QDir().mkpath(media + u"/video"_s) && QDir().mkpath(html));
    const E2e::Programme p{u"1901"_s, u"video"_s, 8, u"Yön katkos"_s};
    const QString served = E2e::servedFile(media, p.kind, p.id);
    QString error;
    QVERIFY2(TestMedia::makeFlv(served, {p.title, double(p.seconds), true}, &error),
             qPrintable(error));

    QTemporaryDir out;
    QVERIFY(out.isValid());
    E2e::Session session(media, html);
    QVERIFY2(session.start(), qPrintable(session.error()));
    MainWindow &window = session.window();
    E2e::typeText(window.ui->url, session.pageAddress(p.kind, p.id));
    E2e::typeText(window.ui->outputfile, out.path());
    session.statusTexts.clear();
    QVERIFY(session.startBatch());

    // Well into the programme, with a good part of it still to come; the
    // tool writes under a temporary name until the programme is complete.
    QProgressBar *bar = window.ui->progressBar;
    QTRY_VERIFY_WITH_TIMEOUT(bar->value() >= 25, 20000);
    QVERIFY2(bar->value() < 75, qPrintable(QString::number(bar->value())));
    const QString saving = p.title + u'-' + p.id + u".flv.part"_s;
    QCOMPARE(E2e::workingDirectoryEntries(), QStringList{saving});

    QVERIFY2(session.server().stop(), qPrintable(session.server().errorString()));
    // nginx notes each play in its access log when the play ends: what the
    // restarted server adds there shows that the tool came back.
    QFile playLog(session.server().stateDir() + u"/rtmp-access.log"_s);
    const qint64 logBefore = playLog.size();
    // Long enough for the tool to find the service gone and try again.
    QTest::qWait(1500);
    QVERIFY(session.batchRunning());
    QCOMPARE(E2e::workingDirectoryEntries(), QStringList{saving});
    QVERIFY2(session.server().start(), qPrintable(session.server().errorString()));

    QTRY_VERIFY_WITH_TIMEOUT(!session.batchRunning(), 60000);
    QVERIFY(playLog.open(QIODevice::ReadOnly) && playLog.seek(logBefore));
    const QByteArray plays = playLog.readAll();
    QVERIFY2(plays.contains("PLAY \"TuvilaServer\" \"video/1901\""), plays.constData());
    const QStringList expected = E2e::batchTexts(1, 1);
    QCOMPARE(session.statusTexts, expected);
    QCOMPARE(bar->value(), 100);

    const QString output = out.filePath(E2e::savedName(p));
    QCOMPARE(QDir(out.path()).entryList(QDir::Files | QDir::Hidden),
             QStringList{E2e::savedName(p)});
    const QString difference = E2e::frameDifference(output, served);
    QVERIFY2(difference.isEmpty(), qPrintable(difference));
    const E2e::Probe info = E2e::probe(output);
    QVERIFY2(info.format.split(u',').contains(u"mp4"_s), qPrintable(info.format));
    QVERIFY2(qAbs(info.duration - p.seconds) < 0.15,
             qPrintable(u"lasts %1 s, not %2 s"_s.arg(info.duration).arg(p.seconds)));
    QCOMPARE(E2e::workingDirectoryEntries(), QStringList());
}

QTEST_MAIN(TestE2eResume)
#include "tst_e2e_resume.moc"
