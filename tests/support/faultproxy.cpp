/*
 * Runs the proxy program as a child process for one test and answers the test's questions from the
 * log it leaves. start() turns the plan and link into arguments, reads the listening line from
 * standard output to learn the port, and leaves the events on standard error to go to a file. The
 * counting methods read that file afresh on each call, so they work during a run and after stop()
 * alike, until the next start() removes it.
 */
#include "faultproxy.h"

#include "portclaim.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>

FaultProxy::FaultProxy() = default;

FaultProxy::~FaultProxy()
{
    // The result is dropped here, so a test that cares how the proxy ended has to call stop()
    // itself.
    stop();
}

QString FaultProxy::program()
{
    return QStringLiteral(RIVU_FAULT_PROXY);
}

bool FaultProxy::start(const QString &target, const QStringList &plan, const QString &rest,
                       const Link &link)
{
    // This comes before the clearing of error, since stop() may set it for the previous run.
    stop();
    error.clear();
    listenPort = 0;
    if (!dir.isValid()) {
        error = QStringLiteral("no folder for the proxy's log");
        return false;
    }
    QStringList args = {QStringLiteral("--target"), target, QStringLiteral("--rest"), rest};
    // The rules travel as one argument: a plan of "cut@100" and "pass" becomes "--plan
    // cut@100,pass".
    if (!plan.isEmpty())
        args << QStringLiteral("--plan") << plan.join(QLatin1Char(','));
    if (link.rate > 0)
        args << QStringLiteral("--rate") << QString::number(link.rate);
    if (link.sharedRate > 0)
        args << QStringLiteral("--shared-rate") << QString::number(link.sharedRate);
    if (link.delayMs > 0)
        args << QStringLiteral("--delay") << QString::number(link.delayMs);
    if (link.holdBytes > 0)
        args << QStringLiteral("--hold") << QString::number(link.holdBytes);
    process = std::make_unique<QProcess>();
    // A file, not a pipe: a test that reads the log only now and then must
    // never make the proxy wait for it.
    QFile::remove(dir.filePath(QStringLiteral("proxy.log")));
    process->setStandardErrorFile(dir.filePath(QStringLiteral("proxy.log")));
    process->start(program(), args);
    if (!process->waitForStarted(5000)) {
        error = QStringLiteral("cannot start %1: %2").arg(program(), process->errorString());
        process.reset();
        return false;
    }
    static const QRegularExpression ready(QStringLiteral("^listening on 127\\.0\\.0\\.1:(\\d+)$"));
    QByteArray out;
    QDeadlineTimer deadline(10000);
    // Output may arrive in pieces, so it is gathered until a whole line is there, the 10 s are
    // used up or the proxy has ended.
    while (!out.contains('\n') && !deadline.hasExpired() && process->state() == QProcess::Running) {
        process->waitForReadyRead(static_cast<int>(std::max<qint64>(1, deadline.remainingTime())));
        out += process->readAllStandardOutput();
    }
    const QRegularExpressionMatch m = ready.match(QString::fromLatin1(out).trimmed());
    if (!m.hasMatch()) {
        error = QStringLiteral("the proxy did not start listening: %1 %2")
                    .arg(QString::fromLatin1(out), log().join(QLatin1Char('\n')));
        stop();
        return false;
    }
    listenPort = m.captured(1).toInt();
    // Once stopped, the proxy stands for a server gone for good: its port
    // must not come to another test's server.
    claimPort(listenPort);
    return true;
}

bool FaultProxy::stop()
{
    if (!process)
        return true;
    // Stays false for a proxy that had already ended before this call, whatever its exit code, and
    // for one that had to be killed.
    bool clean = false;
    if (process->state() != QProcess::NotRunning) {
        process->terminate();
        if (process->waitForFinished(5000)) {
            clean = process->exitStatus() == QProcess::NormalExit && process->exitCode() == 0;
        } else {
            process->kill();
            process->waitForFinished(5000);
        }
    }
    if (!clean)
        error = QStringLiteral("the proxy did not end cleanly on SIGTERM");
    process.reset();
    return clean;
}

bool FaultProxy::isRunning() const
{
    return process && process->state() == QProcess::Running;
}

QString FaultProxy::host() const
{
    // stop() leaves listenPort alone, so this still names the address of a proxy that is gone;
    // before the first start the port is 0.
    return QStringLiteral("127.0.0.1:%1").arg(listenPort);
}

QStringList FaultProxy::log() const
{
    QFile f(dir.filePath(QStringLiteral("proxy.log")));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromLocal8Bit(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QStringList FaultProxy::events(const QString &what) const
{
    return log().filter(what);
}

namespace {

// The one event line of each connection that has ended, with the bytes that
// came from the server: "closed after N bytes from the server, ...", or the
// rule's "cut after N bytes", "garbage after N bytes (...)".
const QRegularExpression &endedLine()
{
    // The group of words does not capture, so captured(1) is the byte count.
    static const QRegularExpression line(
        QStringLiteral("^connection \\d+: (?:closed|cut|garbage) after (\\d+) bytes"));
    return line;
}

} // namespace

qint64 FaultProxy::bytesFromServer() const
{
    qint64 sum = 0;
    for (const QString &line : log()) {
        const QRegularExpressionMatch m = endedLine().match(line);
        if (m.hasMatch())
            sum += m.captured(1).toLongLong();
    }
    return sum;
}

int FaultProxy::endedConnections() const
{
    int count = 0;
    for (const QString &line : log())
        count += endedLine().match(line).hasMatch() ? 1 : 0;
    return count;
}

// Replays the log in order: accepted, accepted, closed, accepted takes the count through 1, 2, 1,
// 2 and gives 2.
int FaultProxy::mostOpenAtOnce() const
{
    int open = 0;
    int most = 0;
    for (const QString &line : log()) {
        if (line.contains(QStringLiteral(": accepted (")))
            most = std::max(most, ++open);
        else if (endedLine().match(line).hasMatch())
            --open;
    }
    return most;
}
