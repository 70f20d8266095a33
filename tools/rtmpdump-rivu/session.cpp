#include "session.h"

#include "metadata.h"

#include <librtmp/amf.h>
#include <librtmp/log.h>
#include <librtmp/rtmp.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/tcp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace rtmptool {

namespace {

volatile std::sig_atomic_t signalled = 0;

// The tool's own receive buffer (see ReceiveRing): with the socket's, what
// the server may send ahead without its queue filling.
constexpr std::size_t receiveRingBytes = 8 << 20;

// librtmp reports through its log; its texts would reach standard error with
// "ERROR:" in them even for trouble the tool recovers from, so they are kept
// here instead and only quoted when they explain a failure. Each stretch's
// thread has its own.
thread_local char libraryMessage[256];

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

using Clock = std::chrono::steady_clock;

long msUntil(Clock::time_point deadline)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<long>(left) : 0;
}

void setSocketTimeouts(int fd, long ms)
{
    timeval tv{};
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Waits for a non-blocking connect by the deadline: 0 or the error.
int awaitConnect(int fd, Clock::time_point deadline, const SessionStop &stop)
{
    pollfd p{fd, POLLOUT, 0};
    int n;
    while ((n = poll(&p, 1, static_cast<int>(msUntil(deadline)))) < 0 && errno == EINTR &&
           !stop.requested() && !signalled) {
    }
    if (n != 1)
        return n == 0 ? ETIMEDOUT : errno;
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    return err;
}

// A TCP connection to host:port, given up at the deadline. librtmp's own
// connect would wait for the system's connect timeout (minutes) on a host
// that does not answer. The socket is handed to `stop` at once, so that a
// stop cuts the wait short.
int connectWithin(const std::string &host, int port, Clock::time_point deadline, SessionStop &stop,
                  std::string &error)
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
    for (addrinfo *ai = found; ai && result < 0 && !stop.requested(); ai = ai->ai_next) {
        const int fd = socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            error = std::strerror(errno);
            continue;
        }
        stop.attach(fd);
        // A large receive buffer from the start: what the server sends
        // ahead waits in the socket, not in its output queue, which drops
        // messages when full (see Pacer). Left to the system, the buffer
        // stays at a few hundred kB for a client that reads at once.
        const int receiveBuffer = 8 << 20; // the system caps it (rmem_max)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        int err = 0;
        if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
            err = errno;
            if (err == EINPROGRESS)
                err = awaitConnect(fd, deadline, stop);
        }
        if (err == 0 && !stop.requested()) {
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            const int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            result = fd;
        } else {
            error = err == ETIMEDOUT ? std::string("no answer in time") : std::strerror(err);
            stop.detach();
            ::close(fd);
        }
    }
    freeaddrinfo(found);
    return result;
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

bool isMediaPacket(const RTMPPacket &packet)
{
    return packet.m_packetType == RTMP_PACKET_TYPE_AUDIO ||
           packet.m_packetType == RTMP_PACKET_TYPE_VIDEO ||
           packet.m_packetType == RTMP_PACKET_TYPE_FLASH_VIDEO;
}

