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

inline QCommandLineOption folderOption()
{
    return QCommandLineOption(QStringLiteral("folder"), QStringLiteral("output folder"),
                              QStringLiteral("dir"));
}

inline QCommandLineOption limitOption()
{
    return QCommandLineOption(QStringLiteral("limit"),
                              QStringLiteral("give up after this many seconds"),
                              QStringLiteral("s"), QStringLiteral("3600"));
}

// A driver's command line: --help, its options, and what it says about bad
// arguments, each message led by the driver's name.
class CommandLine
{
public:
    explicit CommandLine(const char *driver) : driver(driver) {}
    CommandLine(const CommandLine &) = delete;
    CommandLine &operator=(const CommandLine &) = delete;

    // Reads the application's arguments (--help prints the options and ends
    // the program). False, with the first missing one named on standard
    // error, unless every one of `required` was given.
    bool parse(const QCoreApplication &app, const QList<QCommandLineOption> &options,
               const QList<QCommandLineOption> &required = {})
    {
        parser.addHelpOption();
        parser.addOptions(options);
        parser.process(app);
        for (const QCommandLineOption &option : required) {
            if (!parser.isSet(option)) {
                std::fprintf(stderr, "%s: --%s is missing\n", driver,
                             qPrintable(option.names().constFirst()));
                return false;
            }
        }
        return true;
    }

    QString value(const QCommandLineOption &option) const { return parser.value(option); }
    int number(const QCommandLineOption &option) const { return value(option).toInt(); }

    // The exit code for bad arguments, once `why` is said on standard error.
    int refuse(const char *why) const
    {
        std::fprintf(stderr, "%s: %s\n", driver, why);
        return 2;
    }

    // Ends the event loop once the --limit has passed; timedOut() says so.
    void quitAfterLimit(const QCommandLineOption &limit)
    {
        QTimer::singleShot(number(limit) * 1000, qApp, [this] {
            limitPassed = true;
            QCoreApplication::quit();
        });
    }
    bool timedOut() const { return limitPassed; }

private:
    const char *driver;
    QCommandLineParser parser;
    bool limitPassed = false;
};

inline void printResult(const QJsonObject &result)
{
    std::fputs(QJsonDocument(result).toJson(QJsonDocument::Compact).constData(), stdout);
    std::fputs("\n", stdout);
}

} // namespace Bench
