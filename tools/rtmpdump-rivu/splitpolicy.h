#pragma once

#include "stretchplan.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace rtmptool {

// One stretch of a download as the split policy sees it at a moment.
struct StretchSample
{
    int number = 0;      // the stretch's, from 1
    bool later = false;  // it starts past the programme's start
    bool letRun = false; // its server is let run as far as it is asked
    StretchView view;    // its rate is the policy's to fill in
};

// When a download splits its stretches, and when it stops splitting: the
// one place that decides it. The download tells it what its stretches do
// (started, look, split) and asks it (next, judged, holdsBack); it keeps
// for each connection when it started and since when it checks out, which
// gives its rate, the longest time a later connection took to check out,
// whether the disk has room for the rest, and the first split's judge
// (see SplitJudge). It knows nothing of threads or sockets: times and
// stretches are what it is given.
class SplitPolicy
{
public:
    // Why no further stretch is started.
    enum class Stop
    {
        NotStarted,   // a later stretch could not start
        NotJoined,    // a stretch did not join the one before it
        NoRoom,       // no room on the disk, or below the file size limit
        IndexDoubted, // the keyframe index is not believed any more
        OneAtATime,   // more connections did not make the download faster
    };

    // What the download does next with a free connection.
    struct Answer
    {
        PlanStep step;
        bool judging = false; // the split is the first one, measured
    };

    // How the first split was judged, for the messages.
    struct Judged
    {
        SplitJudge::Verdict verdict = SplitJudge::Verdict::Undecided;
        double rateBefore = 0; // bytes per second over one connection
        double rateAfter = 0;  // over `connections`
        std::size_t connections = 0;
    };

    // `connections`: how many the download may use; `keep`: it keeps them
    // whatever the first split's rate (--keepConnections).
    SplitPolicy(int connections, bool keep, const SplitJudge::Rules &rules = {},
                const SplitSizes &sizes = {});

    // Stretch `number` gets a new connection at `ms`.
    void started(int number, std::int64_t ms);
    // What the running stretches have done by `ms`: which check out since.
    void look(std::int64_t ms, const std::vector<StretchSample> &stretches);
    // What a free connection does: `positions` and `fileSize` as the index
    // has them (no positions: the index is not used).
    Answer next(std::int64_t ms, const std::vector<std::uint64_t> &positions,
                std::uint64_t fileSize, const std::vector<StretchSample> &stretches) const;
    // Whether the disk's room must be looked at before the next split, and
    // what it was found to be.
    bool roomUnknown() const { return !roomChecked; }
    void roomFound(bool room);
    // The download started stretches `numbers` at `ms` by the answer.
    void split(std::int64_t ms, const Answer &answer, const std::vector<int> &numbers);
    // The first split's judge, given what all the stretches have saved by
    // `ms`: once it is decided, how (and, for OneAtATime, splitting stops).
    std::optional<Judged> judge(std::int64_t ms, std::uint64_t saved,
                                const std::vector<StretchSample> &stretches);
    // No further stretch is started; the first reason is kept. OneAtATime
    // also holds every stretch but the first that runs (see holdsBack),
    // whatever stopped the splitting before.
    void stop(Stop why);

    bool splitting() const { return !stopped; }
    std::optional<Stop> stoppedFor() const { return stopped; }
    bool oneAtATime() const { return single; }
    // One at a time, whether a stretch is held where it starts while
    // `runningBefore` stretches before it run, the one just before it
    // `leftBefore` bytes short of it.
    bool holdsBack(int runningBefore, std::uint64_t leftBefore) const;

private:
    // What the policy keeps of one stretch's present connection.
    struct ConnectionStat
    {
        std::int64_t startedMs = -1;  // until it checks out
        std::int64_t checkedMs = -1;  // since when it checks out (-1: it does not)
        std::uint64_t checkedEnd = 0; // what it had saved then
    };
    ConnectionStat &stat(int number);
    double rate(const StretchSample &stretch, std::int64_t ms) const;

    const int connections;
    const bool keep;
    SplitSizes sizes;
    SplitJudge judgeOf;
    std::vector<ConnectionStat> stats; // by stretch number, from 1
    std::vector<int> judged;           // the stretches of the first split, until it is decided
    std::int64_t longestStartMs = 0;   // of the later connections that checked out
    bool roomChecked = false;
    std::optional<Stop> stopped;
    bool single = false; // the stretches go on one at a time
};

} // namespace rtmptool
