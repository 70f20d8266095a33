#include "resume.h"

#include <algorithm>
#include <climits>
#include <cstdint>

namespace rtmptool {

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