// nginx does not disable Nagle's algorithm, so its small messages (audio
// frames) wait for acknowledgements; delayed ones would cost up to 40 ms
// each time the server waits for its window to move. Only before librtmp's
// own read, the one that waits: once a message, it was most of the tool's
// system time on a programme of small messages, and before each of the
// ring's reads, which do not wait, it only cost time (bench/history.md).
void acknowledgeAtOnce(int fd)
{
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

// Whether any byte of the server's came over the connection, though librtmp
// may have closed its socket (`fd` is another descriptor of it).
bool serverAnswered(int fd)
{
    tcp_info info{};
    socklen_t length = sizeof info;
    return getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
           length >= offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received &&
           info.tcpi_bytes_received > 0;
}

// librtmp's own encoders of the protocol's big-endian integers, on bytes.
void put16(std::uint8_t *at, std::uint32_t value)
{
    auto *out = reinterpret_cast<char *>(at);
    AMF_EncodeInt16(out, out + 2, static_cast<short>(value));
}

void put24(std::uint8_t *at, std::uint32_t value)
{
    auto *out = reinterpret_cast<char *>(at);
    AMF_EncodeInt24(out, out + 3, static_cast<int>(value));
}

void put32(std::uint8_t *at, std::uint32_t value)
{
    auto *out = reinterpret_cast<char *>(at);
    AMF_EncodeInt32(out, out + 4, static_cast<int>(value));
}

// The protocol's user control events (message type 4) the tool looks at.
enum UserControl : std::uint16_t
{
    StreamEof = 1,
    SetBufferLength = 3,
    PingRequest = 6,
    PingResponse = 7,
};

constexpr std::uint8_t acknowledgementType = 3;

} // namespace

std::string printable(const std::string &s)
{
    std::string out;
    for (unsigned char c : s)
        out += (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
    return out;
}

std::string seconds(std::uint32_t ms)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", ms / 1000.0);
    return text;
}

std::int64_t steadyNowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void SessionStop::request()
{
    stop = true;
    const std::lock_guard<std::mutex> hold(lock);
    if (socket >= 0)
        shutdown(socket, SHUT_RDWR);
}

bool SessionStop::requested() const
{
    return stop.load(std::memory_order_relaxed);
}

void SessionStop::attach(int fd)
{
    const std::lock_guard<std::mutex> hold(lock);
    socket = fd;
    ++connections;
    attachedMs = steadyNowMs();
    cutWhy.clear();
    if (stop)
        shutdown(fd, SHUT_RDWR);
}

SessionStop::Opened SessionStop::opened()
{
    const std::lock_guard<std::mutex> hold(lock);
    if (socket < 0)
        return {};
    return {connections, attachedMs};
}

void SessionStop::cut(std::uint64_t connection, const std::string &why)
{
    const std::lock_guard<std::mutex> hold(lock);
    if (socket < 0 || connection != connections || !cutWhy.empty())
        return;
    // Data waiting on it means that the stretch, not the server, fell
    // behind (its thread starved of the processor, or held by the disk).
    int waiting = 0;
    if (ioctl(socket, FIONREAD, &waiting) == 0 && waiting > 0)
        return;
    cutWhy = why;
    shutdown(socket, SHUT_RDWR);
}

std::string SessionStop::takeCut()
{
    const std::lock_guard<std::mutex> hold(lock);
    return std::exchange(cutWhy, {});
}

void SessionStop::detach()
{
    const std::lock_guard<std::mutex> hold(lock);
    socket = -1;
}

RtmpSession::RtmpSession(const Options &options, const RtmpAddress &server, std::string path,
                         SessionStop &stop)
    : options(options), server(server), playPath(std::move(path)),
      hostText(server.host + ":" + std::to_string(server.port)), stop(stop), ring(receiveRingBytes)
{}

RtmpSession::~RtmpSession() = default;

void RtmpSession::setUpLibrary()
{
    RTMP_LogSetLevel(RTMP_LOGERROR);
    RTMP_LogSetCallback(keepLibraryMessage);
    // librtmp sets up its globals in the first RTMP_Init; later ones in
    // other threads then find them there.
    RTMP *r = RTMP_Alloc();
    if (r) {
        RTMP_Init(r);
        RTMP_Free(r);
    }
}

void RtmpSession::interruptAll()
{
    signalled = 1;
    RTMP_ctrlC = 1; // makes librtmp give up a read that a signal cut short
}

bool RtmpSession::interrupted()
{
    return signalled != 0;
}

bool RtmpSession::stopping() const
{
    return signalled || stop.requested();
}

