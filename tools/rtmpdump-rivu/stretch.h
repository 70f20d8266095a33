#pragma once

#include "arguments.h"
#include "earlierpart.h"
#include "flv.h"
#include "keyframecheck.h"
#include "metadata.h"
#include "outcome.h"
#include "pacing.h"
#include "resume.h"
#include "session.h"
#include "stretchplan.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

namespace rtmptool {

class PartFile;
class Reporter;

// RIVU_TOOL_TRACE=FILE: the tool's trace, for measuring and for seeing
// what a download did (see stretch.cpp); null when not asked for. Not part
// of the tool's interface.
std::FILE *toolTrace();
// Milliseconds since the trace was opened: each of its lines starts with it.
long long toolTraceMs();

// What a stretch starts from: its place in the programme and, when it goes
// on from what an earlier run or connection saved, that. The first stretch
// and a later one differ only by this value.
struct StretchPlan
{
    int number = 1; // for the messages: 1 for the first
    StretchPlace place;
    std::optional<EarlierPart> earlier; // what it holds already
};

// What a stretch and the download that runs it share while it runs.
class StretchControl
{
public:
    enum class Place
    {
        Fits,    // the tag ends before the limit
        AtLimit, // it starts where the next stretch starts
        Overruns // it would run into the next stretch
    };
    explicit StretchControl(std::uint64_t limit) : limitAt(limit) {}

    struct Placed
    {
        Place place;
        std::uint64_t limit; // as it stood then
    };
    // The stretch, before it writes a tag of `bytes` at `at`.
    Placed place(std::uint64_t at, std::uint64_t bytes);
    std::uint64_t limit() const;
    // The download splits the stretch at `limit`: only while the stretch
    // is at least `margin` before it.
    bool offerLimit(std::uint64_t limit, std::uint64_t margin);
    // The next stretch is gone: this one goes on up to `limit`.
    void extendLimit(std::uint64_t limit);

    SessionStop stop;
    // For the progress records and the plan.
    std::atomic<std::uint64_t> end{0};    // where what it saved ends
    std::atomic<std::uint32_t> lastMs{0}; // the last saved frame's time stamp
    std::atomic<std::uint32_t> firstMs{0};
    std::atomic<bool> checked{false}; // it checks out against the index
    // Its server is let run as far as it is asked (see RtmpSession::serverLetRun).
    std::atomic<bool> letRun{false};
    std::atomic<bool> startOnDisk{false}; // its first tag is in the file, for a join
    std::atomic<bool> ended{false};
    // When media last came (steady ms, -1: never), on which of its
    // session's connections, the longest wait between two messages of one
    // connection and the longest from a connection's opening to its first
    // media: how the download tells a connection stalled on its own (see
    // stalledAmongOthers).
    std::atomic<std::int64_t> heardMs{-1};
    std::atomic<std::uint64_t> heardOn{0};
    std::atomic<std::int64_t> longestPauseMs{0};
    std::atomic<std::int64_t> longestStartMs{0};
    // How far the server need run on this connection: about where the next
    // stretch's first frame is (see Pacer::stopAt); UINT32_MAX: to the end.
    std::atomic<std::uint32_t> stopAtMs{UINT32_MAX};

private:
    mutable std::mutex lock;
    std::uint64_t limitAt;
    std::uint64_t position = 0; // where the tag being written ends
};

// How a stretch asks the download for what only the download knows.
class StretchHost
{
public:
    // The first stretch has the metadata: the part is opened (or an
    // earlier one taken); `earlier`, what it holds of the first stretch.
    virtual Result openPart(const std::string &metaBody, const StreamInfo &info,
                            std::optional<EarlierPart> &earlier, int &record) = 0;
    // Stretch `number` has reached its limit with this tag to write there:
    // Complete when the next stretch starts with it (the two join), Continue
    // when this one goes on into the next one's range (taken over).
    virtual Result meet(int number, std::uint8_t type, std::uint32_t timestamp,
                        const std::uint8_t *data, std::uint32_t size) = 0;
    // The first stretch has the metadata, before any media: Complete when
    // an earlier run's complete file of this programme is there and checks
    // out, so that nothing needs fetching.
    virtual Result findWhole(const std::string &metaBody, const StreamInfo &info) = 0;
    // A stretch found a frame where the keyframe index does not put it, and
    // not for a loss on the way (`why`); whether the download still
    // believes the index's positions and size (see Download::indexMismatch).
    virtual bool indexMismatch(const std::string &why) = 0;
    virtual bool indexBelieved() const = 0;
    // Stretch `number` would run past where the next stretch starts: the
    // next one is stopped and its range becomes this one's.
    virtual Result takeOverNext(int number, const std::string &why) = 0;

protected:
    ~StretchHost() = default;
};

// What a stretch needs of the download it belongs to.
struct StretchContext
{
    const Options &options;
    const RtmpAddress &server;
    std::string playPath;
    Reporter &reporter;
    StretchHost &host;
    PartFile &part;
    const StreamInfo *info = nullptr; // known for every stretch but the first
};

// One range of the programme over one connection at a time: connects,
// saves what comes, and reconnects and resumes from its own last checked
// keyframe after a break, a stall or a loss, under --timeout and
// --autoResume. It ends Complete when it joins the next stretch (or, the
// last, at the programme's end), Interrupted when told to stop, or with why
// it gave up; what it saved stays in the part, cut back to what checks out.
class Stretch final : public SessionListener
{
public:
    Stretch(const StretchContext &context, StretchPlan plan, StretchControl &control);
    Stretch(const Stretch &) = delete;
    Stretch &operator=(const Stretch &) = delete;

