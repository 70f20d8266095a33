#pragma once

// What the bench drivers share: the options that more than one of them takes
// and the one JSON line that bench/run reads from each.
#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QTimer>

#include <cstdio>

namespace Bench {

inline QCommandLineOption repairOption()
{
    return QCommandLineOption(QStringLiteral("repair"),
                              QStringLiteral("repair into MP4 (1) or copy (0)"),
                              QStringLiteral("flag"), QStringLiteral("1"));
}

inline QCommandLineOption limitOption()
{
    return QCommandLineOption(QStringLiteral("limit"),
                              QStringLiteral("give up after this many seconds"),
                              QStringLiteral("s"), QStringLiteral("3600"));
}

// False, with the first missing one named on standard error, unless every
// one of the options was given.
inline bool hasRequired(const QCommandLineParser &parser, const QList<QCommandLineOption> &required,
                        const char *driver)
{
    for (const QCommandLineOption &option : required) {
        if (!parser.isSet(option)) {
            std::fprintf(stderr, "%s: --%s is missing\n", driver,
                         qPrintable(option.names().constFirst()));
            return false;
        }
    }
    return true;
}

// Ends the event loop once the --limit has passed, and says so in *timedOut.
inline void quitAfterLimit(const QCommandLineParser &parser, const QCommandLineOption &limit,
                           bool *timedOut)
{
    QTimer::singleShot(parser.value(limit).toInt() * 1000, qApp, [timedOut] {
        *timedOut = true;
        QCoreApplication::quit();
    });
}

inline void printResult(const QJsonObject &result)
{
    std::fputs(QJsonDocument(result).toJson(QJsonDocument::Compact).constData(), stdout);
    std::fputs("\n", stdout);
}

} // namespace Bench
