#pragma once

// What a test sees of a tool run in a folder of its own: its processes (the
// tool and any it started share its working directory) and how much of the
// programme its part holds.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QString>
#include <QStringList>

#include <sys/stat.h>

#include <algorithm>

// The processes whose working directory is `dir` (ended ones that are not
// yet reaped do not count).
inline QList<int> processesIn(const QString &dir)
{
    QList<int> pids;
    const QString target = QFileInfo(dir).canonicalFilePath();
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString &entry : entries) {
        bool ok = false;
        const int pid = entry.toInt(&ok);
        if (ok && QFileInfo(QStringLiteral("/proc/%1/cwd").arg(pid)).symLinkTarget() == target)
            pids << pid;
    }
    return pids;
}

// The bytes the file holds on disk. A download over several connections
// writes later stretches far into its part at once, so the part's size
// says little about how far it got; what is written says that.
inline qint64 savedBytes(const QString &path)
{
    struct stat st;
    return ::stat(path.toLocal8Bit().constData(), &st) == 0 ? qint64(st.st_blocks) * 512 : 0;
}

// A file's bytes (empty when it cannot be read), and a file written whole.
inline QByteArray fileBytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

inline bool writeFileBytes(const QString &path, const QByteArray &data)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

// The tool's last `count` lines of standard error, each as it stood last
// (progress records overwrite each other with '\r'), for messages.
inline QString toolTail(const QByteArray &err, qsizetype count)
{
    QList<QByteArray> lines = err.split('\n');
    for (QByteArray &line : lines)
        line = line.mid(line.lastIndexOf('\r') + 1);
    lines.removeAll(QByteArray());
    return QString::fromUtf8(lines.mid(std::max<qsizetype>(0, lines.size() - count)).join(" | "));
}
