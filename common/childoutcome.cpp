#include "childoutcome.h"

#include <QProcess>

using namespace Qt::Literals::StringLiterals;

ChildOutcome ChildOutcome::of(const QProcess &process)
{
    // A child that never started reads as a normal exit with code 0.
    if (process.error() == QProcess::FailedToStart)
        return {NotStarted, 0};
    // On a crash the process object keeps the number of the signal that
    // ended the child where the exit code would be.
    if (process.exitStatus() == QProcess::CrashExit)
        return {Crashed, process.exitCode()};
    return {Exited, process.exitCode()};
}

QString ChildOutcome::notExitedText(const QString &program) const
{
    switch (kind) {
    case NotStarted:
        return u"VIRHE: ohjelmaa "_s + program + u" ei voitu käynnistää"_s;
    case Crashed:
        return u"VIRHE: "_s + program + u" kaatui (signaali %1)"_s.arg(code);
    case Exited:
        break;
    }
    return QString();
}
