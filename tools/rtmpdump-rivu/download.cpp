#include "download.h"

#include "earlierpart.h"
#include "filename.h"
#include "keyframecheck.h"
#include "packet.h"
#include "partrecord.h"
#include "progress.h"

#include <librtmp/log.h>
#include <librtmp/rtmp.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace rtmptool {

namespace {

volatile std::sig_atomic_t interrupted = 0;

// The tool's own receive buffer (see ReceiveRing): with the socket's, what
// the server may send ahead without its queue filling.
constexpr std::size_t receiveRingBytes = 8 << 20;

char libraryMessage[256];

// librtmp reports through its log; its texts would reach standard error with
// "ERROR:" in them even for trouble the tool recovers from, so they are kept
// here instead and only quoted when they explain a failure.
void keepLibraryMessage(int level, const char *format, va_list args)
{
    if (level <= RTMP_LOGERROR)
        std::vsnprintf(libraryMessage, sizeof libraryMessage, format, args);
}

AVal aval(const std::string &s)
{
    AVal a;
    a.av_val = const_cast<char *>(s.c_str());
    a.av_len = static_cast<int>(s.size());
    return a;
}

void say(const std::string &text)
{
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

using Clock = std::chrono::steady_clock;

long msUntil(Clock::time_point deadline)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<long>(left) : 0;
}

void sleepMs(long ms)
{
    timespec ts{ms / 1000, (ms % 1000) * 1000000};
    nanosleep(&ts, nullptr); // a signal ends it early, which is wanted
}

void setSocketTimeouts(int fd, long ms)
{
    timeval tv{};
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A TCP connection to host:port, given up at the deadline. librtmp's own
// connect would wait for the system's connect timeout (minutes) on a host
// that does not answer.
int connectWithin(const std::string &host, int port, Clock::time_point deadline, std::string &error)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    const int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (rc != 0) {
        error = "cannot resolve " + host + ": " + gai_strerror(rc);
        return -1;
    }
    int result = -1;
    error = "no address";
    for (addrinfo *ai = found; ai && result < 0; ai = ai->ai_next) {
        const int fd = socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            error = std::strerror(errno);
            continue;
        }
        // A large receive buffer from the start: what the server sends
        // ahead waits in the socket, not in its output queue, which drops
        // messages when full (see Pacer). Left to the system, the buffer
        // stays at a few hundred kB for a client that reads at once.
        const int receiveBuffer = 8 << 20; // the system caps it (rmem_max)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        int err = 0;
        if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
            err = errno;
            if (err == EINPROGRESS) {
                pollfd p{fd, POLLOUT, 0};
                int n;
                while ((n = poll(&p, 1, static_cast<int>(msUntil(deadline)))) < 0 &&
                       errno == EINTR && !interrupted) {
                }
                if (n == 1) {
                    socklen_t len = sizeof err;
                    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
                } else {
                    err = n == 0 ? ETIMEDOUT : errno;
                }
            }
        }
        if (err == 0) {
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            const int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            result = fd;
        } else {
            error = err == ETIMEDOUT ? std::string("no answer in time") : std::strerror(err);
            ::close(fd);
        }
    }
    freeaddrinfo(found);
    return result;
}

bool renameNoReplace(const std::string &from, const std::string &to)
{
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // File systems without RENAME_NOREPLACE: a hard link fails just as
    // surely when the name is taken.
    if (link(from.c_str(), to.c_str()) != 0)
        return false;
    unlink(from.c_str());
    return true;
}

std::string seconds(std::uint32_t ms)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", ms / 1000.0);
    return text;
}

bool isRefusal(const std::string &code)
{
    for (const char *word : {"NotFound", "Failed", "Rejected", "Invalid", "NoSupported"}) {
        if (code.find(word) != std::string::npos)
            return true;
    }
    return false;
}

// "CODE (DESCRIPTION)", or the code alone.
std::string statusText(const StatusInfo &status)
{
    return printable(status.code) + (status.description.empty()
                                         ? std::string()
                                         : " (" + printable(status.description) + ")");
}

} // namespace

