#include "pacing.h"

#include <algorithm>

namespace rtmptool {

namespace {

// The buffer length asked for at the start of each connection, before the
// stream's message rate is known: the server runs at most 1.5 s ahead,
// about 100 messages of the densest programmes the benchmark has.
constexpr long initialBufferMs = 500;

} // namespace

long Pacer::startConnection()
{
    current = Lead::Paced;
    started = false;
    messages = 0;
    bytes = 0;
    // The socket buffers start small on every connection.
    window = std::min(startWindowBytes, ceiling);
    holds = socketRoom = mostWindowBytes;
    sentBufferMs = std::min(maxBufferMs, initialBufferMs);
    return sentBufferMs;
}

void Pacer::setRoom(long socketBytes, long ringBytes)
{
    socketRoom = std::clamp(socketBytes, leastWindowBytes, mostWindowBytes);
    holds = std::clamp(socketBytes + ringBytes, leastWindowBytes, mostWindowBytes);
}

void Pacer::stretchChecked()
{
    // No probing past the largest window that has not lost frames: every
    // loss costs a refetch, and the first loss shows where it lies.
    window = std::min({window * 2, ceiling, holds});
}

void Pacer::lossFound()
{
    current = Lead::Paced;
    ceiling = std::max(leastWindowBytes, window / 2);
    window = ceiling;
}

void Pacer::stopAt(std::uint32_t timestamp)
{
    stopMs = std::min(stopMs, timestamp);
}

long Pacer::onMessage(std::uint32_t timestamp, std::uint32_t size, Clock::time_point now,
                      long buffered)
{
    if (!started) {
        started = true;
        start = now;
        firstMs = lastMs = timestamp;
    }
    lastMs = std::max(lastMs, timestamp);
    ++messages;
    bytes += size;

    // About 150 messages' worth of time, which nginx's queue holds.
    long lead = 1000;
    const long span = static_cast<long>(lastMs - firstMs);
    if (messages >= 50 && span > 0)
        lead = std::clamp(150L * span / messages, 250L, 3000L);
    // The window's bytes at the stream's byte rate so far, no more than the
    // socket holds beyond what has arrived; let run freely, half of what the
    // socket holds beyond what has been read (see Lead::Free).
    if (current != Lead::Paced && span > 0 && bytes > 0) {
        const long ahead = current == Lead::Free
                               ? socketRoom / 2
                               : std::min(window, socketRoom + std::max(0L, buffered));
        lead = std::max(lead, static_cast<long>(ahead * span / bytes));
    }
    // The server lets itself run (elapsed time + buffer length + 1 s) past
    // the first time stamp it sent.
    const long elapsed = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
    long wanted = std::clamp(span + lead - elapsed - 1000, 0L, maxBufferMs);
    // Up to the stop at once rather than in steps: the server waits on its
    // timer at the stop anyway.
    if (stopMs != UINT32_MAX) {
        const long toStop = static_cast<long>(stopMs) - static_cast<long>(firstMs) - elapsed - 1000;
        wanted = std::max(sentBufferMs, std::min(wanted, toStop));
        if (wanted != sentBufferMs && wanted == toStop) {
            sentBufferMs = wanted;
            return sentBufferMs;
        }
    }
    // Let run, the server is kept a whole window ahead: when it reaches
    // the buffer length it waits on its timer until the next message is due
    // (up to a frame's duration, tens of ms, in which a window goes through
    // the socket several times over), and a new buffer length does not wake
    // it. Paced, a quarter of the lead is soon enough.
    const long step = current == Lead::Paced ? std::max(250L, lead / 4) : std::max(50L, lead / 16);
    if (wanted - sentBufferMs < step)
        return -1;
    sentBufferMs = wanted;
    return sentBufferMs;
}

namespace {

// How far past the first buffer length a server may run and still count as
// waiting for it (a reader that took the first messages late, on a loaded
// machine, sees the server further ahead than it is by that delay; taking
// a server that waits for one that does not would leave it at the playback
// clock for the whole connection), how near to it counts as there, how long a server
// there must stay short of it, and how long the question may stay open (a
// reader that lags never sees the server at its limit).
constexpr long ignoredMarginMs = 10000;
constexpr long nearLimitMs = 500;
constexpr long heldAtLimitMs = 20;
constexpr long undecidedMs = 1000;

} // namespace

void HeedCheck::start(long bufferMs)
{
    answer = Heeds::Unknown;
    firstBufferMs = bufferMs;
    started = atLimit = false;
}

HeedCheck::Heeds HeedCheck::onMessage(std::uint32_t timestamp, Clock::time_point now)
{
    if (answer != Heeds::Unknown)
        return answer;
    if (!started) {
        started = true;
        firstMs = timestamp;
        start_ = now;
    }
    const long elapsed = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now - start_).count());
    const long ahead = static_cast<long>(timestamp) - static_cast<long>(firstMs) - elapsed;
    const long limit = firstBufferMs + 1000;
    if (ahead > limit + ignoredMarginMs) {
        answer = Heeds::No;
        return answer;
    }
    if (ahead >= limit - nearLimitMs && !atLimit) {
        atLimit = true;
        atLimitSince = now;
    }
    if ((atLimit && now - atLimitSince >= std::chrono::milliseconds(heldAtLimitMs)) ||
        elapsed >= undecidedMs)
        answer = Heeds::Yes;
    return answer;
}

} // namespace rtmptool
