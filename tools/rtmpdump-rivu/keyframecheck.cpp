#include "keyframecheck.h"

#include "resume.h"

#include <algorithm>
#include <cstdlib>

namespace rtmptool {

void KeyframeCheck::start(std::uint64_t mediaStartOffset, const std::vector<std::uint32_t> &indexMs,
                          const std::vector<std::uint64_t> &indexPositions, std::uint64_t size)
{
    keyframeMs = indexMs;
    positions = indexPositions;
    fileSize = size;
    mediaStart = mediaStartOffset;
    good = Point{};
    good.offset = mediaStart;
    next = goodEntry = SIZE_MAX;
    inPlace = atRisk = false;
    sizeOnly = positions.empty() && fileSize;
    // Without an index the server may run at full speed while the final
    // size can still reveal a loss.
    trusted = sizeOnly;
}

KeyframeCheck::Verdict KeyframeCheck::videoFrame(const std::uint8_t *data, std::uint32_t size,
                                                 std::uint32_t timestamp, const Point &before)
{
    if (!isKeyframePicture(data, size) || disbelieved)
        return Verdict::Unknown;
    // The index's times may drift from the frames' time stamps (by more
    // than a second on a programme put together from copies of a clip,
    // which the nearest-time rule takes for a loss; see bench/history.md),
    // but hardly from one keyframe to the next: the keyframe after one in
    // place is the next entry, at its position, with about the same
    // difference in time.
    const bool followsLast = next < positions.size() && positions[next] == before.offset &&
                             std::labs(long(timestamp) - long(keyframeMs[next]) - drift) <= 500;
    if (followsLast ||
        keyframeLayout(keyframeMs, positions, timestamp, before.offset) == Layout::InPlace) {
        const auto entry =
            std::size_t(std::lower_bound(positions.begin(), positions.end(), before.offset) -
                        positions.begin());
        trusted = inPlace = true;
        good = before;
        goodEntry = entry;
        drift = goodDrift = long(timestamp) - long(keyframeMs[entry]);
        next = entry + 1;
        atRisk = false;
        return Verdict::InPlace;
    }
    if (keyframeLayout(keyframeMs, positions, timestamp, before.offset) == Layout::Unknown)
        return Verdict::Unknown;
    inPlace = false;
    // A file whose first keyframe is elsewhere, or whose keyframe is out of
    // place again after fetching it again, holds tags that nginx does not
    // send (other script data, say): from there on it cannot be checked,
    // and is only paced.
    if (trusted && timestamp == lastRepairMs) {
        trusted = false;
        if (before.offset != lastRepairAt)
            return Verdict::Displaced;
        // Where fetching again put it once more: what lies before it is
        // what the server sends, whatever the index says.
        good = before;
        atRisk = false;
        return Verdict::Reproduced;
    }
    if (trusted && repairs < maxRepairs) {
        lastRepairMs = timestamp;
        lastRepairAt = before.offset;
        return Verdict::Repair;
    }
    return Verdict::Displaced;
}

void KeyframeCheck::expectEntry(std::size_t entry)
{
    good = Point{};
    good.offset = entry < positions.size() ? positions[entry] : mediaStart;
    goodEntry = next = entry;
    goodDrift = drift;
    inPlace = atRisk = false;
}

bool KeyframeCheck::sizeShowsLoss(std::uint64_t size) const
{
    return trusted && !disbelieved && fileSize && size != fileSize && size != sizeAfterLoss &&
           repairs < maxRepairs;
}

std::optional<KeyframeCheck::Point> KeyframeCheck::doubt(std::uint64_t size)
{
    disbelieved = true;
    inPlace = false;
    const std::optional<Point> back = keepPoint(size);
    if (back)
        atRisk = false;
    return back;
}

KeyframeCheck::Point KeyframeCheck::cutBack(std::uint64_t size)
{
    ++repairs;
    if (size <= good.offset) {
        good = Point{};
        good.offset = mediaStart;
        goodEntry = SIZE_MAX;
    }
    // The first keyframe fetched again is the one that checked out there.
    next = goodEntry;
    drift = goodDrift;
    inPlace = atRisk = false;
    return good;
}

KeyframeCheck::Point KeyframeCheck::cutBackForSize(std::uint64_t size)
{
    // Without an index the loss cannot be found, so everything is fetched
    // again, paced; a second difference would be the file's own (tags that
    // nginx does not send), not a loss.
    if (sizeOnly)
        trusted = false;
    sizeAfterLoss = size;
    return cutBack(size);
}

std::optional<KeyframeCheck::Point> KeyframeCheck::keepPoint(std::uint64_t size) const
{
    // A stream checked by its final size alone has nothing to go back to;
    // its small messages are not dropped (see Pacer), and it is kept whole.
    if (!atRisk || sizeOnly || size <= good.offset)
        return std::nullopt;
    return good;
}

} // namespace rtmptool
