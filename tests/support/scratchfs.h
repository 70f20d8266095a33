#pragma once

// A file system of a kind the tests' own folders are not, mounted for a
// test, which takes root (and for an image, a loop device); without them,
// `why` tells what is missing, for the test's QSKIP.
//  - SmallExt4: ext4 with 1 kB blocks, as mkfs.ext4 makes it for a small
//    disk (a USB stick), in a loop image. It keeps a file's extended
//    attributes in one block, so an attribute holds less than a kilobyte.
//  - NoAttributes: ramfs, which keeps no extended attributes at all.
//  - SmallTmpfs: tmpfs of `megabytes`, for a disk that fills up: it is
//    memory, so it takes no image, and it is full the moment its size is
//    reached.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <unistd.h>

class ScratchFs
{
public:
    enum Kind
    {
        SmallExt4,
        NoAttributes,
        SmallTmpfs,
    };
    ScratchFs(Kind kind, qint64 megabytes = 0) { mounted = make(kind, megabytes); }
    ~ScratchFs()
    {
        // Lazily: a tool the test stopped may still hold a file there for a
        // moment, and a mount left behind would outlive the test's folder.
        if (mounted)
            run(QStringLiteral("umount"), {QStringLiteral("-l"), path()});
    }
    ScratchFs(const ScratchFs &) = delete;
    ScratchFs &operator=(const ScratchFs &) = delete;

    bool isMounted() const { return mounted; }
    QString path() const { return dir.filePath(QStringLiteral("fs")); }
    QString why;

private:
    bool make(Kind kind, qint64 megabytes)
    {
        if (geteuid() != 0) {
            why = QStringLiteral("mounting a file system for the test takes root");
            return false;
        }
        QStringList tools{QStringLiteral("mount"), QStringLiteral("umount")};
        if (kind == SmallExt4)
            tools.append(QStringLiteral("mkfs.ext4"));
        for (const QString &tool : tools) {
            if (find(tool).isEmpty()) {
                why = QStringLiteral("no %1 (e2fsprogs, mount)").arg(tool);
                return false;
            }
        }
        if (!dir.isValid() || !QDir(dir.path()).mkpath(QStringLiteral("fs"))) {
            why = QStringLiteral("no temporary folder");
            return false;
        }
        if (kind == NoAttributes)
            return run(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("ramfs"),
                                                 QStringLiteral("none"), path()});
        if (kind == SmallTmpfs)
            return run(QStringLiteral("mount"),
                       {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                        QStringLiteral("size=%1m,mode=0755,nosuid,nodev").arg(megabytes),
                        QStringLiteral("tmpfs"), path()});
        const QString image = dir.filePath(QStringLiteral("ext4.img"));
        QFile file(image);
        if (!file.open(QIODevice::WriteOnly) || !file.resize(megabytes << 20)) {
            why = QStringLiteral("cannot make the image: ") + file.errorString();
            return false;
        }
        file.close();
        return run(QStringLiteral("mkfs.ext4"),
                   {QStringLiteral("-q"), QStringLiteral("-F"), QStringLiteral("-b"),
                    QStringLiteral("1024"), image}) &&
               run(QStringLiteral("mount"),
                   {QStringLiteral("-o"), QStringLiteral("loop"), image, path()});
    }

    bool run(const QString &program, const QStringList &args)
    {
        QProcess p;
        p.start(find(program), args);
        if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit ||
            p.exitCode() != 0) {
            p.kill();
            p.waitForFinished(5000);
            why = program + QStringLiteral(" failed (no loop device?): ") +
                  QString::fromLocal8Bit(p.readAllStandardError()).trimmed();
            return false;
        }
        return true;
    }

    static QString find(const QString &program)
    {
        const QString found = QStandardPaths::findExecutable(program);
        return found.isEmpty()
                   ? QStandardPaths::findExecutable(
                         program, {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")})
                   : found;
    }

    QTemporaryDir dir;
    bool mounted = false;
};
