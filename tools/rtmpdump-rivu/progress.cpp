#include "progress.h"

#include "metadata.h"

#include <cmath>
#include <cstdio>
#include <time.h>

namespace rtmptool {

std::string progressRecord(std::uint64_t bytes, std::uint32_t lastMs, double durationSeconds,
                           bool complete)
{
    char text[128];
    const double kb = static_cast<double>(bytes) / 1024.0;
    // Cut, not rounded: "12.349" seconds shows as 12.34, like the percentage.
    const double seconds = std::floor(lastMs / 10.0) / 100.0;
    int n = std::snprintf(text, sizeof text, "%.3f kB / %.2f sec", kb, seconds);
    if (complete ||
        (durationSeconds >= leastDurationSeconds && durationSeconds <= mostDurationSeconds)) {
        long tenths = 1000;
        if (!complete) {
            // Bounded while still a double: a share far past the end does
            // not fit a long.
            const double share = std::floor(lastMs / (durationSeconds * 1000.0) * 1000.0);
            tenths = share >= 999 ? 999 : share > 0 ? static_cast<long>(share) : 0;
        }
        n += std::snprintf(text + n, sizeof text - n, " (%ld.%ld%%)", tenths / 10, tenths % 10);
    }
    return std::string(text, n) + "\r";
}

std::int64_t progressClockMs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return std::int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

} // namespace rtmptool
