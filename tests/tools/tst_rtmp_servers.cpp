// rtmpdump-rivu against servers other than nginx's recorded streams, run as
// they are: ffmpeg's own one-client server (-listen 1), which sends a file
// as fast as the connection takes it or at its own pace and then only
// closes, and nginx's live application, to which ffmpeg publishes and which
// says when the publisher stopped. Such streams have no duration: the tool
// keeps all that came, and claims the download complete only when the
// server said that the stream ended. A server started again with other
// content leaves the saved part as it was, and a connection cut anywhere
// before its first frame (in the handshake, say) is resumed.
#include "faultproxy.h"
#include "ffmpegrtmp.h"
#include "rtmpserver.h"
#include "testmedia.h"
#include "toolarguments.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <memory>

namespace {

QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The tool running in a folder of its own.
struct Tool
{
    QProcess process;
    int exitCode = -2;
    QByteArray err;

    void start(const QString &workDir, const QStringList &args)
    {
        process.setWorkingDirectory(workDir);
        process.setProgram(QStringLiteral(RTMPDUMP_RIVU));
        process.setArguments(args);
        process.setStandardOutputFile(QProcess::nullDevice());
        process.start();
    }
    bool finish(int timeoutMs)
    {
        const bool ended = process.waitForFinished(timeoutMs);
        if (!ended) {
            process.kill();
            process.waitForFinished(5000);
        }
        err += process.readAllStandardError();
        exitCode = ended && process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        return ended;
    }
};

// The tool's arguments for stream KIND/ID of application `app` at host:port.
QStringList arguments(const QString &hostPort, const QString &app, const QString &id, int timeout,
                      int autoResume)
{
    return {QStringLiteral("--rtmp"),
            QStringLiteral("rtmp://%1/%2").arg(hostPort, app),
            QStringLiteral("--swfUrl"),
            QStringLiteral("http://127.0.0.1:1/player/Application.swf?build=1"),
            QStringLiteral("--timeout"),
            QString::number(timeout),
            QStringLiteral("--autoResume"),
            QString::number(autoResume),
            QStringLiteral("--pageUrl"),
            QStringLiteral("http://127.0.0.1:1/audio/%1").arg(id)};
}

// A file's audio and video packets, each "stream,time,size" with the time
// counted from the first packet's: a live server's time stamps start where
// the player joined.
QStringList packets(const QString &path, QString *error)
{
    const QStringList lines = TestMedia::packetList(path, error);
    QStringList out;
    qint64 first = -1;
    for (const QString &line : lines) {
        const QStringList f = line.split(QLatin1Char(','));
        if (f.size() < 3)
            continue;
        const qint64 pts = f.at(1).toLongLong();
        if (first < 0)
            first = pts;
        out << QStringLiteral("%1,%2,%3").arg(f.at(0)).arg(pts - first).arg(f.at(2));
    }
    return out;
}

// Where `got` first differs from `want`, for the messages.
QString firstDifference(const QStringList &got, const QStringList &want)
{
    for (qsizetype i = 0; i < std::min(got.size(), want.size()); ++i) {
        if (got.at(i) != want.at(i))
            return QStringLiteral("packet %1: %2, not %3").arg(i).arg(got.at(i), want.at(i));
    }
    return QStringLiteral("%1 packets of %2").arg(got.size()).arg(want.size());
}

// The one file the tool left in `dir` whose name ends with `suffix`.
QString savedFile(const QString &dir, const QString &suffix)
{
    const QStringList names =
        QDir(dir).entryList({QStringLiteral("*") + suffix}, QDir::Files, QDir::Name);
    return names.size() == 1 ? QDir(dir).filePath(names.first()) : QString();
}

} // namespace

class TestRtmpServers : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void ffmpegServer_data();
    void ffmpegServer();
    void liveServer_data();
    void liveServer();
    void startedAgainWithOtherContent_data();
    void startedAgainWithOtherContent();
    void otherFileAtTheSameAddress();
    void cutBeforeTheFirstFrame_data();
    void cutBeforeTheFirstFrame();

