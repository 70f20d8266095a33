#include "stretch.h"

#include "partfile.h"
#include "reporter.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <time.h>

namespace rtmptool {

namespace {

using Clock = std::chrono::steady_clock;

const Clock::time_point traceStart = Clock::now();

} // namespace

// The trace has two kinds of line. For pacing, one line per change of the
// buffer length and per 200 media messages, "wall ms, time stamp ms, buffer
// length asked for, lead, messages so far, window in bytes, bytes in the
// ring", for measuring how far ahead the server runs; with
// RIVU_TOOL_TRACE_ALL set as well, one line per media message. For the
// download, one line per change of a stretch's state, "wall ms, stretch
// number, old -> new, why" (see Download::setState).
std::FILE *toolTrace()
{
    static std::FILE *file = [] {
        const char *path = std::getenv("RIVU_TOOL_TRACE");
        return path && *path ? std::fopen(path, "w") : nullptr;
    }();
    return file;
}

long long toolTraceMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - traceStart).count();
}

StretchControl::Placed StretchControl::place(std::uint64_t at, std::uint64_t bytes)
{
    const std::lock_guard<std::mutex> hold(lock);
    if (at == limitAt)
        return {Place::AtLimit, limitAt};
    if (at + bytes > limitAt)
        return {Place::Overruns, limitAt};
    position = at + bytes;
    return {Place::Fits, limitAt};
}

std::uint64_t StretchControl::limit() const
{
    const std::lock_guard<std::mutex> hold(lock);
    return limitAt;
}

bool StretchControl::offerLimit(std::uint64_t limit, std::uint64_t margin)
{
    const std::lock_guard<std::mutex> hold(lock);
    if (limit < position + margin || limit > limitAt)
        return false;
    limitAt = limit;
    return true;
}

void StretchControl::extendLimit(std::uint64_t limit)
{
    const std::lock_guard<std::mutex> hold(lock);
    limitAt = std::max(limitAt, limit);
}

Stretch::Stretch(const StretchContext &context, StretchPlan plan, StretchControl &control)
    : context(context), plan(std::move(plan)), control(control), info(context.info),
      pacer(context.options.bufferMs),
      session(context.options, context.server, context.playPath, control.stop)
{}

void Stretch::say(const std::string &text)
{
    context.reporter.line(text);
}

void Stretch::publish()
{
    control.end.store(writer.bytesWritten(), std::memory_order_relaxed);
    control.lastMs.store(saved.lastMs, std::memory_order_relaxed);
}

void Stretch::noteHeard()
{
    const std::int64_t now = steadyNowMs();
    if (lastHeardMs < 0) {
        const SessionStop::Opened opened = control.stop.opened();
        if (opened.sinceMs >= 0 && now - opened.sinceMs > control.longestStartMs.load())
            control.longestStartMs.store(now - opened.sinceMs);
        control.heardMs.store(now);
        control.heardOn.store(opened.number);
    } else {
        control.heardMs.store(now, std::memory_order_relaxed);
        if (now - lastHeardMs > control.longestPauseMs.load(std::memory_order_relaxed))
            control.longestPauseMs.store(now - lastHeardMs, std::memory_order_relaxed);
    }
    lastHeardMs = now;
}

std::uint64_t Stretch::startOffset() const
{
    return isFirst() ? context.part.mediaStart() : plan.place.start;
}

// Half-way between two entries (see resumeSeekMs): the server starts at the
// later one, where a later stretch begins.
std::uint32_t Stretch::firstSeekMs() const
{
    if (isFirst())
        return 0;
    const std::uint32_t before = info->keyframeMs[plan.place.entry - 1];
    return before + (info->keyframeMs[plan.place.entry] - before) / 2;
}

