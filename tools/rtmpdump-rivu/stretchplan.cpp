#include "stretchplan.h"

#include <algorithm>

namespace rtmptool {

namespace {

std::uint64_t missing(const StretchView &s, std::uint64_t fileSize)
{
    const std::uint64_t limit = s.limit == UINT64_MAX ? fileSize : s.limit;
    return limit > s.end ? limit - s.end : 0;
}

// The index entries that cut [from, to) into `shares` about equal shares,
// none smaller than leastShare.
std::vector<std::size_t> cutPoints(const std::vector<std::uint64_t> &positions, std::uint64_t from,
                                   std::uint64_t to, std::uint64_t shares, std::uint64_t leastShare)
{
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

void SplitJudge::sample(std::int64_t ms, std::uint64_t bytes)
{
    samples.emplace_back(ms, bytes);
    // Before a split only the last window counts; after it, from the split
    // on.
    const std::int64_t keepFrom = splitMs < 0 ? ms - 2 * windowMs : splitMs;
    std::size_t old = 0;
    while (old + 1 < samples.size() && samples[old + 1].first <= keepFrom)
        ++old;
    samples.erase(samples.begin(), samples.begin() + std::ptrdiff_t(old));
}

void SplitJudge::split(std::int64_t ms)
{
    splitMs = ms;
    before = -1;
    for (const auto &[at, bytes] : samples) {
        if (at < ms - windowMs)
            continue;
        const auto &[lastAt, lastBytes] = samples.back();
        if (lastAt - at >= leastBeforeMs)
            before = double(lastBytes - bytes) * 1000.0 / double(lastAt - at);
        break;
    }
}

double SplitJudge::rateAfter() const
{
    if (splitMs < 0)
        return -1;
    for (const auto &[at, bytes] : samples) {
        if (at < splitMs + settleMs)
            continue;
        const auto &[lastAt, lastBytes] = samples.back();
        if (lastAt - at < windowMs)
            return -1;
        return double(lastBytes - bytes) * 1000.0 / double(lastAt - at);
    }
    return -1;
}

SplitJudge::Verdict SplitJudge::verdict() const
{
    if (splitMs < 0)
        return Verdict::Undecided;
    if (before <= 0)
        return Verdict::Keep;
    const double after = rateAfter();
    if (after < 0)
        return Verdict::Undecided;
    return after >= gain * before ? Verdict::Keep : Verdict::HandBack;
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
        if (!s.running || !s.checked || missing(s, fileSize) < sizes.leastRest ||
            missing(s, fileSize) <= most)
            continue;
        const std::uint64_t to = s.limit == UINT64_MAX ? fileSize : s.limit;
        const std::uint64_t shares =
            std::min<std::uint64_t>(std::uint64_t(freeConnections) + 1,
                                    (to - s.end) / std::max<std::uint64_t>(sizes.leastShare, 1));
        std::vector<std::size_t> entries =
            cutPoints(positions, s.end, to, shares, sizes.leastShare);
        if (entries.empty())
            continue;
        most = missing(s, fileSize);
        step.kind = PlanStep::Split;
        step.stretch = i;
        step.entries = std::move(entries);
    }
    return step;
}

} // namespace rtmptool
