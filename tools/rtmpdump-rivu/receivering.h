#pragma once

#include <cstddef>
#include <functional>

struct RTMPSockBuf;

namespace rtmptool {

// The tool's own receive buffer, in front of librtmp's.
//
// What the server sends ahead of the tool must wait somewhere: in the
// server's output queue, which drops messages when full (see Pacer), or in
// the tool. The socket's receive buffer is capped by the system (rmem_max,
// a few MB), so the tool drains the socket into a ring of its own, several
// times larger: what arrived while the tool was busy waits there, and the
// socket has room again for what the server sends next. The socket is read
// in large pieces, not 16 kB at a time.
//
// librtmp reads through its 16 kB buffer (RTMPSockBuf) and goes to the
// socket only when that buffer is empty. So the order of the stream is kept
// by one rule: before each RTMP_ReadPacket, either the ring is empty or
// librtmp's buffer holds all that one read can take (one chunk: its
// headers and at most the server's chunk size of data). Then librtmp never
// reads the socket while the ring holds data, and its own blocking read
// (with --timeout as the socket's receive timeout) waits whenever both are
// empty, as without the ring: stalls, broken connections and signals are
// found by librtmp as before. A drain that meets the end of the stream or
// an error stops filling; librtmp meets the same condition once it has
// taken what was buffered.
//
// A server chunk size larger than librtmp's buffer can be topped up to
// breaks the rule: the ring stops filling, and what it holds is handed to
// librtmp in one piece (librtmp reads from wherever its buffer's start
// points while data is left there, and starts at its own buffer again when
// it has to read the socket), after which librtmp reads the socket itself.
class ReceiveRing
{
public:
    // Reads up to `room` bytes without waiting, as recv(MSG_DONTWAIT) does:
    // the bytes read; 0 at the end of the stream; -1 with errno set
    // (EAGAIN or EWOULDBLOCK: nothing there now).
    using Source = std::function<long(char *into, std::size_t room)>;

    // The bytes that one librtmp read may take beyond its chunk size: a
    // chunk's basic header (up to 3), message header (up to 11) and extended
    // time stamp (4).
    static constexpr std::size_t chunkHeaderBytes = 18;
    // The ring drains the socket again after handing on this much, so that
    // the socket buffer does not fill while the ring has room; the socket is
    // read in large pieces, not once per message.
    static constexpr std::size_t drainEveryBytes = 256 << 10;
    // When the ring runs dry, it waits this long once and drains again
    // before librtmp's own read may wait. At full speed the server's
    // messages arrive one by one, and a reader woken for each pays a
    // wakeup and a read per message, which cost a large share of the
    // tool's CPU time and slowed the download (bench/history.md); a short
    // wait gathers many messages at full speed, and a server that waits on
    // its timer waits milliseconds anyway.
    static constexpr long gatherMicros = 200;

    // Allocated once and touched, so that the tool's memory does not depend
    // on the stream.
    explicit ReceiveRing(std::size_t capacity);
    ~ReceiveRing();
    ReceiveRing(const ReceiveRing &) = delete;
    ReceiveRing &operator=(const ReceiveRing &) = delete;

    // A new connection: empty, filling again.
    void reset();

    // Before each RTMP_ReadPacket: drains the socket when due and tops up
    // librtmp's buffer, keeping the rule above for a server chunk size of
    // `chunkSize`.
    void feed(RTMPSockBuf &sb, std::size_t chunkSize, const Source &source);

    // Whether the next librtmp read may go to the socket: nothing is
    // buffered in front of it.
    bool empty() const { return count == 0 && !lent; }
    std::size_t size() const { return count; }
    std::size_t capacity() const { return ringBytes; }
    // Whether the ring takes data: not after the end of the stream or an
    // error was met, nor with a chunk size too large for the rule.
    bool filling() const { return !ended && !tooLarge; }
    // Whether a drain met the end of the stream or an error: the server has
    // sent all it will, and what it sent is here or in librtmp's buffer.
    bool metEnd() const { return ended; }

    // The steps of feed, on their own for the tests.
    // Reads what the source has now, until it has nothing, ends, fails or
    // the ring is full.
    void drain(const Source &source);
    // Moves ring data to librtmp's buffer so that it holds at least
    // `needed` bytes, or all the ring has.
    void topUp(RTMPSockBuf &sb, std::size_t needed);

private:
    void lendAll(RTMPSockBuf &sb);
    bool lentTo(const RTMPSockBuf &sb) const;

    char *storage = nullptr;
    std::size_t ringBytes; // the ring; storage has one librtmp buffer more
    std::size_t storageBytes;
    std::size_t head = 0; // where the oldest byte is
    std::size_t count = 0;
    std::size_t handedSinceDrain = 0;
    bool ended = false;
    bool tooLarge = false;
    bool lent = false; // librtmp reads storage directly
};

} // namespace rtmptool
