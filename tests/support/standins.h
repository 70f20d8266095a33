#pragma once

// Stand-in tools for one test: copies of the scripted tool under the names
// of the real tools, in a folder of the test's own that is put first on PATH
// while the object lives. Each copy plays the script written beside it.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QtGlobal>

// A script kept as a fixture file, NAME.script in tests/download/fixtures,
// beside the saved real output that it imitates.
inline QByteArray toolScript(const QString &name)
{
    QFile file(QStringLiteral(RIVU_TOOL_SCRIPTS "/") + name + QStringLiteral(".script"));
    if (!file.open(QIODevice::ReadOnly))
        qFatal("tool script %s is missing", qPrintable(name));
    return file.readAll();
}

class StandIns
{
public:
    enum SystemTools
    {
        WithSystemTools, // the system's tools (the real ffmpeg) after the stand-ins
        StandInsOnly     // nothing but the stand-ins can be found
    };

    StandIns(const QString &folder, SystemTools system) : dir(folder), savedPath(qgetenv("PATH"))
    {
        QDir().mkpath(dir);
        QByteArray path = QFile::encodeName(dir);
        if (system == WithSystemTools)
            path += ':' + savedPath;
        qputenv("PATH", path);
    }
    ~StandIns() { qputenv("PATH", savedPath); }
    StandIns(const StandIns &) = delete;
    StandIns &operator=(const StandIns &) = delete;

    // Puts the tool `name` in place, playing `script`.
    bool add(const QString &name, const QByteArray &script) const
    {
        const QString tool = dir + QLatin1Char('/') + name;
        if (!QFile::exists(tool) && !QFile::copy(QStringLiteral(RIVU_SCRIPTED_TOOL), tool))
            return false;
        QFile file(tool + QStringLiteral(".script"));
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
               file.write(script) == script.size();
    }

    QString folder() const { return dir; }

private:
    QString dir;
    QByteArray savedPath;
};
