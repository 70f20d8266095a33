#include "resume.h"

#include <algorithm>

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

ResumeMatcher::Decision ResumeMatcher::next(const TagSignature &incoming)
{
    if (!waiting)
        return Write;
    if (incoming == lastSaved) {
        waiting = false;
        return Drop;
    }
    if (incoming.timestamp > lastSaved.timestamp + std::uint64_t(reorderMs))
        return Missed;
    return Drop;
}

} // namespace rtmptool
