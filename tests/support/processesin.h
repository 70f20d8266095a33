#pragma once

// The processes of a tool run in a folder of a test's own: the tool and any
// processes it started share its working directory.
#include <QDir>
#include <QFileInfo>
#include <QList>
#include <QString>
#include <QStringList>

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
