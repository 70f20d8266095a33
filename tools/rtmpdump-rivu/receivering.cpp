#include "receivering.h"

#include <librtmp/rtmp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <sys/mman.h>
#include <time.h>

namespace rtmptool {

namespace {

constexpr std::size_t librarySize = sizeof(RTMPSockBuf::sb_buf);

} // namespace

ReceiveRing::ReceiveRing(std::size_t capacity)
    : ringBytes(capacity), storageBytes(capacity + librarySize)
{
    // MAP_POPULATE puts every page in place now: the tool's peak memory is
    // the same for a short stream as for a long one.
    void *p = mmap(nullptr, storageBytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (p == MAP_FAILED) {
        // Without the memory the tool reads as librtmp does alone.
        ringBytes = storageBytes = 0;
        return;
    }
    storage = static_cast<char *>(p);
}

ReceiveRing::~ReceiveRing()
{
    if (storage)
        munmap(storage, storageBytes);
}

void ReceiveRing::reset()
{
    head = count = handedSinceDrain = 0;
    ended = tooLarge = lent = false;
}

void ReceiveRing::feed(RTMPSockBuf &sb, std::size_t chunkSize, const Source &source)
{
    if (lent) {
        if (lentTo(sb))
            return;
        lent = false;
    }
    const std::size_t needed = chunkHeaderBytes + chunkSize;
    tooLarge = needed > librarySize;
    if (tooLarge) {
        if (count > 0)
            lendAll(sb);
        return;
    }
    if (filling() && (static_cast<std::size_t>(sb.sb_size) + count < needed ||
                      handedSinceDrain >= drainEveryBytes)) {
        drain(source);
        if (filling() && static_cast<std::size_t>(sb.sb_size) + count < needed) {
            timespec pause{0, gatherMicros * 1000L};
            nanosleep(&pause, nullptr); // a signal ends it early, which is wanted
            drain(source);
        }
    }
    topUp(sb, needed);
}

void ReceiveRing::drain(const Source &source)
{
    handedSinceDrain = 0;
    while (filling() && count < ringBytes) {
        if (count == 0)
            head = 0;
        const std::size_t tail = (head + count) % ringBytes;
        const std::size_t room = tail >= head ? ringBytes - tail : head - tail;
        const long n = source(storage + tail, room);
        if (n > 0) {
            count += static_cast<std::size_t>(n);
            // Less than there was room for: the socket is empty now.
            if (static_cast<std::size_t>(n) < room)
                break;
            continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            ended = true;
        break;
    }
}

void ReceiveRing::topUp(RTMPSockBuf &sb, std::size_t needed)
{
    const std::size_t size = static_cast<std::size_t>(sb.sb_size);
    if (size >= needed || count == 0)
        return;
    if (size > 0) // sb_start is null before librtmp's first read
        std::memmove(sb.sb_buf, sb.sb_start, size);
    sb.sb_start = sb.sb_buf;
    const std::size_t n = std::min(librarySize - size, count);
    const std::size_t first = std::min(n, ringBytes - head);
    std::memcpy(sb.sb_buf + size, storage + head, first);
    std::memcpy(sb.sb_buf + size + first, storage, n - first);
    head = (head + n) % ringBytes;
    count -= n;
    sb.sb_size = static_cast<int>(size + n);
    handedSinceDrain += n;
}

// All that is buffered, in one piece after what librtmp's buffer still
// holds, for librtmp to read in place.
void ReceiveRing::lendAll(RTMPSockBuf &sb)
{
    std::rotate(storage, storage + head, storage + ringBytes);
    const std::size_t size = static_cast<std::size_t>(sb.sb_size);
    std::memmove(storage + size, storage, count);
    if (size > 0)
        std::memcpy(storage, sb.sb_start, size);
    sb.sb_start = storage;
    sb.sb_size = static_cast<int>(size + count);
    head = count = 0;
    lent = true;
}

bool ReceiveRing::lentTo(const RTMPSockBuf &sb) const
{
    const std::less_equal<const char *> atMost;
    return sb.sb_size > 0 && atMost(storage, sb.sb_start) &&
           atMost(sb.sb_start + sb.sb_size, storage + storageBytes);
}

} // namespace rtmptool
