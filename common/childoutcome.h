#pragma once

#include <QString>

class QProcess;

// How a child process ended, told only by what the system says of it: it
// could not be started, it was ended by a signal, or it exited with a code.
// What the child wrote explains a failure; it never decides one. Every owner
// of a child judges it here, so that a tool's text (a title, a file name that
// happens to hold "ERROR") can never turn a success into a failure.
struct ChildOutcome
{
    enum Kind
    {
        NotStarted,
        Crashed,
        Exited
    };

    Kind kind = NotStarted;
    int code = 0; // the exit code (Exited) or the signal's number (Crashed)

    // The outcome of a child that is no longer running.
    static ChildOutcome of(const QProcess &process);

    bool succeeded() const { return kind == Exited && code == 0; }

    // What the user is told of a child that did not exit:
    // "VIRHE: ohjelmaa NAME ei voitu käynnistää" or
    // "VIRHE: NAME kaatui (signaali N)". Null for a child that exited, whose
    // code means what its owner says it means.
    QString notExitedText(const QString &program) const;
};
