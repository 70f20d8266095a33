#include "download.h"

#include "flv.h"
#include "resume.h"
#include "session.h"
#include "stretchplan.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <time.h>
#include <utility>

namespace rtmptool {

namespace {

constexpr auto tick = std::chrono::milliseconds(20);

// A split point must lie this far ahead of what the stretch has saved: it
// goes on writing while the new stretch connects.
constexpr std::uint64_t splitMargin = 1 << 20;

void sleepMs(long ms)
{
    timespec ts{ms / 1000, (ms % 1000) * 1000000};
    nanosleep(&ts, nullptr);
}

} // namespace

Download::Download(const Options &options, const PageAddress &page, const RtmpAddress &server)
    : options(options), page(page),
      server(server), context{this->options, this->server, page.kind + "/" + page.id,
                              reporter,      *this,        part,
                              nullptr},
      policy(options.connections, options.keepConnections)
{}

Download::~Download()
{
    stopAll();
}

void Download::interrupt()
{
    RtmpSession::interruptAll();
}

int Download::run()
{
    RtmpSession::setUpLibrary();
    reporter.line("Connecting to " + printable(options.rtmpUrl) + ", stream " + context.playPath +
                  "\n");
    std::unique_lock<std::mutex> held(board.lock);
    setState(addSlot(board.slots.end(), {}, UINT64_MAX), Slot::State::Running, "the first");
    for (;;) {
        board.changed.wait_for(held, tick);
        Result failure;
        const bool going = reap(failure);
        const bool done = std::all_of(board.slots.begin(), board.slots.end(), [](const auto &s) {
            return s->state == Slot::State::Done || s->state == Slot::State::Dropped;
        });
        if (done || !going || RtmpSession::interrupted()) {
            held.unlock();
            stopAll();
            if (done)
                return finishComplete();
            return finishIncomplete(going ? "interrupted" : failure.reason);
        }
        policy.look(nowMs(), samples());
        cutStalled();
        judgeSplit();
        while (handOut()) {
        }
        pace();
        held.unlock();
        progress(false);
        held.lock();
    }
}

// A new slot after `at`, numbered in the order slots are made.
Download::Slot &Download::addSlot(std::vector<std::unique_ptr<Slot>>::iterator at,
                                  const StretchPlace &place, std::uint64_t limit)
{
    auto slot = std::make_unique<Slot>();
    slot->number = int(board.slots.size()) + 1;
    slot->place = place;
    slot->control = std::make_unique<StretchControl>(limit);
    slot->control->end = place.start;
    return **board.slots.insert(at, std::move(slot));
}

// The one place a slot changes state, so that what a state means holds
// however it was reached: a running slot has its thread; a dropped one is
// told to stop, is left out of the part, ends the splitting and gives its
// range back; a done one only counts towards the end. Every change goes to
// the trace (see toolTrace).
void Download::setState(Slot &slot, Slot::State state, const char *why, SplitPolicy::Stop stop)
{
    static const char *const names[] = {"waiting", "running", "done", "dropped"};
    const Slot::State was = slot.state;
    if (std::FILE *trace = toolTrace())
        std::fprintf(trace, "%lld %d %s -> %s %s\n", toolTraceMs(), slot.number, names[int(was)],
                     names[int(state)], why);
    slot.state = state;
    switch (state) {
    case Slot::State::Running:
        start(slot);
        break;
    case Slot::State::Dropped:
        // Its range goes back only once nothing more of it can be written
        // (see dropNext).
        slot.control->stop.request();
        part.drop(slot.place.record);
        policy.stop(stop);
        if (was != Slot::State::Running || slot.control->ended)
            handBack(slot);
        break;
    case Slot::State::Waiting:
    case Slot::State::Done:
        break;
    }
}

// The stretch's plan is made from its place and what an earlier run saved
// of it, which only the stretch holds from now on.
void Download::start(Slot &slot)
{
    if (slot.place.start > 0 && slot.place.record < 0)
        slot.place.record = part.addStretch(slot.place.start);
    policy.started(slot.number, nowMs());
    slot.control->ended = false;
    StretchPlan plan{slot.number, slot.place, std::exchange(slot.earlier, std::nullopt)};
    slot.stretch = std::make_unique<Stretch>(context, std::move(plan), *slot.control);
    slot.thread = std::thread([this, &slot] {
        const Result result = slot.stretch->run();
        {
            const std::lock_guard<std::mutex> hold(board.lock);
            board.finished.push_back({&slot, result});
        }
        slot.control->ended = true;
        board.changed.notify_all();
    });
}

// The range of a stretch left out becomes the one's before it.
void Download::handBack(const Slot &gone)
{
    Slot *before = nullptr;
    for (const auto &s : board.slots) {
        if (s.get() == &gone)
            break;
        if (s->state != Slot::State::Dropped)
            before = s.get();
    }
    if (before)
        before->control->extendLimit(gone.control->limit());
}

// Every stretch stops and keeps what it saved; called without the board
// held, since a stretch may wait for it on its way out.
void Download::stopAll()
{
    std::vector<Slot *> all;
    {
        const std::lock_guard<std::mutex> hold(board.lock);
        for (const auto &slot : board.slots) {
            slot->control->stop.request();
            all.push_back(slot.get());
        }
    }
    for (Slot *slot : all) {
        if (slot->thread.joinable())
            slot->thread.join();
    }
}

// Looks at the stretches that ended since; false when one gave up, which
// ends the download (`failure`: why).
bool Download::reap(Result &failure)
{
    std::vector<Finished> ended;
    ended.swap(board.finished);
    for (const Finished &f : ended) {
        Slot &slot = *f.slot;
        slot.thread.join();
        if (slot.state == Slot::State::Dropped)
            continue;
        switch (afterStretch(f.result.outcome, slot.place.start > 0, slot.stretch->savedAny())) {
        case StretchEnd::Done:
            setState(slot, Slot::State::Done, "fetched");
            continue;
        case StretchEnd::HandBack:
            setState(slot, Slot::State::Dropped, "could not start", SplitPolicy::Stop::NotStarted);
            reporter.line("Another connection did not fetch the stretch from " +
                          seconds(info.keyframeMs[slot.place.entry]) + " sec (" +
                          printable(f.result.reason) + "); going on without it\n");
            continue;
        case StretchEnd::EndDownload:
            failure = f.result;
            return false;
        }
    }
    return true;
}

// The stretches as the split policy sees them, but those dropped; `alive`,
// when given, gets their slots in the same order.
std::vector<StretchSample> Download::samples(std::vector<Slot *> *alive) const
{
    std::vector<StretchSample> out;
    for (const auto &slot : board.slots) {
        if (slot->state == Slot::State::Dropped)
            continue;
        if (alive)
            alive->push_back(slot.get());
        StretchSample s;
        s.number = slot->number;
        s.later = slot->place.start > 0;
        s.letRun = slot->control->letRun.load(std::memory_order_relaxed);
        s.view.end = slot->control->end.load(std::memory_order_relaxed);
        s.view.limit = slot->control->limit();
        s.view.running = slot->state == Slot::State::Running;
        s.view.checked = slot->control->checked.load(std::memory_order_relaxed);
        s.view.waiting = slot->state == Slot::State::Waiting;
        out.push_back(s);
    }
    return out;
}

// Gives a free connection work as the split policy says; false when there
// is none to give.
bool Download::handOut()
{
    if (!opened())
        return false;
    std::vector<Slot *> alive;
    const std::vector<StretchSample> now = samples(&alive);
    const std::vector<std::uint64_t> noIndex;
    const bool indexed = info.keyframePositions.size() == info.keyframeMs.size();
    const SplitPolicy::Answer answer =
        policy.next(nowMs(), indexed ? info.keyframePositions : noIndex, info.fileSize, now);
    switch (answer.step.kind) {
    case PlanStep::None:
        return false;
    case PlanStep::Continue:
        setState(*alive[answer.step.stretch], Slot::State::Running, "continued");
        return true;
    case PlanStep::Split:
        break;
    }
    if (policy.roomUnknown()) {
        std::string why;
        const bool room = roomForRest(why);
        policy.roomFound(room);
        if (!room) {
            reporter.line("One connection only (" + why + ")\n");
            return false;
        }
    }
    return split(*alive[answer.step.stretch], answer);
}

bool Download::split(Slot &slot, const SplitPolicy::Answer &answer)
{
    const auto &positions = info.keyframePositions;
    const std::vector<std::size_t> &entries = answer.step.entries;
    const std::uint64_t oldLimit = slot.control->limit();
    if (!slot.control->offerLimit(positions[entries.front()], splitMargin)) {
        // It got there first; the plan sees where it is now next time.
        return false;
    }
    const std::size_t at =
        std::size_t(std::find_if(board.slots.begin(), board.slots.end(),
                                 [&slot](const auto &s) { return s.get() == &slot; }) -
                    board.slots.begin());
    std::vector<Slot *> created;
    std::vector<int> numbers;
    for (std::size_t k = 0; k < entries.size(); ++k) {
        const auto where = board.slots.begin() + std::ptrdiff_t(at + 1 + k);
        created.push_back(&addSlot(where, {entries[k], positions[entries[k]], -1},
                                   k + 1 < entries.size() ? positions[entries[k + 1]] : oldLimit));
        numbers.push_back(created.back()->number);
    }
    policy.split(nowMs(), answer, numbers);
    for (Slot *s : created) {
        setState(*s, Slot::State::Running, "split");
        reporter.line("Fetching from " + seconds(info.keyframeMs[s->place.entry]) +
                      " sec on over another connection\n");
    }
    return true;
}

// The server of each connection need not run much past where the next
// stretch starts: its first frame, once it has one, or its index time, with
// a margin for the time stamps' drift from the index and the other
// stream's frames around it. One at a time, the split policy holds every
// stretch after the first that runs where it starts (see
// SplitPolicy::holdsBack).
void Download::pace()
{
    const Slot *before = nullptr; // the stretch before this one that runs
    int running = 0;              // the stretches before this one that run
    for (const auto &slot : board.slots) {
        if (slot->state != Slot::State::Running)
            continue;
        const Slot *after = next(*slot);
        std::uint32_t stop = UINT32_MAX;
        if (after) {
            const std::uint32_t first = after->control->firstMs.load(std::memory_order_relaxed);
            stop = first ? first + 300 : info.keyframeMs[after->place.entry] + 2000;
        }
        const std::uint64_t leftBefore =
            before
                ? leftOf(before->control->end.load(std::memory_order_relaxed), slot->place.start, 0)
                : 0;
        if (policy.holdsBack(running, leftBefore))
            stop = info.keyframeMs[slot->place.entry];
        before = slot.get();
        ++running;
        slot->control->stopAtMs.store(stop, std::memory_order_relaxed);
    }
}

Download::Slot *Download::next(const Slot &slot)
{
    bool found = false;
    for (const auto &s : board.slots) {
        if (found && s->state != Slot::State::Dropped)
            return s.get();
        found = found || s.get() == &slot;
    }
    return nullptr;
}

Download::Slot &Download::slotOf(int number)
{
    for (const auto &s : board.slots) {
        if (s->number == number)
            return *s;
    }
    return *board.slots.front();
}

std::int64_t Download::nowMs() const
{
    return steadyNowMs();
}

// What the stretches have saved counts as saved: the records tell how much
// of the programme is there.
std::pair<std::uint64_t, std::uint32_t> Download::saved() const
{
    std::uint64_t bytes = 0;
    std::uint32_t ms = 0;
    if (!opened())
        return {0, 0};
    for (const auto &slot : board.slots) {
        if (slot->state == Slot::State::Dropped)
            continue;
        const std::uint64_t end = slot->control->end.load(std::memory_order_relaxed);
        if (end <= slot->place.start)
            continue;
        bytes += end - slot->place.start;
        ms += heldMs(slot->place, slot->control->lastMs.load(std::memory_order_relaxed),
                     info.keyframeMs);
    }
    return {bytes, ms};
}

void Download::progress(bool force, bool complete)
{
    std::pair<std::uint64_t, std::uint32_t> now;
    {
        const std::lock_guard<std::mutex> hold(board.lock);
        if (!opened())
            return;
        now = saved();
    }
    reporter.record(now.first, now.second, info.durationSeconds, force, complete);
}

// A connection that hears nothing while the others go on has stalled on its
// own: it is cut, and its stretch resumes over a new one at once, as after
// any break, rather than after --timeout. Resuming is a new connection to
// the same server, what a connection that is free would be, and the stretch
// keeps its place and its record.
void Download::cutStalled()
{
    const std::int64_t now = nowMs();
    ServerWaits waits;
    for (const auto &slot : board.slots) {
        waits.betweenMessagesMs =
            std::max(waits.betweenMessagesMs, long(slot->control->longestPauseMs.load()));
        waits.toFirstMediaMs =
            std::max(waits.toFirstMediaMs, long(slot->control->longestStartMs.load()));
    }
    for (const auto &slot : board.slots) {
        if (slot->state != Slot::State::Running)
            continue;
        const SessionStop::Opened opened = slot->control->stop.opened();
        if (opened.sinceMs < 0)
            continue; // between connections
        // Silent since its last media, or since it was opened when none
        // has come on it yet (a stall in the handshake or before the play).
        const std::int64_t heard = slot->control->heardMs.load();
        const bool heardAny = heard >= 0 && slot->control->heardOn.load() == opened.number;
        const std::int64_t since = heardAny ? heard : opened.sinceMs;
        OthersSince others;
        for (const auto &other : board.slots) {
            const std::int64_t otherHeard = other->control->heardMs.load();
            if (other == slot || otherHeard <= since)
                continue;
            others.goneOnMs = std::max(others.goneOnMs, long(otherHeard - since));
            others.finishedStretch = others.finishedStretch || other->state == Slot::State::Done;
        }
        if (!stalledAmongOthers(long(now - since), heardAny, others, waits,
                                options.timeoutSeconds * 1000L))
            continue;
        char silent[32];
        std::snprintf(silent, sizeof silent, "%.1f", double(now - since) / 1000.0);
        slot->control->stop.cut(opened.number, std::string(heardAny ? "no data" : "no media") +
                                                   " for " + silent +
                                                   " s while the other connections went on");
    }
}

// Once the first split is measured: kept, or the stretches go on one at a
// time (see SplitPolicy::holdsBack).
void Download::judgeSplit()
{
    if (!opened())
        return;
    const std::optional<SplitPolicy::Judged> judged =
        policy.judge(nowMs(), saved().first, samples());
    if (!judged)
        return;
    char rates[96];
    std::snprintf(rates, sizeof rates, "%.1f MB/s over one, %.1f MB/s over %zu",
                  judged->rateBefore / 1e6, judged->rateAfter / 1e6, judged->connections);
    if (judged->verdict == SplitJudge::Verdict::Keep) {
        reporter.line(std::string("More connections make the download faster (") + rates + ")\n");
        return;
    }
    reporter.line(std::string("More connections do not make the download faster (") + rates +
                  "); the stretches go on one at a time\n");
}

Result Download::openPart(const std::string &metaBody, const StreamInfo &heard,
                          std::optional<EarlierPart> &earlier, int &record)
{
    const std::lock_guard<std::mutex> hold(board.lock);
    std::vector<PartFile::Earlier> found;
    const Result opened_ = part.open(heard.title, page.id, metaBody, heard, reporter, found);
    if (opened_.outcome != Outcome::Continue)
        return opened_;
    info = heard;
    context.info = &info;
    record = 0;
    earlier.reset();
    if (!found.empty()) {
        record = found.front().record;
        earlier = std::move(found.front().part);
    }
    for (std::size_t i = 1; i < found.size(); ++i) {
        const StretchPlace place{found[i].entry, info.keyframePositions[found[i].entry],
                                 found[i].record};
        const std::uint64_t limit =
            i + 1 < found.size() ? info.keyframePositions[found[i + 1].entry] : UINT64_MAX;
        Slot &slot = addSlot(board.slots.end(), place, limit);
        slot.control->end = found[i].part.end.offset;
        slot.control->lastMs = found[i].part.end.lastMs;
        slot.control->startOnDisk = true;
        slot.streams = found[i].part.streams;
        slot.earlier = std::move(found[i].part);
        // One that reaches the next one's start, or the programme's end,
        // has nothing left to fetch: its last tag ends where the next one's
        // first keyframe stands, as the index has it.
        if ((limit != UINT64_MAX || info.fileSize > 0) &&
            leftOf(slot.control->end, limit, info.fileSize) == 0)
            setState(slot, Slot::State::Done, "saved whole before");
    }
    if (board.slots.size() > 1)
        board.slots.front()->control->offerLimit(board.slots[1]->place.start, 0);
    return {};
}

Result Download::findWhole(const std::string &metaBody, const StreamInfo &heard)
{
    const std::lock_guard<std::mutex> hold(board.lock);
    whole = PartFile::findWhole(heard.title, page.id, metaBody, heard, reporter);
    if (whole.empty())
        return {};
    info = heard;
    return {Outcome::Complete, {}};
}

// Stretch `number` stands where the next one starts. They join when the
// next one's first frame is the one that has just come, byte for byte;
// otherwise the next one is stopped and its range becomes this one's.
Result Download::meet(int number, std::uint8_t type, std::uint32_t timestamp,
                      const std::uint8_t *data, std::uint32_t size)
{
    std::unique_lock<std::mutex> held(board.lock);
    Slot &slot = slotOf(number);
    Slot *after = next(slot);
    if (!after)
        return {};
    std::string why = "its connection has saved nothing yet";
    if (after->control->startOnDisk) {
        const std::uint64_t at = after->place.start;
        held.unlock();
        why = differsAt(at, type, timestamp, data, size);
        if (why.empty())
            return {Outcome::Complete, {}};
        held.lock();
    }
    return dropNext(held, slot, why);
}

Result Download::takeOverNext(int number, const std::string &why)
{
    std::unique_lock<std::mutex> held(board.lock);
    Slot &slot = slotOf(number);
    if (!next(slot))
        return {Outcome::Refused, why};
    return dropNext(held, slot, why);
}

// The stretch after `slot` is stopped and left out of the part, and its
// range becomes `slot`'s.
Result Download::dropNext(std::unique_lock<std::mutex> &held, Slot &slot, const std::string &why)
{
    Slot *after = next(slot);
    reporter.line("The stretch from " + seconds(info.keyframeMs[after->place.entry]) +
                  " sec does not join the one before it (" + printable(why) +
                  "); going on without it\n");
    const bool runs = after->state == Slot::State::Running;
    setState(*after, Slot::State::Dropped, "did not join");
    StretchControl &gone = *after->control;
    held.unlock();
    // What it still writes on its way out must be in the file before this
    // one writes there.
    while (runs && !gone.ended) {
        if (slot.control->stop.requested() || RtmpSession::interrupted())
            return {Outcome::Interrupted, "interrupted"};
        sleepMs(5);
    }
    held.lock();
    handBack(*after);
    pace();
    return {};
}

// A frame out of place may be a loss on the way, which fetching again
// heals; one that fetching again puts there again, or that a stretch paced
// since it found the index wrong meets, shows the index wrong. Believed
// after that, a wrong index would have stretches fetched again without end
// (one shifted by a few bytes from an entry on, say), and the stretches it
// placed would never meet; so the second such mismatch in a download ends
// the belief: no stretch is started any more, what each saved is joined by
// content or taken over by the one before it, and they go on paced and
// unchecked.
bool Download::indexMismatch(const std::string &why)
{
    const std::lock_guard<std::mutex> hold(board.lock);
    if (index.doubted)
        return false;
    if (++index.mismatches < 2)
        return true;
    index.doubted = true;
    policy.stop(SplitPolicy::Stop::IndexDoubted);
    reporter.line("The keyframe index does not match the stream (" + why +
                  "); the stretches go on without it\n");
    return false;
}

// Empty when the tag at `offset` of the part is this one, byte for byte;
// otherwise how it is not.
std::string Download::differsAt(std::uint64_t offset, std::uint8_t type, std::uint32_t timestamp,
                                const std::uint8_t *data, std::uint32_t size)
{
    std::uint8_t header[11];
    flvTagHeader(header, type, size, timestamp);
    std::vector<std::uint8_t> saved(sizeof header + size);
    if (!part.readAt(offset, saved.data(), saved.size()))
        return "its first frame cannot be read back";
    if (std::memcmp(saved.data(), header, sizeof header) != 0 ||
        std::memcmp(saved.data() + sizeof header, data, size) != 0)
        return "its first frame is not the one that came here at " + seconds(timestamp) + " sec";
    return {};
}

// The later stretches are written far into the file at once: without room
// for the whole programme the disk would fill in the middle.
bool Download::roomForRest(std::string &why)
{
    struct statvfs disk;
    std::uint64_t saved = 0;
    for (const auto &slot : board.slots)
        saved += slot->control->end.load(std::memory_order_relaxed) - slot->place.start;
    const std::uint64_t rest = info.fileSize > saved ? info.fileSize - saved : 0;
    if (statvfs(".", &disk) == 0) {
        // A file system of no fixed size (ramfs, some FUSE ones) reports no
        // blocks at all: its room is not known, not too little, and the
        // split goes ahead as on a disk that has room.
        if (disk.f_blocks == 0) {
            reporter.line("The disk does not tell how much room it has; the later stretches are "
                          "written without knowing that the rest fits\n");
        } else if (std::uint64_t(disk.f_bavail) * disk.f_frsize < rest + (rest >> 4)) {
            why = "too little room on the disk for the rest";
            return false;
        }
    }
    rlimit limit;
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        limit.rlim_cur < info.fileSize + 4) {
        why = "the file size limit is below the programme's size";
        return false;
    }
    return true;
}

