// rtmpdump-rivu with the program's own --timeout and --autoResume, through a
// real nginx, when one connection stalls while the others go on, and when
// the server goes away mid-download, for good or for a few seconds. A stall
// that only one connection has is felt in seconds, not after --timeout; a
// server that refuses is tried again with growing waits, so that it is
// given up in well under a minute with the part kept, and a server that
// comes back within those waits is resumed and the file ends exact.
//
// The bounds below only tell "at once" from "after a timeout".
#include "faultproxy.h"
#include "rtmpserver.h"
#include "testmedia.h"
#include "toolarguments.h"
#include "toolrun.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

// What the program gives the tool.
constexpr int timeoutSeconds = 60;
constexpr int programResumes = 5;

// Long enough to be split three ways (from 32 MB on).
constexpr double programmeSeconds = 100;

const QString kind = QStringLiteral("video");
const QString id = QStringLiteral("1-4242");

struct ToolProcess
{
    QProcess process;
    QElapsedTimer clock;

    void start(const QString &work, const QStringList &args)
    {
        process.setWorkingDirectory(work);
        process.setProcessChannelMode(QProcess::SeparateChannels);
        clock.start();
        process.start(QStringLiteral(RTMPDUMP_RIVU), args);
    }
    bool finish(int ms) { return process.waitForFinished(ms); }
    QByteArray err() { return process.readAllStandardError(); }
};

QString partIn(const QString &work)
{
    const QStringList parts = QDir(work).entryList({QStringLiteral("*.part")}, QDir::Files);
    return parts.isEmpty() ? QString() : QDir(work).filePath(parts.front());
}

} // namespace

class TestRtmpOutages : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void oneConnectionStalled_data();
    void oneConnectionStalled();
    void serverGone_data();
    void serverGone();

private:
    QStringList args(const QString &rtmpHost) const
    {
        return toolArguments(*server, kind, id, timeoutSeconds, programResumes, rtmpHost);
    }
    void verifyExact(const QString &work, int exitCode, const QByteArray &err);

    QTemporaryDir mediaDir;
    QTemporaryDir htmlDir;
    std::unique_ptr<RtmpServer> server;
    QByteArray served;
};

void TestRtmpOutages::initTestCase()
{
    QVERIFY(mediaDir.isValid() && htmlDir.isValid());
    QVERIFY(QDir(mediaDir.path()).mkpath(kind));
    QVERIFY(QDir().mkpath(QStringLiteral(RIVU_OUTAGES_MEDIA)));
    TestMedia::MediaRecipe recipe;
    recipe.title = QStringLiteral("Katkos");
    recipe.seconds = programmeSeconds;
    recipe.broadcast = true;
    const QString path = mediaDir.filePath(kind + QLatin1Char('/') + id + QStringLiteral(".flv"));
    QString error;
    QVERIFY2(
        TestMedia::makeCachedFlv(QStringLiteral(RIVU_OUTAGES_MEDIA "/katkos.flv"), recipe, &error),
        qPrintable(error));
    QVERIFY(QFile::copy(QStringLiteral(RIVU_OUTAGES_MEDIA "/katkos.flv"), path));
    served = fileBytes(path);
    QVERIFY(served.size() > (32 << 20));
    server = std::make_unique<RtmpServer>(mediaDir.path(), htmlDir.path());
    QVERIFY2(server->start(), qPrintable(server->errorString()));
}

void TestRtmpOutages::verifyExact(const QString &work, int exitCode, const QByteArray &err)
{
    QVERIFY2(exitCode == 0, err.constData());
    const QStringList saved = QDir(work).entryList({QStringLiteral("*.flv")}, QDir::Files);
    QVERIFY2(saved.size() == 1, err.constData());
    QVERIFY2(fileBytes(QDir(work).filePath(saved.front())) == served,
             qPrintable(saved.front() + QStringLiteral(" is not the served file\n") +
                        QString::fromUtf8(err)));
    QVERIFY(partIn(work).isEmpty());
}

void TestRtmpOutages::oneConnectionStalled_data()
{
    QTest::addColumn<QStringList>("plan");
    // The first connection is the first stretch's; the second and third are
    // the stretches the first split starts.
    QTest::newRow("the first stalled after 3 MB")
        << QStringList{QStringLiteral("stall@3000001:300")};
    QTest::newRow("the second stalled after 3 MB")
        << QStringList{QStringLiteral("pass"), QStringLiteral("stall@3000001:300")};
    QTest::newRow("the third stalled after 3 MB") << QStringList{
        QStringLiteral("pass"), QStringLiteral("pass"), QStringLiteral("stall@3000001:300")};
    // The second cut after 3 MB, and its resume (the fourth) stalled before
    // any media: in the handshake, or after it among the replies to the
    // connect and the play. The first stretch joins the saved 3 MB, so only
    // the resume can fetch the rest.
    QTest::newRow("the second's resume stalled in its handshake")
        << QStringList{QStringLiteral("pass"), QStringLiteral("cut@3000001"),
                       QStringLiteral("pass"), QStringLiteral("stall@0:300")};
    QTest::newRow("the second's resume stalled before its first media")
        << QStringList{QStringLiteral("pass"), QStringLiteral("cut@3000001"),
                       QStringLiteral("pass"), QStringLiteral("stall@3500:300")};
}