Result Stretch::run()
{
    if (!isFirst()) {
        knownLimit = control.limit();
        plan.place.record =
            context.part.attach(writer, plan.place.start, knownLimit, plan.place.record);
        check.start(plan.place.start, info->keyframeMs, info->keyframePositions, info->fileSize);
        if (plan.earlier)
            takeOver(*plan.earlier);
    }
    // Reconnecting after a break or to fetch again; a later stretch's
    // first connection is one too: the server may come back in time.
    Attempt attempt;
    attempt.resuming = !isFirst();
    attempt.start = Clock::now();
    for (;;) {
        if (control.stop.requested() || RtmpSession::interrupted())
            return keepChecked({Outcome::Interrupted, "interrupted"});
        std::uint32_t seekMs = 0;
        if (const Result prepared = prepareConnection(seekMs, attempt.level);
            prepared.outcome != Outcome::Continue)
            return keepChecked(prepared);
        attempt.deadline = Clock::now() + std::chrono::seconds(context.options.timeoutSeconds);
        lastHeardMs = -1;
        Result result = session.play(seekMs, attempt.deadline, pacer.startConnection(), *this);
        if (const std::string why = control.stop.takeCut(); !why.empty() &&
                                                            result.outcome != Outcome::Complete &&
                                                            result.outcome != Outcome::Interrupted)
            result = {Outcome::Stalled, why};
        result = afterConnection(result);
        if (std::optional<Result> end = nextStep(result, seekMs, attempt))
            return *end;
    }
}

// After a connection: the stretch's end, or nothing when it goes on over
// another connection (see retryStep).
std::optional<Result> Stretch::nextStep(const Result &result, std::uint32_t seekMs,
                                        Attempt &attempt)
{
    ConnectionEnd end;
    end.result = result;
    end.stopped = control.stop.requested() || RtmpSession::interrupted();
    end.resuming = attempt.resuming;
    end.beforeDeadline = Clock::now() < attempt.deadline;
    end.fromFirstSeek = seekMs == firstSeekMs();
    end.level = attempt.level;
    end.resumesUsed = attempt.resumesUsed;
    end.resumesAllowed = context.options.autoResume;
    end.timeoutMs = context.options.timeoutSeconds * 1000L;
    end.connectFailures = attempt.connectFailures;
    end.sinceMs = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - attempt.start)
            .count());
    const RetryStep step = retryStep(end);
    switch (step.kind) {
    case RetryStep::Finish:
        // The last tags may still wait in the writer: a disk that fills up
        // there leaves the stretch short of its end, however the server ended.
        // (No writer is open where an earlier complete file is used.)
        if (writer.isOpen() && !writer.flush())
            return keepChecked(writeFailed());
        publish();
        writer.close();
        return step.end;
    case RetryStep::GiveUp:
        return keepChecked(step.end);
    case RetryStep::FetchAgain:
        if (const Result cut = mismatch("does not continue the saved part (" + result.reason + ")");
            cut.outcome != Outcome::Repair)
            return keepChecked(cut);
        break;
    case RetryStep::ResumeAt:
        break;
    case RetryStep::Reconnect:
        ++attempt.connectFailures;
        waitToReconnect(result, step.waitMs);
        return std::nullopt;
    case RetryStep::Resume:
        sayResuming(result, ++attempt.resumesUsed);
        break;
    }
    attempt.again(step.level);
    return std::nullopt;
}

// A resume that could not connect waits before the next try, and says so.
void Stretch::waitToReconnect(const Result &result, long waitMs)
{
    say("Cannot connect again (" + result.reason + "); trying again in " +
        std::to_string(waitMs / 1000) + " s\n");
    for (long left = waitMs; left > 0; left -= 50) {
        timespec ts{0, std::min(left, 50L) * 1000000};
        nanosleep(&ts, nullptr);
        if (control.stop.requested() || RtmpSession::interrupted())
            break;
    }
}

void Stretch::sayResuming(const Result &result, int resumesUsed)
{
    say("Connection lost at " + seconds(saved.lastMs) + " sec (" + result.reason +
        "); resuming, attempt " + std::to_string(resumesUsed) + " of " +
        std::to_string(context.options.autoResume) +
        (isFirst()
             ? std::string()
             : " (the stretch from " + seconds(info->keyframeMs[plan.place.entry]) + " sec)") +
        "\n");
}