Result RtmpSession::play(std::uint32_t seekMs, Clock::time_point deadline, long startBufferMs,
                         SessionListener &listener)
{
    established = false;
    gotMedia = false;
    serverDone = false;
    sentBufferMs = startBufferMs;
    wantedBufferMs = -1;
    heed.start(startBufferMs);
    acknowledgedBytes = 0;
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
    RTMP_SetBufferMS(r, static_cast<int>(startBufferMs));

    Result result = connect(r, seekMs, deadline);
    if (result.outcome == Outcome::Continue)
        result = readAll(r, deadline, listener);
    if (socketFd >= 0) {
        stop.detach();
        socketFd = -1;
        // librtmp would say goodbye (deleteStream) to a server that is gone.
        if (serverDone)
            r->m_stream_id = 0;
        RTMP_Close(r);
    }
    RTMP_Free(r);
    return result;
}

Result RtmpSession::connect(RTMP *r, std::uint32_t, Clock::time_point deadline)
{
    std::string error;
    const int fd = connectWithin(server.host, server.port, deadline, stop, error);
    if (fd < 0)
        return {stopping() ? Outcome::Interrupted : Outcome::ConnectFailed,
                "cannot connect to " + hostText + ": " + error};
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
    // librtmp closes its socket when the handshake fails; this one tells
    // afterwards whether the server answered at all.
    const int watch = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    const bool connected = RTMP_Connect1(r, nullptr);
    const bool answered = connected || (watch >= 0 && serverAnswered(watch));
    if (watch >= 0)
        ::close(watch);
    if (connected)
        return {};
    if (stopping())
        return {Outcome::Interrupted, "interrupted"};
    // A server that took the connection and then broke it or fell silent
    // in the handshake is resumed like one that broke later; one that never
    // answered is as good as none.
    const bool silent = r->m_sb.sb_timedout || msUntil(deadline) == 0;
    return {answered ? (silent ? Outcome::Stalled : Outcome::Broken) : Outcome::ConnectFailed,
            "no RTMP session with " + hostText +
                (r->m_sb.sb_timedout || msUntil(deadline) == 0
                     ? ": no answer within " + std::to_string(options.timeoutSeconds) + " s"
                     : std::string(libraryMessage[0] ? ": " : "") + printable(libraryMessage))};
}

Result RtmpSession::readAll(RTMP *r, Clock::time_point deadline, SessionListener &listener)
{
    RTMPPacket packet{};
    for (;;) {
        // At full speed the reads come from data already received and never
        // block, so no signal cuts one short: the flags are looked at here.
        if (stopping())
            return {Outcome::Interrupted, "interrupted"};
        if (!established && msUntil(deadline) == 0)
            return {Outcome::Stalled, "the server did not start the stream within " +
                                          std::to_string(options.timeoutSeconds) + " s"};
        if (RTMP_IsConnected(r)) {
            feedLibrary(r);
            // A stop during the ring's short wait would not cut librtmp's
            // read short, which may wait for --timeout.
            if (stopping())
                return {Outcome::Interrupted, "interrupted"};
            heldBodies.note(r->m_vecChannelsIn, r->m_channelsAllocatedIn);
            const Result next = awaitReadableChunk(r, deadline);
            if (next.outcome != Outcome::Continue)
                return next;
        }
        // Acknowledgements are the tool's own (see sendProtocolMessage).
        r->m_bSendCounter = 0;
        acknowledge(r);
        if (!RTMP_IsConnected(r) || !RTMP_ReadPacket(r, &packet))
            return readFailed(r, packet);
        if (!RTMPPacket_IsReady(&packet) || packet.m_nBodySize == 0) {
            RTMPPacket_Free(&packet);
            continue;
        }
        const bool wasEstablished = established;
        const Result result = handlePacket(r, packet, listener);
        if (isMediaPacket(packet)) {
            const long bufferMs =
                listener.bufferMs(packet.m_nTimeStamp, packet.m_nBodySize,
                                  static_cast<long>(ring.size()) + r->m_sb.sb_size);
            if (bufferMs >= 0)
                wantedBufferMs = bufferMs;
            const HeedCheck::Heeds heeds = heed.heeds() == HeedCheck::Heeds::Unknown
                                               ? heed.onMessage(packet.m_nTimeStamp, Clock::now())
                                               : heed.heeds();
            if (heeds == HeedCheck::Heeds::Yes && wantedBufferMs >= 0) {
                setBufferLength(r, wantedBufferMs);
                wantedBufferMs = -1;
            }
        }
        RTMPPacket_Free(&packet);
        if (result.outcome != Outcome::Continue)
            return result;
        if (established && !wasEstablished)
            setSocketTimeouts(RTMP_Socket(r), options.timeoutSeconds * 1000L);
    }
}