std::string printable(const std::string &s)
{
    std::string out;
    for (unsigned char c : s)
        out += (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
    return out;
}

Download::Download(const Options &options, const PageAddress &page, const RtmpAddress &server)
    : options(options), page(page), server(server), playPath(page.kind + "/" + page.id),
      hostText(server.host + ":" + std::to_string(server.port)), pacer(options.bufferMs),
      ring(receiveRingBytes), connectionsLeft(options.connections)
{
    RTMP_LogSetLevel(RTMP_LOGERROR);
    RTMP_LogSetCallback(keepLibraryMessage);
}

Download::~Download() = default;

void Download::interrupt()
{
    interrupted = 1;
    RTMP_ctrlC = 1; // makes librtmp give up a read that a signal cut short
}

int Download::run()
{
    say("Connecting to " + printable(options.rtmpUrl) + ", stream " + playPath + "\n");
    const auto window = std::chrono::seconds(options.timeoutSeconds);
    int resumesUsed = 0;
    int level = 0;         // how far back the next resume asks the server to start
    bool resuming = false; // reconnecting after a break or to fetch again
    auto attemptStart = Clock::now();

    for (;;) {
        if (interrupted)
            return finishIncomplete("interrupted");
        std::uint32_t seekMs = 0;
        if (haveSaved) {
            seekMs = resumeSeekMs(lastSaved.timestamp, info.keyframeMs, level);
            const SavedTag &other = lastSaved.type == VideoTag ? lastAudio : lastVideo;
            TagSignature last, otherLast;
            if (!writer.signatureAt(lastSaved, last) ||
                (other.type != 0 && !writer.signatureAt(other, otherLast)))
                return finishIncomplete("cannot read " + fileName + ".part: " + writer.lastError());
            matcher.expect(last, otherLast);
        } else {
            matcher.reset();
        }
        const Clock::time_point deadline = (resuming ? attemptStart : Clock::now()) + window;
        const Result result = connection(seekMs, deadline);
        const std::string &reason = result.reason;
        if (interrupted && result.outcome != Outcome::Complete)
            return finishIncomplete("interrupted");

        switch (result.outcome) {
        case Outcome::Complete:
            return finishComplete();
        case Outcome::Interrupted:
            return finishIncomplete("interrupted");
        case Outcome::WriteFailed:
        case Outcome::Refused:
            return finishIncomplete(reason);
        case Outcome::Repair:
            level = 0;
            resuming = true;
            attemptStart = Clock::now();
            continue;
        case Outcome::Late:
            // Asked from the very start, the stream still begins after the
            // saved part's end: that part is not what the server sends.
            if (seekMs == 0) {
                const Result cut =
                    cutBack("The resumed stream does not continue the saved part (" + reason + ")");
                if (cut.outcome == Outcome::WriteFailed)
                    return finishIncomplete(cut.reason);
            }
            level = seekMs == 0 ? 0 : level + 1;
            resuming = true;
            attemptStart = Clock::now();
            continue;
        case Outcome::ConnectFailed:
            if (!resuming)
                return fail(reason);
            // The server may be back within the timeout (restarted, say):
            // keep trying until this attempt's time is up.
            if (msUntil(deadline) > 0) {
                sleepMs(std::min(500L, msUntil(deadline)));
                continue;
            }
            break;
        case Outcome::Broken:
        case Outcome::Stalled:
        case Outcome::Continue:
            break;
        }

        if (resumesUsed >= options.autoResume) {
            return finishIncomplete(reason + (options.autoResume > 0
                                                  ? "; no resume attempts left"
                                                  : "; resuming is off (--autoResume 0)"));
        }
        ++resumesUsed;
        resuming = true;
        level = 0;
        attemptStart = Clock::now();
        sayLine("Connection lost at " + savedSeconds() + " sec (" + reason +
                "); resuming, attempt " + std::to_string(resumesUsed) + " of " +
                std::to_string(options.autoResume) + "\n");
    }
}

Download::Result Download::connection(std::uint32_t seekMs, Clock::time_point deadline)
{
    established = false;
    mediaCame = false;
    libraryMessage[0] = '\0';

    RTMP *r = RTMP_Alloc();
    if (!r)
        return {Outcome::ConnectFailed, "out of memory"};
    RTMP_Init(r);
    AVal host = aval(server.host), playpath = aval(playPath), tcUrl = aval(options.rtmpUrl),
         swfUrl = aval(options.swfUrl), pageUrl = aval(options.pageUrl), app = aval(server.app);
    AVal none{nullptr, 0}, none2{nullptr, 0}, none3{nullptr, 0}, none4{nullptr, 0},
        none5{nullptr, 0}, none6{nullptr, 0};
    RTMP_SetupStream(r, RTMP_PROTOCOL_RTMP, &host, static_cast<unsigned>(server.port), &none,
                     &playpath, &tcUrl, &swfUrl, &pageUrl, &app, &none2, &none3, 0, &none4, &none5,
                     &none6, static_cast<int>(seekMs), 0, 0, options.timeoutSeconds);
    RTMP_SetBufferMS(r, static_cast<int>(pacer.startConnection()));

    std::string error;
    const int fd = connectWithin(server.host, server.port, deadline, error);
    if (fd < 0) {
        RTMP_Free(r);
        return {interrupted ? Outcome::Interrupted : Outcome::ConnectFailed,
                "cannot connect to " + hostText + ": " + error};
    }
    // Until playback starts, reads are bounded by what is left of the
    // deadline; then by --timeout, the longest silence a live connection may
    // have.
    setSocketTimeouts(fd, std::max(1000L, msUntil(deadline)));
    r->m_sb.sb_socket = fd;
    socketFd = fd;
    ring.reset();
    r->m_sb.sb_timedout = 0;
    r->m_pausing = 0;
    r->m_fDuration = 0.0;

    Result result;
    if (!RTMP_Connect1(r, nullptr)) {
        result.reason =
            "no RTMP session with " + hostText +
            (r->m_sb.sb_timedout || msUntil(deadline) == 0
                 ? std::string(": no answer within ") + std::to_string(options.timeoutSeconds) +
                       " s"
                 : std::string(libraryMessage[0] ? ": " : "") + printable(libraryMessage));
        result.outcome = interrupted ? Outcome::Interrupted : Outcome::ConnectFailed;
    }

    RTMPPacket packet{};
    while (result.outcome == Outcome::Continue) {
        // At full speed the reads come from data already received and never
        // block, so no signal cuts one short: the flag is looked at here.
        if (interrupted) {
            result = {Outcome::Interrupted, "interrupted"};
            break;
        }
        if (!established && msUntil(deadline) == 0) {
            result = {Outcome::ConnectFailed, "the server did not start the stream within " +
                                                  std::to_string(options.timeoutSeconds) + " s"};
            break;
        }
        if (RTMP_IsConnected(r)) {
            feedLibrary(r);
            // A signal during the ring's short wait would not cut librtmp's
            // read short, which may wait for --timeout.
            if (interrupted) {
                result = {Outcome::Interrupted, "interrupted"};
                break;
            }
            heldBodies.note(r->m_vecChannelsIn, r->m_channelsAllocatedIn);
            const Result next = awaitReadableChunk(r, deadline);
            if (next.outcome != Outcome::Continue) {
                result = next;
                break;
            }
        }
        if (!RTMP_IsConnected(r) || !RTMP_ReadPacket(r, &packet)) {
            if (heldBodies.holds(packet))
                packet.m_body = nullptr; // the library's; see HeldBodies
            else
                RTMPPacket_Free(&packet);
            if (interrupted) {
                result = {Outcome::Interrupted, "interrupted"};
            } else if (RTMP_IsTimedout(r)) {
                result = {established ? Outcome::Stalled : Outcome::ConnectFailed,
                          "no data for " + std::to_string(options.timeoutSeconds) + " s"};
            } else if (established) {
                result = {Outcome::Broken, "the server closed the connection"};
            } else {
                result = {Outcome::ConnectFailed,
                          "the server closed the connection before playing stream " + playPath +
                              " of application " + printable(server.app)};
            }
            break;
        }
        if (!RTMPPacket_IsReady(&packet) || packet.m_nBodySize == 0) {
            RTMPPacket_Free(&packet);
            continue;
        }
        const bool wasEstablished = established;
        result = handlePacket(r, packet);
        if (packet.m_packetType == RTMP_PACKET_TYPE_AUDIO ||
            packet.m_packetType == RTMP_PACKET_TYPE_VIDEO ||
            packet.m_packetType == RTMP_PACKET_TYPE_FLASH_VIDEO)
            paceServer(r, packet.m_nTimeStamp, packet.m_nBodySize);
        RTMPPacket_Free(&packet);
        if (established && !wasEstablished)
            setSocketTimeouts(RTMP_Socket(r), options.timeoutSeconds * 1000L);
    }
    if (result.outcome == Outcome::Complete && matcher.isWaiting()) {
        result = cutBack("The resumed stream ended before reaching the saved part's end at " +
                         seconds(lastSaved.timestamp) + " sec");
    }
    if (result.outcome == Outcome::Complete && check.sizeShowsLoss(writer.bytesWritten())) {
        result = cutBackTo(check.cutBackForSize(writer.bytesWritten()),
                           "Frames went missing on the way (the saved file is " +
                               std::to_string(writer.bytesWritten()) + " bytes, the server's " +
                               std::to_string(info.fileSize) + ")");
    }
    socketFd = -1;
    RTMP_Close(r);
    RTMP_Free(r);
    return result;
}

namespace {

// RIVU_TOOL_TRACE=FILE: one line per change of the buffer length and per
// 200 media messages, "wall ms, time stamp ms, buffer length asked for,
// lead, messages so far, window in bytes, bytes in the ring", for
// measuring how far ahead the server runs; with RIVU_TOOL_TRACE_ALL set as well, one line per media
// message. Not part of the tool's interface.
std::FILE *paceTrace()
{
    static std::FILE *file = [] {
        const char *path = std::getenv("RIVU_TOOL_TRACE");
        return path && *path ? std::fopen(path, "w") : nullptr;
    }();
    return file;
}

} // namespace

// See Pacer for how far ahead the server may run.
void Download::paceServer(RTMP *r, std::uint32_t timestamp, std::uint32_t size)
{
    if (check.freeRun())
        pacer.setLead(Pacer::Lead::Free);
    if (tail) {
        // The next stretch's first frame, once its process has it; until
        // then its index time, with the time stamps' drift from the index
        // and a margin for the other stream's frames around it.
        const std::uint32_t first = tail->report().firstMs.load(std::memory_order_relaxed);
        pacer.stopAt(first ? first + 300
                           : tailStartMs + 2000 +
                                 static_cast<std::uint32_t>(std::max(0L, check.timeDrift())));
    }
    const auto now = Clock::now();
    const long bufferMs =
        pacer.onMessage(timestamp, size, now, static_cast<long>(ring.size()) + r->m_sb.sb_size);
    if (bufferMs >= 0) {
        RTMP_SetBufferMS(r, static_cast<int>(bufferMs));
        RTMP_UpdateBufferMS(r);
    }
    if (std::FILE *trace = paceTrace()) {
        static long messages = 0;
        static const Clock::time_point traceStart = now;
        static const bool all = std::getenv("RIVU_TOOL_TRACE_ALL") != nullptr;
        if (bufferMs >= 0 || ++messages % 200 == 0 || all)
            std::fprintf(trace, "%lld %u %ld %d %ld %ld %zu\n",
                         static_cast<long long>(
                             std::chrono::duration_cast<std::chrono::milliseconds>(now - traceStart)
                                 .count()),
                         timestamp, bufferMs, static_cast<int>(pacer.lead()), messages,
                         pacer.windowBytes(), ring.size());
    }
}

namespace {

// nginx does not disable Nagle's algorithm, so its small messages (audio
// frames) wait for acknowledgements; delayed ones would cost up to 40 ms
// each time the server waits for its window to move. Only before librtmp's
// own read, the one that waits: once a message, it was 83 % of the tool's
// system time on a programme of small messages (158,626 calls for 129,332
// tags), and before each of the ring's reads, which do not wait, it only
// cost time (a third of the system calls; 3 to 7 % of the wall time,
// measured with and without on 6 pairs of each kind).
void acknowledgeAtOnce(int fd)
{
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

} // namespace

// Before each read of librtmp's: see ReceiveRing.
void Download::feedLibrary(RTMP *r)
{
    const int fd = RTMP_Socket(r);
    ring.feed(r->m_sb, static_cast<std::size_t>(std::max(r->m_inChunkSize, 1)),
              [fd](char *into, std::size_t room) {
                  return static_cast<long>(recv(fd, into, room, MSG_DONTWAIT));
              });
    if (r->m_sb.sb_size == 0 && ring.empty())
        acknowledgeAtOnce(fd);
}

// Waits until librtmp's buffer holds the next chunk's whole header and
// checks it (see checkNextChunk): a stream that breaks the chunk rules is
// not handed to librtmp. The header comes through the ring, or, where the
// ring takes nothing, straight into librtmp's buffer as librtmp would read
// it, and only while the ring holds nothing, so the order of the stream
// stays. When the stream ends first, librtmp meets the end itself.
Download::Result Download::awaitReadableChunk(RTMP *r, Clock::time_point deadline)
{
    RTMPSockBuf &sb = r->m_sb;
    for (;;) {
        const ChunkCheck next = checkNextChunk(reinterpret_cast<const std::uint8_t *>(sb.sb_start),
                                               static_cast<std::size_t>(std::max(sb.sb_size, 0)),
                                               r->m_vecChannelsIn, r->m_channelsAllocatedIn);
        if (next.state == ChunkCheck::Readable)
            return {};
        if (next.state == ChunkCheck::Unreadable)
            return {established ? Outcome::Broken : Outcome::ConnectFailed,
                    "the server sent what cannot be read as RTMP (" + next.reason + ")"};
        // The ring tops librtmp's buffer up to a whole chunk while it holds
        // anything; lent, all it held is in librtmp's buffer already.
        if (ring.size() > 0)
            return {};
        const int fd = RTMP_Socket(r);
        const long waitMs =
            established ? options.timeoutSeconds * 1000L : std::max(1000L, msUntil(deadline));
        pollfd p{fd, POLLIN, 0};
        const int n = poll(&p, 1, static_cast<int>(waitMs));
        if (interrupted)
            return {Outcome::Interrupted, "interrupted"};
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            return {established ? Outcome::Stalled : Outcome::ConnectFailed,
                    "no data for " + std::to_string(options.timeoutSeconds) + " s"};
        if (ring.filling()) {
            // As the ring always takes the socket's data: in large pieces.
            feedLibrary(r);
            continue;
        }
        const int size = std::max(sb.sb_size, 0);
        if (size > 0 && sb.sb_start != sb.sb_buf)
            std::memmove(sb.sb_buf, sb.sb_start, static_cast<std::size_t>(size));
        sb.sb_start = sb.sb_buf;
        const ssize_t got =
            recv(fd, sb.sb_buf + size, sizeof sb.sb_buf - 1 - std::size_t(size), MSG_DONTWAIT);
        if (got <= 0 && !(got < 0 && (errno == EAGAIN || errno == EINTR)))
            return {}; // the end, or an error: librtmp's read meets it
        if (got > 0)
            sb.sb_size = size + static_cast<int>(got);
    }
}

// How much of what the server sends ahead the connection holds without the
// server's queue: the system reports twice the room for data in the
// receive buffer (the rest is for its own bookkeeping).
long Download::socketHolds() const
{
    int receiveBuffer = 0;
    socklen_t length = sizeof receiveBuffer;
    if (socketFd < 0 || getsockopt(socketFd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, &length) != 0 ||
        receiveBuffer <= 0)
        return Pacer::mostWindowBytes;
    // Three quarters of the reported size, half again the room for data:
    // the server's own socket buffer holds some more. Measured on the
    // benchmark's programmes (6 downloads each): at half of it no losses
    // but the server waiting on its timer half the time, at the whole of it
    // a loss every other download, at three quarters 1 loss in 18.
    return static_cast<long>(receiveBuffer) * 3 / 4;
}

Download::Result Download::handlePacket(RTMP *r, RTMPPacket &packet)
{
    const auto *body = reinterpret_cast<const std::uint8_t *>(packet.m_body);
    const std::uint32_t size = packet.m_nBodySize;
    switch (packet.m_packetType) {
    case RTMP_PACKET_TYPE_AUDIO:
    case RTMP_PACKET_TYPE_VIDEO:
        return handleMedia(packet.m_packetType, packet.m_nTimeStamp, body, size);
    case RTMP_PACKET_TYPE_FLASH_VIDEO:
        return handleAggregate(body, size, packet.m_nTimeStamp);
    case RTMP_PACKET_TYPE_INFO: {
        const std::string name = messageName(body, size);
        if (name == "onPlayStatus") {
            if (parseStatus(body, size, false).code == "NetStream.Play.Complete")
                return {Outcome::Complete, {}};
            return {};
        }
        // The first metadata is the file's first tag, written with the
        // header.
        if (name == "onMetaData" && !info.valid) {
            info = parseMetaData(body, size);
            metaBody.assign(reinterpret_cast<const char *>(body), size);
            return {};
        }
        // What the server sends before a connection's first frame is its
        // own (|RtmpSampleAccess, the metadata again on every play); a data
        // message after it is a script tag of the programme's file, another
        // onMetaData among them, and is saved where it came.
        if (mediaCame && name != "|RtmpSampleAccess")
            return handleMedia(ScriptTag, packet.m_nTimeStamp, body, size);
        return {};
    }
    case RTMP_PACKET_TYPE_INVOKE:
    case RTMP_PACKET_TYPE_FLEX_MESSAGE: {
        // An AMF3 command message starts with one format byte.
        const std::uint32_t skip = packet.m_packetType == RTMP_PACKET_TYPE_FLEX_MESSAGE ? 1 : 0;
        if (size > skip) {
            const StatusInfo status = parseStatus(body + skip, size - skip, true);
            if (status.name == "onStatus") {
                if (status.code == "NetStream.Play.Start")
                    established = true;
                if (status.code == "NetStream.Play.Stop" ||
                    status.code == "NetStream.Play.Complete")
                    return {Outcome::Complete, {}};
                if (isRefusal(status.code))
                    return {Outcome::Refused,
                            "the server refused stream " + playPath + ": " + statusText(status)};
            } else if (status.name == "_error") {
                return {Outcome::Refused,
                        "the server refused the connection: " + statusText(status)};
            } else if (status.name == "close") {
                return {established ? Outcome::Broken : Outcome::ConnectFailed,
                        "the server closed the connection"};
            }
        }
        RTMP_ClientPacket(r, &packet);
        return {};
    }
    default:
        // Chunk size, acknowledgements, pings: librtmp keeps the session.
        RTMP_ClientPacket(r, &packet);
        return {};
    }
}

Download::Result Download::handleAggregate(const std::uint8_t *data, std::uint32_t size,
                                           std::uint32_t timestamp)
{
    // An aggregate message is a run of FLV tags (header, data, back
    // pointer); their time stamps count from the first one's, which the
    // message's own time stamp replaces.
    std::uint32_t pos = 0;
    bool first = true;
    std::uint32_t base = 0;
    while (pos + 11 <= size) {
        const std::uint8_t type = data[pos];
        const std::uint32_t len = (std::uint32_t(data[pos + 1]) << 16) |
                                  (std::uint32_t(data[pos + 2]) << 8) | data[pos + 3];
        const std::uint32_t ts = (std::uint32_t(data[pos + 7]) << 24) |
                                 (std::uint32_t(data[pos + 4]) << 16) |
                                 (std::uint32_t(data[pos + 5]) << 8) | data[pos + 6];
        if (pos + 11 + len > size)
            break;
        if (first) {
            base = ts;
            first = false;
        }
        if (type == AudioTag || type == VideoTag) {
            Result result = handleMedia(type, timestamp + (ts - base), data + pos + 11, len);
            if (result.outcome != Outcome::Continue)
                return result;
        }
        pos += 11 + len + 4;
    }
    return {};
}

// Back to what is known good (see KeyframeCheck::cutBack) and fetched
// again from there.
Download::Result Download::cutBack(const std::string &message)
{
    return cutBackTo(check.cutBack(writer.bytesWritten()), message);
}

Download::Result Download::cutBackTo(const KeyframeCheck::Point &point, const std::string &message)
{
    // A later stretch is not fetched again by its own process: the one
    // before it finds it not joined and fetches on itself.
    if (report)
        return {Outcome::Refused, message};
    // The file is cut back, the later stretches with it.
    stopTail();
    pacer.lossFound();
    if (!writer.truncate(point.offset))
        return {Outcome::WriteFailed,
                "cannot cut back " + fileName + ".part: " + writer.lastError()};
    haveSaved = point.haveSaved;
    lastSaved = point.last;
    lastAudio = lastVideo = SavedTag{};
    lastMs = point.lastMs;
    sayLine(message + "; fetching again from " + savedSeconds() + " sec\n");
    return {Outcome::Repair, {}};
}

Download::Result Download::handleMedia(std::uint8_t type, std::uint32_t timestamp,
                                       const std::uint8_t *data, std::uint32_t size)
{
    if (size == 0)
        return {};
    established = true;
    mediaCame = true;
    // Only a resumed stream is compared with the saved part (see SavedTag).
    const ResumeMatcher::Decision decision =
        matcher.isWaiting() ? matcher.next(signatureOf(type, timestamp, data, size))
                            : ResumeMatcher::Write;
    switch (decision) {
    case ResumeMatcher::Drop:
        if (!matcher.isWaiting()) {
            sayLine("Resumed after " + seconds(lastSaved.timestamp) + " sec\n");
        }
        return {};
    case ResumeMatcher::Late:
        return {Outcome::Late, "it starts at " + seconds(timestamp) +
                                   " sec, after the saved part's end at " +
                                   seconds(lastSaved.timestamp) + " sec"};
    case ResumeMatcher::Shifted:
        return {Outcome::Late, "it reaches the saved part's last frame at " +
                                   seconds(lastSaved.timestamp) +
                                   " sec without the other stream's last saved frame"};
    case ResumeMatcher::Absent:
        return cutBack("The resumed stream does not hold the saved part's last frame at " +
                       seconds(lastSaved.timestamp) + " sec");
    case ResumeMatcher::Write:
        break;
    }
    if (!writer.isOpen()) {
        Result opened = openFile();
        if (opened.outcome != Outcome::Continue)
            return opened;
    }
    if (awaitingFirstKeyframe &&
        (type != VideoTag || !KeyframeCheck::isKeyframePicture(data, size))) {
        // What comes before the keyframe this stretch starts at belongs to
        // the stretch before it.
        if (timestamp > stretchStartMs + 10000)
            return {Outcome::Refused, "no keyframe came by " + seconds(timestamp) + " sec"};
        return {};
    }
    if (tail) {
        const std::uint64_t at = writer.bytesWritten();
        if (at == tailStart) {
            Result joined = joinTail(type, timestamp, data, size);
            if (joined.outcome != Outcome::Continue)
                return joined;
        } else if (at + 15 + size > tailStart) {
            return cutBack("Frames went missing on the way (the frame at " + seconds(timestamp) +
                           " sec runs into the stretch that another connection fetches)");
        }
    }
    if (type == VideoTag) {
        const std::uint64_t at = writer.bytesWritten();
        const KeyframeCheck::Verdict verdict =
            check.videoFrame(data, size, timestamp, {at, haveSaved, lastSaved, lastMs});
        if (awaitingFirstKeyframe) {
            if (verdict != KeyframeCheck::Verdict::InPlace)
                return {Outcome::Refused, "its first keyframe, at " + seconds(timestamp) +
                                              " sec, is not the index's at byte " +
                                              std::to_string(at)};
            awaitingFirstKeyframe = false;
            stretchFirstMs = timestamp;
            report->firstMs.store(timestamp, std::memory_order_relaxed);
        }
        switch (verdict) {
        case KeyframeCheck::Verdict::Unknown:
            break;
        case KeyframeCheck::Verdict::InPlace:
            // What came while the server was let run checked out: the
            // window may grow (see Pacer).
            if (pacer.lead() == Pacer::Lead::Checked) {
                pacer.setRoom(socketHolds(),
                              ring.filling() ? static_cast<long>(ring.capacity()) : 0);
                pacer.stretchChecked();
            }
            pacer.setLead(check.checkedOut() ? Pacer::Lead::Checked : Pacer::Lead::Paced);
            maybeStartTail();
            break;
        case KeyframeCheck::Verdict::Displaced:
            pacer.setLead(Pacer::Lead::Paced);
            break;
        case KeyframeCheck::Verdict::Repair:
            return cutBack("Frames went missing on the way (the keyframe at " + seconds(timestamp) +
                           " sec is out of place)");
        }
    }
    const SavedTag saved{writer.bytesWritten(), type, timestamp};
    if (!writer.writeTag(type, timestamp, data, size)) {
        // The writer cut the file back to its last whole tag.
        haveSaved = writer.bytesWritten() > mediaStart;
        lastMs = writer.lastTimestamp();
        return {Outcome::WriteFailed, "cannot write " + fileName + ".part: " + writer.lastError()};
    }
    check.written(pacer.lead() != Pacer::Lead::Paced);
    haveSaved = true;
    lastSaved = saved;
    if (type != ScriptTag) {
        (type == VideoTag ? lastVideo : lastAudio) = saved;
        seenStreams |= type == VideoTag ? FlvHasVideo : FlvHasAudio;
    }
    lastMs = std::max(lastMs, timestamp);
    progress(false);
    return {};
}

// The first free name of the programme's, or the part of one that an
// earlier run left (see EarlierPart): continuing it saves what that run
// fetched.
Download::Result Download::openFile()
{
    for (int n = 1; n <= 1000; ++n) {
        const std::string name = savedFileName(info.title, page.id, n);
        const std::string part = name + ".part";
        struct stat st;
        if (lstat(name.c_str(), &st) == 0)
            continue;
        const ClaimedPart claim = claimPart(part);
        switch (claim.state) {
        case ClaimedPart::State::Failed:
            return {Outcome::WriteFailed, "cannot create " + part + ": " + claim.reason};
        case ClaimedPart::State::Taken:
            sayLine("Not saving into " + part + ": " + claim.reason + "\n");
            continue;
        case ClaimedPart::State::Earlier: {
            // A part without a record (an older version's, or a copy) is
            // checked against the stream alone, which cannot see a change
            // inside a frame: said, not claimed away.
            const RecordCheck record = checkPartRecord(claim.fd);
            const std::uint64_t checkedEnd =
                record.state == RecordCheck::Checked ? record.goodEnd : UINT64_MAX;
            EarlierPart earlier = checkEarlierPart(claim.fd, metaBody, info, checkedEnd);
            if (earlier.usable && record.damagedAt != UINT64_MAX)
                sayLine("The part " + part +
                        " of an earlier run is not what was saved into it "
                        "from byte " +
                        std::to_string(record.damagedAt) + " on: it is cut back to byte " +
                        std::to_string(earlier.end.offset) + "\n");
            if (!earlier.usable) {
                ::close(claim.fd);
                sayLine("Not continuing " + part + " of an earlier run: " + earlier.reason +
                        "; it is left as it is\n");
                continue;
            }
            const Result continued = continuePart(name, claim.fd, earlier);
            if (record.state == RecordCheck::NoRecord)
                sayLine("It holds no record of what was saved into it (an older version of the "
                        "tool saved it, or it was copied): only its metadata and keyframes are "
                        "checked, which do not show a change inside a frame\n");
            return continued;
        }
        case ClaimedPart::State::Created:
            break;
        }
        fileName = name;
        say("Saving to " + name + "\n");
        std::uint8_t flags = FlvHasVideo | FlvHasAudio;
        if (info.hasVideo || info.hasAudio)
            flags = (info.hasVideo ? FlvHasVideo : 0) | (info.hasAudio ? FlvHasAudio : 0);
        if (!writer.start(claim.fd, flags) ||
            (!metaBody.empty() &&
             !writer.writeTag(ScriptTag, 0, reinterpret_cast<const std::uint8_t *>(metaBody.data()),
                              static_cast<std::uint32_t>(metaBody.size())))) {
            return {Outcome::WriteFailed, "cannot write " + part + ": " + writer.lastError()};
        }
        // The media starts here in the server's file too.
        mediaStart = writer.bytesWritten();
        check.start(mediaStart, info.keyframeMs, info.keyframePositions, info.fileSize);
        return {};
    }
    return {Outcome::WriteFailed,
            "no free file name for " + savedFileName(info.title, page.id) + " (1000 taken)"};
}

// Goes on from the earlier part's end over a new connection, as after a
// break: the server is asked from where the part ends, and the resumed
// stream is joined to it (ResumeMatcher), so the file is exact as after any
// resume.
Download::Result Download::continuePart(const std::string &name, int fd, EarlierPart &earlier)
{
    fileName = name;
    const std::string part = name + ".part";
    say("Saving to " + name + "\n");
    if (!writer.continueAt(fd, earlier.end.offset))
        return {Outcome::WriteFailed, "cannot cut back " + part + ": " + writer.lastError()};
    mediaStart = earlier.mediaStart;
    check = std::move(earlier.check);
    haveSaved = earlier.end.haveSaved;
    lastSaved = earlier.end.last;
    lastMs = earlier.end.lastMs;
    seenStreams = earlier.streams;
    char kb[32];
    std::snprintf(kb, sizeof kb, "%.3f", static_cast<double>(writer.bytesWritten()) / 1024.0);
    sayLine("Continuing the part of an earlier run at " + savedSeconds() + " sec (" + kb + " kB" +
            (earlier.cutBytes ? ", " + std::to_string(earlier.cutBytes) +
                                    " bytes after its last whole tag cut off"
                              : std::string()) +
            ")\n");
    progress(true);
    // Nothing of the media there: this connection goes on from the start.
    if (!haveSaved)
        return {};
    return {Outcome::Repair, {}};
}

// A progress record ends in a carriage return, not a line break: any other
// message first ends its line.
void Download::sayLine(const std::string &text)
{
    say((progressShown ? "\n" : "") + text);
    progressShown = false;
}

void Download::progress(bool force, bool complete)
{
    // A later stretch's process reports to the one before it at the same
    // pace as the records.
    const std::int64_t now = progressClockMs();
    if (!force && (progressShown || report) && now - lastProgressMs < 250)
        return;
    lastProgressMs = now;
    // A later stretch that failed need not hold this connection back until
    // it gets there.
    if (tail && tail->ended() && tail->exitCode() != 0 && writer.bytesWritten() < tailStart)
        static_cast<void>(dropTail(tail->failure()));
    // What the later stretches have saved counts as saved: the records tell
    // how much of the programme is there.
    std::uint64_t bytes = writer.bytesWritten() - stretchStart;
    std::uint32_t ms = haveSaved ? lastMs - std::min(lastMs, stretchFirstMs) : 0;
    if (tail) {
        bytes += tail->report().bytes.load(std::memory_order_relaxed);
        ms += tail->report().ms.load(std::memory_order_relaxed);
    }
    if (report) {
        report->bytes.store(bytes, std::memory_order_relaxed);
        report->ms.store(ms, std::memory_order_relaxed);
        return;
    }
    progressShown = true;
    say(progressRecord(bytes, ms, info.durationSeconds, complete));
}

std::string Download::savedSeconds() const
{
    return seconds(lastMs);
}

int Download::finishComplete()
{
    if (tail) {
        // The stream ended before the next stretch: that one is not joined.
        stopTail();
        writer.truncate(writer.bytesWritten());
    }
    if (!haveSaved)
        return finishIncomplete("the server sent no audio or video for stream " + playPath);
    if (info.durationSeconds > 0) {
        // The end notice alone does not prove that everything came: a stream
        // that stops well short of its stated duration is not complete.
        const double tolerance = std::max(2.0, info.durationSeconds * 0.05);
        if (lastMs / 1000.0 + tolerance < info.durationSeconds) {
            char text[64];
            std::snprintf(text, sizeof text, "%.2f", info.durationSeconds);
            return finishIncomplete("the server ended the stream at " + savedSeconds() +
                                    " sec of " + text + " sec");
        }
    }
    if (!writer.finish(seenStreams))
        return finishIncomplete("cannot write " + fileName + ".part: " + writer.lastError());
    // Renamed before the file is closed, so its lock is held until then: no
    // other run can take the finished file for a part to continue.
    const std::string part = fileName + ".part";
    const bool renamed = renameNoReplace(part, fileName);
    const int renameError = errno;
    writer.close();
    if (!renamed) {
        errno = renameError;
        return fail("cannot rename " + part + " to " + fileName + ": " + std::strerror(errno) +
                    "; the complete programme is in " + part);
    }
    progress(true, true);
    say("\nDownload complete\n");
    return ExitComplete;
}

void Download::removePartFile()
{
    // Removed while still locked, like the rename on completion.
    if (!fileName.empty())
        unlink((fileName + ".part").c_str());
    writer.close();
}

int Download::finishIncomplete(const std::string &reason)
{
    // The later stretches are not joined: only this connection's prefix of
    // the programme is kept.
    const bool hadTail = tail != nullptr;
    stopTail();
    // What came at full speed since the last keyframe that checked out may
    // lack frames the server dropped: only what checked out is kept.
    if (writer.isOpen()) {
        if (const auto keep = check.keepPoint(writer.bytesWritten());
            keep && writer.truncate(keep->offset)) {
            haveSaved = keep->haveSaved;
            lastSaved = keep->last;
            lastMs = keep->lastMs;
        } else if (hadTail) {
            writer.truncate(writer.bytesWritten());
        }
    }
    if (!haveSaved) {
        removePartFile();
        return fail(reason);
    }
    writer.close();
    sayLine("ERROR: Download incomplete: " + reason + "; the part saved so far (" + savedSeconds() +
            " sec) is kept as " + fileName + ".part\n");
    return ExitIncomplete;
}

int Download::fail(const std::string &reason)
{
    sayLine("ERROR: " + reason + "\n");
    return ExitFailed;
}

// Later stretches are fetched by processes of their own (see TailProcess),
// each over its own connection; this one keeps a share of what is left.
void Download::maybeStartTail()
{
    // Below this the start of another connection costs more than it saves.
    constexpr std::uint64_t leastRest = 32 << 20;
    constexpr std::uint64_t leastStretch = 8 << 20;
    if (tailTried || connectionsLeft < 2 || !check.checkedOut() || info.fileSize == 0 ||
        info.keyframePositions.size() != info.keyframeMs.size())
        return;
    const std::uint64_t at = writer.bytesWritten();
    if (info.fileSize < at + leastRest)
        return;
    tailTried = true;
    // Halves for two, thirds for three: the later process splits its share
    // again in the same way.
    const std::uint64_t aim = at + (info.fileSize - at) / std::uint64_t(connectionsLeft);
    const auto &positions = info.keyframePositions;
    const auto found = std::lower_bound(positions.begin(), positions.end(), aim);
    if (found == positions.end() || found == positions.begin() || *found < at + leastStretch ||
        *found + leastStretch > info.fileSize)
        return;
    const std::size_t entry = std::size_t(found - positions.begin());
    std::string why;
    if (!roomForRest(why)) {
        sayLine("One connection only (" + why + ")\n");
        return;
    }
    // The file's start is on disk before anyone writes further on: a part
    // left by a crash must still begin as an FLV file.
    if (!writer.flush())
        return;
    auto process = std::make_unique<TailProcess>();
    if (!process->prepare()) {
        sayLine(std::string("One connection only (no shared memory: ") + std::strerror(errno) +
                ")\n");
        return;
    }
    const pid_t parent = getpid();
    const pid_t pid = process->start();
    if (pid < 0) {
        sayLine(std::string("One connection only (no process: ") + std::strerror(errno) + ")\n");
        return;
    }
    tail = std::move(process);
    if (pid == 0)
        runTail(parent, entry);
    tailStart = positions[entry];
    tailStartMs = info.keyframeMs[entry];
    if (stretchStart > 0)
        writer.endMarksBefore(tailStart);
    sayLine("Fetching from " + seconds(tailStartMs) + " sec on over another connection\n");
}

// The new process: plays the stream from the index keyframe `entry` on and
// writes it into the part from that keyframe's position; exit code 0 when
// its stretch, and any after it, reached the programme's end whole.
void Download::runTail(pid_t parent, std::size_t entry)
{
    report = &tail->report();
    // Its copy of the starter's state is not its own to end.
    static_cast<void>(tail.release());
    const auto giveUp = [this](const std::string &why) {
        std::snprintf(report->reason, sizeof report->reason, "%s", why.c_str());
        stopTail();
        _exit(ExitFailed);
    };
    if (!TailProcess::detachFromParent(parent))
        giveUp("it could not follow the process that started it");
    // The starter's connection stays the starter's.
    if (socketFd >= 0)
        ::close(socketFd);
    socketFd = -1;
    stretchStart = info.keyframePositions[entry];
    stretchStartMs = info.keyframeMs[entry];
    writer.startAt(stretchStart, UINT64_MAX);
    check.expectEntry(entry);
    pacer = Pacer(options.bufferMs);
    matcher.reset();
    haveSaved = false;
    lastSaved = lastAudio = lastVideo = SavedTag{};
    lastMs = 0;
    seenStreams = 0;
    tailTried = false;
    --connectionsLeft;
    awaitingFirstKeyframe = true;
    // Half-way between two entries (see resumeSeekMs): the server starts at
    // this one.
    const std::uint32_t before = info.keyframeMs[entry - 1];
    const std::uint32_t seekMs = before + (stretchStartMs - before) / 2;
    const Result result =
        connection(seekMs, Clock::now() + std::chrono::seconds(options.timeoutSeconds));
    if (result.outcome != Outcome::Complete)
        giveUp(result.reason.empty() ? "its connection ended early" : result.reason);
    if (!writer.flush())
        giveUp("cannot write " + fileName + ".part: " + writer.lastError());
    if (writer.bytesWritten() != info.fileSize)
        giveUp("it saved up to byte " + std::to_string(writer.bytesWritten()) + " of " +
               std::to_string(info.fileSize));
    report->lastMs = lastMs;
    report->last = lastSaved;
    report->lastAudio = lastAudio;
    report->lastVideo = lastVideo;
    report->streams = seenStreams;
    _exit(ExitComplete);
}

// This connection has reached the next stretch's first keyframe: that
// stretch is taken over when its process fetched it to the end and the
// frame standing there is the one that has just come.
Download::Result Download::joinTail(std::uint8_t type, std::uint32_t timestamp,
                                    const std::uint8_t *data, std::uint32_t size)
{
    // A stretch that stops growing is waited for no longer than a few
    // seconds: this connection is ready to fetch it instead.
    const long patienceMs = std::min(5000L, options.timeoutSeconds * 1000L);
    std::uint64_t seen = tail->report().bytes.load(std::memory_order_relaxed);
    auto grew = Clock::now();
    while (!tail->waitFor(50)) {
        if (interrupted)
            return {Outcome::Interrupted, "interrupted"};
        const std::uint64_t now = tail->report().bytes.load(std::memory_order_relaxed);
        if (now != seen) {
            seen = now;
            grew = Clock::now();
        } else if (Clock::now() - grew > std::chrono::milliseconds(patienceMs)) {
            return dropTail("it saved nothing for " + std::to_string(patienceMs / 1000) + " s");
        }
        progress(false);
    }
    TailReport &done = tail->report();
    const std::string why =
        tail->exitCode() != 0 ? tail->failure() : differsAt(tailStart, type, timestamp, data, size);
    if (why.empty()) {
        if (!writer.takeOver(info.fileSize, done.lastMs))
            return {Outcome::WriteFailed,
                    "cannot write " + fileName + ".part: " + writer.lastError()};
        haveSaved = true;
        lastSaved = done.last;
        lastAudio = done.lastAudio;
        lastVideo = done.lastVideo;
        lastMs = std::max(lastMs, done.lastMs);
        seenStreams |= done.streams;
        tail.reset();
        return {Outcome::Complete, {}};
    }
    return dropTail(why);
}

// The next stretch will not be joined: its tags are cut off, and this
// connection fetches on by itself.
Download::Result Download::dropTail(const std::string &why)
{
    sayLine("Another connection did not fetch the rest (" + printable(why) +
            "); going on without it\n");
    stopTail();
    writer.endMarksBefore(stretchStart > 0 ? UINT64_MAX : 0);
    if (!writer.truncate(writer.bytesWritten()))
        return {Outcome::WriteFailed,
                "cannot cut back " + fileName + ".part: " + writer.lastError()};
    return {};
}

void Download::stopTail()
{
    if (tail) {
        tail->stop();
        tail.reset();
    }
    // This connection's server is no longer held at the next stretch.
    pacer.clearStop();
}

// Empty when the tag at `offset` of the part is this one, byte for byte;
// otherwise how it is not.
std::string Download::differsAt(std::uint64_t offset, std::uint8_t type, std::uint32_t timestamp,
                                const std::uint8_t *data, std::uint32_t size)
{
    std::uint8_t header[11];
    flvTagHeader(header, type, size, timestamp);
    std::vector<std::uint8_t> saved(sizeof header + size);
    if (!writer.readFile(offset, saved.data(), saved.size()))
        return "its first frame cannot be read back: " + writer.lastError();
    if (std::memcmp(saved.data(), header, sizeof header) != 0 ||
        std::memcmp(saved.data() + sizeof header, data, size) != 0)
        return "its first frame is not the one that came here at " + seconds(timestamp) + " sec";
    return {};
}

// The later stretches are written far into the file at once: without room
// for the whole programme the disk would fill in the middle.
bool Download::roomForRest(std::string &why) const
{
    struct statvfs disk;
    const std::uint64_t rest = info.fileSize - writer.bytesWritten();
    if (statvfs(".", &disk) == 0 &&
        std::uint64_t(disk.f_bavail) * disk.f_frsize < rest + (rest >> 4)) {
        why = "too little room on the disk for the rest";
        return false;
    }
    rlimit limit;
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        limit.rlim_cur < info.fileSize + 4) {
        why = "the file size limit is below the programme's size";
        return false;
    }
    return true;
}

} // namespace rtmptool