// Where the next connection asks the server to start, and what it must
// join to.
Result Stretch::prepareConnection(std::uint32_t &seekMs, int level)
{
    if (!saved.any) {
        seekMs = firstSeekMs();
        matcher.reset();
        if (!isFirst()) {
            // What comes before the keyframe this stretch starts at belongs
            // to the stretch before it.
            awaitingKeyframe = true;
            check.expectEntry(plan.place.entry);
        }
        return {};
    }
    seekMs = std::max(resumeSeekMs(saved.last.timestamp, info->keyframeMs, level), firstSeekMs());
    const SavedTag &other = saved.last.type == VideoTag ? saved.audio : saved.video;
    TagSignature last, otherLast;
    if (!writer.signatureAt(saved.last, last) ||
        (other.type != 0 && !writer.signatureAt(other, otherLast)))
        return {Outcome::WriteFailed,
                "cannot read " + context.part.name() + ".part: " + writer.lastError()};
    matcher.expect(last, otherLast);
    awaitingKeyframe = false;
    return {};
}

// A connection that ended with the server's end of stream: whether what
// was saved is the whole of the stretch.
Result Stretch::afterConnection(Result result)
{
    if (result.outcome != Outcome::Complete || joined)
        return result;
    if (matcher.isWaiting())
        return mismatch("ended before reaching the saved part's end at " +
                        seconds(saved.last.timestamp) + " sec");
    const std::uint64_t limit = control.limit();
    if (limit != UINT64_MAX)
        return {Outcome::Broken, "the stream ended at " + seconds(saved.lastMs) +
                                     " sec, before byte " + std::to_string(limit) +
                                     " where the next stretch starts"};
    if (const Result doubted = noticeDoubt(); doubted.outcome != Outcome::Continue)
        return doubted;
    if (saved.any && check.sizeShowsLoss(writer.bytesWritten()))
        return cutBackTo(check.cutBackForSize(writer.bytesWritten()),
                         "Frames went missing on the way (the saved file is " +
                             std::to_string(writer.bytesWritten()) + " bytes, the server's " +
                             std::to_string(info->fileSize) + ")");
    return result;
}

Result Stretch::metadata(const std::uint8_t *body, std::uint32_t size)
{
    // The first metadata is the file's first tag, written with the header.
    if (!isFirst() || writer.isOpen() || heard.info.valid)
        return {};
    heard.info = parseMetaData(body, size);
    heard.metaBody.assign(reinterpret_cast<const char *>(body), size);
    return context.host.findWhole(heard.metaBody, heard.info);
}

Result Stretch::openPart()
{
    std::optional<EarlierPart> earlier;
    int record = 0;
    const Result opened = context.host.openPart(heard.metaBody, heard.info, earlier, record);
    if (opened.outcome != Outcome::Continue)
        return opened;
    info = &heard.info;
    plan.place.record = record;
    if (!earlier) {
        context.part.attach(writer, context.part.mediaStart(), UINT64_MAX, record);
        check.start(context.part.mediaStart(), info->keyframeMs, info->keyframePositions,
                    info->fileSize);
        return {};
    }
    takeOver(*earlier);
    // Nothing of the media there: this connection goes on from the start.
    if (!saved.any)
        return {};
    return {Outcome::Repair, {}};
}

// Goes on from what an earlier run saved of this stretch.
void Stretch::takeOver(const EarlierPart &earlier)
{
    // Recorded from its end on, as the record was cut back there.
    context.part.attach(writer, earlier.end.offset, control.limit(), plan.place.record);
    // Whatever follows its last whole tag is not the programme's.
    writer.truncate(earlier.end.offset);
    check = earlier.check;
    saved = Saved{};
    saved.any = earlier.end.haveSaved;
    saved.last = earlier.end.last;
    saved.lastMs = earlier.end.lastMs;
    saved.streams = earlier.streams;
    control.startOnDisk = !isFirst() && saved.any;
    publish();
}

