#include "filemove.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>
#include <QThreadPool>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Pieces of a copy: the copy looks for a stop between two of them.
constexpr qint64 CopyPiece = 1 << 20;

// How many names a file tries before it gives up: "NAME (9999).mp4" is far
// beyond any folder a user keeps.
constexpr int NameChoices = 9999;

bool pathTaken(const QString &path)
{
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

// 0, or why `from` could not be renamed to `to` without replacing a file there
// (EEXIST when one is there, EXDEV when they lie on two filesystems).
int renameNoReplace(const QString &from, const QString &to)
{
    const QByteArray source = QFile::encodeName(from), target = QFile::encodeName(to);
    if (::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE) ==
        0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    // A filesystem that cannot rename without replacing: a second name, which
    // a taken one refuses, and then the first one goes.
    if (::link(source.constData(), target.constData()) != 0)
        return errno;
    ::unlink(source.constData());
    return 0;
}

// The file stays open while its name goes, so that the freeing of its blocks
// waits for the close, which another thread makes.
int holdOpen(const QString &path)
{
    return ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

void closeInBackground(int fd)
{
    if (fd >= 0)
        QThreadPool::globalInstance()->start([fd] { ::close(fd); });
}

} // namespace

FileMove::FileMove(const QString &from, const NameChoice &to, const NameChoice &part)
    : state(std::make_unique<State>())
{
    int placed = 0;
    const int renamed = renameToFreeName(from, to, &placed);
    if (renamed == 0) {
        state->placed = placed;
        state->result = Moved;
        return;
    }
    if (renamed == EEXIST) {
        state->result = TargetTaken;
        return;
    }
    // Another filesystem (or a rename refused for another reason, which the
    // copy then meets and reports).
    State *s = state.get();
    worker = std::thread([s, from, to, part] { copy(*s, from, to, part); });
}

FileMove::~FileMove()
{
    state->cancel = true;
    if (worker.joinable())
        worker.join();
}

int FileMove::percent() const
{
    const qint64 total = state->total.load();
    if (total <= 0)
        return 0;
    return int(std::min<qint64>(99, state->copied.load() * 100 / total));
}

void FileMove::copy(State &state, const QString &from, const NameChoice &to,
                    const NameChoice &partName)
{
    QFile in(from);
    QFile part;
    bool ok = in.open(QIODevice::ReadOnly);
    // The part is a file of the copy's own: one made here, never one that
    // was there before.
    for (int n = 1; ok && n <= NameChoices; ++n) {
        part.setFileName(partName(n));
        if (part.open(QIODevice::WriteOnly | QIODevice::NewOnly))
            break;
        ok = pathTaken(part.fileName()) && n < NameChoices;
    }
    state.total = in.size();
    while (ok && !state.cancel && !in.atEnd()) {
        const QByteArray piece = in.read(CopyPiece);
        ok = in.error() == QFileDevice::NoError && part.write(piece) == piece.size();
        state.copied += piece.size();
    }
    ok = ok && !state.cancel && part.flush();
    const bool madePart = part.isOpen();
    part.close();
    ok = ok && part.error() == QFileDevice::NoError && QFileInfo(part).size() == in.size();
    in.close();

    Result result = Failed;
    if (ok) {
        int placed = 0;
        const int renamed = renameToFreeName(part.fileName(), to, &placed);
        state.placed = placed;
        result = renamed == 0 ? Moved : renamed == EEXIST ? TargetTaken : Failed;
    }
    // Even here the freeing waits for no one: a job deleted in the middle of
    // a copy waits for this thread, and its end report for the result.
    if (result == Moved)
        removeInBackground(from);
    else if (madePart && pathTaken(part.fileName()))
        removeInBackground(part.fileName());
    state.result = result;
}

void removeInBackground(const QString &path)
{
    const int fd = holdOpen(path);
    ::unlink(QFile::encodeName(path).constData());
    closeInBackground(fd);
}

int renameToFreeName(const QString &from, const NameChoice &to, int *placed)
{
    for (int n = 1; n <= NameChoices; ++n) {
        const QString name = to(n);
        if (pathTaken(name))
            continue;
        const int renamed = renameNoReplace(from, name);
        if (renamed == EEXIST)
            continue; // taken since it was looked at
        if (renamed == 0)
            *placed = n;
        return renamed;
    }
    return EEXIST;
}

FolderCheck checkFolder(const QString &path)
{
    if (!QFileInfo(path).isDir())
        return FolderCheck::Missing;
    if (::access(QFile::encodeName(path).constData(), W_OK | X_OK) != 0)
        return FolderCheck::NotWritable;
    QTemporaryFile trial(QDir(path).filePath(QStringLiteral(".rivu-kirjoituskoe-XXXXXX")));
    return trial.open() ? FolderCheck::Usable : FolderCheck::NotWritable;
}
