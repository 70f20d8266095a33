#pragma once

#include <chrono>
#include <cstdint>

namespace rtmptool {

// How far ahead of what has arrived the server may send: the buffer length
// the tool asks for, moved along as the stream's messages arrive.
//
// nginx's RTMP module sends a recorded stream as far ahead of the playback
// clock as the client's buffer length allows, and when its output queue (256
// messages) is full it drops the message it was about to send, after which
// that stream's time stamps come one frame early. Asking for a buffer of
// hours, as rtmpdump does, gets the file at socket speed with frames lost
// (measured: 6 to 40 of 20,425 on a 190 MB file). So the lead depends on how
// well a loss would be caught (see KeyframeCheck):
// - Paced: until the saved file checks out against the server's keyframe
//   index, the server may run only about 150 messages (at most 3 s) ahead,
//   which its queue always holds: nothing can be dropped;
// - Checked: once it checks out, 10 s ahead: drops are rare, and each one is
//   found at the next keyframe and fetched again;
// - Free: a stream without an index but with a stated file size runs
//   freely; a loss shows in the final size and the stream is fetched again,
//   paced. Its small messages leave nginx's queue room.
// The buffer length never exceeds --buffer, so a small --buffer paces any
// stream.
class Pacer
{
public:
    using Clock = std::chrono::steady_clock;

    enum class Lead
    {
        Paced,
        Checked,
        Free
    };

    // maxBufferMs: --buffer.
    explicit Pacer(long maxBufferMs) : maxBufferMs(maxBufferMs) {}

    // A new connection, paced until told otherwise: the buffer length to
    // ask for before its first message.
    long startConnection();
    void setLead(Lead lead) { current = lead; }
    Lead lead() const { return current; }
    // Frames went missing on the way: paced until the file checks out again.
    void lossFound() { current = Lead::Paced; }

    // A media message with this time stamp arrived at `now`: the buffer
    // length to ask for now, or -1 while the one asked for last will do.
    long onMessage(std::uint32_t timestamp, Clock::time_point now);

private:
    long maxBufferMs;
    Lead current = Lead::Paced;
    bool started = false;
    Clock::time_point start{};
    std::uint32_t firstMs = 0;
    std::uint32_t lastMs = 0;
    long messages = 0;
    long sentBufferMs = 0;
};

} // namespace rtmptool