Result Stretch::media(std::uint8_t type, std::uint32_t timestamp, const std::uint8_t *data,
                      std::uint32_t size)
{
    noteHeard();
    if (size == 0)
        return {};
    // Only a resumed stream is compared with the saved part (see SavedTag).
    const ResumeMatcher::Decision decision =
        matcher.isWaiting() ? matcher.next(signatureOf(type, timestamp, data, size))
                            : ResumeMatcher::Write;
    switch (decision) {
    case ResumeMatcher::Drop:
        if (!matcher.isWaiting())
            say("Resumed after " + seconds(saved.last.timestamp) + " sec\n");
        return {};
    case ResumeMatcher::Late:
        return {Outcome::Late, "it starts at " + seconds(timestamp) +
                                   " sec, after the saved part's end at " +
                                   seconds(saved.last.timestamp) + " sec"};
    case ResumeMatcher::Shifted:
        return {Outcome::Late, "it reaches the saved part's last frame at " +
                                   seconds(saved.last.timestamp) +
                                   " sec without the other stream's last saved frame"};
    case ResumeMatcher::Absent:
        return mismatch("does not hold the saved part's last frame at " +
                        seconds(saved.last.timestamp) + " sec");
    case ResumeMatcher::Write:
        break;
    }
    if (!writer.isOpen()) {
        const Result opened = openPart();
        if (opened.outcome != Outcome::Continue)
            return opened;
    }
    if (awaitingKeyframe && (type != VideoTag || !KeyframeCheck::isKeyframePicture(data, size))) {
        if (timestamp > info->keyframeMs[plan.place.entry] + 10000)
            return {Outcome::Refused, "no keyframe came by " + seconds(timestamp) + " sec"};
        return {};
    }
    return placeTag(type, timestamp, data, size);
}

Result Stretch::placeTag(std::uint8_t type, std::uint32_t timestamp, const std::uint8_t *data,
                         std::uint32_t size)
{
    const std::uint64_t at = writer.bytesWritten();
    StretchControl::Placed placed = control.place(at, 15 + std::uint64_t(size));
    if (placed.place == StretchControl::Place::AtLimit) {
        const Result met = context.host.meet(plan.number, type, timestamp, data, size);
        if (met.outcome != Outcome::Continue) {
            joined = met.outcome == Outcome::Complete;
            return met;
        }
        // The next stretch's range is this one's now.
        placed = control.place(at, 15 + std::uint64_t(size));
    }
    if (const Result doubted = noticeDoubt(); doubted.outcome != Outcome::Continue)
        return doubted;
    while (placed.place == StretchControl::Place::Overruns) {
        if (const Result over = overrun(timestamp); over.outcome != Outcome::Continue)
            return over;
        placed = control.place(at, 15 + std::uint64_t(size));
    }
    if (placed.limit != knownLimit) {
        knownLimit = placed.limit;
        writer.endMarksBefore(placed.limit);
    }
    if (type == VideoTag) {
        const Result checked = checkVideo(data, size, timestamp);
        if (checked.outcome != Outcome::Continue)
            return checked;
    }
    return writeTag(type, timestamp, data, size);
}

Result Stretch::checkVideo(const std::uint8_t *data, std::uint32_t size, std::uint32_t timestamp)
{
    const std::uint64_t at = writer.bytesWritten();
    const KeyframeCheck::Verdict verdict =
        check.videoFrame(data, size, timestamp, {at, saved.any, saved.last, saved.lastMs});
    if (awaitingKeyframe) {
        if (check.doubted())
            return {Outcome::Refused, "it starts at an index keyframe, and the index is no "
                                      "longer believed"};
        if (verdict != KeyframeCheck::Verdict::InPlace)
            return {Outcome::Refused, "its first keyframe, at " + seconds(timestamp) +
                                          " sec, is not the index's at byte " + std::to_string(at)};
        awaitingKeyframe = false;
        control.firstMs.store(timestamp, std::memory_order_relaxed);
    }
    switch (verdict) {
    case KeyframeCheck::Verdict::Unknown:
        break;
    case KeyframeCheck::Verdict::InPlace:
        // What came while the server was let run checked out: the window
        // may grow (see Pacer).
        if (pacer.lead() == Pacer::Lead::Checked) {
            pacer.setRoom(session.socketHolds(),
                          session.ringFilling() ? session.ringCapacity() : 0);
            pacer.stretchChecked();
        }
        pacer.setLead(check.checkedOut() ? Pacer::Lead::Checked : Pacer::Lead::Paced);
        control.checked.store(check.checkedOut(), std::memory_order_relaxed);
        break;
    case KeyframeCheck::Verdict::Displaced:
        pacer.setLead(Pacer::Lead::Paced);
        break;
    case KeyframeCheck::Verdict::Reproduced:
        pacer.setLead(Pacer::Lead::Paced);
        context.host.indexMismatch("the keyframe at " + seconds(timestamp) +
                                   " sec is out of place again after fetching it again");
        return noticeDoubt();
    case KeyframeCheck::Verdict::Repair:
        return cutBack("Frames went missing on the way (the keyframe at " + seconds(timestamp) +
                       " sec is out of place)");
    }
    return {};
}

