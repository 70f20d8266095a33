#pragma once

// What a test sees of a tool run in a folder of its own: its processes (the
// tool and any it started share its working directory) and how much of the
// programme its part holds.
#include <QDir>
#include <QFileInfo>
#include <QList>
#include <QString>
#include <QStringList>

#include <sys/stat.h>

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
