#include "pacing.h"

#include <algorithm>
#include <cstdlib>

namespace rtmptool {

namespace {

// The buffer length asked for at the start of each connection, before the
// stream's message rate is known.
constexpr long initialBufferMs = 500;

// The lead once the saved file checks out, keyframe by keyframe: a loss
// costs one refetch, and 10 s (measured) keeps both the refetches and the
// waits rare.
constexpr long checkedWindowMs = 10000;

} // namespace

long Pacer::startConnection()
{
    current = Lead::Paced;
    started = false;
    messages = 0;
    sentBufferMs = std::min(maxBufferMs, initialBufferMs);
    return sentBufferMs;
}

long Pacer::onMessage(std::uint32_t timestamp, Clock::time_point now)
{
    if (current == Lead::Free) {
        if (sentBufferMs == maxBufferMs)
            return -1;
        sentBufferMs = maxBufferMs;
        return sentBufferMs;
    }
    if (!started) {
        started = true;
        start = now;
        firstMs = lastMs = timestamp;
    }
    lastMs = std::max(lastMs, timestamp);
    ++messages;

    // About 150 messages' worth of time, which nginx's queue holds.
    long window = 1000;
    const long span = static_cast<long>(lastMs - firstMs);
    if (messages >= 50 && span > 0)
        window = std::clamp(150L * span / messages, 250L, 3000L);
    if (current == Lead::Checked)
        window = checkedWindowMs;
    // The server lets itself run (elapsed time + buffer length + 1 s) past
    // the first time stamp it sent.
    const long elapsed = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
    const long wanted = std::clamp(span + window - elapsed - 1000, 0L, maxBufferMs);
    if (std::abs(wanted - sentBufferMs) < window / 4)
        return -1;
    sentBufferMs = wanted;
    return sentBufferMs;
}

} // namespace rtmptool
