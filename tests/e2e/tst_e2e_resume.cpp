// The service goes away in the middle of a download and comes back well
// within the tool's timeout (the program gives it 60 s): the tool connects
// again and resumes, and the repaired MP4 holds every frame of the programme
// once, as long as the programme lasts, as if nothing had happened.
//
// The download runs at the pace of real time (standins/paced), so that there
// is a middle to break it in.
#include "e2esupport.h"
#include "faultproxy.h"
#include "mainwindow.h"
#include "rtmpserver.h"
#include "ui_mainwindow.h"

#include <QFile>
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
    E2E_PREPARE_WORKING_DIRECTORY();
}

void TestE2eResume::serverRestartedMidDownload()
{
    E2e::OwnContent content;
    const E2e::Programme p{u"1901"_s, u"video"_s, 8, u"Yön katkos"_s};
    QString error;
    QVERIFY2(content.add(p, &error), qPrintable(error));

    QTemporaryDir out;
    QVERIFY(out.isValid());
    // The window reaches the service through a proxy that passes all on,
    // so that each try of the tool's to connect shows in the proxy's log.
    E2e::Session session(content.media(), content.html());
    QVERIFY2(session.startService(), qPrintable(session.error()));
    FaultProxy proxy;
    QVERIFY2(proxy.start(session.server().rtmpHost()), qPrintable(proxy.errorString()));
    QVERIFY2(session.startWindow(proxy.host()), qPrintable(session.error()));

    // Well into the programme, with a good part of it still to come; the
    // tool writes under a temporary name until the programme is complete.
    QVERIFY(session.startPartWay(p, out.path(), 25));
    QProgressBar *bar = session.window().ui->progressBar;
    QVERIFY2(bar->value() < 75, qPrintable(QString::number(bar->value())));
    const QString saving = E2e::partName(p);
    QCOMPARE(E2e::workingDirectoryEntries(), QStringList{saving});

    QVERIFY2(session.server().stop(), qPrintable(session.server().errorString()));
    // nginx notes each play in its access log when the play ends: what the
    // restarted server adds there shows that the tool came back.
    QFile playLog(session.server().stateDir() + u"/rtmp-access.log"_s);
    const qint64 logBefore = playLog.size();
    // The tool finds the service gone and tries again: the proxy takes the
    // try and finds nothing behind it.
    QTRY_VERIFY2_WITH_TIMEOUT(!proxy.events(u"cannot reach the target"_s).isEmpty(),
                              qPrintable(proxy.log().join(u" | "_s)), 30000);
    QVERIFY(session.batchRunning());
    QCOMPARE(E2e::workingDirectoryEntries(), QStringList{saving});
    QVERIFY2(session.server().start(), qPrintable(session.server().errorString()));

    QTRY_VERIFY_WITH_TIMEOUT(!session.batchRunning(), 60000);
    QVERIFY(playLog.open(QIODevice::ReadOnly));
    // The line of the last play comes when nginx sees its connection close,
    // which can be just after the tool has ended.
    const auto playsSince = [&] {
        playLog.seek(logBefore);
        return playLog.readAll();
    };
    QTRY_VERIFY2_WITH_TIMEOUT(playsSince().contains("PLAY \"TuvilaServer\" \"video/1901\""),
                              playsSince().constData(), 5000);
    const QStringList expected = E2e::batchTexts(1, 1);
    QCOMPARE(session.statusTexts, expected);
    QCOMPARE(bar->value(), 100);

    const QString saved = E2e::savedWholeMp4(out.path(), p, content.media());
    QVERIFY2(saved.isEmpty(), qPrintable(saved));
    QCOMPARE(E2e::workingDirectoryEntries(), QStringList());
}

QTEST_MAIN(TestE2eResume)
#include "tst_e2e_resume.moc"
