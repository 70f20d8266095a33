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
// it: halves for two, thirds for three.

// Below these another connection costs more than it saves: the rest of the
// stretch to split, and each share of it.
struct SplitSizes
{
    std::uint64_t leastRest = 32 << 20;
    std::uint64_t leastShare = 8 << 20;
};

// A stretch as the plan sees it.
struct StretchView
{
    std::uint64_t end = 0;   // where what it saved ends
    std::uint64_t limit = 0; // where the next one starts (UINT64_MAX: none; the file's size counts)
    bool running = false;    // a connection fetches it
    bool checked = false;    // it checks out against the index: it may be split
    bool waiting = false;    // an earlier run's, not running yet, with more to fetch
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

// Whether the connections a split started pay. A server may serve all its
// clients from one thread, and a link may not limit each connection: then
// more connections only share what one gets, and cost the joins. So the
// combined rate of the stretches after a split is measured against the rate
// before it, each over `windowMs`, the one after from `settleMs` after the
// split on (the new connections connect and find their first keyframe
// meanwhile). A split that does not raise the rate by `gain` is handed back.
class SplitJudge
{
public:
    static constexpr std::int64_t settleMs = 200;
    static constexpr std::int64_t windowMs = 400;
    static constexpr std::int64_t leastBeforeMs = 100;
    static constexpr double gain = 1.1;

    enum class Verdict
    {
        Undecided, // no split yet, or not measured long enough after it
        Keep,
        HandBack
    };

    // What the stretches have saved in all at `ms`.
    void sample(std::int64_t ms, std::uint64_t bytes);
    // Whether the rate before a split at `ms` can be known: the samples
    // span `leastBeforeMs`.
    bool canMeasure(std::int64_t ms) const
    {
        return !samples.empty() && ms - samples.front().first >= leastBeforeMs;
    }
    // A split started at `ms`.
    void split(std::int64_t ms);
    Verdict verdict() const;

    // The rates from the samples, in bytes per second (-1: not known).
    double rateBefore() const { return before; }
    double rateAfter() const;

private:
    std::vector<std::pair<std::int64_t, std::uint64_t>> samples;
    std::int64_t splitMs = -1;
    double before = -1;
};

// `positions`: the index's keyframe positions; `fileSize`: the server's
// file's (a limit of UINT64_MAX means up to there).
PlanStep planNext(const std::vector<std::uint64_t> &positions, std::uint64_t fileSize,
                  const std::vector<StretchView> &stretches, int freeConnections,
                  const SplitSizes &sizes = {});

} // namespace rtmptool
