#pragma once

#include "flv.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace rtmptool {

// Checks the saved file against the server's keyframe index as it grows
// (see keyframeLayout) and keeps the last point known good: the file up to a
// keyframe that stood where the index has it is the server's byte for byte.
// nginx drops a message now and then when it is let run ahead (see Pacer);
// a keyframe out of place shows the loss, and the file is cut back to the
// last good point and fetched again from there.
class KeyframeCheck
{
public:
    // How often the file may be cut back and fetched again in one download;
    // after that the server is only paced, which keeps it from dropping
    // frames.
    static constexpr int maxRepairs = 20;

    // A point of the file: its size there and what it holds before it.
    struct Point
    {
        std::uint64_t offset = 0;
        bool haveSaved = false; // media before the point
        SavedTag last;          // the last media tag before it
        std::uint32_t lastMs = 0;
    };

    enum class Verdict
    {
        Unknown,   // not a keyframe of the index: nothing learnt
        InPlace,   // the file checks out up to here
        Displaced, // out of place, but the file cannot be checked: no repair
        Repair,    // frames went missing since the last good point
        Reproduced // out of place again where fetching again put it: the
                   // index is wrong here, not the file; no repair
    };

    // The file's media starts at mediaStart. Without an index but with a
    // stated size, only the final size can reveal a loss.
    void start(std::uint64_t mediaStart, const std::vector<std::uint32_t> &keyframeMs,
               const std::vector<std::uint64_t> &positions, std::uint64_t fileSize);

    // A keyframe (frame type 1) that is a picture, not the codec's
    // configuration (AVC packet type 0).
    static bool isKeyframePicture(const std::uint8_t *data, std::uint32_t size)
    {
        return size >= 2 && (data[0] >> 4) == 1 && !((data[0] & 0x0f) == 7 && data[1] == 0);
    }
    // The file is written from index entry `entry` on by itself (another
    // connection fetches what lies before it): its first keyframe must be
    // that entry, where the index has it.
    void expectEntry(std::size_t entry);
    // The difference of the last keyframe's time stamp that checked out
    // from the index's time.
    long timeDrift() const { return drift; }

    // A video picture about to be written at `offset`, after what `before`
    // describes.
    Verdict videoFrame(const std::uint8_t *data, std::uint32_t size, std::uint32_t timestamp,
                       const Point &before);
    // A media tag was written; letRun: it came while the server was let run
    // ahead (see Pacer), so frames before it may be lost.
    void written(bool letRun)
    {
        if (letRun)
            atRisk = true;
    }
    // The stream ended with the file this size: whether the stated size
    // shows a loss worth fetching again for. A size that fetching again
    // gave once more is the server's file's, and the stated one wrong.
    bool sizeShowsLoss(std::uint64_t size) const;

    // The download no longer believes the index (see Download): nothing is
    // checked or repaired any more, and the server is only paced, which
    // keeps it from dropping frames. Where to go back to when tags came at
    // full speed since the last good point: they may lack frames that no
    // check will find now.
    std::optional<Point> doubt(std::uint64_t size);
    bool doubted() const { return disbelieved; }

    // The point to go back to and fetch again from when the file's tail is
    // not the server's: the last keyframe that checked out, or, when the
    // file already ends there or none did, the start of the media. Counts as
    // a repair.
    Point cutBack(std::uint64_t size);
    // The same after the final size showed a loss: a stream checked by its
    // size alone is fetched again and then no longer checked.
    Point cutBackForSize(std::uint64_t size);
    // Where an incomplete end keeps the part: nothing (as it is) unless
    // tags came at full speed since the last good point.
    std::optional<Point> keepPoint(std::uint64_t size) const;

    // The server may run ahead: the file checks out, and repairs are left.
    bool checkedOut() const { return inPlace && repairs < maxRepairs && !disbelieved; }
    // The server may run freely: only the final size checks the stream,
    // and it has not shown a loss.
    bool freeRun() const { return sizeOnly && trusted && repairs == 0 && !disbelieved; }
    int repairCount() const { return repairs; }
    // A keyframe was in place, and none was out of place again after
    // fetching it again: what is out of place is taken for a loss.
    bool trustsIndex() const { return trusted && !sizeOnly; }

private:
    std::vector<std::uint32_t> keyframeMs;
    std::vector<std::uint64_t> positions;
    std::uint64_t fileSize = 0;
    std::uint64_t mediaStart = 0;
    Point good;            // the last point known good
    bool trusted = false;  // a keyframe of this download was in place
    bool inPlace = false;  // and the last one checked was
    bool sizeOnly = false; // no index: only the final size is checked
    bool atRisk = false;   // tags after `good` came while the server was let run
    bool disbelieved = false;
    int repairs = 0;
    std::uint64_t sizeAfterLoss = 0;         // the final size that was last taken for a loss
    std::uint32_t lastRepairMs = UINT32_MAX; // the keyframe that caused the last repair
    std::uint64_t lastRepairAt = 0;          // and where it stood
    // The index entry the next keyframe should be, and the difference
    // between time stamp and index time of the last one in place; the same
    // for the keyframe right after `good`.
    std::size_t next = SIZE_MAX;
    long drift = 0;
    std::size_t goodEntry = SIZE_MAX;
    long goodDrift = 0;
};

} // namespace rtmptool
