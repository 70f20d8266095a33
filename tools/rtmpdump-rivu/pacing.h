#pragma once

#include <chrono>
#include <climits>
#include <cstdint>

namespace rtmptool {

// How far ahead of what has arrived the server may send: the buffer length
// the tool asks for, moved along as the stream's messages arrive. The
// measurements behind each rule are in bench/history.md ("2027-01-04:
// figures that stood in the tool's comments").
//
// nginx's RTMP module sends a recorded stream as far ahead of the playback
// clock as the client's buffer length allows, and when its output queue (256
// messages) is full it drops the message it was about to send, after which
// that stream's time stamps come one frame early. Its queue fills when the
// socket does not take its messages fast enough: at the start of a
// connection, while the kernel's socket buffers are still small, or when the
// tool is not scheduled for a moment. Asking for a buffer of hours, as
// rtmpdump does, gets the file at socket speed with frames lost. So the lead
// depends on how well a loss would be caught (see KeyframeCheck):
// - Paced: until the saved file checks out against the server's keyframe
//   index, the server may run only about 150 messages (at most 3 s) ahead,
//   which its queue always holds: nothing can be dropped;
// - Checked: once it checks out, the server may run a window ahead that is
//   learnt the way a congestion window is. The window counts bytes, since
//   what the server sends ahead must fit into the tool's buffers (the
//   socket's and its own ring, see ReceiveRing), not the server's queue;
//   the stream's own byte rate turns it into a buffer length. It starts at
//   1 MB on each connection, doubles with every keyframe that checks out
//   while the server was let run, up to the largest window that has not
//   lost frames yet and no further than the socket and the ring hold, and a
//   loss halves that largest window for the rest of the download. A loss
//   costs one refetch of the stretch since the last good keyframe, which is
//   paced only until its first keyframe checks out;
// - and whatever the window, the server runs no further ahead than the
//   socket holds beyond what has already arrived in the tool. The tool
//   reads the socket only between messages, so while it is busy (a write,
//   or not scheduled for a few ms on a loaded machine) the server can fill
//   the socket and then its queue; nginx fills both within milliseconds.
//   More than the socket's room lost frames in a good share of downloads
//   on a loaded machine, the socket's room hardly ever. What the ring
//   holds already is safe, so the window is used in full only while the
//   tool is the slower side. A reader of its own that drains the socket
//   whenever data is there does not lift the limit (tried with a receiving
//   thread): what is on the way waits in the server's send buffer and
//   congestion window, which the tool cannot widen;
// - Free: a stream without an index but with a stated file size has no
//   window to learn, since only the final size shows a loss, and a loss
//   costs a refetch of the whole stream, paced: for a long audio programme
//   (hundreds of thousands of small messages) half a minute instead of a
//   second. So the server runs no further ahead of what the tool has read
//   than half the socket's room, whatever its own ring holds: then even a
//   tool that is not scheduled for a while (a loaded machine) leaves the
//   server room in the socket. While the socket takes its messages, nginx
//   sends them one by one and does not read the tool's messages or the
//   clock until it reaches its buffer length; once the socket is full, its
//   queue fills in the same run and it drops a message. Every wider bound
//   tried lost messages with the tool stopped for a moment; half the room
//   beyond what was read lost none, and costs little (the server waits on
//   its timer up to a frame's time at each buffer length it reaches).
// Within a connection the buffer length asked for never goes down: the
// server has already been let run that far, and a shorter one only makes it
// wait on its timer for the difference, a stall of seconds.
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

    // The window on a new connection, the least it may shrink to, and the
    // most it may grow to, in bytes.
    static constexpr long startWindowBytes = 1L << 20;
    static constexpr long leastWindowBytes = 256L << 10;
    static constexpr long mostWindowBytes = 32L << 20;

    // What the tool holds of what the server sends ahead: its socket now
    // (the system may grow the socket's buffer with the connection) and
    // its own receive buffer. The window grows no further, so that what the
    // server sends ahead waits there, not in its queue.
    void setRoom(long socketBytes, long ringBytes);
    // maxBufferMs: --buffer.
    explicit Pacer(long maxBufferMs) : maxBufferMs(maxBufferMs) {}

    // A new connection, paced until told otherwise: the buffer length to
    // ask for before its first message.
    long startConnection();
    void setLead(Lead lead) { current = lead; }
    Lead lead() const { return current; }
    // A keyframe checked out after what came while the server was let run
    // ahead: nothing was lost with the window as it is, and it may grow.
    void stretchChecked();
    // Frames went missing on the way: the largest safe window is at most
    // half the one that lost them, and the server is paced until the file
    // checks out again.
    void lossFound();
    // How far the server is let run when the file checks out, in bytes.
    long windowBytes() const { return window; }
    // The largest window learnt to be safe so far.
    long ceilingBytes() const { return ceiling; }

    // Another connection fetches the stream from about this time stamp on:
    // the server need not run much past it on this one. Only moves earlier.
    void stopAt(std::uint32_t timestamp);
    void clearStop() { stopMs = UINT32_MAX; }

    // A media message with this time stamp and size arrived at `now`, with
    // `buffered` bytes received after it and not read yet: the buffer
    // length to ask for now, or -1 while the one asked for last will do.
    long onMessage(std::uint32_t timestamp, std::uint32_t size, Clock::time_point now,
                   long buffered = 0);

private:
    long maxBufferMs;
    Lead current = Lead::Paced;
    long window = startWindowBytes;
    long ceiling = mostWindowBytes;
    long holds = mostWindowBytes;      // what the socket and the ring hold
    long socketRoom = mostWindowBytes; // what the socket holds now
    bool started = false;
    Clock::time_point start{};
    std::uint32_t firstMs = 0;
    std::uint32_t lastMs = 0;
    long messages = 0;
    long long bytes = 0; // of the media messages on this connection
    long sentBufferMs = 0;
    std::uint32_t stopMs = UINT32_MAX;
};

// Whether the server on a connection waits for the buffer length at all,
// learnt before asking for a longer one than the first: a server that
// waits stops at the first one (nginx runs the buffer length and 1 s past
// the playback clock), one that runs well past it (ffmpeg's own server
// sends as fast as it reads its input) does not. Such a server is asked
// nothing more: another length would change nothing there, and each message
// that a server leaves unread when it closes makes it reset the connection
// instead of closing it, dropping what it had not sent yet.
class HeedCheck
{
public:
    using Clock = std::chrono::steady_clock;

    enum class Heeds
    {
        Unknown, // not yet: ask for nothing new
        Yes,
        No
    };

    // A new connection, on which the server was given `bufferMs`.
    void start(long bufferMs);
    // A media message with this time stamp arrived at `now`.
    Heeds onMessage(std::uint32_t timestamp, Clock::time_point now);
    Heeds heeds() const { return answer; }

private:
    Heeds answer = Heeds::Unknown;
    long firstBufferMs = 0;
    bool started = false;
    bool atLimit = false;
    std::uint32_t firstMs = 0;
    Clock::time_point start_{};
    Clock::time_point atLimitSince{};
};

} // namespace rtmptool