// The tag would run past where the next stretch starts. Frames lost on the
// way can put it there, once: fetched again, it lands where it belongs. The
// same frame there again, or in a stretch that found the index wrong before
// (and is paced since, so that nothing is lost), shows that the index, not
// the file, puts the next stretch's start there: this stretch goes on into
// the next one's range.
Result Stretch::overrun(std::uint32_t timestamp)
{
    const std::string why = "the frame at " + seconds(timestamp) +
                            " sec runs into the stretch that another connection fetches";
    const bool again = timestamp == overrunMs;
    overrunMs = timestamp;
    if (!again && check.trustsIndex() && !check.doubted())
        return cutBack("Frames went missing on the way (" + why + ")");
    if (!check.doubted())
        context.host.indexMismatch(why + (again ? " again after fetching it again" : ""));
    if (const Result doubted = noticeDoubt(); doubted.outcome != Outcome::Continue)
        return doubted;
    return context.host.takeOverNext(plan.number, why);
}

// Once the download no longer believes the index, the stretch is only
// paced; what came at full speed since its last checked keyframe is
// fetched again, since no check can now show what it lacks.
Result Stretch::noticeDoubt()
{
    if (check.doubted() || context.host.indexBelieved())
        return {};
    const std::optional<KeyframeCheck::Point> back = check.doubt(writer.bytesWritten());
    pacer.setLead(Pacer::Lead::Paced);
    control.checked.store(false, std::memory_order_relaxed);
    if (!back)
        return {};
    return cutBackTo(*back, "What came unchecked at full speed may lack frames (the keyframe "
                            "index is no longer believed)");
}

Result Stretch::writeTag(std::uint8_t type, std::uint32_t timestamp, const std::uint8_t *data,
                         std::uint32_t size)
{
    const SavedTag tag{writer.bytesWritten(), type, timestamp};
    if (!writer.writeTag(type, timestamp, data, size))
        return writeFailed();
    check.written(pacer.lead() != Pacer::Lead::Paced);
    const bool first = !saved.any;
    saved.any = true;
    saved.last = tag;
    if (type != ScriptTag) {
        (type == VideoTag ? saved.video : saved.audio) = tag;
        saved.streams |= type == VideoTag ? FlvHasVideo : FlvHasAudio;
    }
    saved.lastMs = std::max(saved.lastMs, timestamp);
    // The stretch before this one compares its own frame with this one's
    // first when it gets here: it must be in the file.
    if (first && !isFirst()) {
        if (!writer.flush())
            return {Outcome::WriteFailed,
                    "cannot write " + context.part.name() + ".part: " + writer.lastError()};
        control.startOnDisk = true;
    }
    publish();
    return {};
}

// A resumed stream that does not hold what was saved: the server's stream
// is no longer the one the part was saved from (a server started again with
// other content, a live stream that went on), or frames went missing on the
// way since the last keyframe that checked out against the server's index.
// Only what checked out is proven the server's: the stretch goes back to
// that keyframe and fetches again from there, once for each such keyframe.
// Anything else saved may be all there is of the programme; it is kept as
// it is, and the stretch ends.
Result Stretch::mismatch(const std::string &what)
{
    KeyframeCheck probe = check;
    const KeyframeCheck::Point point = probe.cutBack(writer.bytesWritten());
    if (point.haveSaved && point.offset > mismatchCutAt) {
        mismatchCutAt = point.offset;
        return cutBack("The resumed stream " + what);
    }
    return {Outcome::Refused,
            "the server's stream no longer matches what was saved (the resumed stream " + what +
                ")"};
}

