#pragma once

#include <QString>

#include <atomic>
#include <memory>
#include <thread>

// Putting a large file in place, and taking one away, without holding the
// thread that asks: the window's event loop must not wait for gigabytes to be
// copied or for the system to free them.
//
// A move renames the file when the target lies on the same filesystem, which
// takes no time whatever the size. Otherwise it copies the file on a thread of
// its own, in pieces, under a part name beside the target, names it as the
// target only once all of it is there, and then removes the source; the owner
// looks at its result from its own timer. A move never replaces a file: a
// target that exists (or appears meanwhile) is refused, and the source stays.
class FileMove
{
public:
    enum Result
    {
        Running,
        Moved,
        TargetTaken, // something is already under the target's name
        Failed       // the copy could not be made (a full disk, say)
    };

    // `part` is the name the copy is written under until it is complete.
    FileMove(const QString &from, const QString &to, const QString &part);
    // A copy under way stops after the piece it is writing and takes its part
    // file with it; the source stays where it was.
    ~FileMove();
    FileMove(const FileMove &) = delete;
    FileMove &operator=(const FileMove &) = delete;

    Result result() const { return state->result.load(); }
    // How much of a copy is done, 0 to 99, until the move has ended.
    int percent() const;

private:
    struct State
    {
        std::atomic<Result> result{Running};
        std::atomic<bool> cancel{false};
        std::atomic<qint64> copied{0};
        std::atomic<qint64> total{0};
    };
    static void copy(State &state, const QString &from, const QString &to, const QString &part);

    std::unique_ptr<State> state;
    std::thread worker;
};

// Removes the file's name at once and lets the system free its blocks on
// another thread (what takes the time for a large file is the freeing, which
// waits while the file is still open).
void removeInBackground(const QString &path);

// Puts `from` under the name `to` in one step, replacing a file there, whose
// blocks are then freed in the background as above. False when it could not.
bool replaceFile(const QString &from, const QString &to);