private:
    QString media(const QString &name) const { return mediaDir.filePath(name); }
    // The tool's part after a connection cut at `cutAt` bytes, served by
    // `serverKind` ("ffmpeg" or "live") from `file`; with `otherFile`, the
    // server is started again with that one after the cut and the tool
    // resumes onto it.
    void cutRun(const QString &serverKind, int cutAt, const QString &otherFile, QByteArray *part,
                Tool &tool);
    // Starts `publisher` on live stream audio/ID once `joined` players have
    // joined it; empty, or why not.
    QString startLive(FfmpegRtmp &publisher, const QString &file, const QString &id,
                      FfmpegRtmp::Pace pace, int joined);

    QTemporaryDir mediaDir;
    QTemporaryDir htmlDir;
    std::unique_ptr<RtmpServer> nginx;
    QTemporaryDir playMedia; // nginx's recorded streams: MEDIA/video/ID.flv
    int nextLiveId = 6000;
};

void TestRtmpServers::initTestCase()
{
    QVERIFY(mediaDir.isValid() && htmlDir.isValid() && playMedia.isValid());
    QString error;
    // Two minutes of sound, the kind of programme the tool was found to
    // lose the end of; a low bitrate keeps it small (about 0.5 MB).
    TestMedia::MediaRecipe programme;
    programme.seconds = 120;
    programme.video = false;
    programme.keyframeIndex = false;
    programme.audioBitrate = QStringLiteral("32k");
    QVERIFY2(TestMedia::makeFlv(media(QStringLiteral("long.flv")), programme, &error),
             qPrintable(error));
    programme.seconds = 8;
    QVERIFY2(TestMedia::makeFlv(media(QStringLiteral("short.flv")), programme, &error),
             qPrintable(error));
    programme.seconds = 30;
    QVERIFY2(TestMedia::makeFlv(media(QStringLiteral("live.flv")), programme, &error),
             qPrintable(error));
    programme.toneHz = 660;
    QVERIFY2(TestMedia::makeFlv(media(QStringLiteral("other.flv")), programme, &error),
             qPrintable(error));
    TestMedia::MediaRecipe video;
    video.seconds = 4;
    QVERIFY(QDir(playMedia.path()).mkpath(QStringLiteral("video")));
    QVERIFY2(
        TestMedia::makeFlv(playMedia.filePath(QStringLiteral("video/4001.flv")), video, &error),
        qPrintable(error));
    video.toneHz = 660;
    QVERIFY2(TestMedia::makeFlv(media(QStringLiteral("othervideo.flv")), video, &error),
             qPrintable(error));
    nginx = std::make_unique<RtmpServer>(playMedia.path(), htmlDir.path());
    QVERIFY2(nginx->start(), qPrintable(nginx->errorString()));
}

void TestRtmpServers::ffmpegServer_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<bool>("realTime");
    QTest::addColumn<int>("rounds");

    // RIVU_SERVERS_ROUNDS: how often the full-speed row runs (default 3).
    bool ok = false;
    const int rounds = qEnvironmentVariableIntValue("RIVU_SERVERS_ROUNDS", &ok);
    QTest::newRow("at full speed, two minutes of sound")
        << QStringLiteral("long.flv") << false << (ok && rounds > 0 ? rounds : 3);
    QTest::newRow("at its own pace (-re)") << QStringLiteral("short.flv") << true << 1;
}

// ffmpeg's server sends the whole file and closes, without a word that the
// stream ended: every packet of the file is in the part, and the tool,
// having no proof that that was all, keeps it as incomplete. It used to
// ask for another buffer length again and again; one that met the server's
// close made the server reset the connection and drop the file's end.
void TestRtmpServers::ffmpegServer()
{
    QFETCH(QString, file);
    QFETCH(bool, realTime);
    QFETCH(int, rounds);

    QString error;
    const QStringList want = packets(media(file), &error);
    QVERIFY2(!want.isEmpty(), qPrintable(error));
    for (int round = 1; round <= rounds; ++round) {
        const int port = RtmpServer::freePort();
        FfmpegRtmp server;
        QVERIFY2(server.serve(media(file), port, QStringLiteral("TuvilaServer"),
                              QStringLiteral("audio/4001"),
                              realTime ? FfmpegRtmp::Pace::RealTime : FfmpegRtmp::Pace::FullSpeed),
                 qPrintable(server.errorString()));
        QTemporaryDir work;
        Tool tool;
        tool.start(work.path(),
                   arguments(QStringLiteral("127.0.0.1:%1").arg(port),
                             QStringLiteral("TuvilaServer"), QStringLiteral("4001"), 2, 1));
        QVERIFY(tool.finish(60000));
        const QString part = savedFile(work.path(), QStringLiteral(".flv.part"));
        QVERIFY2(tool.exitCode == 2 && !part.isEmpty(), tool.err.constData());
        QVERIFY2(tool.err.contains("the server closed the connection"), tool.err.constData());
        const QStringList got = packets(part, &error);
        QVERIFY2(
            got == want,
            qPrintable(QStringLiteral("round %1: %2\n").arg(round).arg(firstDifference(got, want)) +
                       QString::fromUtf8(tool.err)));
    }
}