// The writer cut the file back to its last whole tag: what is saved is
// what is on the disk.
Result Stretch::writeFailed()
{
    saved.any = writer.bytesWritten() > startOffset();
    saved.lastMs = writer.lastTimestamp();
    publish();
    return {Outcome::WriteFailed,
            "cannot write " + context.part.name() + ".part: " + writer.lastError()};
}

// Back to what is known good (see KeyframeCheck::cutBack) and fetched
// again from there.
Result Stretch::cutBack(const std::string &message)
{
    return cutBackTo(check.cutBack(writer.bytesWritten()), message);
}

Result Stretch::cutBackTo(const KeyframeCheck::Point &point, const std::string &message)
{
    const int allowed = context.options.autoResume;
    if (refetches >= allowed) {
        std::string why = message;
        why[0] = char(std::tolower(static_cast<unsigned char>(why[0])));
        return {Outcome::Refused,
                why + (allowed > 0 ? "; fetched again " + std::to_string(refetches) +
                                         " times already, as often as --autoResume allows"
                                   : "; fetching again is off (--autoResume 0)")};
    }
    ++refetches;
    pacer.lossFound();
    if (!point.haveSaved)
        control.startOnDisk = false;
    if (!writer.truncate(point.offset))
        return {Outcome::WriteFailed,
                "cannot cut back " + context.part.name() + ".part: " + writer.lastError()};
    saved.any = point.haveSaved;
    saved.last = point.last;
    saved.audio = saved.video = SavedTag{};
    saved.lastMs = point.lastMs;
    publish();
    say(message + "; fetching again from " + seconds(saved.lastMs) + " sec (" +
        std::to_string(refetches) + " of " + std::to_string(allowed) + ")\n");
    return {Outcome::Repair, {}};
}

// The stretch ends without its whole range: what came at full speed since
// the last keyframe that checked out may lack frames the server dropped, so
// only what checked out is kept.
Result Stretch::keepChecked(const Result &why)
{
    if (writer.isOpen()) {
        if (const auto keep = check.keepPoint(writer.bytesWritten());
            keep && writer.truncate(keep->offset)) {
            saved.any = keep->haveSaved;
            saved.last = keep->last;
            saved.lastMs = keep->lastMs;
        }
        writer.flush();
        publish();
        writer.close();
    }
    return why;
}

// See Pacer for how far ahead the server may run.
long Stretch::bufferMs(std::uint32_t timestamp, std::uint32_t size, long buffered)
{
    control.letRun.store(session.serverLetRun(), std::memory_order_relaxed);
    if (check.freeRun()) {
        // Let run freely, the server is bounded by the socket's room (see
        // Pacer), whose buffer grows with the connection: looked at again
        // now and then rather than at each of hundreds of thousands of
        // messages.
        if (pacer.lead() != Pacer::Lead::Free || ++freeMessages % 256 == 0)
            pacer.setRoom(session.socketHolds(),
                          session.ringFilling() ? session.ringCapacity() : 0);
        pacer.setLead(Pacer::Lead::Free);
    }
    // The next stretch's first frame, once it has one, or its index time;
    // later when the next stretch was taken over.
    if (const std::uint32_t stop = control.stopAtMs.load(std::memory_order_relaxed);
        stop != stopSeen) {
        if (stop > stopSeen)
            pacer.clearStop();
        stopSeen = stop;
        if (stop != UINT32_MAX)
            pacer.stopAt(stop);
    }
    const auto now = Clock::now();
    const long ms = pacer.onMessage(timestamp, size, now, buffered);
    if (std::FILE *trace = toolTrace()) {
        static thread_local long messages = 0;
        static const bool all = std::getenv("RIVU_TOOL_TRACE_ALL") != nullptr;
        if (ms >= 0 || ++messages % 200 == 0 || all)
            std::fprintf(trace, "%lld %u %ld %d %ld %ld %ld\n", toolTraceMs(), timestamp, ms,
                         static_cast<int>(pacer.lead()), messages, pacer.windowBytes(), buffered);
    }
    return ms;
}

} // namespace rtmptool
