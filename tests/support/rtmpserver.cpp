/*
 * Drives an nginx server through an external script and watches its processes through /proc.
 * Starting picks ports and hands them to the script with the state folder; later calls find the
 * master by the pid file in that folder, and the workers as the master's children. The `running`
 * flag records what the script last achieved, while the process lookups tell what is alive now, so
 * the two can differ when nginx dies by itself.
 */
#include "rtmpserver.h"

#include "portclaim.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QThread>

#include <csignal>
#include <unistd.h>

RtmpServer::RtmpServer(const QString &mediaDir, const QString &htmlDir)
    : media(mediaDir), html(htmlDir)
{}

// The state folder is a member, so it is removed only after this body, and the script can still
// use it to stop nginx.
RtmpServer::~RtmpServer()
{
    if (running)
        stop();
}

int RtmpServer::freePort()
{
    return claimFreePort();
}

bool RtmpServer::runScript(const QStringList &args, QString *output)
{
    QProcess script;
    script.setProgram(QStringLiteral(RIVU_RTMP_SERVER_SCRIPT));
    script.setArguments(args);
    script.start();
    // The kill and second wait end the script before its QProcess is destroyed. `output` is left
    // untouched on this path, but is filled when the script ends with a failure code.
    if (!script.waitForFinished(40000)) {
        script.kill();
        script.waitForFinished(5000);
        error = QStringLiteral("demo/rtmp-server %1 did not finish in time").arg(args.value(0));
        return false;
    }
    const QString out = QString::fromLocal8Bit(script.readAllStandardOutput());
    if (output)
        *output = out;
    if (script.exitStatus() != QProcess::NormalExit || script.exitCode() != 0) {
        error = QStringLiteral("demo/rtmp-server %1 failed: %2%3")
                    .arg(args.value(0), out, QString::fromLocal8Bit(script.readAllStandardError()));
        return false;
    }
    return true;
}

bool RtmpServer::start()
{
    // This trusts the flag alone: after nginx has died by itself, stop() must succeed before a
    // start launches it again.
    if (running)
        return true;
    if (!state.isValid()) {
        error = QStringLiteral("no state folder");
        return false;
    }
    // Ports found free can be taken by someone else before nginx binds
    // them; a few fresh pairs make that harmless. A restart keeps its ports.
    const bool keepPorts = rtmp != 0;
    for (int attempt = 0; attempt < (keepPorts ? 1 : 3); ++attempt) {
        if (!keepPorts) {
            rtmp = freePort();
            do {
                http = freePort();
            } while (http == rtmp);
        }
        QStringList args = {QStringLiteral("start"),
                            QStringLiteral("--state"),
                            state.path(),
                            QStringLiteral("--media"),
                            media,
                            QStringLiteral("--html"),
                            html,
                            QStringLiteral("--rtmp-port"),
                            QString::number(rtmp),
                            QStringLiteral("--http-port"),
                            QString::number(http)};
        if (outQueue > 0)
            args << QStringLiteral("--out-queue") << QString::number(outQueue);
        if (runScript(args, nullptr)) {
            running = true;
            return true;
        }
    }
    return false;
}

namespace {
// Declared early because stop() needs it before its definition below.
QList<QByteArray> statFields(qint64 pid);
} // namespace

bool RtmpServer::stop()
{
    // The server is down only when no worker of it is left to serve the
    // connections it had: a test that restarts it relies on those breaking.
    const QList<qint64> workers = workerPids();
    // The workers had to be listed before this, since they are found through the master, which is
    // gone afterwards. On failure `running` stays true, so the destructor tries again.
    if (!runScript({QStringLiteral("stop"), QStringLiteral("--state"), state.path()}, nullptr))
        return false;
    running = false;
    // One deadline covers all workers together, not five seconds for each.
    QDeadlineTimer deadline(5000);
    for (qint64 pid : workers) {
        for (;;) {
            const QList<QByteArray> fields = statFields(pid);
            // A zombie counts as ended: its connections are closed already, though its /proc entry
            // stays until it is reaped.
            if (fields.isEmpty() || fields.at(0) == "Z")
                break;
            if (deadline.hasExpired()) {
                ::kill(static_cast<pid_t>(pid), SIGKILL);
                break;
            }
            QThread::msleep(10);
        }
    }
    return true;
}

bool RtmpServer::isRunning() const
{
    return running && masterPid() > 0;
}

QString RtmpServer::rtmpUrl() const
{
    return QStringLiteral("rtmp://%1/TuvilaServer").arg(rtmpHost());
}

QString RtmpServer::liveUrl() const
{
    return QStringLiteral("rtmp://%1/TuvilaLive").arg(rtmpHost());
}

QString RtmpServer::rtmpHost() const
{
    return QStringLiteral("127.0.0.1:%1").arg(rtmp);
}

QString RtmpServer::webHost() const
{
    return QStringLiteral("127.0.0.1:%1").arg(http);
}

namespace {

// Fields of /proc/PID/stat after the command name: state, parent pid, ...
QList<QByteArray> statFields(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QByteArray text = f.readAll();
    // The command name may itself hold blanks and parentheses, so the last one is sought. In "1234
    // (nginx) S 1200 ..." it is at 11, and the fields start at 13 with "S", then "1200".
    const int close = text.lastIndexOf(')');
    if (close < 0)
        return {};
    return text.mid(close + 2).split(' ');
}

bool alive(qint64 pid)
{
    const QList<QByteArray> fields = statFields(pid);
    return !fields.isEmpty() && fields.at(0) != "Z";
}

} // namespace

qint64 RtmpServer::masterPid() const
{
    QFile f(state.filePath(QStringLiteral("nginx.pid")));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const qint64 pid = f.readAll().trimmed().toLongLong();
    // A pid file can outlast its process, so the number counts only while that process is alive.
    return pid > 0 && alive(pid) ? pid : 0;
}

QList<qint64> RtmpServer::workerPids() const
{
    QList<qint64> workers;
    const qint64 master = masterPid();
    if (master <= 0)
        return workers;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString &entry : entries) {
        bool ok = false;
        const qint64 pid = entry.toLongLong(&ok);
        if (!ok)
            continue;
        const QList<QByteArray> fields = statFields(pid);
        // A process that ended after the folder was listed gives no fields and is passed over; the
        // size check also guards the parent's field.
        if (fields.size() > 1 && fields.at(0) != "Z" && fields.at(1).toLongLong() == master)
            workers.append(pid);
    }
    return workers;
}

bool RtmpServer::signalWorkers(int signal)
{
    const QList<qint64> workers = workerPids();
    for (qint64 pid : workers)
        ::kill(static_cast<pid_t>(pid), signal);
    // Tells whether there were workers to signal, not whether the signals arrived.
    return !workers.isEmpty();
}

// `old` must be taken before the signal that ends those workers, or the replacement could already
// be in it and never count as new.
bool RtmpServer::waitForNewWorker(const QList<qint64> &old, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        const QList<qint64> now = workerPids();
        for (qint64 pid : now) {
            if (!old.contains(pid))
                return true;
        }
        QThread::msleep(20);
    }
    return false;
}

QString RtmpServer::errorLog() const
{
    QFile f(state.filePath(QStringLiteral("error.log")));
    return f.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(f.readAll()) : QString();
}

int RtmpServer::playsTaken(const QString &stream) const
{
    // The quotes on both sides keep "video/1" from also counting the plays of "video/12".
    return int(errorLog().count(QStringLiteral("play: name='") + stream + QLatin1Char('\'')));
}
