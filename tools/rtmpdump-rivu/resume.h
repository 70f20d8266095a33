#pragma once

#include "flv.h"
#include "outcome.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rtmptool {

// Where to ask the server to start when resuming after the tag with time
// stamp lastMs was saved. nginx's RTMP module starts a recorded stream at the
// first keyframe-index entry later than the requested time and sends the
// file's own time stamps, so the request must lie before an index entry that
// comes no later than the saved part's end. level 0 aims at the last such
// entry; each higher level one entry earlier, and 0 (the very start) when
// none is left. Without an index the request steps back 2 s, 8 s, 32 s, then
// to 0. A result of 0 asks for the whole stream, which always overlaps.
std::uint32_t resumeSeekMs(std::uint32_t lastMs, const std::vector<std::uint32_t> &keyframeMs,
                           int level);

// How long to wait before connecting again when `failures` connections in a
// row were refused, the first of them begun `elapsedMs` ago; none: give up.
// A server that refuses is either gone for good, which must be felt in
// seconds, or coming back (restarted, say), which waits that grow 1, 2, 4, 8
// and 16 s catch without hammering it. Counted in time as well, so that
// refusals that each took a while end within the waits' sum too; and never
// longer than `budgetMs`, what the resume attempts left would have waited
// for a silent server (--timeout each), so that a short --timeout still
// gives up soon.
std::optional<long> reconnectWaitMs(int failures, long elapsedMs, long budgetMs);
// The longest the waits add up to.
long reconnectWaitsMs();

// How one connection of a stretch ended, as the choice of what comes next
// needs it.
struct ConnectionEnd
{
    Result result;
    bool stopped = false;        // the stretch was told to stop, or the tool to end
    bool resuming = false;       // it went on from what was saved, or is a later stretch
    bool beforeDeadline = false; // it failed to connect before --timeout ran out
    bool fromFirstSeek = false;  // it asked from as early as the stretch may start
    int level = 0;               // how far back it asked (see resumeSeekMs)
    int resumesUsed = 0;         // of the stretch's present run
    int resumesAllowed = 0;      // --autoResume
    int connectFailures = 0;     // in a row before this one
    long sinceMs = 0;            // since the first of them, or since the stretch resumed
    long timeoutMs = 0;          // --timeout
};

// What a stretch does after a connection.
struct RetryStep
{
    enum Kind
    {
        Finish,     // the stretch has its whole range (`end`)
        GiveUp,     // it ends with what it saved that checks out (`end`: why)
        ResumeAt,   // connects again, asking from `level` back; no resume counted
        FetchAgain, // the stream does not continue the saved part: cut back to
                    // what checks out, then from level 0 (or give up if none is left)
        Reconnect,  // connects again after `waitMs`, as it asked before
        Resume,     // connects again from level 0, and it costs one resume
    };
    Kind kind = GiveUp;
    Result end;
    int level = 0;
    long waitMs = 0;
};

// The one place a stretch decides, after a connection, whether it goes on
// and how. A stop always ends it; a refused stream or a failed write ends it
// at once; a file cut back, or a resumed stream that began too late, costs
// no resume; a resume refused is tried again after the waits of
// reconnectWaitMs, not counted against --autoResume, so that a server
// restarting is caught; any other break (broken, stalled, no answer by
// --timeout) costs one resume of --autoResume.
RetryStep retryStep(const ConnectionEnd &end);

// What becomes of a download when one of its stretches ends.
enum class StretchEnd
{
    Done,       // it has its range
    HandBack,   // a later stretch that could not start: its range goes back to the
                // one before it, and no further stretch is tried
    EndDownload // it gave up: the download ends, incomplete
};
StretchEnd afterStretch(Outcome outcome, bool later, bool savedAny);

// What the download saw of its other connections since one connection last
// heard anything, or since it was opened when it has heard nothing yet.
struct OthersSince
{
    long goneOnMs = 0;            // how long after it another one still heard data
    bool finishedStretch = false; // another one fetched its stretch to the end
};
// The longest the download's connections waited for the server: between
// two messages of one connection, and from a connection's opening to its
// first media (the handshake, the play and the server's seek).
struct ServerWaits
{
    long betweenMessagesMs = 0;
    long toFirstMediaMs = 0;
};
// Whether a connection that has heard nothing for `silentMs` (since its last
// media, or with `heardAny` false since it was opened) while the download's
// other connections went on has stalled on its own and is better given up
// at once than waited for until --timeout. One of a download whose
// connections all fall silent together (a link down, the server stopped) is
// not: that is --timeout's to bound. The server's own waits are allowed
// for: a silence counts only at several times the longest seen, and one
// before any media only after a longer least time, as a server may take a
// while to open and seek a programme.
bool stalledAmongOthers(long silentMs, bool heardAny, const OthersSince &others,
                        const ServerWaits &waits, long timeoutMs);

// Whether a video keyframe about to be saved at file offset `offset` stands
// where the server's file has it. nginx sends the file's tags unchanged and
// the tool writes the same header and metadata, so as long as nothing is lost
// on the way the saved file is the server's byte for byte, and each keyframe
// of the index starts at the index's file position. A keyframe elsewhere
// means frames went missing (or came extra) since the last keyframe that was
// in place. Unknown: no index entry for that time.
enum class Layout
{
    Unknown,
    InPlace,
    Displaced
};
Layout keyframeLayout(const std::vector<std::uint32_t> &keyframeMs,
                      const std::vector<std::uint64_t> &positions, std::uint32_t timestamp,
                      std::uint64_t offset);

// Joins a resumed stream to the saved part: drops everything up to and
// including the last saved tag, then lets everything after it through.
// Resumed media that reaches well past the last saved tag without passing it
// means one of two things. If none of it came at or before that tag's time,
// the server started too late (a gap would follow): Late, and the caller asks
// again from earlier. If some did, the stream does not hold the saved tag at
// all (its time stamp was shifted by a frame the server dropped on the way):
// Absent, and asking from earlier would only find the same; the saved tail
// is not the server's and must be cut back to what is known good.
// The last saved tag of the other stream must come too, before the last saved
// tag: when a stream that began early enough to hold it reaches the last
// saved tag without it, one of the two streams' time stamps are shifted
// (a frame dropped on the way before the join, on either connection), and
// joining there would save frames with wrong time stamps: Shifted, and the
// caller asks again from earlier, which ends in a cut back if it persists.
class ResumeMatcher
{
public:
    enum Decision
    {
        Write,
        Drop,
        Late,
        Absent,
        Shifted
    };

    // Frames of other streams may come slightly out of time-stamp order;
    // only media this far past the last saved tag proves it was skipped.
    static constexpr std::uint32_t reorderMs = 1000;

    // Nothing saved yet: every tag is new.
    void reset() { waiting = false; }
    // A new connection after `last` was saved; `other`, when its type is
    // set, is the last saved tag of the other stream (audio or video), which
    // stands before `last` in the server's file.
    void expect(const TagSignature &last, const TagSignature &other = {})
    {
        waiting = true;
        lastSaved = last;
        lastOther = other;
        reachedSaved = otherSeen = started = false;
    }
    bool isWaiting() const { return waiting; }

    Decision next(const TagSignature &incoming);

private:
    bool waiting = false;
    bool reachedSaved = false; // media at or before the saved tag's time came
    bool otherSeen = false;    // lastOther came
    bool started = false;      // media came on this connection
    std::uint32_t firstMs = 0; // the time stamp of the first
    TagSignature lastSaved;
    TagSignature lastOther;
};

} // namespace rtmptool
