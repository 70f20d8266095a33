#pragma once

#include "arguments.h"
#include "metadata.h"
#include "outcome.h"
#include "partfile.h"
#include "reporter.h"
#include "splitpolicy.h"
#include "stretch.h"
#include "stretchplan.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace rtmptool {

// One programme's download: runs the stretches of the programme (see
// Stretch) side by side, each in a thread of its own over its own
// connection, hands free connections out as the split policy answers (see
// SplitPolicy), joins the stretches where they meet, and maps the end to
// the exit code. Threads,
// not processes: the stretches write one file and one record of it, and
// the download sees at once what each has saved; a stretch is made from a
// plan value, so nothing of another stretch is carried over into it.
class Download final : private StretchHost
{
public:
    Download(const Options &options, const PageAddress &page, const RtmpAddress &server);
    ~Download();
    Download(const Download &) = delete;
    Download &operator=(const Download &) = delete;

    int run();

    // Asks a running download to stop (from a signal handler): it ends as
    // incomplete and keeps what it saved.
    static void interrupt();

private:
    // One stretch of the programme, in the order of the file.
    struct Slot
    {
        enum class State
        {
            Waiting, // an earlier run's, not running yet
            Running,
            Done,    // it joined the next one, or reached the programme's end
            Dropped, // taken over by the one before it
        };
        int number = 0; // for the messages: 1 for the first
        StretchPlace place;
        State state = State::Waiting;
        std::unique_ptr<StretchControl> control;
        std::unique_ptr<Stretch> stretch;
        std::thread thread;
        std::optional<EarlierPart> earlier; // what an earlier run saved, until it runs
        std::uint8_t streams = 0;           // what it holds of an earlier run
    };

    // A stretch's thread that has ended, and how.
    struct Finished
    {
        Slot *slot;
        Result result;
    };

    // The slots, the lock over them and their states, and the stretches
    // that ended since the download last looked.
    struct Board
    {
        std::mutex lock;
        std::condition_variable changed;
        std::vector<std::unique_ptr<Slot>> slots;
        std::vector<Finished> finished;
    };

    // Whether the keyframe index is believed (see indexMismatch).
    struct IndexBelief
    {
        int mismatches = 0;
        std::atomic<bool> doubted{false};
    };

    Result openPart(const std::string &metaBody, const StreamInfo &info,
                    std::optional<EarlierPart> &earlier, int &record) override;
    Result meet(int number, std::uint8_t type, std::uint32_t timestamp, const std::uint8_t *data,
                std::uint32_t size) override;
    Result findWhole(const std::string &metaBody, const StreamInfo &info) override;
    bool indexMismatch(const std::string &why) override;
    bool indexBelieved() const override { return !index.doubted.load(); }
    Result takeOverNext(int number, const std::string &why) override;
    Result dropNext(std::unique_lock<std::mutex> &held, Slot &slot, const std::string &why);

    bool opened() const { return context.info != nullptr; }
    Slot &addSlot(std::vector<std::unique_ptr<Slot>>::iterator at, const StretchPlace &place,
                  std::uint64_t limit);
    // Enters `state`, with what entering it does; `why` is for the trace,
    // and for Dropped `stop` says why no further stretch is started.
    void setState(Slot &slot, Slot::State state, const char *why,
                  SplitPolicy::Stop stop = SplitPolicy::Stop::NotJoined);
    void start(Slot &slot);
    void handBack(const Slot &gone);
    void stopAll();
    bool reap(Result &failure);
    bool handOut();
    bool split(Slot &slot, const SplitPolicy::Answer &answer);
    void pace();
    void judgeSplit();
    std::vector<StretchSample> samples(std::vector<Slot *> *alive = nullptr) const;
    void cutStalled();
    std::int64_t nowMs() const;
    // What the stretches have saved, in bytes and in seconds of the
    // programme (ms); the board held.
    std::pair<std::uint64_t, std::uint32_t> saved() const;
    void progress(bool force, bool complete = false);
    Slot *next(const Slot &slot);
    Slot &slotOf(int number);
    std::string differsAt(std::uint64_t offset, std::uint8_t type, std::uint32_t timestamp,
                          const std::uint8_t *data, std::uint32_t size);
    bool roomForRest(std::string &why);
    int finishComplete();
    int finishIncomplete(const std::string &reason);
    int fail(const std::string &reason);

    const Options options;
    const PageAddress page;
    const RtmpAddress server;
    Reporter reporter;
    PartFile part;
    StreamInfo info; // once the part is open
    StretchContext context;
    Board board;
    SplitPolicy policy;
    IndexBelief index;
    std::string whole; // an earlier run's complete file, used as it is
};

} // namespace rtmptool
