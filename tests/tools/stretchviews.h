#pragma once

// What the tests of the split rules share: a keyframe index to split at,
// and stretches as the plan sees them, written in a few characters.
#include "stretchplan.h"

#include <QStringList>

#include <cstdint>
#include <vector>

constexpr std::uint64_t MB = 1 << 20;

// An index with a keyframe every 4 MB of a 400 MB file.
inline std::vector<std::uint64_t> everyFourMB()
{
    std::vector<std::uint64_t> positions;
    for (std::uint64_t at = 1000; at < 400 * MB; at += 4 * MB)
        positions.push_back(at);
    return positions;
}

// "END:LIMIT:FLAGS[:RATE]" in MB, LIMIT "max" for none; FLAGS r running, c
// checked, w waiting (an earlier run's); RATE how fast it saves, in MB/s.
inline rtmptool::StretchView stretchView(const QStringList &f)
{
    rtmptool::StretchView v;
    v.end = f[0].toULongLong() * MB;
    v.limit = f[1] == QLatin1String("max") ? UINT64_MAX : f[1].toULongLong() * MB;
    v.running = f[2].contains(QLatin1Char('r'));
    v.checked = f[2].contains(QLatin1Char('c'));
    v.waiting = f[2].contains(QLatin1Char('w'));
    if (f.size() > 3)
        v.bytesPerSecond = f[3].toDouble() * MB;
    return v;
}