Result RtmpSession::readFailed(RTMP *r, RTMPPacket &packet)
{
    if (heldBodies.holds(packet))
        packet.m_body = nullptr; // the library's; see HeldBodies
    else
        RTMPPacket_Free(&packet);
    if (stopping())
        return {Outcome::Interrupted, "interrupted"};
    if (RTMP_IsTimedout(r))
        return {Outcome::Stalled, "no data for " + std::to_string(options.timeoutSeconds) + " s"};
    if (established)
        return {Outcome::Broken, "the server closed the connection"};
    return {Outcome::Broken, "the server closed the connection before playing stream " + playPath +
                                 " of application " + printable(server.app)};
}

// Whether the server may still read what the tool sends. A server that has
// half-closed reads nothing more, and one that closes with unread data in
// its receive queue resets the connection instead of closing it, dropping
// whatever it had not sent yet.
bool RtmpSession::serverStillReads()
{
    if (serverDone || socketFd < 0)
        return false;
    pollfd p{socketFd, POLLRDHUP, 0};
    if (poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)))
        serverDone = true;
    return !serverDone;
}

// The tool's own messages to the server once the stream is set up: sent
// here rather than by librtmp, which closes its socket when a send fails,
// and with it what the kernel had received and not yet handed on. A send
// that fails only ends the sending; the connection is read to its end.
// Each message goes with a full header on the protocol's control channel,
// and librtmp forgets its own last header there, so that neither compresses
// a header against a message the other sent.
void RtmpSession::sendProtocolMessage(RTMP *r, std::uint8_t type, const std::uint8_t *body,
                                      std::uint32_t size)
{
    if (!serverStillReads())
        return;
    constexpr int channel = 2;
    std::uint8_t message[12 + 16];
    if (size > sizeof message - 12)
        return;
    message[0] = channel; // chunk type 0: the whole header
    put24(message + 1, 0);
    put24(message + 4, size);
    message[7] = type;
    put32(message + 8, 0); // message stream 0, little-endian like any zero
    std::memcpy(message + 12, body, size);
    const std::size_t total = 12 + size;
    const ssize_t sent = send(socketFd, message, total, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent != static_cast<ssize_t>(total))
        serverDone = true; // a message cut short would break the chunk stream: none after it
    if (channel < r->m_channelsAllocatedOut && r->m_vecChannelsOut[channel]) {
        std::free(r->m_vecChannelsOut[channel]);
        r->m_vecChannelsOut[channel] = nullptr;
    }
}

void RtmpSession::sendUserControl(RTMP *r, std::uint16_t event, std::uint32_t first,
                                  std::uint32_t second, bool withSecond)
{
    std::uint8_t body[10];
    put16(body, event);
    put32(body + 2, first);
    put32(body + 6, second);
    sendProtocolMessage(r, RTMP_PACKET_TYPE_CONTROL, body, withSecond ? 10 : 6);
}

