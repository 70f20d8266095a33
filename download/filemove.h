#pragma once

#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

// The n-th name (from 1, best first) that a file may be put under.
using NameChoice = std::function<QString(int n)>;

// Gives `from` the first of the names `to(1)`, `to(2)`... under which nothing
// is, without ever replacing a file, also one that appears while it looks.
// 0 with the number of the name taken in `placed`, or why it could not
// (EEXIST when every name it tries is taken).
int renameToFreeName(const QString &from, const NameChoice &to, int *placed);

// Whether the user's output folder can take the programme: checked before a
// download starts, so that a folder that cannot is known before the programme
// has been fetched. A real trial, since a folder's permission bits do not
// tell what root or a read-only filesystem allows.
enum class FolderCheck
{
    Usable,
    Missing,    // no folder under that name (nothing there, or not a folder)
    NotWritable // no file can be made in it
};
FolderCheck checkFolder(const QString &path);

// Putting a large file in place, and taking one away, without holding the
// thread that asks: the window's event loop must not wait for gigabytes to be
// copied or for the system to free them.
//
// A move renames the file when the target lies on the same filesystem, which
// takes no time whatever the size. Otherwise it copies the file on a thread of
// its own, in pieces, under a part name beside the target, names it as the
// target only once all of it is there, and then removes the source; the owner
// looks at its result from its own timer. A move never replaces a file: it
// takes the first of its target names under which nothing is, even when
// something appears there meanwhile, and the same for the part name.
class FileMove
{
public:
    enum Result
    {
        Running,
        Moved,
        TargetTaken, // something is already under every target name
        Failed       // the copy could not be made (a full disk, say)
    };

    // `to(n)` is the n-th name the file may take (from 1, best first), and
    // `part(n)` the n-th name the copy may be written under until it is
    // complete.
    FileMove(const QString &from, const NameChoice &to, const NameChoice &part);
    // A copy under way stops after the piece it is writing and takes its part
    // file with it; the source stays where it was.
    ~FileMove();
    FileMove(const FileMove &) = delete;
    FileMove &operator=(const FileMove &) = delete;

    Result result() const { return state->result.load(); }
    // Which of the target names the file took, once it is Moved.
    int placedAs() const { return result() == Moved ? state->placed : 0; }
    // How much of a copy is done, 0 to 99, until the move has ended.
    int percent() const;

private:
    struct State
    {
        std::atomic<Result> result{Running};
        std::atomic<bool> cancel{false};
        std::atomic<qint64> copied{0};
        std::atomic<qint64> total{0};
        int placed = 0; // written before `result` says Moved
    };
    static void copy(State &state, const QString &from, const NameChoice &to,
                     const NameChoice &part);

    std::unique_ptr<State> state;
    std::thread worker;
};

// Removes the file's name at once and lets the system free its blocks on
// another thread (what takes the time for a large file is the freeing, which
// waits while the file is still open).
void removeInBackground(const QString &path);