int Download::finishComplete()
{
    if (!whole.empty()) {
        reporter.record(info.fileSize, std::uint32_t(info.durationSeconds * 1000),
                        info.durationSeconds, true, true);
        reporter.line("Download complete\n");
        return ExitComplete;
    }
    const Slot *last = nullptr;
    std::uint8_t streams = 0;
    for (const auto &slot : board.slots) {
        if (slot->state == Slot::State::Dropped)
            continue;
        last = slot.get();
        streams |= slot->streams | (slot->stretch ? slot->stretch->streams() : 0);
    }
    if (!last || !streams)
        return finishIncomplete("the server sent no audio or video for stream " + context.playPath);
    const std::uint32_t lastMs = last->control->lastMs.load();
    if (info.durationSeconds > 0) {
        // The end notice alone does not prove that everything came: a stream
        // that stops well short of its stated duration is not complete.
        const double tolerance = std::max(2.0, info.durationSeconds * 0.05);
        if (lastMs / 1000.0 + tolerance < info.durationSeconds) {
            char text[64];
            std::snprintf(text, sizeof text, "%.2f", info.durationSeconds);
            return finishIncomplete("the server ended the stream at " + seconds(lastMs) +
                                    " sec of " + text + " sec");
        }
    }
    bool kept = true;
    const std::string error = part.finish(last->control->end.load(), streams, kept);
    if (!error.empty())
        return kept ? finishIncomplete(error) : fail(error);
    progress(true, true);
    reporter.line("Download complete\n");
    return ExitComplete;
}

int Download::finishIncomplete(const std::string &reason)
{
    if (!opened())
        return fail(reason);
    std::uint64_t end = 0;
    std::uint32_t ms = 0;
    for (const auto &slot : board.slots) {
        const std::uint64_t saved = slot->control->end.load();
        if (slot->state == Slot::State::Dropped ||
            saved <= std::max(slot->place.start, part.mediaStart()))
            continue;
        end = std::max(end, saved);
        ms += heldMs(slot->place, slot->control->lastMs.load(), info.keyframeMs);
    }
    if (end == 0) {
        part.remove();
        return fail(reason);
    }
    const std::string name = part.name();
    part.keep(end);
    reporter.line("ERROR: Download incomplete: " + reason + "; the part saved so far (" +
                  seconds(ms) + " sec) is kept as " + name + ".part\n");
    return ExitIncomplete;
}

int Download::fail(const std::string &reason)
{
    reporter.line("ERROR: " + reason + "\n");
    return ExitFailed;
}

} // namespace rtmptool