QString TestRtmpServers::startLive(FfmpegRtmp &publisher, const QString &file, const QString &id,
                                   FfmpegRtmp::Pace pace, int joined)
{
    // The players join before the publisher starts, so that they get the
    // stream from its first packet.
    const QString stream = QStringLiteral("audio/") + id;
    QDeadlineTimer deadline(20000);
    while (nginx->playsTaken(stream) < joined) {
        if (deadline.hasExpired())
            return QStringLiteral("%1 of %2 players joined %3: %4")
                .arg(nginx->playsTaken(stream))
                .arg(joined)
                .arg(stream, nginx->errorLog());
        QThread::msleep(10);
    }
    return publisher.publish(media(file), nginx->liveUrl(), QStringLiteral("TuvilaLive"), stream,
                             pace)
               ? QString()
               : publisher.errorString();
}

void TestRtmpServers::liveServer_data()
{
    QTest::addColumn<bool>("cut"); // the player's connection cut before the end
    QTest::newRow("the publisher stops: the server says the stream ended") << false;
    QTest::newRow("the connection only closes") << true;
}

// nginx's live application passes on what ffmpeg publishes as it comes. When
// the publisher stops, nginx says so: the whole stream is saved and the
// download complete. A connection that only closes proves nothing: what
// came is kept, as incomplete.
void TestRtmpServers::liveServer()
{
    QFETCH(bool, cut);

    QString error;
    const QStringList want = packets(media(QStringLiteral("short.flv")), &error);
    QVERIFY2(!want.isEmpty(), qPrintable(error));
    FaultProxy proxy;
    if (cut) {
        QVERIFY2(
            proxy.start(nginx->rtmpHost(), {QStringLiteral("cut@20000")}, QStringLiteral("refuse")),
            qPrintable(proxy.errorString()));
    }
    const QString id = cut ? QStringLiteral("5002") : QStringLiteral("5001");
    QTemporaryDir work;
    Tool tool;
    tool.start(work.path(), arguments(cut ? proxy.host() : nginx->rtmpHost(),
                                      QStringLiteral("TuvilaLive"), id, 20, 0));
    FfmpegRtmp publisher;
    const QString live =
        startLive(publisher, QStringLiteral("short.flv"), id, FfmpegRtmp::Pace::RealTime, 1);
    QVERIFY2(live.isEmpty(), qPrintable(live));
    QVERIFY(tool.finish(60000));
    if (!cut) {
        QVERIFY2(tool.exitCode == 0 && tool.err.contains("Download complete"),
                 tool.err.constData());
        const QString file = savedFile(work.path(), QStringLiteral(".flv"));
        const QStringList got = packets(file, &error);
        QVERIFY2(got == want, qPrintable(firstDifference(got, want) + QLatin1Char('\n') +
                                         QString::fromUtf8(tool.err)));
        return;
    }
    QVERIFY2(tool.exitCode == 2, tool.err.constData());
    QVERIFY2(!tool.err.contains("Download complete"), tool.err.constData());
    const QString part = savedFile(work.path(), QStringLiteral(".flv.part"));
    const QStringList got = packets(part, &error);
    QVERIFY2(
        !got.isEmpty() && got.size() < want.size() && want.mid(0, got.size()) == got,
        qPrintable(firstDifference(got, want) + QLatin1Char('\n') + QString::fromUtf8(tool.err)));
}

