#include "filemove.h"

#include <QFile>
#include <QFileInfo>
#include <QThreadPool>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Pieces of a copy: the copy looks for a stop between two of them.
constexpr qint64 CopyPiece = 1 << 20;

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

FileMove::FileMove(const QString &from, const QString &to, const QString &part)
    : state(std::make_unique<State>())
{
    if (pathTaken(to)) {
        state->result = TargetTaken;
        return;
    }
    const int renamed = renameNoReplace(from, to);
    if (renamed == 0) {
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

void FileMove::copy(State &state, const QString &from, const QString &to, const QString &partName)
{
    QFile in(from);
    QFile part(partName);
    bool ok = in.open(QIODevice::ReadOnly) && part.open(QIODevice::WriteOnly | QIODevice::Truncate);
    state.total = in.size();
    while (ok && !state.cancel && !in.atEnd()) {
        const QByteArray piece = in.read(CopyPiece);
        ok = in.error() == QFileDevice::NoError && part.write(piece) == piece.size();
        state.copied += piece.size();
    }
    ok = ok && !state.cancel && part.flush();
    part.close();
    ok = ok && part.error() == QFileDevice::NoError && QFileInfo(part).size() == in.size();
    in.close();

    Result result = Failed;
    if (ok) {
        const int renamed = renameNoReplace(part.fileName(), to);
        result = renamed == 0 ? Moved : renamed == EEXIST ? TargetTaken : Failed;
    }
    // Even here the freeing waits for no one: a job deleted in the middle of
    // a copy waits for this thread, and its end report for the result.
    if (result == Moved)
        removeInBackground(from);
    else if (pathTaken(part.fileName()))
        removeInBackground(part.fileName());
    state.result = result;
}

void removeInBackground(const QString &path)
{
    const int fd = holdOpen(path);
    ::unlink(QFile::encodeName(path).constData());
    closeInBackground(fd);
}

bool replaceFile(const QString &from, const QString &to)
{
    const int old = pathTaken(to) ? holdOpen(to) : -1;
    bool replaced =
        std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
    if (!replaced)
        replaced = pathTaken(to) && QFile::remove(to) && QFile::rename(from, to);
    closeInBackground(old);
    return replaced;
}