// Only a length other than the last one asked for changes what the server
// does.
void RtmpSession::setBufferLength(RTMP *r, long ms)
{
    if (ms == sentBufferMs || serverDone)
        return;
    sentBufferMs = ms;
    r->m_nBufferMS = static_cast<int>(ms);
    sendUserControl(r, SetBufferLength, static_cast<std::uint32_t>(r->m_stream_id),
                    static_cast<std::uint32_t>(ms), true);
}

// The server asks to be told what arrived once per window it names (its
// acknowledgement window and its bandwidth limit, which librtmp keeps
// apart); every half of the smaller one, so that a server waiting for it
// never waits.
void RtmpSession::acknowledge(RTMP *r)
{
    const long window = std::max(std::min(r->m_nServerBW, r->m_nClientBW), 4096) / 2;
    if (serverDone || long(r->m_nBytesIn) - acknowledgedBytes < window)
        return;
    acknowledgedBytes = r->m_nBytesIn;
    r->m_nBytesInSent = r->m_nBytesIn;
    std::uint8_t body[4];
    put32(body, static_cast<std::uint32_t>(r->m_nBytesIn));
    sendProtocolMessage(r, acknowledgementType, body, sizeof body);
}

Result RtmpSession::handleUserControl(RTMP *r, const RTMPPacket &packet)
{
    if (packet.m_nBodySize < 2)
        return {};
    const auto *body = reinterpret_cast<const std::uint8_t *>(packet.m_body);
    const std::uint32_t event = AMF_DecodeInt16(reinterpret_cast<const char *>(body));
    if (event == StreamEof && (established || gotMedia)) {
        serverDone = true;
        return {Outcome::Complete, {}};
    }
    if (event == PingRequest && packet.m_nBodySize >= 6)
        sendUserControl(r, PingResponse, AMF_DecodeInt32(reinterpret_cast<const char *>(body + 2)),
                        0, false);
    return {};
}

// Before each read of librtmp's: see ReceiveRing.
void RtmpSession::feedLibrary(RTMP *r)
{
    const int fd = RTMP_Socket(r);
    ring.feed(r->m_sb, static_cast<std::size_t>(std::max(r->m_inChunkSize, 1)),
              [fd](char *into, std::size_t room) {
                  return static_cast<long>(recv(fd, into, room, MSG_DONTWAIT));
              });
    if (ring.metEnd())
        serverDone = true;
    if (r->m_sb.sb_size == 0 && ring.empty())
        acknowledgeAtOnce(fd);
}

