/*
 * Runs one ffmpeg process at a time as an RTMP server or publisher, and reads the kernel's socket
 * table to see what happens on a loopback port. serve() and publish() build on the same arguments
 * and hand them to run(), which ends any earlier process first. serve() then polls the table until
 * the port listens, while publish() returns as soon as ffmpeg has started, so a refused connection
 * shows only later in exitCode() and errorOutput(). The static socket queries need no process of
 * this class.
 */
#include "ffmpegrtmp.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QThread>

namespace {

// The lines of /proc/net/tcp whose local or remote end is 127.0.0.1:port,
// as (state, local is the port, "TX_QUEUE:RX_QUEUE" in hex) triples.
template <typename F> void forEachSocket(int port, F f)
{
    QFile table(QStringLiteral("/proc/net/tcp"));
    if (!table.open(QIODevice::ReadOnly))
        return;
    const QByteArray end =
        QByteArray("0100007F:") + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    const QList<QByteArray> lines = table.readAll().split('\n');
    for (const QByteArray &line : lines) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        // The text after the last newline is empty and gives a single field; the heading line is
        // long enough but matches no address.
        if (fields.size() < 5)
            continue;
        // A connection within this machine has two rows, one for each side; the flag tells the
        // callback which side it sees.
        if (fields.at(1) == end)
            f(fields.at(3), true, fields.at(4));
        else if (fields.at(2) == end)
            f(fields.at(3), false, fields.at(4));
    }
}

} // namespace

FfmpegRtmp::~FfmpegRtmp()
{
    kill();
}

bool FfmpegRtmp::listening(int port)
{
    bool found = false;
    forEachSocket(port, [&](const QByteArray &state, bool local, const QByteArray &) {
        // State 0A is LISTEN, and 01 below is ESTABLISHED.
        found = found || (local && state == "0A");
    });
    return found;
}

int FfmpegRtmp::connectionsTo(int port)
{
    int count = 0;
    forEachSocket(port, [&](const QByteArray &state, bool local, const QByteArray &) {
        // Only the client's row counts, so a loopback connection is not counted twice.
        count += !local && state == "01";
    });
    return count;
}

qint64 FfmpegRtmp::unsentFrom(int port)
{
    qint64 unsent = 0;
    forEachSocket(port, [&](const QByteArray &state, bool local, const QByteArray &queues) {
        // The part before the colon is the send queue: 00000400:00000000 adds 1024 bytes.
        if (local && state == "01")
            unsent += queues.left(queues.indexOf(':')).toLongLong(nullptr, 16);
    });
    return unsent;
}

bool FfmpegRtmp::run(const QStringList &args)
{
    kill();
    process = std::make_unique<QProcess>();
    process->setProcessChannelMode(QProcess::SeparateChannels);
    process->setStandardOutputFile(QProcess::nullDevice());
    process->start(QStringLiteral("ffmpeg"), args);
    if (!process->waitForStarted(10000)) {
        error = QStringLiteral("ffmpeg did not start: ") + process->errorString();
        return false;
    }
    return true;
}

namespace {

QStringList sendArgs(const QString &file, FfmpegRtmp::Pace pace)
{
    QStringList args = {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-nostdin")};
    if (pace == FfmpegRtmp::Pace::RealTime)
        args << QStringLiteral("-re");
    // The file: prefix keeps a colon in the name from being read as a protocol.
    args << QStringLiteral("-i") << QStringLiteral("file:") + file << QStringLiteral("-c")
         << QStringLiteral("copy") << QStringLiteral("-f") << QStringLiteral("flv");
    return args;
}

} // namespace

bool FfmpegRtmp::serve(const QString &file, int port, const QString &app, const QString &path,
                       Pace pace)
{
    QStringList args = sendArgs(file, pace);
    args << QStringLiteral("-listen") << QStringLiteral("1")
         << QStringLiteral("rtmp://127.0.0.1:%1/%2/%3").arg(port).arg(app, path);
    if (!run(args))
        return false;
    QDeadlineTimer deadline(10000);
    while (!listening(port)) {
        if (!isRunning() || deadline.hasExpired()) {
            error = QStringLiteral("ffmpeg does not listen on port %1: %2")
                        .arg(port)
                        .arg(QString::fromLocal8Bit(errorOutput()));
            return false;
        }
        QThread::msleep(10);
    }
    return true;
}

bool FfmpegRtmp::publish(const QString &file, const QString &url, const QString &app,
                         const QString &path, Pace pace)
{
    // Named apart: ffmpeg would take all but the last part of the path for
    // the application.
    QStringList args = sendArgs(file, pace);
    args << QStringLiteral("-rtmp_app") << app << QStringLiteral("-rtmp_playpath") << path
         << url + QLatin1Char('/') + path;
    return run(args);
}

bool FfmpegRtmp::isRunning() const
{
    return process && process->state() != QProcess::NotRunning;
}

bool FfmpegRtmp::waitForEnd(int timeoutMs)
{
    // waitForFinished() returns false for a process that has already ended, so that case is
    // answered first.
    return !process || process->state() == QProcess::NotRunning ||
           process->waitForFinished(timeoutMs);
}

void FfmpegRtmp::kill()
{
    if (!isRunning())
        return;
    process->kill();
    process->waitForFinished(5000);
}

int FfmpegRtmp::exitCode() const
{
    // A killed process has CrashExit as its status, hence -1.
    if (!process || process->state() != QProcess::NotRunning ||
        process->exitStatus() != QProcess::NormalExit)
        return -1;
    return process->exitCode();
}

QByteArray FfmpegRtmp::errorOutput() const
{
    // Reading takes the text out of the buffer, so a second call returns only what came since.
    return process ? process->readAllStandardError() : QByteArray();
}
