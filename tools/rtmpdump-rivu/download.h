#pragma once

#include "arguments.h"
#include "metadata.h"
#include "outcome.h"
#include "partfile.h"
#include "reporter.h"
#include "stretch.h"
#include "stretchplan.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace rtmptool {

// One programme's download: runs the stretches of the programme (see
// Stretch) side by side, each in a thread of its own over its own
// connection, hands free connections out by the plan (see planNext), joins
// the stretches where they meet, and maps the end to the exit code. Threads,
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
        StretchPlan plan;
        int number() const { return plan.number; }
        std::size_t entry = SIZE_MAX; // the index keyframe it starts at (SIZE_MAX: the first)
        int record = -1;              // its stretch in the part's record
        std::uint64_t start = 0;
        State state = State::Waiting;
        std::unique_ptr<StretchControl> control;
        std::unique_ptr<Stretch> stretch;
        std::thread thread;
        std::uint8_t streams = 0; // what it holds of an earlier run
        // When its connection started, and since when it checks out,
        // with what it had saved then (-1: not yet), for the plan.
        std::int64_t startedMs = -1;
        std::int64_t checkedMs = -1;
        std::uint64_t checkedEnd = 0;
    };

    Result openPart(const std::string &metaBody, const StreamInfo &info,
                    std::optional<EarlierPart> &earlier, int &record) override;
    Result meet(int number, std::uint8_t type, std::uint32_t timestamp, const std::uint8_t *data,
                std::uint32_t size) override;
    Result findWhole(const std::string &metaBody, const StreamInfo &info) override;
    bool indexMismatch(const std::string &why) override;
    bool indexBelieved() const override { return !indexDoubted.load(); }
    Result takeOverNext(int number, const std::string &why) override;
    Result dropNext(std::unique_lock<std::mutex> &held, Slot &slot, const std::string &why);

    // A stretch's thread that has ended, and how.
    struct Finished
    {
        Slot *slot;
        Result result;
    };

    void start(Slot &slot);
    void stopAll();
    bool reap(Result &failure);
    bool handOut();
    // `judging`: the download's first split, measured (see SplitJudge).
    bool split(Slot &slot, const std::vector<std::size_t> &entries, bool judging);
    void pace();
    void judgeSplit();
    // How long connections take to check out, and how fast each stretch
    // saves since it did (see SplitSizes).
    void watch();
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
    std::mutex board; // the slots and their states
    std::condition_variable changed;
    std::vector<std::unique_ptr<Slot>> slots;
    std::vector<Finished> finished;  // since the last look
    bool opened = false;             // the part is open
    std::string whole;               // an earlier run's complete file, used as it is
    bool splitting = true;           // another stretch may be started
    SplitJudge judge;                // whether the first split pays
    std::vector<int> judged;         // the stretches it started, until it is decided
    bool oneAtATime = false;         // it did not: one stretch runs at full speed
    std::int64_t longestStartMs = 0; // of the connections that checked out
    bool roomChecked = false;
    // Frames found where the keyframe index does not put them, and not for
    // a loss; from the second on the index is not believed (see
    // indexMismatch).
    int mismatches = 0;
    std::atomic<bool> indexDoubted{false};
    int numbers = 0;
};

} // namespace rtmptool