// Waits until librtmp's buffer holds the next chunk's whole header and
// checks it (see checkNextChunk): a stream that breaks the chunk rules is
// not handed to librtmp. The header comes through the ring, or, where the
// ring takes nothing, straight into librtmp's buffer as librtmp would read
// it, and only while the ring holds nothing, so the order of the stream
// stays. When the stream ends first, librtmp meets the end itself.
Result RtmpSession::awaitReadableChunk(RTMP *r, Clock::time_point deadline)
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
        pollfd p{fd, POLLIN | POLLRDHUP, 0};
        const int n = poll(&p, 1, static_cast<int>(waitMs));
        if (n == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)))
            serverDone = true;
        if (stopping())
            return {Outcome::Interrupted, "interrupted"};
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            return {Outcome::Stalled,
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
long RtmpSession::socketHolds() const
{
    int receiveBuffer = 0;
    socklen_t length = sizeof receiveBuffer;
    if (socketFd < 0 || getsockopt(socketFd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, &length) != 0 ||
        receiveBuffer <= 0)
        return 32L << 20;
    // Three quarters of the reported size, half again the room for data:
    // the server's own socket buffer holds some more. Less kept the server
    // waiting on its timer, more lost frames (bench/history.md).
    return static_cast<long>(receiveBuffer) * 3 / 4;
}

Result RtmpSession::handlePacket(RTMP *r, RTMPPacket &packet, SessionListener &listener)
{
    const auto *body = reinterpret_cast<const std::uint8_t *>(packet.m_body);
    const std::uint32_t size = packet.m_nBodySize;
    switch (packet.m_packetType) {
    case RTMP_PACKET_TYPE_AUDIO:
    case RTMP_PACKET_TYPE_VIDEO:
        established = gotMedia = true;
        return listener.media(packet.m_packetType, packet.m_nTimeStamp, body, size);
    case RTMP_PACKET_TYPE_FLASH_VIDEO:
        return handleAggregate(body, size, packet.m_nTimeStamp, listener);
    case RTMP_PACKET_TYPE_INFO:
        return handleInfo(packet, listener);
    case RTMP_PACKET_TYPE_INVOKE:
    case RTMP_PACKET_TYPE_FLEX_MESSAGE:
        return handleCommand(r, packet);
    case RTMP_PACKET_TYPE_CONTROL:
        // librtmp would answer some of these (pauses, pings) through its own
        // send; see sendProtocolMessage.
        return handleUserControl(r, packet);
    default:
        // Chunk size, acknowledgements, pings: librtmp keeps the session.
        RTMP_ClientPacket(r, &packet);
        return {};
    }
}

Result RtmpSession::handleInfo(RTMPPacket &packet, SessionListener &listener)
{
    const auto *body = reinterpret_cast<const std::uint8_t *>(packet.m_body);
    const std::uint32_t size = packet.m_nBodySize;
    const std::string name = messageName(body, size);
    if (name == "onPlayStatus") {
        if (parseStatus(body, size, false).code == "NetStream.Play.Complete") {
            serverDone = true;
            return {Outcome::Complete, {}};
        }
        return {};
    }
    // What the server sends before a connection's first frame is its own
    // (|RtmpSampleAccess, the metadata again on every play); a data message
    // after it is a script tag of the programme's file, another onMetaData
    // among them, and is saved where it came.
    if (gotMedia && name != "|RtmpSampleAccess")
        return listener.media(18, packet.m_nTimeStamp, body, size);
    if (name == "onMetaData")
        return listener.metadata(body, size);
    return {};
}

Result RtmpSession::handleCommand(RTMP *r, RTMPPacket &packet)
{
    const auto *body = reinterpret_cast<const std::uint8_t *>(packet.m_body);
    const std::uint32_t size = packet.m_nBodySize;
    // An AMF3 command message starts with one format byte.
    const std::uint32_t skip = packet.m_packetType == RTMP_PACKET_TYPE_FLEX_MESSAGE ? 1 : 0;
    if (size > skip) {
        const StatusInfo status = parseStatus(body + skip, size - skip, true);
        if (status.name == "onStatus") {
            if (status.code == "NetStream.Play.Start")
                established = true;
            // The server's word that the stream ended: a recorded one played
            // to its end, or a live one whose publisher stopped.
            if (status.code == "NetStream.Play.Stop" || status.code == "NetStream.Play.Complete" ||
                status.code == "NetStream.Play.UnpublishNotify") {
                serverDone = true;
                return {Outcome::Complete, {}};
            }
            if (isRefusal(status.code))
                return {Outcome::Refused,
                        "the server refused stream " + playPath + ": " + statusText(status)};
        } else if (status.name == "_error") {
            return {Outcome::Refused, "the server refused the connection: " + statusText(status)};
        } else if (status.name == "close") {
            return {Outcome::Broken, "the server closed the connection"};
        }
    }
    RTMP_ClientPacket(r, &packet);
    return {};
}

Result RtmpSession::handleAggregate(const std::uint8_t *data, std::uint32_t size,
                                    std::uint32_t timestamp, SessionListener &listener)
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
        if ((type == 8 || type == 9) && len > 0) {
            established = gotMedia = true;
            Result result = listener.media(type, timestamp + (ts - base), data + pos + 11, len);
            if (result.outcome != Outcome::Continue)
                return result;
        }
        pos += 11 + len + 4;
    }
    return {};
}

} // namespace rtmptool