void TestRtmpServers::cutRun(const QString &serverKind, int cutAt, const QString &otherFile,
                             QByteArray *part, Tool &tool)
{
    const bool live = serverKind == QLatin1String("live");
    // A stream of its own: the plays of a live stream are counted by its
    // name (see startLive).
    const QString id = QString::number(nextLiveId++);
    const int ffmpegPort = live ? 0 : RtmpServer::freePort();
    FfmpegRtmp server;
    if (!live) {
        QVERIFY2(server.serve(media(QStringLiteral("live.flv")), ffmpegPort,
                              QStringLiteral("TuvilaServer"), QStringLiteral("audio/") + id,
                              FfmpegRtmp::Pace::RealTime),
                 qPrintable(server.errorString()));
    }
    FaultProxy proxy;
    QVERIFY2(proxy.start(live ? nginx->rtmpHost() : QStringLiteral("127.0.0.1:%1").arg(ffmpegPort),
                         {QStringLiteral("cut@%1").arg(cutAt)}),
             qPrintable(proxy.errorString()));
    QTemporaryDir work;
    const bool resume = !otherFile.isEmpty();
    tool.start(work.path(),
               arguments(proxy.host(),
                         live ? QStringLiteral("TuvilaLive") : QStringLiteral("TuvilaServer"), id,
                         10, resume ? 3 : 0));
    if (live) {
        const QString started =
            startLive(server, QStringLiteral("live.flv"), id, FfmpegRtmp::Pace::RealTime, 1);
        QVERIFY2(started.isEmpty(), qPrintable(started));
    }
    if (resume) {
        // The server gone and started again with other content while the
        // tool tries to connect again.
        QTRY_VERIFY_WITH_TIMEOUT(!proxy.events(QStringLiteral("cut after")).isEmpty(), 30000);
        server.kill();
        if (live) {
            QVERIFY2(server.publish(media(otherFile), nginx->liveUrl(),
                                    QStringLiteral("TuvilaLive"), QStringLiteral("audio/") + id,
                                    FfmpegRtmp::Pace::FullSpeed),
                     qPrintable(server.errorString()));
        } else {
            QVERIFY2(server.serve(media(otherFile), ffmpegPort, QStringLiteral("TuvilaServer"),
                                  QStringLiteral("audio/") + id, FfmpegRtmp::Pace::FullSpeed),
                     qPrintable(server.errorString()));
        }
    }
    QVERIFY(tool.finish(90000));
    const QString path = savedFile(work.path(), QStringLiteral(".flv.part"));
    QVERIFY2(!path.isEmpty(), tool.err.constData());
    *part = readAll(path);
}

void TestRtmpServers::startedAgainWithOtherContent_data()
{
    QTest::addColumn<QString>("serverKind");
    QTest::newRow("ffmpeg's server, which sends from the start") << QStringLiteral("ffmpeg");
    QTest::newRow("nginx live, another publisher") << QStringLiteral("live");
}

// A connection cut at the same byte twice: once left at that, once resumed
// onto a server started again with other content (the same length, another
// pitch). The stream does not hold the part's last frame, and nothing of the
// part was checked against a keyframe index: the part stays byte for byte
// what the first run kept, and the run ends incomplete, saying why. It used
// to be fetched again from its start, replaced or deleted.
void TestRtmpServers::startedAgainWithOtherContent()
{
    QFETCH(QString, serverKind);

    // Some seconds of the stream, a few thousand bytes into a message.
    const int cutAt = 45000 + QRandomGenerator::global()->bounded(4000);
    QByteArray kept, resumed;
    Tool first, second;
    cutRun(serverKind, cutAt, QString(), &kept, first);
    if (QTest::currentTestFailed())
        return;
    QVERIFY2(first.exitCode == 2, first.err.constData());
    QVERIFY2(kept.size() > 20000, first.err.constData());
    cutRun(serverKind, cutAt, QStringLiteral("other.flv"), &resumed, second);
    if (QTest::currentTestFailed())
        return;
    QVERIFY2(second.exitCode == 2, second.err.constData());
    QVERIFY2(second.err.contains("the server's stream no longer matches what was saved"),
             second.err.constData());
    QVERIFY2(resumed == kept, qPrintable(QStringLiteral("%1 bytes kept, %2 after the resume\n")
                                             .arg(kept.size())
                                             .arg(resumed.size()) +
                                         QString::fromUtf8(second.err)));
}

