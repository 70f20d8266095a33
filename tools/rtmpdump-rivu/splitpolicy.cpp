#include "splitpolicy.h"

#include <algorithm>

namespace rtmptool {

SplitPolicy::SplitPolicy(int connections, bool keep, const SplitJudge::Rules &rules,
                         const SplitSizes &sizes)
    : connections(connections), keep(keep), sizes(sizes), judgeOf(rules)
{}

SplitPolicy::ConnectionStat &SplitPolicy::stat(int number)
{
    if (stats.size() < std::size_t(number))
        stats.resize(std::size_t(number));
    return stats[std::size_t(number) - 1];
}

void SplitPolicy::started(int number, std::int64_t ms)
{
    ConnectionStat &s = stat(number);
    s.startedMs = ms;
    s.checkedMs = -1;
}

void SplitPolicy::look(std::int64_t ms, const std::vector<StretchSample> &stretches)
{
    for (const StretchSample &stretch : stretches) {
        if (!stretch.view.running)
            continue;
        ConnectionStat &s = stat(stretch.number);
        // A loss paces it again until it checks out anew.
        if (!stretch.view.checked) {
            s.checkedMs = -1;
            continue;
        }
        if (s.checkedMs >= 0)
            continue;
        // The first stretch's start-up holds the part's opening, and its
        // split is judged by its rate (see SplitJudge).
        if (s.startedMs >= 0 && stretch.later)
            longestStartMs = std::max(longestStartMs, ms - s.startedMs);
        s.startedMs = -1;
        s.checkedMs = ms;
        s.checkedEnd = stretch.view.end;
    }
}

// How fast the stretch saves since its connection checked out (0: not known).
double SplitPolicy::rate(const StretchSample &stretch, std::int64_t ms) const
{
    if (!stretch.view.running || stats.size() < std::size_t(stretch.number))
        return 0;
    const ConnectionStat &s = stats[std::size_t(stretch.number) - 1];
    const std::int64_t since = ms - s.checkedMs;
    if (s.checkedMs < 0 || since <= 0 || stretch.view.end <= s.checkedEnd)
        return 0;
    return double(stretch.view.end - s.checkedEnd) * 1000.0 / double(since);
}

SplitPolicy::Answer SplitPolicy::next(std::int64_t ms, const std::vector<std::uint64_t> &positions,
                                      std::uint64_t fileSize,
                                      const std::vector<StretchSample> &stretches) const
{
    std::vector<StretchView> views;
    int running = 0;
    for (const StretchSample &stretch : stretches) {
        views.push_back(stretch.view);
        views.back().bytesPerSecond = rate(stretch, ms);
        running += stretch.view.running;
    }
    SplitSizes now = sizes;
    now.startSeconds = double(longestStartMs) / 1000.0;
    const std::vector<std::uint64_t> noIndex;
    Answer answer;
    answer.step = planNext(splitting() ? positions : noIndex, fileSize, views,
                           (single ? 1 : connections) - running, now);
    // The first split of a download that runs one stretch waits until the
    // rate of that one alone is known (see SplitJudge); a retry that
    // continues several at once is not judged.
    answer.judging = !judgeOf.hasSplit() && running == 1 && !keep;
    if (answer.step.kind == PlanStep::Split && answer.judging && !judgeOf.maySplit())
        answer.step = {};
    return answer;
}

void SplitPolicy::roomFound(bool room)
{
    if (room)
        roomChecked = true;
    else
        stop(Stop::NoRoom);
}

void SplitPolicy::split(std::int64_t ms, const Answer &answer, const std::vector<int> &numbers)
{
    if (!answer.judging)
        return;
    judgeOf.split(ms);
    judged.insert(judged.end(), numbers.begin(), numbers.end());
}

std::optional<SplitPolicy::Judged> SplitPolicy::judge(std::int64_t ms, std::uint64_t saved,
                                                      const std::vector<StretchSample> &stretches)
{
    // Later splits come when a stretch is done and its connection is free,
    // and are not judged.
    if (keep || (judgeOf.hasSplit() && judged.empty()))
        return std::nullopt;
    // Before the split, the one stretch that runs (the first, or one that a
    // retry continues alone) must run at full speed, that is, check out;
    // after it, every stretch of the split must. A server held at its first
    // buffer length does not show what the connection can do.
    bool full = true;
    int running = 0;
    for (const StretchSample &stretch : stretches) {
        if (!stretch.view.running)
            continue;
        ++running;
        full = full && stretch.view.checked && stretch.letRun;
    }
    if (!judgeOf.hasSplit())
        full = full && running == 1;
    judgeOf.sample(ms, saved, full);
    if (judged.empty() || judgeOf.verdict() == SplitJudge::Verdict::Undecided)
        return std::nullopt;
    const Judged judgedNow{judgeOf.verdict(), judgeOf.rateBefore(), judgeOf.rateAfter(),
                           judged.size() + 1};
    judged.clear();
    if (judgedNow.verdict == SplitJudge::Verdict::OneAtATime)
        stop(Stop::OneAtATime);
    return judgedNow;
}

void SplitPolicy::stop(Stop why)
{
    if (!stopped)
        stopped = why;
    single = single || why == Stop::OneAtATime;
}

// A stretch held is not let run past where it starts, so its server goes
// on only at the programme's own pace and the stretch before it joins it
// there with nothing fetched twice and no new connection. It is let go
// shortly before that: a held server sleeps up to a frame's time before it
// sees a new buffer length, and the stretch sees its release only with its
// next message. Not much before: while both run, a server of one process
// serves each slower than it served one alone, and the one ahead, at about
// half its rate, takes twice the lead to arrive (see bench/history.md,
// 2027-01-04).
bool SplitPolicy::holdsBack(int runningBefore, std::uint64_t leftBefore) const
{
    constexpr double releaseAheadSeconds = 0.03;
    if (!single || runningBefore == 0)
        return false;
    return runningBefore > 1 || double(leftBefore) > judgeOf.rateBefore() * releaseAheadSeconds;
}

} // namespace rtmptool
