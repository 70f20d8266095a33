#include "resume.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>

namespace rtmptool {

namespace {

constexpr long reconnectWaits[] = {1000, 2000, 4000, 8000, 16000};

} // namespace

std::optional<long> reconnectWaitMs(int failures, long elapsedMs, long budgetMs)
{
    constexpr int count = int(sizeof reconnectWaits / sizeof reconnectWaits[0]);
    const long within = std::min(reconnectWaitsMs(), budgetMs);
    if (failures < 1 || failures > count || elapsedMs >= within)
        return std::nullopt;
    return std::min(reconnectWaits[failures - 1], within - elapsedMs);
}

long reconnectWaitsMs()
{
    long sum = 0;
    for (const long wait : reconnectWaits)
        sum += wait;
    return sum;
}

namespace {

RetryStep giveUp(const Result &why)
{
    return {RetryStep::GiveUp, why, 0, 0};
}

// A resume that could not connect waits before the next try, or gives up.
RetryStep reconnectAfter(const ConnectionEnd &end)
{
    const int failures = end.connectFailures + 1;
    const long resumesLeft = end.resumesAllowed - end.resumesUsed + 1;
    const std::optional<long> wait =
        reconnectWaitMs(failures, end.sinceMs, resumesLeft * end.timeoutMs);
    if (wait)
        return {RetryStep::Reconnect, {}, end.level, *wait};
    char spent[32];
    std::snprintf(spent, sizeof spent, "%.0f", double(end.sinceMs) / 1000.0);
    return giveUp({end.result.outcome, end.result.reason + "; gave up after " +
                                           std::to_string(failures) + " tries to connect in " +
                                           spent + " s"});
}

} // namespace

RetryStep retryStep(const ConnectionEnd &end)
{
    const Result &result = end.result;
    if (end.stopped && result.outcome != Outcome::Complete)
        return giveUp({Outcome::Interrupted, "interrupted"});
    switch (result.outcome) {
    case Outcome::Complete:
        return {RetryStep::Finish, result, 0, 0};
    case Outcome::Interrupted:
    case Outcome::WriteFailed:
    case Outcome::Refused:
        return giveUp(result);
    case Outcome::Repair:
        return {RetryStep::ResumeAt, {}, 0, 0};
    case Outcome::Late:
        // Asked from as early as it can be, the stream still begins after
        // the saved part's end: that part is not what the server sends.
        if (end.fromFirstSeek)
            return {RetryStep::FetchAgain, result, 0, 0};
        return {RetryStep::ResumeAt, {}, end.level + 1, 0};
    case Outcome::ConnectFailed:
        if (!end.resuming)
            return giveUp(result);
        // Refused, or reset before a word: tried again after a wait. One
        // that got no answer by its deadline is a server fallen silent,
        // which costs a resume, as a stall does.
        if (end.beforeDeadline)
            return reconnectAfter(end);
        break;
    case Outcome::Broken:
    case Outcome::Stalled:
    case Outcome::Continue:
        break;
    }
    if (end.resumesUsed >= end.resumesAllowed)
        return giveUp(
            {result.outcome == Outcome::Continue ? Outcome::Broken : result.outcome,
             result.reason + (end.resumesAllowed > 0 ? "; no resume attempts left"
                                                     : "; resuming is off (--autoResume 0)")});
    return {RetryStep::Resume, {}, 0, 0};
}

StretchEnd afterStretch(Outcome outcome, bool later, bool savedAny)
{
    if (outcome == Outcome::Complete)
        return StretchEnd::Done;
    if (later && !savedAny && outcome != Outcome::Interrupted)
        return StretchEnd::HandBack;
    return StretchEnd::EndDownload;
}

bool stalledAmongOthers(long silentMs, bool heardAny, const OthersSince &others,
                        const ServerWaits &waits, long timeoutMs)
{
    // Below this a connection's silence is a hiccup of the link or of its
    // server. The others must have gone on for a while as well, or they
    // only fell silent a moment later; or one fetched its stretch to the
    // end, which a server that is gone would not have let it.
    constexpr long leastSilenceMs = 2000;
    constexpr long leastBeforeMediaMs = 5000;
    constexpr long othersLeastMs = 250;
    constexpr long pauses = 4;
    const long after =
        heardAny ? std::max(leastSilenceMs, pauses * waits.betweenMessagesMs)
                 : std::max(leastBeforeMediaMs,
                            pauses * std::max(waits.betweenMessagesMs, waits.toFirstMediaMs));
    return after < timeoutMs && silentMs >= after &&
           (others.goneOnMs >= othersLeastMs || others.finishedStretch);
}

std::uint32_t resumeSeekMs(std::uint32_t lastMs, const std::vector<std::uint32_t> &keyframeMs,
                           int level)
{
    if (level < 0)
        level = 0;
    if (!keyframeMs.empty()) {
        // Index times and the time stamps of the frames they point at need
        // not agree to the millisecond (here they differ by the audio
        // encoder's delay), so an entry counts as reached only with a margin.
        constexpr std::uint32_t margin = 500;
        long k = -1;
        for (std::size_t i = 0; i < keyframeMs.size(); ++i) {
            if (std::uint64_t(keyframeMs[i]) + margin <= lastMs)
                k = static_cast<long>(i);
        }
        k -= level;
        if (k <= 0)
            return 0;
        // Half-way between two entries: the server starts at entry k whether
        // it takes the first entry after the time or at or after it.
        return keyframeMs[k - 1] + (keyframeMs[k] - keyframeMs[k - 1]) / 2;
    }
    if (level >= 3)
        return 0;
    const std::uint32_t back = 2000u << (2 * level);
    return lastMs > back ? lastMs - back : 0;
}

Layout keyframeLayout(const std::vector<std::uint32_t> &keyframeMs,
                      const std::vector<std::uint64_t> &positions, std::uint32_t timestamp,
                      std::uint64_t offset)
{
    if (positions.empty() || positions.size() != keyframeMs.size())
        return Layout::Unknown;
    // Index times and frame time stamps differ by the encoder's delay, so
    // the entry is the one nearest in time, within half a second.
    const auto it = std::lower_bound(positions.begin(), positions.end(), offset);
    if (it != positions.end() && *it == offset) {
        const std::uint32_t t = keyframeMs[std::size_t(it - positions.begin())];
        const std::uint32_t diff = t > timestamp ? t - timestamp : timestamp - t;
        if (diff <= 1000)
            return Layout::InPlace;
    }
    std::size_t nearest = 0;
    std::uint32_t best = UINT32_MAX;
    for (std::size_t i = 0; i < keyframeMs.size(); ++i) {
        const std::uint32_t t = keyframeMs[i];
        const std::uint32_t diff = t > timestamp ? t - timestamp : timestamp - t;
        if (diff < best) {
            best = diff;
            nearest = i;
        }
    }
    if (best > 500)
        return Layout::Unknown;
    return positions[nearest] == offset ? Layout::InPlace : Layout::Displaced;
}

ResumeMatcher::Decision ResumeMatcher::next(const TagSignature &incoming)
{
    if (!waiting)
        return Write;
    if (!started) {
        started = true;
        firstMs = incoming.timestamp;
    }
    if (lastOther.type != 0 && incoming == lastOther) {
        otherSeen = true;
        return Drop;
    }
    if (incoming == lastSaved) {
        if (lastOther.type != 0 && !otherSeen && firstMs <= lastOther.timestamp)
            return Shifted;
        waiting = false;
        return Drop;
    }
    if (incoming.timestamp <= lastSaved.timestamp)
        reachedSaved = true;
    if (incoming.timestamp > lastSaved.timestamp + std::uint64_t(reorderMs))
        return reachedSaved ? Absent : Late;
    return Drop;
}

} // namespace rtmptool
