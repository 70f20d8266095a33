/*
 * Works out how to spread a download over several connections from plain numbers, with no I/O of
 * its own. planNext gives an idle connection to an unfinished waiting stretch first, and only
 * otherwise cuts up a running one at keyframe positions. SplitJudge separately compares throughput
 * before and after a split and settles once on keeping it or going one at a time. It holds state
 * between calls: samples come in time order, with split() called between the two measurements.
 */
#include "stretchplan.h"

#include <algorithm>

namespace rtmptool {

namespace {

std::uint64_t missing(const StretchView &s, std::uint64_t fileSize)
{
    return leftOf(s.end, s.limit, fileSize);
}

// The index entries that cut [from, to) into `shares` about equal shares,
// none smaller than leastShare.
std::vector<std::size_t> cutPoints(const std::vector<std::uint64_t> &positions, std::uint64_t from,
                                   std::uint64_t to, std::uint64_t shares, std::uint64_t leastShare)
{
    // `last` starts at `from`, so the piece the running stretch keeps is held to leastShare too.
    // With [0, 1000), 4 shares, leastShare 200 and keyframes at 0, 300, 520 and 900, the aims 250,
    // 500 and 750 find 300, 520 and 900; 900 is dropped because only 100 would follow it.
    std::vector<std::size_t> entries;
    std::uint64_t last = from;
    for (std::uint64_t k = 1; k < shares; ++k) {
        const std::uint64_t aim = from + (to - from) / shares * k;
        const auto found = std::lower_bound(positions.begin(), positions.end(), aim);
        if (found == positions.end() || found == positions.begin())
            break;
        if (*found < last + leastShare || *found + leastShare > to)
            continue;
        entries.push_back(std::size_t(found - positions.begin()));
        last = *found;
    }
    return entries;
}

} // namespace

std::uint64_t leftOf(std::uint64_t end, std::uint64_t limit, std::uint64_t fileSize)
{
    // UINT64_MAX as limit means up to the end of the file. An end at or past that gives 0, as the
    // unsigned difference would wrap.
    const std::uint64_t to = limit == UINT64_MAX ? fileSize : limit;
    return to > end ? to - end : 0;
}

std::uint32_t heldMs(const StretchPlace &place, std::uint32_t lastMs,
                     const std::vector<std::uint32_t> &keyframeMs)
{
    // place.entry is used as an index only when start is not 0.
    const std::uint32_t from = place.start == 0 ? 0 : keyframeMs[place.entry];
    return lastMs > from ? lastMs - from : 0;
}

double SplitJudge::rate(const Mark &from, std::int64_t ms, std::uint64_t bytes)
{
    return double(bytes - from.bytes) * 1000.0 / double(ms - from.ms);
}

void SplitJudge::sample(std::int64_t ms, std::uint64_t bytes, bool full)
{
    if (decided != Verdict::Undecided)
        return;
    // A stretch cut back: the window starts again from here.
    if (from.ms >= 0 && bytes < from.bytes)
        from = {ms, bytes};
    // Before the split only an unbroken run of full samples counts: one that is not full discards
    // the window.
    if (splitMs < 0) {
        if (before >= 0)
            return;
        if (!full) {
            from = {};
            return;
        }
        if (from.ms < 0)
            from = {ms, bytes};
        else if (ms - from.ms >= rules.beforeMs)
            before = rate(from, ms, bytes);
        return;
    }
    if (from.ms < 0) {
        // New connections get time to fill up, but after settleMostMs the window opens regardless,
        // so a verdict is still reached.
        if (!full && ms - splitMs < rules.settleMostMs)
            return;
        from = {ms, bytes};
        return;
    }
    if (ms - from.ms < rules.afterMs)
        return;
    after = rate(from, ms, bytes);
    decided = after >= rules.gain * before ? Verdict::Keep : Verdict::OneAtATime;
}

void SplitJudge::split(std::int64_t ms)
{
    splitMs = ms;
    from = {};
}

PlanStep planNext(const std::vector<std::uint64_t> &positions, std::uint64_t fileSize,
                  const std::vector<StretchView> &stretches, int freeConnections,
                  const SplitSizes &sizes)
{
    PlanStep step;
    if (freeConnections <= 0)
        return step;
    std::uint64_t most = 0;
    for (std::size_t i = 0; i < stretches.size(); ++i) {
        // The strict comparison passes over stretches with nothing missing and leaves ties to the
        // earlier one.
        if (stretches[i].waiting && !stretches[i].running &&
            missing(stretches[i], fileSize) > most) {
            most = missing(stretches[i], fileSize);
            step.kind = PlanStep::Continue;
            step.stretch = i;
        }
    }
    if (step.kind == PlanStep::Continue || positions.empty() || fileSize == 0)
        return step;
    for (std::size_t i = 0; i < stretches.size(); ++i) {
        const StretchView &s = stretches[i];
        // Bytes that arrive during startsPerShare connection starts: at 1000000 a second, 2 s and
        // 3 starts, 6000000, so at least 12000000 must be missing.
        const auto worth =
            std::uint64_t(s.bytesPerSecond * sizes.startSeconds * sizes.startsPerShare);
        const std::uint64_t leastShare = std::max(sizes.leastShare, worth);
        if (!s.running || !s.checked ||
            missing(s, fileSize) < std::max(sizes.leastRest, 2 * worth) ||
            missing(s, fileSize) <= most)
            continue;
        const std::uint64_t to = s.limit == UINT64_MAX ? fileSize : s.limit;
        // The running stretch keeps the first share, hence one more than the free connections.
        const std::uint64_t shares =
            std::min<std::uint64_t>(std::uint64_t(freeConnections) + 1,
                                    (to - s.end) / std::max<std::uint64_t>(leastShare, 1));
        std::vector<std::size_t> entries = cutPoints(positions, s.end, to, shares, leastShare);
        if (entries.empty())
            continue;
        // Raised only once cuts exist, so a large stretch without usable keyframes does not shut
        // out a smaller one.
        most = missing(s, fileSize);
        step.kind = PlanStep::Split;
        step.stretch = i;
        step.entries = std::move(entries);
    }
    return step;
}

} // namespace rtmptool