// nginx's recorded stream replaced by another file while the tool connects
// again: the part is cut back to its last keyframe that checked out against
// the index, which is proven the server's, fetched again from there once,
// and kept from there on when that does not match either.
void TestRtmpServers::otherFileAtTheSameAddress()
{
    const QString served = playMedia.filePath(QStringLiteral("video/4101.flv"));
    QFile::remove(served);
    QVERIFY(QFile::copy(playMedia.filePath(QStringLiteral("video/4001.flv")), served));
    const QByteArray original = readAll(served);
    QVERIFY(original.size() > 100000);
    // Refused for a while after the cut: time to put the other file there.
    QStringList plan{QStringLiteral("cut@%1").arg(original.size() * 3 / 5)};
    for (int i = 0; i < 4; ++i)
        plan << QStringLiteral("refuse");
    FaultProxy proxy;
    QVERIFY2(proxy.start(nginx->rtmpHost(), plan), qPrintable(proxy.errorString()));
    QTemporaryDir work;
    Tool tool;
    tool.start(work.path(), toolArguments(*nginx, QStringLiteral("video"), QStringLiteral("4101"),
                                          10, 3, proxy.host()));
    QTRY_VERIFY_WITH_TIMEOUT(!proxy.events(QStringLiteral("cut after")).isEmpty(), 30000);
    const QString replacing = served + QStringLiteral(".new");
    QVERIFY(QFile::copy(media(QStringLiteral("othervideo.flv")), replacing));
    QVERIFY(QFile::remove(served) && QFile::rename(replacing, served));
    QVERIFY(tool.finish(60000));
    QVERIFY2(tool.exitCode == 2, tool.err.constData());
    QVERIFY2(tool.err.contains("the server's stream no longer matches what was saved"),
             tool.err.constData());
    QCOMPARE(tool.err.count("The resumed stream does not hold the saved part's last frame"), 1);
    const QByteArray part = readAll(savedFile(work.path(), QStringLiteral(".flv.part")));
    QVERIFY2(part.size() > 20000 && original.left(part.size()) == part,
             qPrintable(QStringLiteral("%1 bytes kept\n").arg(part.size()) +
                        QString::fromUtf8(tool.err)));
}

void TestRtmpServers::cutBeforeTheFirstFrame_data()
{
    QTest::addColumn<int>("from");
    QTest::addColumn<int>("to");

    // The server's handshake is 3073 bytes; what follows up to the first
    // frame (the answers to connect, createStream and play, the metadata)
    // a few hundred more. Each row's rounds cut at random bytes of its range.
    QTest::newRow("in the handshake") << 1 << 3072;
    QTest::newRow("in the session's setup") << 3073 << 3600;
}

// A connection the server answered and then broke before the first frame
// is resumed like any broken one, and the download ends exact.
void TestRtmpServers::cutBeforeTheFirstFrame()
{
    QFETCH(int, from);
    QFETCH(int, to);

    const QString served = playMedia.filePath(QStringLiteral("video/4001.flv"));
    const QByteArray want = readAll(served);
    QVERIFY(!want.isEmpty());
    for (int round = 1; round <= 4; ++round) {
        const int cutAt = from + QRandomGenerator::global()->bounded(to - from + 1);
        FaultProxy proxy;
        QVERIFY2(proxy.start(nginx->rtmpHost(), {QStringLiteral("cut@%1").arg(cutAt)}),
                 qPrintable(proxy.errorString()));
        QTemporaryDir work;
        Tool tool;
        tool.start(work.path(), toolArguments(*nginx, QStringLiteral("video"),
                                              QStringLiteral("4001"), 10, 3, proxy.host()));
        QVERIFY(tool.finish(60000));
        const QString why =
            QStringLiteral("cut at byte %1\n").arg(cutAt) + QString::fromUtf8(tool.err);
        QVERIFY2(tool.exitCode == 0, qPrintable(why));
        QVERIFY2(tool.err.contains("Connection lost at 0.00 sec"), qPrintable(why));
        QVERIFY2(!proxy.events(QStringLiteral("cut after")).isEmpty(), qPrintable(why));
        QVERIFY2(readAll(savedFile(work.path(), QStringLiteral(".flv"))) == want, qPrintable(why));
    }
}

QTEST_GUILESS_MAIN(TestRtmpServers)
#include "tst_rtmp_servers.moc"
