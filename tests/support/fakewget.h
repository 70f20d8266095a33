#pragma once

// Test side of the stand-in wget (fake-wget.cpp): puts it first on PATH under
// the name "wget" for the life of the object and sets what it answers.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QList>
#include <QStringList>
#include <QTemporaryDir>

class FakeWget
{
public:
    struct Call
    {
        qint64 pid = 0;
        QStringList arguments;
    };

    FakeWget() : savedPath(qgetenv("PATH"))
    {
        const QString bin = dir.filePath(QStringLiteral("bin"));
        linked = dir.isValid() && QDir().mkpath(bin) &&
                 QFile::link(QStringLiteral(RIVU_FAKE_WGET), bin + QStringLiteral("/wget"));
        qputenv("PATH", QFile::encodeName(bin) + ':' + savedPath);
        qputenv("RIVU_FAKE_WGET_LOG", QFile::encodeName(logPath()));
        // Values inherited from outside must not shape the answers.
        qunsetenv("RIVU_FAKE_WGET_PAGE");
        qunsetenv("RIVU_FAKE_WGET_GATE");
        qunsetenv("RIVU_FAKE_WGET_EXIT");
    }
    ~FakeWget()
    {
        qputenv("PATH", savedPath);
        for (const char *name : {"RIVU_FAKE_WGET_LOG", "RIVU_FAKE_WGET_PAGE", "RIVU_FAKE_WGET_GATE",
                                 "RIVU_FAKE_WGET_EXIT"})
            qunsetenv(name);
    }
    FakeWget(const FakeWget &) = delete;
    FakeWget &operator=(const FakeWget &) = delete;

    bool isValid() const { return linked; }

    // Calls started from now on answer with these bytes.
    bool setPage(const QByteArray &bytes)
    {
        // A fresh name each time (page-1, page-2) leaves the file of an earlier call untouched.
        const QString path = dir.filePath(QStringLiteral("page-%1").arg(++pages));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            return false;
        qputenv("RIVU_FAKE_WGET_PAGE", QFile::encodeName(path));
        return true;
    }
    void setExitCode(int code) { qputenv("RIVU_FAKE_WGET_EXIT", QByteArray::number(code)); }

    // Calls wait with their answer until releaseAnswers().
    void holdAnswers()
    {
        qputenv("RIVU_FAKE_WGET_GATE", QFile::encodeName(dir.filePath(QStringLiteral("gate"))));
    }
    bool releaseAnswers()
    {
        // Opening for writing creates the file that holdAnswers() named; no content is needed.
        QFile gate(dir.filePath(QStringLiteral("gate")));
        return gate.open(QIODevice::WriteOnly);
    }

    // Leaves no wget at all on PATH.
    void removeFromPath()
    {
        const QString empty = dir.filePath(QStringLiteral("empty"));
        QDir().mkpath(empty);
        // Replaces PATH entirely, so other programs aren't found by name either until the
        // destructor restores it.
        qputenv("PATH", QFile::encodeName(empty));
    }

    QList<Call> calls() const
    {
        QList<Call> result;
        QFile log(logPath());
        // No readable log gives an empty list, the same as no calls.
        if (!log.open(QIODevice::ReadOnly))
            return result;
        for (const QByteArray &line : log.readAll().split('\n')) {
            if (line.isEmpty())
                continue;
            // "42\0-q\0" splits into "42", "-q" and an empty piece, giving pid 42 and one
            // argument.
            QList<QByteArray> fields = line.split('\0');
            fields.removeLast(); // after the last field's zero byte
            Call call;
            call.pid = fields.takeFirst().toLongLong();
            for (const QByteArray &field : fields)
                call.arguments << QString::fromLocal8Bit(field);
            result << call;
        }
        return result;
    }

private:
    QString logPath() const { return dir.filePath(QStringLiteral("calls.log")); }

    QTemporaryDir dir;
    QByteArray savedPath;
    bool linked = false;
    int pages = 0;
};
