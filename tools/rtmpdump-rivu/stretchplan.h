#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace rtmptool {

// How a download's connections are shared out over the programme: a pure
// function of the keyframe index, what each stretch has saved and the
// connections left, so that the rules can be tried without a server.
//
// A stretch is one range of the server's file, fetched over one connection
// at a time: from its start (the programme's, or an index keyframe) up to
// where the next stretch starts. A later stretch starts at an index
// keyframe, since the server can start a stream only at one, and the tool
// checks that it stands where the index has it. A connection that is free
// goes first to a stretch of an earlier run that waits to be continued
// (the one with most left), else to the stretch with most left, which is
// split at index keyframes into as many shares as there are connections for
// it: halves for two, thirds for three. When a download asks, and what it
// does with the answer, is the split policy's (see SplitPolicy).

// Below these another connection costs more than it saves: the rest of the
// stretch to split, and each share of it.
//
// Fast stretches need larger shares. Until a new connection's stretch has
// saved its first keyframe, the stretch before it cannot join it, and
// when it reaches the cut first it waits there for the new one to end
// (see bench/history.md, 2027-01-04). So a share must be at least what the
// stretch saves in `startsPerShare` times the time a connection of this
// download took to check out (`startSeconds`, 0 while none is known).
struct SplitSizes
{
    std::uint64_t leastRest = 32 << 20;
    std::uint64_t leastShare = 8 << 20;
    double startSeconds = 0;
    double startsPerShare = 4;
};

// Where a stretch lies in the programme, held once for the plan, the
// download and the part's record.
struct StretchPlace
{
    std::size_t entry =
        SIZE_MAX;            // the index keyframe it starts at (SIZE_MAX: the programme's start)
    std::uint64_t start = 0; // that keyframe's offset in the server's file (0: the first)
    int record = -1;         // its stretch in the part's record (-1: not recorded yet)
};

// What is left of a stretch that has saved up to `end`: up to `limit`, where
// the next one starts, or to the file's size for the last one (UINT64_MAX).
std::uint64_t leftOf(std::uint64_t end, std::uint64_t limit, std::uint64_t fileSize);

// The programme's time a stretch holds, in ms: from the index time it
// starts at to its last saved frame's time stamp.
std::uint32_t heldMs(const StretchPlace &place, std::uint32_t lastMs,
                     const std::vector<std::uint32_t> &keyframeMs);

// A stretch as the plan sees it.
struct StretchView
{
    std::uint64_t end = 0;   // where what it saved ends
    std::uint64_t limit = 0; // where the next one starts (UINT64_MAX: none; the file's size counts)
    bool running = false;    // a connection fetches it
    bool checked = false;    // it checks out against the index: it may be split
    bool waiting = false;    // an earlier run's, not running yet, with more to fetch
    double bytesPerSecond = 0; // how fast it saves since it checked out (0: not known)
};

struct PlanStep
{
    enum Kind
    {
        None,
        Continue, // give `stretch` a connection
        Split     // start a stretch at each of `entries` within `stretch`
    };
    Kind kind = None;
    std::size_t stretch = 0;
    std::vector<std::size_t> entries; // index entries, in order
};

// Whether the connections of a download's first split pay. A server may
// serve all its clients from one thread, and a link may be shared by all the
// connections rather than limit each: then more connections only share what
// one gets, and cost the server more work per byte (see bench/history.md,
// 2027-01-04). So the rate of the first stretch alone, over `beforeMs` once
// it checks out (before that it is paced, see Pacer), is measured against
// the combined rate of all the stretches over `afterMs` once the split's
// stretches check out too (or `settleMostMs` after the split at the
// latest). A split whose rate is not `gain` times the one before goes on
// one stretch at a time (see SplitPolicy::holdsBack).
class SplitJudge
{
public:
    struct Rules
    {
        std::int64_t beforeMs = 60;
        std::int64_t settleMostMs = 1000;
        std::int64_t afterMs = 120;
        double gain = 1.25;
    };

    enum class Verdict
    {
        Undecided, // not split yet, or not measured long enough since
        Keep,
        OneAtATime // the stretches go on one at a time
    };

    SplitJudge() = default;
    explicit SplitJudge(const Rules &rules) : rules(rules) {}

    // What the stretches have saved in all at `ms`; `full`: before the
    // split, the first stretch checks out; after it, every stretch of the
    // split does, so each runs at full speed.
    void sample(std::int64_t ms, std::uint64_t bytes, bool full);
    // The rate before a split is known.
    bool maySplit() const { return before >= 0; }
    void split(std::int64_t ms);
    bool hasSplit() const { return splitMs >= 0; }
    Verdict verdict() const { return decided; }

    // In bytes per second (-1: not known yet).
    double rateBefore() const { return before; }
    double rateAfter() const { return after; }

private:
    struct Mark
    {
        std::int64_t ms = -1;
        std::uint64_t bytes = 0;
    };
    static double rate(const Mark &from, std::int64_t ms, std::uint64_t bytes);

    Rules rules;
    Mark from; // where the window being measured began
    std::int64_t splitMs = -1;
    double before = -1;
    double after = -1;
    Verdict decided = Verdict::Undecided;
};

// `positions`: the index's keyframe positions; `fileSize`: the server's
// file's (a limit of UINT64_MAX means up to there).
PlanStep planNext(const std::vector<std::uint64_t> &positions, std::uint64_t fileSize,
                  const std::vector<StretchView> &stretches, int freeConnections,
                  const SplitSizes &sizes = {});

} // namespace rtmptool
