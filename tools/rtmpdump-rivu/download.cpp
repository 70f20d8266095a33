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
                              nullptr}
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
    std::unique_lock<std::mutex> held(board);
    auto first = std::make_unique<Slot>();
    first->plan.number = ++numbers;
    first->control = std::make_unique<StretchControl>(UINT64_MAX);
    slots.push_back(std::move(first));
    start(*slots.front());
    for (;;) {
        changed.wait_for(held, tick);
        Result failure;
        const bool going = reap(failure);
        const bool done = std::all_of(slots.begin(), slots.end(), [](const auto &s) {
            return s->state == Slot::State::Done || s->state == Slot::State::Dropped;
        });
        if (done || !going || RtmpSession::interrupted()) {
            held.unlock();
            stopAll();
            if (done)
                return finishComplete();
            return finishIncomplete(going ? "interrupted" : failure.reason);
        }
        watch();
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

void Download::start(Slot &slot)
{
    if (slot.start > 0 && slot.plan.record < 0)
        slot.plan.record = part.addStretch(slot.start);
    if (slot.start > 0)
        slot.record = slot.plan.record;
    slot.state = Slot::State::Running;
    slot.startedMs = nowMs();
    slot.checkedMs = -1;
    slot.control->ended = false;
    slot.stretch = std::make_unique<Stretch>(context, std::move(slot.plan), *slot.control);
    slot.thread = std::thread([this, &slot] {
        const Result result = slot.stretch->run();
        {
            const std::lock_guard<std::mutex> hold(board);
            slot.plan.earlier.reset();
            finished.push_back({&slot, result});
        }
        slot.control->ended = true;
        changed.notify_all();
    });
}

// Every stretch stops and keeps what it saved; called without the board
// held, since a stretch may wait for it on its way out.
void Download::stopAll()
{
    std::vector<Slot *> all;
    {
        const std::lock_guard<std::mutex> hold(board);
        for (const auto &slot : slots) {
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
    ended.swap(finished);
    for (const Finished &f : ended) {
        Slot &slot = *f.slot;
        slot.thread.join();
        if (slot.state == Slot::State::Dropped)
            continue;
        if (f.result.outcome == Outcome::Complete) {
            slot.state = Slot::State::Done;
            continue;
        }
        // A later stretch that could not start hands its range back to the
        // one before it; no further stretch is tried.
        if (slot.start > 0 && !slot.stretch->savedAny() &&
            f.result.outcome != Outcome::Interrupted) {
            Slot *before = nullptr;
            for (const auto &s : slots) {
                if (s.get() == &slot)
                    break;
                if (s->state != Slot::State::Dropped)
                    before = s.get();
            }
            slot.state = Slot::State::Dropped;
            part.drop(slot.record);
            splitting = false;
            if (before)
                before->control->extendLimit(slot.control->limit());
            reporter.line("Another connection did not fetch the stretch from " +
                          seconds(info.keyframeMs[slot.entry]) + " sec (" +
                          printable(f.result.reason) + "); going on without it\n");
            continue;
        }
        failure = f.result;
        return false;
    }
    return true;
}

// Gives a free connection work by the plan; false when there is none to give.
bool Download::handOut()
{
    if (!opened)
        return false;
    std::vector<Slot *> alive;
    std::vector<StretchView> views;
    int running = 0;
    const std::int64_t now = nowMs();
    for (const auto &slot : slots) {
        if (slot->state == Slot::State::Dropped)
            continue;
        alive.push_back(slot.get());
        StretchView view;
        view.end = slot->control->end.load(std::memory_order_relaxed);
        view.limit = slot->control->limit();
        view.running = slot->state == Slot::State::Running;
        view.checked = slot->control->checked.load(std::memory_order_relaxed);
        view.waiting = slot->state == Slot::State::Waiting;
        const std::int64_t since = now - slot->checkedMs;
        if (view.running && slot->checkedMs >= 0 && since > 0 && view.end > slot->checkedEnd)
            view.bytesPerSecond = double(view.end - slot->checkedEnd) * 1000.0 / double(since);
        running += view.running;
        views.push_back(view);
    }
    const std::vector<std::uint64_t> noIndex;
    const bool indexed = info.keyframePositions.size() == info.keyframeMs.size();
    SplitSizes sizes;
    sizes.startSeconds = double(longestStartMs) / 1000.0;
    const PlanStep step =
        planNext(indexed && splitting ? info.keyframePositions : noIndex, info.fileSize, views,
                 (oneAtATime ? 1 : options.connections) - running, sizes);
    // The first split of a download that runs one stretch waits until the
    // rate of that one alone is known (see SplitJudge); a retry that
    // continues several at once is not judged.
    const bool judging = !judge.hasSplit() && running == 1 && !options.keepConnections;
    switch (step.kind) {
    case PlanStep::None:
        return false;
    case PlanStep::Continue:
        start(*alive[step.stretch]);
        return true;
    case PlanStep::Split:
        if (judging && !judge.maySplit())
            return false;
        break;
    }
    std::string why;
    if (!roomForRest(why)) {
        reporter.line("One connection only (" + why + ")\n");
        splitting = false;
        return false;
    }
    return split(*alive[step.stretch], step.entries, judging);
}

bool Download::split(Slot &slot, const std::vector<std::size_t> &entries, bool judging)
{
    const auto &positions = info.keyframePositions;
    const std::uint64_t oldLimit = slot.control->limit();
    if (!slot.control->offerLimit(positions[entries.front()], splitMargin)) {
        // It got there first; the plan sees where it is now next time.
        return false;
    }
    if (judging)
        judge.split(nowMs());
    auto at = std::find_if(slots.begin(), slots.end(),
                           [&slot](const auto &s) { return s.get() == &slot; });
    for (std::size_t k = 0; k < entries.size(); ++k) {
        auto created = std::make_unique<Slot>();
        created->plan.number = ++numbers;
        created->plan.entry = created->entry = entries[k];
        created->start = positions[entries[k]];
        created->control = std::make_unique<StretchControl>(
            k + 1 < entries.size() ? positions[entries[k + 1]] : oldLimit);
        created->control->end = created->start;
        at = slots.insert(at + 1, std::move(created));
        start(**at);
        if (judging)
            judged.push_back((*at)->number());
        reporter.line("Fetching from " + seconds(info.keyframeMs[entries[k]]) +
                      " sec on over another connection\n");
    }
    return true;
}

// The server of each connection need not run much past where the next
// stretch starts: its first frame, once it has one, or its index time, with
// a margin for the time stamps' drift from the index and the other
// stream's frames around it. One at a time, every stretch after the first
// that runs is held where it is: its buffer length is not raised, so its
// server goes on only at the programme's own pace, and the stretch before
// it joins it there with nothing fetched twice and no new connection. It is
// let go shortly before that: a held server sleeps up to a frame's time
// before it sees a new buffer length, and the stretch sees its release only
// with its next message. Not much before: while both run, a server of one
// process serves each slower than it served one alone (measured on nginx
// with one worker, 360p: about 6,000 messages per 25 ms for two against
// 7,000 for one), and the one ahead, at about half its rate, takes twice
// the lead to arrive. Released 0.1 s ahead, that 360p programme took
// 0.74-0.84 s (median 0.80), 0.03 s ahead 0.64-0.89 s (median 0.75), and
// 0.65-0.71 s over one connection.
void Download::pace()
{
    constexpr double releaseAheadSeconds = 0.03;
    const Slot *before = nullptr; // the stretch before this one that runs
    int running = 0;              // the stretches before this one that run
    for (const auto &slot : slots) {
        if (slot->state != Slot::State::Running)
            continue;
        const Slot *after = next(*slot);
        std::uint32_t stop = UINT32_MAX;
        if (after) {
            const std::uint32_t first = after->control->firstMs.load(std::memory_order_relaxed);
            stop = first ? first + 300 : info.keyframeMs[after->entry] + 2000;
        }
        if (oneAtATime && before) {
            const std::uint64_t end = before->control->end.load(std::memory_order_relaxed);
            const double left = slot->start > end ? double(slot->start - end) : 0;
            if (running > 1 || left > judge.rateBefore() * releaseAheadSeconds)
                stop = info.keyframeMs[slot->entry];
        }
        before = slot.get();
        ++running;
        slot->control->stopAtMs.store(stop, std::memory_order_relaxed);
    }
}

Download::Slot *Download::next(const Slot &slot)
{
    bool found = false;
    for (const auto &s : slots) {
        if (found && s->state != Slot::State::Dropped)
            return s.get();
        found = found || s.get() == &slot;
    }
    return nullptr;
}

Download::Slot &Download::slotOf(int number)
{
    for (const auto &s : slots) {
        if (s->number() == number)
            return *s;
    }
    return *slots.front();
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
    if (!opened)
        return {0, 0};
    for (const auto &slot : slots) {
        if (slot->state == Slot::State::Dropped)
            continue;
        const std::uint64_t end = slot->control->end.load(std::memory_order_relaxed);
        const std::uint32_t last = slot->control->lastMs.load(std::memory_order_relaxed);
        if (end <= slot->start)
            continue;
        bytes += end - slot->start;
        const std::uint32_t from = slot->start == 0 ? 0 : info.keyframeMs[slot->entry];
        ms += last > from ? last - from : 0;
    }
    return {bytes, ms};
}

void Download::progress(bool force, bool complete)
{
    std::pair<std::uint64_t, std::uint32_t> now;
    {
        const std::lock_guard<std::mutex> hold(board);
        if (!opened)
            return;
        now = saved();
    }
    reporter.record(now.first, now.second, info.durationSeconds, force, complete);
}

void Download::watch()
{
    const std::int64_t now = nowMs();
    for (const auto &slot : slots) {
        if (slot->state != Slot::State::Running)
            continue;
        // A loss paces it again until it checks out anew.
        if (!slot->control->checked.load(std::memory_order_relaxed)) {
            slot->checkedMs = -1;
            continue;
        }
        if (slot->checkedMs >= 0)
            continue;
        // The first stretch's start-up holds the part's opening, and its
        // split is judged by its rate (see SplitJudge).
        if (slot->startedMs >= 0 && slot->start > 0)
            longestStartMs = std::max(longestStartMs, now - slot->startedMs);
        slot->startedMs = -1;
        slot->checkedMs = now;
        slot->checkedEnd = slot->control->end.load(std::memory_order_relaxed);
    }
}

// A connection that hears nothing while the others go on has stalled on its
// own: it is cut, and its stretch resumes over a new one at once, as after
// any break, rather than after --timeout. Resuming is a new connection to
// the same server, what a connection that is free would be, and the stretch
// keeps its place and its record.
void Download::cutStalled()
{
    const std::int64_t now = nowMs();
    std::int64_t longestPause = 0;
    for (const auto &slot : slots)
        longestPause = std::max(longestPause, slot->control->longestPauseMs.load());
    for (const auto &slot : slots) {
        if (slot->state != Slot::State::Running)
            continue;
        const std::uint64_t on = slot->control->heardOn.load();
        const std::int64_t heard = slot->control->heardMs.load();
        if (heard < 0 || on != slot->control->stop.connection())
            continue; // nothing heard on its present connection yet
        OthersSince others;
        for (const auto &other : slots) {
            const std::int64_t otherHeard = other->control->heardMs.load();
            if (other == slot || otherHeard <= heard)
                continue;
            others.goneOnMs = std::max(others.goneOnMs, long(otherHeard - heard));
            others.finishedStretch = others.finishedStretch || other->state == Slot::State::Done;
        }
        if (!stalledAmongOthers(long(now - heard), others, long(longestPause),
                                options.timeoutSeconds * 1000L))
            continue;
        char silent[32];
        std::snprintf(silent, sizeof silent, "%.1f", double(now - heard) / 1000.0);
        slot->control->stop.cut(on, std::string("no data for ") + silent +
                                        " s while the other connections went on");
    }
}

// Once the first split is measured: kept, or the stretches go on one at a
// time (see pace).
void Download::judgeSplit()
{
    if (!opened || options.keepConnections || (judge.hasSplit() && judged.empty()))
        return;
    // Later splits come when a stretch is done and its connection is free,
    // and are not judged.
    // Before the split, the one stretch that runs (the first, or one that a
    // retry continues alone) must run at full speed, that is, check out;
    // after it, every stretch of the split must.
    bool full = true;
    int running = 0;
    for (const auto &slot : slots) {
        if (slot->state != Slot::State::Running)
            continue;
        ++running;
        // A server held at its first buffer length does not show what the
        // connection can do.
        full = full && slot->control->checked.load(std::memory_order_relaxed) &&
               slot->control->letRun.load(std::memory_order_relaxed);
    }
    if (!judge.hasSplit())
        full = full && running == 1;
    judge.sample(nowMs(), saved().first, full);
    if (judged.empty())
        return;
    const SplitJudge::Verdict verdict = judge.verdict();
    if (verdict == SplitJudge::Verdict::Undecided)
        return;
    const std::vector<int> started = std::exchange(judged, {});
    char rates[96];
    std::snprintf(rates, sizeof rates, "%.1f MB/s over one, %.1f MB/s over %zu",
                  judge.rateBefore() / 1e6, judge.rateAfter() / 1e6, started.size() + 1);
    if (verdict == SplitJudge::Verdict::Keep) {
        reporter.line(std::string("More connections make the download faster (") + rates + ")\n");
        return;
    }
    reporter.line(std::string("More connections do not make the download faster (") + rates +
                  "); the stretches go on one at a time\n");
    splitting = false;
    oneAtATime = true;
}

Result Download::openPart(const std::string &metaBody, const StreamInfo &heard,
                          std::optional<EarlierPart> &earlier, int &record)
{
    const std::lock_guard<std::mutex> hold(board);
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
        auto slot = std::make_unique<Slot>();
        slot->plan.number = ++numbers;
        slot->plan.entry = slot->entry = found[i].entry;
        slot->plan.record = slot->record = found[i].record;
        slot->start = info.keyframePositions[found[i].entry];
        slot->control = std::make_unique<StretchControl>(
            i + 1 < found.size() ? info.keyframePositions[found[i + 1].entry] : UINT64_MAX);
        slot->control->end = found[i].part.end.offset;
        slot->control->lastMs = found[i].part.end.lastMs;
        slot->control->startOnDisk = true;
        slot->streams = found[i].part.streams;
        // One that reaches the next one's start, or the programme's end,
        // has nothing left to fetch: its last tag ends where the next one's
        // first keyframe stands, as the index has it.
        const std::uint64_t limit = slot->control->limit();
        if ((limit != UINT64_MAX || info.fileSize > 0) &&
            found[i].part.end.offset >= (limit == UINT64_MAX ? info.fileSize : limit))
            slot->state = Slot::State::Done;
        slot->plan.earlier = std::move(found[i].part);
        slots.push_back(std::move(slot));
    }
    if (slots.size() > 1)
        slots.front()->control->offerLimit(slots[1]->start, 0);
    opened = true;
    return {};
}

Result Download::findWhole(const std::string &metaBody, const StreamInfo &heard)
{
    const std::lock_guard<std::mutex> hold(board);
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
    std::unique_lock<std::mutex> held(board);
    Slot &slot = slotOf(number);
    Slot *after = next(slot);
    if (!after)
        return {};
    std::string why = "its connection has saved nothing yet";
    if (after->control->startOnDisk) {
        const std::uint64_t at = after->start;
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
    std::unique_lock<std::mutex> held(board);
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
    reporter.line("The stretch from " + seconds(info.keyframeMs[after->entry]) +
                  " sec does not join the one before it (" + printable(why) +
                  "); going on without it\n");
    const bool runs = after->state == Slot::State::Running;
    after->state = Slot::State::Dropped;
    after->control->stop.request();
    part.drop(after->record);
    splitting = false;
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
    slot.control->extendLimit(gone.limit());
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
    const std::lock_guard<std::mutex> hold(board);
    if (indexDoubted)
        return false;
    if (++mismatches < 2)
        return true;
    indexDoubted = true;
    splitting = false;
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
    if (roomChecked)
        return true;
    struct statvfs disk;
    std::uint64_t saved = 0;
    for (const auto &slot : slots)
        saved += slot->control->end.load(std::memory_order_relaxed) - slot->start;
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
    roomChecked = true;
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
    for (const auto &slot : slots) {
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
    if (!opened)
        return fail(reason);
    std::uint64_t end = 0;
    std::uint32_t ms = 0;
    for (const auto &slot : slots) {
        const std::uint64_t saved = slot->control->end.load();
        if (slot->state == Slot::State::Dropped ||
            saved <= std::max(slot->start, part.mediaStart()))
            continue;
        end = std::max(end, saved);
        const std::uint32_t from = slot->start == 0 ? 0 : info.keyframeMs[slot->entry];
        ms += std::max(slot->control->lastMs.load(), from) - from;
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
