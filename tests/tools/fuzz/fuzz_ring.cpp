// libFuzzer target for the receive ring and the chunk check in front of
// librtmp. The input is what a server sends after the handshake. First the
// ring alone: a source that hands the input over in pieces of sizes taken
// from the input, and a reader that takes what it needs from librtmp's
// buffer as librtmp does; what the reader gets must be the input, in order.
// Then real librtmp reads the input from a socket pair through the ring, each
// chunk's header checked before it reads it, as the tool does: the sanitizers
// report any body librtmp leaks or writes past, which a stream that breaks
// the chunk rules made it do without the check.
#include "fuzzrequire.h"
#include "packet.h"
#include "receivering.h"

#include <librtmp/log.h>
#include <librtmp/rtmp.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace rtmptool;

namespace {

void ringKeepsOrder(const std::uint8_t *data, std::size_t size)
{
    static ReceiveRing ring(1 << 16);
    ring.reset();
    std::size_t given = 0, piece = 0;
    bool waited = false;
    const ReceiveRing::Source source = [&](char *into, std::size_t room) -> long {
        if (given == size)
            return 0;
        // Now and then nothing there yet, but never twice in a row: a
        // socket has more when the server sends it.
        const std::size_t want = 1 + data[piece++ % size] * 37 % 5000;
        if (want % 7 == 0 && !waited) {
            waited = true;
            errno = EAGAIN;
            return -1;
        }
        waited = false;
        const std::size_t n = std::min({want, room, size - given});
        std::memcpy(into, data + given, n);
        given += n;
        return static_cast<long>(n);
    };
    RTMPSockBuf sb{};
    std::vector<std::uint8_t> got;
    for (std::size_t round = 0; got.size() < size && round < 4 * size + 100; ++round) {
        // Up to past what librtmp's buffer holds, which the ring lends.
        const std::size_t chunkSize = 1 + (round < size ? data[round] : 0) * 80;
        ring.feed(sb, chunkSize, source);
        // librtmp takes up to a chunk with its headers; with an empty
        // buffer it would read the socket itself, which is the source here.
        std::size_t take = std::min<std::size_t>(std::size_t(sb.sb_size),
                                                 ReceiveRing::chunkHeaderBytes + chunkSize);
        if (take == 0 && ring.empty()) {
            char own[sizeof sb.sb_buf];
            const long n = source(own, sizeof own - 1);
            if (n > 0)
                got.insert(got.end(), own, own + n);
            else if (n == 0)
                break;
            continue;
        }
        got.insert(got.end(), sb.sb_start, sb.sb_start + take);
        sb.sb_start += take;
        sb.sb_size -= static_cast<int>(take);
    }
    require(got.size() == size);
    require(std::memcmp(got.data(), data, size) == 0);
}

void libraryReadsChecked(const std::uint8_t *data, std::size_t size)
{
    RTMP_LogSetLevel(RTMP_LOGCRIT);
    // librtmp answers pings on a socket whose other side is closed.
    std::signal(SIGPIPE, SIG_IGN);
    int sv[2];
    require(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0);
    const int big = 1 << 20;
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    require(write(sv[1], data, size) == static_cast<ssize_t>(size));
    close(sv[1]);
    timeval tv{1, 0};
    setsockopt(sv[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    RTMP *r = RTMP_Alloc();
    require(r != nullptr);
    RTMP_Init(r);
    r->m_sb.sb_socket = sv[0];
    static ReceiveRing ring(1 << 20);
    ring.reset();
    HeldBodies held;
    RTMPPacket packet{};
    const auto recvNow = [fd = sv[0]](char *into, std::size_t room) {
        return static_cast<long>(recv(fd, into, room, MSG_DONTWAIT));
    };
    for (int reads = 0; reads < 100000; ++reads) {
        ring.feed(r->m_sb, static_cast<std::size_t>(std::max(r->m_inChunkSize, 1)), recvNow);
        held.note(r->m_vecChannelsIn, r->m_channelsAllocatedIn);
        ChunkCheck next;
        for (int tries = 0; tries < 3; ++tries) {
            next = checkNextChunk(reinterpret_cast<const std::uint8_t *>(r->m_sb.sb_start),
                                  std::size_t(std::max(r->m_sb.sb_size, 0)), r->m_vecChannelsIn,
                                  r->m_channelsAllocatedIn);
            if (next.state != ChunkCheck::More || ring.size() > 0)
                break;
            // Everything was sent before: what is not there now never comes.
            ring.feed(r->m_sb, ReceiveRing::chunkHeaderBytes, recvNow);
        }
        if (next.state == ChunkCheck::Unreadable)
            break;
        if (!RTMP_ReadPacket(r, &packet)) {
            if (held.holds(packet))
                packet.m_body = nullptr;
            else
                RTMPPacket_Free(&packet);
            break;
        }
        if (RTMPPacket_IsReady(&packet) && packet.m_nBodySize > 0 &&
            (packet.m_packetType == RTMP_PACKET_TYPE_CHUNK_SIZE ||
             packet.m_packetType == RTMP_PACKET_TYPE_BYTES_READ_REPORT ||
             packet.m_packetType == RTMP_PACKET_TYPE_CONTROL ||
             packet.m_packetType == RTMP_PACKET_TYPE_SERVER_BW ||
             packet.m_packetType == RTMP_PACKET_TYPE_CLIENT_BW))
            RTMP_ClientPacket(r, &packet);
        RTMPPacket_Free(&packet);
    }
    RTMP_Close(r);
    RTMP_Free(r);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    ringKeepsOrder(data, size);
    libraryReadsChecked(data, size);
    return 0;
}