    Result run();

    std::uint8_t streams() const { return saved.streams; }
    bool savedAny() const { return saved.any; }

    Result media(std::uint8_t type, std::uint32_t timestamp, const std::uint8_t *data,
                 std::uint32_t size) override;
    Result metadata(const std::uint8_t *body, std::uint32_t size) override;
    long bufferMs(std::uint32_t timestamp, std::uint32_t size, long buffered) override;

private:
    using Clock = std::chrono::steady_clock;

    // The connections of one run of the resume loop.
    struct Attempt
    {
        int resumesUsed = 0;
        int level = 0; // how far back the next resume asks the server to start
        bool resuming = false;
        Clock::time_point start;
        int connectFailures = 0;    // in a row, since `start`
        Clock::time_point deadline; // of the present connection
        void again(int newLevel)
        {
            level = newLevel;
            resuming = true;
            start = Clock::now();
            connectFailures = 0;
        }
    };

    bool isFirst() const { return plan.place.entry == SIZE_MAX; }
    std::optional<Result> nextStep(const Result &result, std::uint32_t seekMs, Attempt &attempt);
    std::uint32_t firstSeekMs() const;
    std::uint64_t startOffset() const;
    Result prepareConnection(std::uint32_t &seekMs, int level);
    Result afterConnection(Result result);
    Result openPart();
    void takeOver(const EarlierPart &earlier);
    Result placeTag(std::uint8_t type, std::uint32_t timestamp, const std::uint8_t *data,
                    std::uint32_t size);
    Result checkVideo(const std::uint8_t *data, std::uint32_t size, std::uint32_t timestamp);
    Result writeTag(std::uint8_t type, std::uint32_t timestamp, const std::uint8_t *data,
                    std::uint32_t size);
    Result writeFailed();
    Result overrun(std::uint32_t timestamp);
    Result noticeDoubt();
    Result cutBack(const std::string &message);
    Result mismatch(const std::string &what);
    Result cutBackTo(const KeyframeCheck::Point &point, const std::string &message);
    Result keepChecked(const Result &why);
    void say(const std::string &text);
    void publish();
    void noteHeard();
    void waitToReconnect(const Result &result, long waitMs);
    void sayResuming(const Result &result, int resumesUsed);

    // What the first stretch learns before the part is open; later ones
    // have the download's.
    struct Heard
    {
        StreamInfo info;
        std::string metaBody;
    };
    // What is saved, as a resume needs it.
    struct Saved
    {
        bool any = false;
        SavedTag last;
        // The last saved tag of each stream since the file was last cut
        // back (type 0: none); see ResumeMatcher.
        SavedTag audio, video;
        std::uint32_t lastMs = 0;
        std::uint8_t streams = 0;
    };

    StretchContext context;
    StretchPlan plan;
    StretchControl &control;
    const StreamInfo *info;
    Heard heard;

    // The saved file, checked against the server's (see KeyframeCheck)
    // and the flow control that follows from it (see Pacer).
    FlvWriter writer;
    KeyframeCheck check;
    Pacer pacer;
    ResumeMatcher matcher;
    RtmpSession session;

    Saved saved;
    bool awaitingKeyframe = false; // a later stretch's first keyframe has not come
    bool joined = false;           // it met the next stretch
    std::uint64_t knownLimit = UINT64_MAX;
    std::uint32_t stopSeen = UINT32_MAX;
    long freeMessages = 0;           // let run freely, for when to look at the socket's room again
    std::uint64_t mismatchCutAt = 0; // where a resumed stream that did not match last cut the part
    int refetches = 0;               // cut back and fetched again, against --autoResume
    std::uint32_t overrunMs = UINT32_MAX; // the frame that last ran into the next stretch
    std::int64_t lastHeardMs = -1;        // on the present connection
};

} // namespace rtmptool