// The stalled one is cut and resumed while the others go on: the download
// ends exact, long before the stalled connection's --timeout.
void TestRtmpOutages::oneConnectionStalled()
{
    QFETCH(QStringList, plan);
    // A frame lost on a loaded machine has a connection fetch again over a
    // new one, which moves the planned stall onto another; the run is then
    // made again, and says so.
    for (int run = 1; run <= 3; ++run) {
        FaultProxy proxy;
        // Each connection slower than the server, so that more connections
        // pay and each later one runs while the others do.
        FaultProxy::Link link;
        link.rate = 25'000'000;
        QVERIFY2(proxy.start(server->rtmpHost(), plan, QStringLiteral("pass"), link),
                 qPrintable(proxy.errorString()));
        QTemporaryDir work;
        ToolProcess tool;
        tool.start(work.path(), args(proxy.host()));
        QVERIFY(tool.finish(2 * timeoutSeconds * 1000));
        const QByteArray err = tool.err();
        const qint64 tookMs = tool.clock.elapsed();
        verifyExact(work.path(), tool.process.exitCode(), err);
        QTRY_VERIFY_WITH_TIMEOUT(processesIn(work.path()).isEmpty(), 5000);
        if (proxy.events(QStringLiteral(": stalled after")).isEmpty() ||
            !err.contains("while the other connections went on")) {
            qInfo("run %d: the stall did not land on a running stretch (%s); once more\n%s", run,
                  qPrintable(proxy.log().join(QStringLiteral(" | "))),
                  QByteArray(err).replace('\r', "\n").constData());
            continue;
        }
        QVERIFY2(err.contains("; resuming, attempt 1 of"), err.constData());
        QVERIFY2(tookMs < timeoutSeconds * 1000 / 2,
                 qPrintable(QStringLiteral("took %1 ms\n").arg(tookMs) + QString::fromUtf8(err)));
        qInfo("run %d: exact after %lld ms", run, tookMs);
        return;
    }
    QFAIL("the planned stall never landed on a running stretch in three runs");
}

void TestRtmpOutages::serverGone_data()
{
    QTest::addColumn<int>("backAfterMs"); // -1: never
    QTest::newRow("gone for good") << -1;
    QTest::newRow("back after 5 s") << 5000;
}

// nginx stopped when about a third is saved: its port refuses, and every
// connection of the download breaks. The link is slowed so that the stop
// lands mid-download.
void TestRtmpOutages::serverGone()
{
    QFETCH(int, backAfterMs);
    if (!server->isRunning())
        QVERIFY2(server->start(), qPrintable(server->errorString()));
    FaultProxy proxy;
    FaultProxy::Link link;
    link.sharedRate = 20'000'000;
    QVERIFY2(proxy.start(server->rtmpHost(), {}, QStringLiteral("pass"), link),
             qPrintable(proxy.errorString()));
    QTemporaryDir work;
    ToolProcess tool;
    tool.start(work.path(), args(proxy.host()));
    const QDeadlineTimer saving(60000);
    while (savedBytes(partIn(work.path())) < served.size() / 3 && !saving.hasExpired() &&
           tool.process.state() != QProcess::NotRunning)
        QTest::qWait(5);
    QVERIFY2(tool.process.state() == QProcess::Running,
             qPrintable(QStringLiteral("the tool ended before a third was saved: ") +
                        QString::fromUtf8(tool.err())));
    QVERIFY2(server->stop(), qPrintable(server->errorString()));
    QElapsedTimer gone;
    gone.start();
    if (backAfterMs >= 0) {
        // The outage itself, not a stand-in for an event.
        QTest::qWait(backAfterMs);
        QVERIFY2(server->start(), qPrintable(server->errorString()));
    }
    QVERIFY(tool.finish(5 * timeoutSeconds * 1000));
    const qint64 tookMs = gone.elapsed();
    const QByteArray err = tool.err();
    QVERIFY2(err.contains("Cannot connect again ("), err.constData());
    if (backAfterMs >= 0) {
        verifyExact(work.path(), tool.process.exitCode(), err);
        return;
    }
    qInfo("the tool said after the stop:\n%s",
          QByteArray(err.mid(err.indexOf("Connection lost at "))).replace('\r', "").constData());
    QVERIFY2(tool.process.exitCode() == 2, err.constData());
    QVERIFY2(err.contains("gave up after") && err.contains("ERROR: Download incomplete: "),
             err.constData());
    QVERIFY2(savedBytes(partIn(work.path())) > 0, err.constData());
    // Five resumes that each waited --timeout would take five minutes.
    QVERIFY2(tookMs < timeoutSeconds * 1000,
             qPrintable(QStringLiteral("took %1 ms\n").arg(tookMs) + QString::fromUtf8(err)));
}

QTEST_GUILESS_MAIN(TestRtmpOutages)
#include "tst_rtmp_outages.moc"
