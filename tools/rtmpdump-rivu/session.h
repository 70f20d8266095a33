#pragma once

#include "arguments.h"
#include "outcome.h"
#include "pacing.h"
#include "packet.h"
#include "receivering.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

struct RTMP;
struct RTMPPacket;

namespace rtmptool {

// What a session hands to the stretch that reads it.
class SessionListener
{
public:
    // An audio, video or script tag of the programme's file; anything but
    // Continue ends the connection with that result.
    virtual Result media(std::uint8_t type, std::uint32_t timestamp, const std::uint8_t *data,
                         std::uint32_t size) = 0;
    // The stream's onMetaData message, as each play sends it before the
    // first frame; anything but Continue ends the connection with that
    // result.
    virtual Result metadata(const std::uint8_t *body, std::uint32_t size) = 0;
    // After each media message: the buffer length to ask the server for now
    // (see Pacer), or -1 while the last one will do. `buffered`: the bytes
    // received after it and not read yet.
    virtual long bufferMs(std::uint32_t timestamp, std::uint32_t size, long buffered) = 0;

protected:
    ~SessionListener() = default;
};

// Milliseconds of the steady clock, the one the sessions, the stretches and
// their download measure silences by.
std::int64_t steadyNowMs();

// How another thread stops a session: a flag it looks at, and its socket
// shut down so that a read or connect waiting on it returns at once. Or
// only its present connection, which then ends as a stall, for `why`, when
// nothing waits to be read on it; each connection has a number of its own,
// so that a cut meant for one that has ended meanwhile never lands on the
// next.
class SessionStop
{
public:
    void request();
    bool requested() const;
    void attach(int fd);
    void detach();
    // The present connection and when it was opened (steady ms); number 0
    // while none is open.
    struct Opened
    {
        std::uint64_t number = 0;
        std::int64_t sinceMs = -1;
    };
    Opened opened();
    void cut(std::uint64_t connection, const std::string &why);
    // Why the connection that has just ended was cut; empty: it was not.
    std::string takeCut();

private:
    std::atomic<bool> stop{false};
    std::mutex lock; // for the socket, which its session may close meanwhile
    int socket = -1;
    std::uint64_t connections = 0;
    std::int64_t attachedMs = -1;
    std::string cutWhy;
};

// One RTMP connection after another to the server, played from a time: the
// only code that calls librtmp. It owns the RTMP handle, the socket, the
// receive ring, the held bodies and what librtmp reports.
class RtmpSession
{
public:
    using Clock = std::chrono::steady_clock;

    RtmpSession(const Options &options, const RtmpAddress &server, std::string playPath,
                SessionStop &stop);
    ~RtmpSession();
    RtmpSession(const RtmpSession &) = delete;
    RtmpSession &operator=(const RtmpSession &) = delete;

    // Connects, plays from seekMs (0: the start) and reads until the
    // connection ends, handing what comes to `listener`; `startBufferMs`
    // is the buffer length asked for first. The connection, handshake and
    // playback start must come by `deadline`.
    Result play(std::uint32_t seekMs, Clock::time_point deadline, long startBufferMs,
                SessionListener &listener);

    // While playing: whether audio or video came on this connection, what
    // the socket and the ring hold (see Pacer::setRoom).
    bool mediaCame() const { return gotMedia; }
    // Whether the server is let run as far as the tool asks: not while it is
    // still learnt whether it waits for the buffer length (see HeedCheck),
    // when it is held at the first one.
    bool serverLetRun() const { return heed.heeds() != HeedCheck::Heeds::Unknown; }
    long socketHolds() const;
    bool ringFilling() const { return ring.filling(); }
    long ringCapacity() const { return static_cast<long>(ring.capacity()); }

    // A signal came: every session gives up at once (librtmp as well).
    static void interruptAll();
    static bool interrupted();

    // Once per process before the first session and before any thread.
    static void setUpLibrary();

private:
    Result connect(RTMP *r, std::uint32_t seekMs, Clock::time_point deadline);
    Result readAll(RTMP *r, Clock::time_point deadline, SessionListener &listener);
    Result readFailed(RTMP *r, RTMPPacket &packet);
    Result handlePacket(RTMP *r, RTMPPacket &packet, SessionListener &listener);
    Result handleInfo(RTMPPacket &packet, SessionListener &listener);
    Result handleCommand(RTMP *r, RTMPPacket &packet);
    Result handleAggregate(const std::uint8_t *data, std::uint32_t size, std::uint32_t timestamp,
                           SessionListener &listener);
    void feedLibrary(RTMP *r);
    Result awaitReadableChunk(RTMP *r, Clock::time_point deadline);
    bool stopping() const;
    bool serverStillReads();
    void sendProtocolMessage(RTMP *r, std::uint8_t type, const std::uint8_t *body,
                             std::uint32_t size);
    void sendUserControl(RTMP *r, std::uint16_t event, std::uint32_t first, std::uint32_t second,
                         bool withSecond);
    void setBufferLength(RTMP *r, long ms);
    void acknowledge(RTMP *r);
    Result handleUserControl(RTMP *r, const RTMPPacket &packet);

    const Options &options;
    const RtmpAddress &server;
    std::string playPath;
    std::string hostText;
    SessionStop &stop;
    int socketFd = -1;
    // What the server sends ahead waits here rather than in its queue; one
    // for the session, emptied on each connection.
    ReceiveRing ring;
    HeldBodies heldBodies;
    bool established = false; // the server started playing
    bool gotMedia = false;
    // The server half-closed, reset the connection or said that the stream
    // ended: nothing more is sent to it (see sendProtocolMessage).
    bool serverDone = false;
    long sentBufferMs = -1;
    long wantedBufferMs = -1; // asked for while it is not known whether the server heeds it
    HeedCheck heed;
    int acknowledgedBytes = 0; // librtmp's count of bytes in when last acknowledged
};

} // namespace rtmptool
